// Converting a freshly read file's result tables between SI and IP units.
#pragma once

#include <string_view>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"

namespace kv {

// True when `conversion` is "IP_TO_SI" and the file is "IP", or "SI_TO_IP"
// and the file is "SI" (a converted file cannot be converted again).
bool conversion_is_possible(std::string_view conversion, const Meta& meta);

// Converts every column that has different SI and IP units, in place, and
// records the conversion in `ses_version` ("SI from IP", "IP from SI").
// When the conversion is not possible it says so and changes nothing.
// Index levels and the per-file facts are never converted.
void convert_output_units(std::string_view conversion, Data& data, Meta& meta, StatusSink* gui = nullptr);

// Resets an average dry-bulb column of ST (Average_Positive_Dry_Bulb or
// Average_Negative_Dry_Bulb) to 0 where SA shows no average airflow in that
// direction for the same time and segment; missing where SA has no such row.
void average_to_zero(const Data& data, Table& st, std::string_view column);

}  // namespace kv
