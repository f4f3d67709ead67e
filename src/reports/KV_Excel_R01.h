// The per-file results workbook.
#pragma once

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes one worksheet per table beside the output file.
void create_excel(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

}  // namespace kv
