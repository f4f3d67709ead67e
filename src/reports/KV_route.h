// The route workbook: results re-indexed by position along each train route.
#pragma once

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

void create_route_excel(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

}  // namespace kv
