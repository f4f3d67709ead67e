// The simulation time at which a product takes its rows (the diagram, the
// segment summary): the requested time when the table has it, the last time
// for -1 or a time past the end, and otherwise the next printed time after
// the request, with a status line.
#pragma once

#include <string>
#include <vector>

#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"

namespace kv {

// The distinct values of the table's Time level in table order (ascending,
// as the reader sorts its tables). Throws TableError when the table has no
// Time level.
std::vector<double> candidate_times(const Table& table);

// The time to use for `requested` and a table whose first index level is
// Time. -1, or a time greater than the last one, gives the last time without
// a line; a time the table lacks gives the first later time and the line
// "Could not find requested simulation time. Using " + that time. Throws
// TableError for a table without times and std::invalid_argument for a
// request that is not a number (NaN).
double valid_simtime(double requested, const Table& table, StatusSink* gui);

// The setting 'simtime' (the time the diagram and the plots show). Throws
// std::invalid_argument naming the setting when it is missing or not a
// number.
double requested_simtime(const Settings& settings);

// A time as status lines and diagrams print it: shortest decimal form with
// at least one digit after the point (300.0, 12.5).
std::string simtime_text(double time);

}  // namespace kv
