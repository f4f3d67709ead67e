#include "KV_route.h"

#include <stdexcept>

namespace kv {

void create_route_excel(Settings&, const Data&, Meta&, StatusSink* gui) {
    run_msg(gui, "Route workbooks are not available in this build yet.", Severity::Error);
    throw std::runtime_error("the route workbook writer is not built yet");
}

}  // namespace kv
