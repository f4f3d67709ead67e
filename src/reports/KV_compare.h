// The comparison of two runs of one model: how a second run differs from a
// base run, table by table, in one workbook.
#pragma once

#include <vector>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"

namespace kv {

// Loads the results files of the first two entries of `ses_output_str` (the
// base run, then the second run; any extension, the results file is found
// beside each) and writes the comparison workbook in the folder of the
// first entry, named "<base stem>_to_<second stem>.xlsx". Tables are paired
// by their code; runs whose codes differ get the structure error and no
// workbook; runs in different unit systems are compared with a warning. The
// workbook replaces an earlier one only when it was written whole. Status
// lines go to `gui`.
//
// Failures that reach the caller: fewer than two entries, a results file
// that cannot be loaded (StoreError), and a pair of tables whose rows cannot
// be matched (their index levels differ). Every failure of the workbook
// itself ends in a status line.
void compare_outputs(Settings& settings, StatusSink* gui);

// The tables of a map, in the map's order.
std::vector<Table> dictionary_to_list(Data data);

// Removes every text column from each table, so that every column left can
// be subtracted; returns the same list.
std::vector<Table>& remove_columns(std::vector<Table>& tables);

}  // namespace kv
