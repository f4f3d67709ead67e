#include "KV_parser.h"

namespace kv {

Results parse_file(const std::filesystem::path& file, StatusSink* gui, std::string_view) {
    run_msg(gui, "Reading SES output files is not available in this build yet (" + file.filename().string() + ").",
            Severity::Error);
    throw ReaderError("the SES output reader is not built yet");
}

}  // namespace kv
