// Diagrams of the tunnel network filled from a VSDX template.
#pragma once

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

void create_visio(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

}  // namespace kv
