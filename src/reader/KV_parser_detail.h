// Internals of the output reader's driver, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <memory>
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

// A line of a text: the byte offset where it starts and its index (0 for
// the first line).
struct LinePos {
    std::size_t offset = 0;
    std::size_t index = 0;
};

// The lines of the file header: every line up to the first time line, and
// at least the first 202 (all lines of a file without a time line). The
// prints after it are read from the text directly.
Lines head_lines(std::string_view text);

// False when the pattern cannot match the line, known from its leading
// blanks and first number alone (the scan's cheap test before the pattern).
bool could_match(PrintKey key, std::string_view line);

// The state of one print scan.
struct PrintScan {
    PrintCollectors rows;
    SummaryCollectors summary;
    bool duplicate = false;      // a time line repeated the current time
    std::string_view time_text;  // the current time as printed
    double time = 0;             // and as a number
};

// Walks the prints of `text` from the line at `start` to the end, the
// current time being `time_text`, trying `keys` in order on every line.
void scan_prints(std::string_view text, LinePos start, std::string_view time_text, const std::vector<PrintKey>& keys,
                 PrintScan& scan);

// Reads abbreviated print blocks into `rows`.
class AbbreviatedReader {
public:
    explicit AbbreviatedReader(PrintRows& rows);
    // Reads the block whose first line starts at `first` (that line matched
    // abb_segment_1 with the given airflow and velocity). Returns the last
    // line it looked at, which the scan tries again. Throws ReaderError when
    // a humidity line is missing or short.
    LinePos read(std::string_view text, LinePos first, std::string_view airflow, std::string_view velocity,
                 double time);

private:
    PrintRows& rows_;
    std::size_t airflow_, velocity_, time_, segment_, sub_, temp_, humidity_;
    std::vector<std::string_view> temps_, humidities_;
};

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

// The text of a file: its bytes as read (in a string, or in a buffer that
// was never filled before the read), then with line ends made LF and
// Windows-1252 decoded to UTF-8.
struct FileText {
    std::string owned;
    std::unique_ptr<char[]> raw;
    std::size_t raw_size = 0;
    // A read-only map of a large file (where the system has them).
    const char* mapped = nullptr;
    std::size_t mapped_size = 0;

    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText() { release(); }

    // Line ends and code page, once, before the text is read.
    void prepare();
    std::string_view view() const;
    void release();

private:
    void unmap();
};

// Turns CR LF and lone CR into LF in place; returns the new size.
std::size_t normalise_line_ends(char* text, std::size_t size);

// Reads an output file held in memory (the bytes as they are on disk).
Results parse_bytes(std::string bytes, const SourceFile& file, StatusSink* gui, std::string_view conversion);

// The last modification time of a file in local time, "%Y-%m-%d, %H:%M:%S".
std::string file_time_text(const std::filesystem::path& file);

}  // namespace kv::detail
