// The route workbook: results re-indexed by position along each train route.
#pragma once

#include <cstdint>
#include <string_view>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"

namespace kv {

// Writes the route workbook ("<stem>-Routes.xlsx" beside the output file), or
// reports that it is skipped when no trains operate. Failures of the route
// tables reach the caller; the workbook's own failures are reported by
// create_excel.
void create_route_excel(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

// The route tables: for each of SST, SSP, ST, SA and HSA that the results
// hold with rows, one table per route named "<code>-RT<route>", indexed by
// Time and Mid_Point. Results without SST (no temperatures printed) give
// SSA, SSP and SA tables per route with segment midpoints instead. Throws
// std::runtime_error when the route stationing is missing, a route segment
// has no sub-segments in SST, or the results have neither SST nor SSA.
Data create_route_data(const Data& data, const Meta& meta);

// Re-indexes a joined table (the original index levels, the value columns and
// a Mid_Point column) by Time and Mid_Point, sorted by both, keeps the other
// former levels as the first columns, and names it "<code>-RT<route>".
Table format_df(std::int64_t route, Table joined, std::string_view code);

}  // namespace kv
