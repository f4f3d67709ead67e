// The SES output file reader.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KV_parser_common.h"
#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"

namespace kv {

// A failure that ends the reading of a file. Its text is the one the user
// sees (tagged with the file name where the reader has a text of its own).
class ReaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one SES output file into result tables and per-file facts, reporting
// progress through `gui`. `conversion` is "", "IP_TO_SI" or "SI_TO_IP".
Results parse_file(const std::filesystem::path& file, StatusSink* gui = nullptr, std::string_view conversion = "");

// How many threads read the prints of one file (and compress its results
// file): 0 (the default) uses the machine's processors, up to one per few
// megabytes of prints; 1 reads on the calling thread alone. For the whole
// process (a batch worker, which shares the machine with other workers,
// asks for 1). The same as set_work_threads.
void set_reader_threads(unsigned threads);
unsigned reader_threads();

// "SI" or "IP": decided by the program banner in the first 68 lines, else by
// the unit of the ambient dry-bulb temperature of Form 1F, else "SI".
std::string select_version(const Lines& lines);

// The ambient dry-bulb temperature of Form 1F (lines 70 to 202), in the
// file's own unit, or nothing.
std::optional<double> get_ambient_temperature(const Lines& lines);

// The number of lines up to and including the first time line (all lines
// when there is none).
std::size_t get_end_of_input_verification(const Lines& lines);

// The map from each non-empty table's name to the table, in the given order.
Data create_dictionary_from_list(std::vector<Table> tables);

}  // namespace kv
