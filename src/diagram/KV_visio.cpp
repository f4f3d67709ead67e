#include "KV_visio.h"

#include <stdexcept>

namespace kv {

void create_visio(Settings&, const Data&, Meta&, StatusSink* gui) {
    run_msg(gui, "Visio diagrams are not available in this build yet.", Severity::Error);
    throw std::runtime_error("the diagram writer is not built yet");
}

}  // namespace kv
