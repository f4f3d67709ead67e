// Internals of the output reader's driver, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KV_damaged_lines.h"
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

// A "SIMULATION *ERROR* TYPE n" line: the type as printed and the time of
// the print that follows it (the current time when none follows).
struct SimulationError {
    std::string type;
    std::string time;
};

// The state of one print scan.
struct PrintScan {
    PrintCollectors rows;
    SummaryCollectors summary;
    bool duplicate = false;      // a time line repeated the current time
    std::string_view time_text;  // the current time as printed
    double time = 0;             // and as a number
    // The text given to the scan stops where the block that the end of the
    // file cuts off begins: a summary section that runs to its end is
    // complete.
    bool ends_at_block = false;
    DamageReport damage;                  // values that could not be read
    std::vector<SimulationError> errors;  // in file order
    std::size_t errors_timed = 0;         // errors whose time is known
    // A line with fields that cannot be read was judged before any line of
    // its kind that needed no patching: a scan that starts in the middle of
    // the prints may judge it otherwise than one from their start.
    bool unseeded = false;
    // The text is a read-only map of the file: the pages that the scan has
    // passed are let go as it goes (should a line there be read again, the
    // system reads it from the file again), so that a large file does not
    // stay in memory beside its rows.
    bool let_go_passed_pages = false;
};

// Notes the simulation error on `line` (which starts with
// "SIMULATION *ERROR* TYPE"); its time is the next time line's.
void note_simulation_error(std::string_view line, PrintScan& scan);
// Gives the errors still waiting for a time the time `time`.
void time_simulation_errors(std::string_view time, PrintScan& scan);

// How the file ends after its last print.
struct RunEnding {
    enum class Kind {
        Finished,    // "END OF SIMULATION" follows the last print
        Stopped,     // SES stopped the run on a simulation error
        Suppressed,  // SES did not run the simulation after the input verification
        CutOff,      // none of these: the file stops inside its last block
    };
    Kind kind = Kind::CutOff;
    // The offset of the first line of the last block: its time line, or the
    // first heading of a summary section that follows the last time line
    // (the first time line when no other block follows it).
    std::size_t last_block = 0;
    // For a suppressed run: the number of input errors as printed, and
    // whether the user asked for it.
    std::string input_errors;
    bool user_option = false;
};

// Walks back from the end of `text` to the last block, which starts at or
// after `first_time` (the offset of the first time line).
RunEnding find_run_ending(std::string_view text, std::size_t first_time);

// Throws the ReaderError for a file that is not SES output when the first 70
// lines of `bytes` (its start as read, at most 32 KB) hold none of the
// markers that SES prints there.
void require_ses_output(std::string_view bytes, std::string_view path);
// The most of a file's start that require_ses_output looks at.
inline constexpr std::size_t kSesMarkerBytes = std::size_t{32} << 10;

// Walks the prints of `text` from the line at `start` to the end, the
// current time being `time_text`, trying `keys` in order on every line.
// Large texts are split at time lines into parts that threads scan at the
// same time (see reader_threads); the parts are joined in file order into
// exactly what one scan from the start would give.
void scan_prints(std::string_view text, LinePos start, std::string_view time_text, const std::vector<PrintKey>& keys,
                 PrintScan& scan);

// Reads abbreviated print blocks into `rows`.
class AbbreviatedReader {
public:
    // Values that cannot be read (asterisks, NUL bytes) are stored as missing
    // and tallied in `damage` when one is given.
    explicit AbbreviatedReader(PrintRows& rows, DamageReport* damage = nullptr);
    // Reads the block whose first line starts at `first` (that line matched
    // abb_segment_1 with the given airflow and velocity; a view without data
    // is a missing value). Returns the last line it looked at, which the scan
    // tries again. With `discard` the lines are passed over and no row is
    // kept. Throws ReaderError when a humidity line is missing or short.
    LinePos read(std::string_view text, LinePos first, std::string_view airflow, std::string_view velocity, double time,
                 bool discard = false);

private:
    // The values of `line` (a line of `text`, number `index`), and which of them cannot be read.
    void split(std::string_view text, std::string_view line, std::size_t index, std::vector<std::string_view>& out,
               std::vector<char>& bad);

    PrintRows& rows_;
    DamageReport* damage_;
    std::size_t airflow_, velocity_, time_, segment_, sub_, temp_, humidity_;
    std::vector<std::string_view> temps_, humidities_;
    // Which of them could not be read (empty when none of the line's could not).
    std::vector<char> temps_bad_, humidities_bad_;
    std::size_t temps_line_ = 0;
    MarkFinder marks_;
    PatchedLine patched_;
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
    int mapped_fd = -1;  // the mapped file, open until the text is released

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

// The least size of prints given to one thread by default.
inline constexpr std::size_t kMinPartBytes = std::size_t{4} << 20;

// Sets the reader's threads, and the least size of prints for one thread
// (0: kMinPartBytes), for the life of the object (tests and benchmarks).
class ReaderThreads {
public:
    ReaderThreads(unsigned threads, std::size_t min_part_bytes = 0);
    ~ReaderThreads();
    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;

private:
    unsigned threads_;
    std::size_t min_part_;
};
std::size_t min_part_bytes();
// How many parts the last scan of prints on this thread was joined from (1
// when it was read in one pass, also after parts that did not fit).
std::size_t last_scan_parts();

// Reads an output file held in memory (the bytes as they are on disk).
Results parse_bytes(std::string bytes, const SourceFile& file, StatusSink* gui, std::string_view conversion);

// The last modification time of a file in local time, "%Y-%m-%d, %H:%M:%S".
std::string file_time_text(const std::filesystem::path& file);

}  // namespace kv::detail
