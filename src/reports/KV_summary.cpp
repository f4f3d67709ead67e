#include "KV_summary.h"

#include <stdexcept>

namespace kv {

void create_excel_summary(Settings&, StatusSink* gui) {
    run_msg(gui, "Segment summary workbooks are not available in this build yet.", Severity::Error);
    throw std::runtime_error("the segment summary is not built yet");
}

}  // namespace kv
