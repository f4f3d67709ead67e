#include "KV_Excel_R01.h"

#include <stdexcept>

namespace kv {

void create_excel(Settings&, const Data&, Meta&, StatusSink* gui) {
    run_msg(gui, "Results workbooks are not available in this build yet.", Severity::Error);
    throw std::runtime_error("the results workbook writer is not built yet");
}

}  // namespace kv
