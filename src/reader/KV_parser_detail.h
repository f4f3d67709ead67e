// Internals of the output reader's driver, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_summary.h"
#include "KV_parser_tables.h"
#include "KV_print_patterns.h"

namespace kv::detail {

// What the header of a file says about its prints.
struct PrintOptions {
    std::optional<int> supplement_option;   // Form 1C supplementary output option
    std::optional<int> temperature_option;  // Form 1C temperature/humidity simulation option
    bool abbreviated = false;               // some control group asks for abbreviated prints
    bool summary = false;                   // some control group asks for summaries
};

// The print patterns to try for a file, in order.
std::vector<PrintKey> choose_print_patterns(const PrintOptions& options, std::string_view ses_version);

// The state of one print scan.
struct PrintScan {
    PrintCollectors rows;
    SummaryCollectors summary;
    bool duplicate = false;      // a time line repeated the current time
    std::string_view time_text;  // the current time as printed
    double time = 0;             // and as a number
};

// Walks the prints from line `start` to the end of the file, the current
// time being `time_text`, trying `keys` in order on every line.
void scan_prints(const Lines& lines, std::size_t start, std::string_view time_text, const std::vector<PrintKey>& keys,
                 PrintScan& scan);

// Reads the abbreviated print block whose first line is lines[i] (which
// matched abb_segment_1 with the given airflow and velocity) into `rows`.
// Returns the index of the last line it looked at. Throws ReaderError when
// a humidity line is missing or short.
std::size_t read_abbreviated_block(const Lines& lines, std::size_t i, std::string_view airflow,
                                   std::string_view velocity, double time, PrintRows& rows);

// The index of the first time line, or nothing.
std::optional<std::size_t> find_first_time_line(const Lines& lines);

// Reads the print options from the lines before the input end. Throws
// ReaderError for a file without control groups or without a time line.
PrintOptions read_print_options(const Lines& lines, std::size_t input_end, StatusSink* gui);

// The file being read, as the facts report it.
struct SourceFile {
    std::string name;  // file name with extension, used in messages
    std::string path;  // file_path
    std::string time;  // file_time
};

// Reads an output file held in memory (the bytes as they are on disk).
Results parse_bytes(std::string bytes, const SourceFile& file, StatusSink* gui, std::string_view conversion);

// The last modification time of a file in local time, "%Y-%m-%d, %H:%M:%S".
std::string file_time_text(const std::filesystem::path& file);

}  // namespace kv::detail
