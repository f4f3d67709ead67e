// The steps of the average, for the tests and the benchmark.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KV_group_stats.h"
#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv::detail {

// The runs gathered so far: the statistics of every table code, in the
// order of the first run's tables (which are the tables of the average),
// and the facts of the last run.
struct AveragedRuns {
    std::vector<std::pair<std::string, GroupStats>> tables;
    Meta last_facts;
};

// The entries of `ses_output_str` (a list of texts, or one text). Throws
// AverageError when it holds anything else.
std::vector<std::filesystem::path> average_files(const Settings& settings);

// Loads the runs one table at a time into the statistics, reporting
// "Parsed <file name>, <i> of <num> output files" after each. Throws
// StoreError for a results file that cannot be loaded and AverageError for a
// run whose tables cannot join those of the first run.
AveragedRuns gather_runs(const std::vector<std::filesystem::path>& files, StatusSink* gui);

// The tables of one kind, each named by its code. Each kind can be taken
// once (GroupStats::take).
Data average_tables(AveragedRuns& runs, StatKind kind);

// The path that names the results of one kind: the first entry's folder,
// "<Kind> of <first stem> and <others> others" and the first entry's
// extension.
std::filesystem::path average_file_path(const std::filesystem::path& first, StatKind kind, std::size_t others);

}  // namespace kv::detail
