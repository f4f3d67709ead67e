// The segment summary workbook over many results files.
#pragma once

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

void create_excel_summary(Settings& settings, StatusSink* gui);

}  // namespace kv
