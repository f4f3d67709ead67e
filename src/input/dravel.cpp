#include "dravel.h"

#include <stdexcept>

namespace kv {

void create_input_files(const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("writing SES input files from a workbook is not built yet");
}

void create_iterations_from_dravel(Settings&, Dialogs&) {
    throw std::runtime_error("writing iteration input files is not built yet");
}

}  // namespace kv
