// The mean, maximum and minimum over the runs of a staggered-headway set.
#pragma once

#include <stdexcept>

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// A failure that ends an average before anything is written (other than
// the failures of the results store): no files to average, a table that the
// first run lacks, or tables whose index or columns cannot be put together.
class AverageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Averages the results files listed in `ses_output_str` (each entry may
// carry any extension: its results file is found beside it) and writes the
// workbooks "Mean of <first stem> and <n> others.xlsx", then Max and Min, in
// the first entry's folder, each followed by a results file of the same
// name when `output` holds "H5_file". The tables of each kind are those of
// the first run; the facts (file time, unit system, form tables) those of
// the last.
//
// The runs are loaded one table at a time, so memory grows with the tables
// of one run and not with the number of runs.
//
// Failures that end the average reach the caller: StoreError for a results
// file that cannot be loaded, or a results file of the average that cannot
// be saved (the kinds after it are not written), AverageError for the
// others. A workbook that cannot be written is reported by its writer and
// the next kind is still written.
void average_outputs(Settings& settings, StatusSink* gui);

}  // namespace kv
