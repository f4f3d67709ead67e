#include "KV_parser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#define KV_READER_MAPS_FILES 1
#endif

#include "KV_conversion.h"
#include "KV_log.h"
#include "KV_parser_detail.h"
#include "KV_paths.h"
#include "KV_profile.h"
#include "KV_parser_forms.h"
#include "KV_text.h"
#include "KV_threads.h"

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pages of a mapped text are brought in a window at a time just before
// they are read and let go once passed, so that a file of any size holds only
// a few windows of memory: mapping the whole file at once made the text
// itself the largest thing in memory.
constexpr std::size_t kTextWindow = std::size_t{2} << 20;

#if defined(KV_READER_MAPS_FILES)
// Files from this size on are mapped instead of read.
constexpr std::streamoff kMapFilesFrom = std::streamoff{16} << 20;

// Whole pages of [from, to) of a mapped text, for the advice below.
bool whole_pages(const char* from, const char* to, void*& begin, std::size_t& bytes) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto a = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const auto b = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (b <= a) return false;
    begin = reinterpret_cast<void*>(a);
    bytes = b - a;
    return true;
}

// Maps the pages of [from, to) in one call rather than a fault at a time
// (advice: older systems fault them in as they are read).
void bring_in(const char* from, const char* to) {
#ifdef MADV_POPULATE_READ
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto a = reinterpret_cast<std::uintptr_t>(from) / page * page;
    const auto b = (reinterpret_cast<std::uintptr_t>(to) + page - 1) / page * page;
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ);
#else
    (void)from;
    (void)to;
#endif
}

// Lets go of the whole pages of [from, to): read again, they come back from
// the file.
void let_go(const char* from, const char* to) {
    void* begin = nullptr;
    std::size_t bytes = 0;
    if (whole_pages(from, to, begin, bytes)) madvise(begin, bytes, MADV_DONTNEED);
}

// True for the local disk file systems whose mapped files only fail when
// another program shortens them; files on network shares and anything else
// are read, so that a lost connection is an error, not the end of the process.
bool local_file_system(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // f2fs
        case 0x01021994UL:  // tmpfs
        case 0x794C7630UL:  // overlayfs
            return true;
        default:
            return false;
    }
}
#endif

// The characters that `\s` matches in the patterns.
inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shape of a line that decides which patterns could match it at all:
// its leading whitespace, and the number after it and what follows that.
struct LineShape {
    std::size_t indent = 0;
    char first = '\0';          // '\0' for a line of whitespace only
    std::size_t digits = 0;     // length of the run of digits that starts there
    bool blank_after = false;   // a blank follows the digits
    bool segment_like = false;  // the digits are followed by one blank and '-'
    bool train_like = false;    // the digits are followed by blanks and a digit
};

inline LineShape shape_of(std::string_view line) {
    LineShape s;
    const std::size_t n = line.size();
    while (s.indent < n && blank(line[s.indent])) ++s.indent;
    if (s.indent == n) return s;
    s.first = line[s.indent];
    std::size_t i = s.indent;
    while (i < n && is_digit(line[i])) ++i;
    s.digits = i - s.indent;
    if (s.digits == 0 || i == n || !blank(line[i])) return s;
    s.blank_after = true;
    s.segment_like = i + 1 < n && line[i + 1] == '-';
    std::size_t j = i + 1;
    while (j < n && blank(line[j])) ++j;
    s.train_like = j < n && is_digit(line[j]);
    return s;
}

// False when the pattern cannot match a line of this shape. Every pattern
// starts with a fixed run of whitespace and then a number followed by a
// blank and a minus sign (segment lines) or by blanks and a number (train
// lines), or a word, so this skips most lines without running a regular
// expression; the digits must make a whole run because a blank follows them.
bool fits_shape(PrintKey key, const LineShape& s) {
    const std::size_t w = s.indent;
    switch (key) {
        case PrintKey::time:
            return w == 0 && s.first == 'T';
        case PrintKey::p_data:
            return s.blank_after && s.digits <= 3 && w >= 3 && w <= 5;
        case PrintKey::detail_segment_1:
            return s.segment_like && w >= 9;
        case PrintKey::abb_segment_1:
        case PrintKey::aero_segment:
            return s.segment_like && s.digits <= 3 && w >= 2 && w <= 4;
        case PrintKey::wall:
            return s.segment_like;
        case PrintKey::fluid:
            return s.segment_like && w >= 15;
        case PrintKey::train:
            return s.train_like && w <= 2;
        case PrintKey::train_sup:
            return s.train_like;
        case PrintKey::sum_time:
            return w == 31 && s.first == 'S';
    }
    return false;
}

}  // namespace

bool detail::could_match(PrintKey key, std::string_view line) { return fits_shape(key, shape_of(line)); }

namespace {

bool is_time_line(std::string_view line, Match& m) {
    return fits_shape(PrintKey::time, shape_of(line)) && print_pattern(PrintKey::time).match(line, m);
}

// A time as a number (missing when the text is not one).
double time_value(std::string_view text) {
    NumberText n = detail::read_print_number(text);
    return n.kind == NumberText::NotNumber ? kNaN : n.real;
}

bool starts_with_blanks(std::string_view line, std::size_t count) {
    if (line.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!blank(line[i])) return false;
    return true;
}

std::string line_number_text(std::size_t index) { return std::to_string(index + 1); }

// A field of a print line: its group in the pattern, its field id in the
// row store, and, for the warning about values that cannot be read, its
// name and table.
struct FieldSlot {
    std::size_t group = 0;  // 0 marks the fixed sub-segment of aerodynamic-only lines
    std::size_t field = 0;
    std::string_view name;
    std::string_view table;
    bool key = false;  // places the row: a row whose key cannot be read is not kept
};

// Where the fields of one pattern go.
struct Target {
    PrintKey key;
    const Regex* re = nullptr;
    std::unique_ptr<Match> match;
    PrintRows* rows = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // group number -> field id
    std::vector<FieldSlot> slots;                             // the same fields, with their names and tables
    std::size_t time_field = 0;
    std::size_t sub_field = 0;  // aerodynamic-only lines: every line is sub-segment 1
    // The last line that matched without a patched copy, for the columns of
    // its fields (a patched copy must put every field where it stood there).
    bool has_clean = false;
    std::size_t clean_offset = 0;
    std::unique_ptr<Match> clean_match;
};

// The table a field of a print line ends up in.
std::string_view table_of(PrintKey key, std::string_view field) {
    switch (key) {
        case PrintKey::p_data:
            return "SSP";
        case PrintKey::train:
        case PrintKey::train_sup:
            return "TRA";
        case PrintKey::detail_segment_1:
        case PrintKey::abb_segment_1:
        case PrintKey::aero_segment:
            return field == "Airflow" || field == "Air_Velocity" || field == "Segment" ? "SSA" : "SST";
        default:
            return "SST";
    }
}

bool is_key_field(std::string_view field) {
    return field == "Segment" || field == "Sub" || field == "Train_Number" || field == "Section";
}

using detail::LinePos;

// The line that starts at `at` (with its line feed, when it has one).
inline std::string_view line_at(std::string_view text, LinePos at) {
    const char* p = text.data() + at.offset;
    const std::size_t rest = text.size() - at.offset;
    const void* nl = std::memchr(p, '\n', rest);
    return std::string_view(p, nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : rest);
}

inline LinePos after(LinePos at, std::string_view line) { return {at.offset + line.size(), at.index + 1}; }

// The start of a line that reports a simulation error.
constexpr std::string_view kSimulationError = "SIMULATION *ERROR* TYPE";

// The number of a named group of `re` (0 when it has none of that name).
std::size_t group_number(const Regex& re, std::string_view name) {
    const auto& names = re.group_names();
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return re.named_group_numbers()[k];
    return 0;
}

// True when the group of `m` (a match of `patched`) overlaps a stretch that
// cannot be read.
inline bool group_damaged(const Match& m, std::size_t group, const detail::PatchedLine& patched) {
    std::string_view g = m.group(group);
    if (g.data() == nullptr) return false;
    const std::size_t begin = static_cast<std::size_t>(g.data() - patched.text.data());
    return patched.damaged(begin, begin + g.size());
}

class Scanner {
public:
    Scanner(std::string_view text, const std::vector<PrintKey>& keys, detail::PrintScan& scan)
        : text_(text), scan_(scan), abbreviated_(scan.rows.segment, &scan.damage) {
        for (PrintKey key : keys) targets_.push_back(make_target(key));
    }

    // Scans the lines that start from `start` up to `stop` (the lines they
    // lead into may run beyond it); returns where the scan stopped.
    LinePos run(LinePos start, std::size_t stop) {
        LinePos at = start;
        let_go_from_ = start.offset;
        bring_in_before(at.offset);
        try {
            while (at.offset < stop) {
                if (at.offset >= let_go_from_ + kLetGoStep) {
                    let_go_before(at.offset);
                    bring_in_before(at.offset);
                }
                line_ = at.index;
                std::string_view line = line_at(text_, at);
                LinePos next = after(at, line);
                if (marked(at, line)) {
                    next = marked_line(at, line);
                } else if (!is_empty_line(line)) {
                    LineShape s = shape_of(line);
                    for (Target& t : targets_) {
                        if (!fits_shape(t.key, s) || !t.re->match(line, *t.match)) continue;
                        t.has_clean = true;
                        t.clean_offset = at.offset;
                        next = handle(t, at, line, nullptr);
                        break;
                    }
                }
                at = next;
            }
        } catch (const RegexError& e) {
            throw ReaderError(with_file_name("Cannot read line " + line_number_text(line_) + " of the output file (" +
                                             e.what() + ")"));
        }
        return at;
    }

private:
    Target make_target(PrintKey key) {
        Target t;
        t.key = key;
        t.re = &print_pattern(key);
        t.match = std::make_unique<Match>(*t.re);
        switch (key) {
            case PrintKey::p_data:
                t.rows = &scan_.rows.pressure;
                break;
            case PrintKey::detail_segment_1:
            case PrintKey::abb_segment_1:
            case PrintKey::aero_segment:
                t.rows = &scan_.rows.segment;
                break;
            case PrintKey::wall:
                t.rows = &scan_.rows.wall;
                break;
            case PrintKey::train:
                t.rows = &scan_.rows.train;
                break;
            case PrintKey::train_sup:
                t.rows = &scan_.rows.train_sup;
                break;
            case PrintKey::fluid:
                t.rows = &scan_.rows.fluid;
                break;
            case PrintKey::time:
            case PrintKey::sum_time:
                return t;
        }
        const auto& names = t.re->group_names();
        const auto& numbers = t.re->named_group_numbers();
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::string& name = names[k];
            t.slots.push_back({numbers[k], t.rows->field(name), name, table_of(key, name), is_key_field(name)});
            t.fields.emplace_back(numbers[k], t.slots.back().field);
            if (key == PrintKey::aero_segment && name == "Segment") {
                t.sub_field = t.rows->field("Sub");
                t.slots.push_back({0, t.sub_field, "Sub", "SST", false});
                t.fields.emplace_back(0, t.sub_field);  // group 0 marks the fixed sub-segment
            }
        }
        t.time_field = t.rows->field("Time");
        return t;
    }

    // True when the line holds an asterisk or a NUL byte.
    bool marked(LinePos at, std::string_view line) { return marks_.marked(text_, at.offset, line.size()); }

    // A line with asterisks or NUL bytes: a simulation error, or a print line
    // some of whose fields cannot be read. The patched copy is tried with
    // each stand-in in turn; a copy that matches nothing is passed over, as
    // any line that matches nothing.
    LinePos marked_line(LinePos at, std::string_view line) {
        if (line.starts_with(kSimulationError)) {
            detail::note_simulation_error(line, scan_);
            return after(at, line);
        }
        // A print line that a stand-in only fits with its fields out of
        // place: the field where the first stretch stands.
        std::string_view misplaced_table, misplaced_column;
        for (detail::StandIn stand_in : detail::kStandIns) {
            patched_.patch(line, stand_in);
            const std::string_view copy = patched_.text;
            const LineShape s = shape_of(copy);
            for (Target& t : targets_) {
                if (!fits_shape(t.key, s) || !t.re->match(copy, *t.match)) continue;
                if (!same_columns(t, copy)) {
                    for (const FieldSlot& f : t.slots)
                        if (misplaced_column.empty() && f.group != 0 && group_damaged(*t.match, f.group, patched_)) {
                            misplaced_table = f.table;
                            misplaced_column = f.name;
                        }
                    continue;
                }
                scan_.damage.blank_nul(at.index, patched_.blank_nuls);
                return handle(t, at, copy, &patched_);
            }
            if (patched_.spans.empty()) break;  // only blanks were patched: the stand-in plays no part
        }
        // Such a line is left out: its values are lost, and said to be. So is
        // a line with NUL bytes that matches nothing: NUL bytes are never
        // SES's own, and they may stand where a whole print line was.
        if (!misplaced_column.empty())
            scan_.damage.value(at.index, misplaced_table, misplaced_column);
        else if (line.find('\0') != std::string_view::npos)
            scan_.damage.nul_line(at.index);
        return after(at, line);
    }

    // False when the match of the patched copy `copy` put a readable field
    // elsewhere than the last line of its kind that needed no copy had it:
    // a stand-in that took the place of two fields would move the fields
    // after it into the wrong columns. Without such a line, the match must
    // reach the end of the line.
    bool same_columns(Target& t, std::string_view copy) {
        const Match& m = *t.match;
        if (t.key == PrintKey::p_data || t.key == PrintKey::time || t.key == PrintKey::sum_time) return true;
        if (!t.has_clean) {
            scan_.unseeded = true;
            for (std::size_t i = m.end(); i < copy.size(); ++i)
                if (!blank(copy[i])) return false;
            return true;
        }
        if (!t.clean_match) t.clean_match = std::make_unique<Match>(*t.re);
        const std::string_view clean = line_at(text_, {t.clean_offset, 0});
        if (!t.re->match(clean, *t.clean_match)) return false;
        for (const FieldSlot& f : t.slots) {
            if (f.group == 0) continue;
            std::string_view a = m.group(f.group), b = t.clean_match->group(f.group);
            if (a.data() == nullptr || b.data() == nullptr || group_damaged(m, f.group, patched_)) continue;
            if (static_cast<std::size_t>(a.data() - copy.data()) + a.size() !=
                static_cast<std::size_t>(b.data() - clean.data()) + b.size())
                return false;
        }
        return true;
    }

    // One record from the match of `t`; `patched` is the copy that was
    // matched when the line has fields that cannot be read.
    void add_record(Target& t, const Match& m, const detail::PatchedLine* patched) {
        if (skipping_) return;
        if (patched) return add_patched_record(t, m, *patched);
        PrintRows& rows = *t.rows;
        rows.add_row();
        for (const auto& [group, field] : t.fields) {
            if (group == 0)
                rows.set_int(field, 1);
            else
                rows.set(field, m.group(group));
        }
        rows.set_real(t.time_field, scan_.time);
    }

    // The same for the match of a patched copy: the fields over stretches
    // that cannot be read are missing.
    void add_patched_record(Target& t, const Match& m, const detail::PatchedLine& patched) {
        bool key_lost = false;
        for (const FieldSlot& f : t.slots)
            key_lost = key_lost || (f.key && f.group != 0 && group_damaged(m, f.group, patched));
        if (key_lost) {
            // Without its segment, sub-segment, train or section the row has no place.
            for (const FieldSlot& f : t.slots)
                if (f.group != 0 && group_damaged(m, f.group, patched)) scan_.damage.value(line_, f.table, f.name);
            return;
        }
        PrintRows& rows = *t.rows;
        rows.add_row();
        for (const FieldSlot& f : t.slots) {
            if (f.group == 0) {
                rows.set_int(f.field, 1);
            } else if (group_damaged(m, f.group, patched)) {
                rows.set_missing(f.field);
                scan_.damage.value(line_, f.table, f.name);
            } else {
                rows.set(f.field, m.group(f.group));
            }
        }
        rows.set_real(t.time_field, scan_.time);
    }

    // Handles a line that matched `t`; returns where the scan goes on.
    LinePos handle(Target& t, LinePos at, std::string_view line, const detail::PatchedLine* patched) {
        switch (t.key) {
            case PrintKey::time: {
                std::string_view text = t.match->group("Time");
                if (patched && group_damaged(*t.match, group_number(*t.re, "Time"), *patched)) {
                    // A print whose time cannot be read: its rows are not kept.
                    scan_.damage.value(line_, "SSA", "Time");
                    skipping_ = true;
                    break;
                }
                skipping_ = false;
                if (patched) {
                    // The time is kept as a view beyond this line, so it must
                    // point into the file's text, not into the patched copy
                    // (which the next damaged line overwrites); the field is
                    // not damaged, so the text holds the same characters there.
                    const std::size_t offset = static_cast<std::size_t>(text.data() - patched->text.data());
                    text = text_.substr(at.offset + offset, text.size());
                }
                double value = time_value(text);
                bool same =
                    (std::isnan(value) || std::isnan(scan_.time)) ? text == scan_.time_text : value == scan_.time;
                if (same) scan_.duplicate = true;
                scan_.time_text = text;
                scan_.time = value;
                if (scan_.errors_timed < scan_.errors.size()) detail::time_simulation_errors(text, scan_);
                break;
            }
            case PrintKey::p_data: {
                // Every pair on the line, from its start.
                std::size_t pos = 0;
                while (pos < line.size() && t.re->search(line, *t.match, pos)) {
                    add_record(t, *t.match, patched);
                    pos = std::max(t.match->end(), pos + 1);
                }
                break;
            }
            case PrintKey::detail_segment_1:
            case PrintKey::aero_segment:
            case PrintKey::fluid:
                add_record(t, *t.match, patched);
                break;
            case PrintKey::abb_segment_1: {
                std::string_view airflow = t.match->group("Airflow");
                std::string_view velocity = t.match->group("Air_Velocity");
                if (patched && !skipping_) {
                    for (std::string_view* v : {&airflow, &velocity}) {
                        const std::size_t group =
                            v == &airflow ? group_number(*t.re, "Airflow") : group_number(*t.re, "Air_Velocity");
                        if (!group_damaged(*t.match, group, *patched)) continue;
                        *v = std::string_view();
                        scan_.damage.value(line_, "SSA", v == &airflow ? "Airflow" : "Air_Velocity");
                    }
                }
                return abbreviated_.read(text_, at, airflow, velocity, scan_.time, skipping_);
            }
            case PrintKey::wall:
            case PrintKey::train:
            case PrintKey::train_sup: {
                // A run of lines of the same kind; the line that ends it is
                // passed over, unless it holds asterisks or NUL bytes: such a
                // line is tried again as a line of its own.
                add_record(t, *t.match, patched);
                LinePos next = after(at, line);
                while (next.offset < text_.size()) {
                    line_ = next.index;
                    std::string_view l = line_at(text_, next);
                    if (marked(next, l)) return next;
                    LinePos following = after(next, l);
                    if (!fits_shape(t.key, shape_of(l)) || !t.re->match(l, *t.match)) return following;
                    t.has_clean = true;
                    t.clean_offset = next.offset;
                    add_record(t, *t.match, nullptr);
                    next = following;
                }
                return next;
            }
            case PrintKey::sum_time:
                return summary_block(at);
        }
        return after(at, line);
    }

    // A summary block runs from its heading up to the line before the line
    // just before the next time line; without a later time line it runs to
    // the last two lines of the file, which it leaves out, and the scan goes
    // on with the last line. (When the text given to the scan stops where a
    // block that the end of the file cuts off begins, its end counts as a
    // time line.)
    LinePos summary_block(LinePos heading) {
        Match m(print_pattern(PrintKey::time));
        Lines block;
        std::vector<LinePos> starts;  // of the lines in the block
        LinePos at = heading;
        bool time_follows = false;
        while (at.offset < text_.size()) {
            std::string_view l = line_at(text_, at);
            if (at.offset != heading.offset && is_time_line(l, m)) {
                time_follows = true;
                break;
            }
            block.push_back(l);
            starts.push_back(at);
            at = after(at, l);
        }
        LinePos resume = at;  // the next time line
        if (time_follows || scan_.ends_at_block) {
            block.pop_back();  // the line just before the time line
        } else {
            resume = starts.back();
            block.resize(block.size() >= 2 ? block.size() - 2 : 0);
        }
        line_ = heading.index;
        if (!skipping_) sum_parser(block, scan_.time_text, scan_.summary);
        // A heading on the last line would otherwise be read again and again.
        if (resume.offset <= heading.offset) resume = after(heading, line_at(text_, heading));
        return resume;
    }

    // Lets go of the pages of the text from let_go_from_ to a little before
    // `offset` (whole pages only; the lines just passed may still be looked at).
    void let_go_before(std::size_t offset) {
#if defined(KV_READER_MAPS_FILES)
        if (!scan_.let_go_passed_pages) return;
        let_go(text_.data() + let_go_from_, text_.data() + offset - kKeepBehind);
        let_go_from_ = offset - kKeepBehind;
#else
        (void)offset;
#endif
    }
    // Brings in the pages of the window of text ahead of `offset` (those
    // already brought in stay as they are).
    void bring_in_before(std::size_t offset) {
#if defined(KV_READER_MAPS_FILES)
        if (!scan_.let_go_passed_pages) return;
        const std::size_t to = std::min(text_.size(), offset + kLetGoStep + kKeepBehind);
        if (to <= brought_in_to_) return;
        bring_in(text_.data() + std::max(offset, brought_in_to_), text_.data() + to);
        brought_in_to_ = to;
#else
        (void)offset;
#endif
    }
    static constexpr std::size_t kLetGoStep = kTextWindow;
    static constexpr std::size_t kKeepBehind = std::size_t{1} << 20;

    std::string_view text_;
    std::size_t let_go_from_ = 0;
    std::size_t brought_in_to_ = 0;
    detail::PrintScan& scan_;
    detail::AbbreviatedReader abbreviated_;
    std::vector<Target> targets_;
    std::size_t line_ = 0;
    detail::MarkFinder marks_;
    detail::PatchedLine patched_;
    bool skipping_ = false;  // the current print's time could not be read
};

// A fact that is a table or nothing: a table without rows is nothing too.
Fact table_or_none(std::optional<Table> t) {
    if (!t || t->empty()) return Fact(Value());
    return Fact(std::move(*t));
}

template <class Fn>
void guarded_form(StatusSink* gui, std::string_view failure, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::string text = with_file_name(failure);
        log_warning(text + ": " + e.what());
        run_msg(gui, text, Severity::Warning);
    }
}

std::optional<int> first_option(const Lines& lines, std::size_t end, const Regex& re, std::string_view field) {
    Match m(re);
    for (std::size_t i = 0; i < end && i < lines.size(); ++i)
        if (re.match(lines[i], m)) return m.group(field)[0] - '0';
    return std::nullopt;
}

// The ambient dry-bulb line of Form 1F: its value and the unit letter after
// "DEG" (F, C, or '\0' when neither follows).
struct AmbientLine {
    std::optional<double> value;
    char unit = '\0';
};

std::optional<AmbientLine> find_ambient_line(const Lines& lines) {
    const Regex& re = ambient_temperature_pattern();
    Match m(re);
    for (std::size_t i = 69; i < 202 && i < lines.size(); ++i) {
        if (!re.match(lines[i], m)) continue;
        AmbientLine out;
        NumberText n = read_number(m.group("ambient_temperature"));
        if (n.kind != NumberText::NotNumber) out.value = n.real;
        std::string_view rest = lines[i].substr(m.end());
        if (rest.size() >= 2 && rest[0] == ' ' && (rest[1] == 'F' || rest[1] == 'C')) out.unit = rest[1];
        return out;
    }
    return std::nullopt;
}

}  // namespace

// ---- Header readers ------------------------------------------------------------------

std::string select_version(const Lines& lines) {
    for (std::size_t i = 0; i < 68 && i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.find("SES VER 4.") != std::string_view::npos) return "IP";
        if (line.find("VERSION 6") != std::string_view::npos) return "SI";
        if (line.find("Version 4.10") != std::string_view::npos || line.find("OpenSES") != std::string_view::npos)
            return "IP";
    }
    // Some builds print no banner that tells; the unit of the ambient
    // temperature does.
    if (std::optional<AmbientLine> ambient = find_ambient_line(lines)) {
        if (ambient->unit == 'F') return "IP";
        if (ambient->unit == 'C') return "SI";
    }
    return "SI";
}

std::optional<double> get_ambient_temperature(const Lines& lines) {
    std::optional<AmbientLine> ambient = find_ambient_line(lines);
    return ambient ? ambient->value : std::nullopt;
}

std::size_t get_end_of_input_verification(const Lines& lines) {
    std::optional<std::size_t> first = detail::find_first_time_line(lines);
    return first ? *first + 1 : lines.size();
}

Data create_dictionary_from_list(std::vector<Table> tables) {
    Data data;
    for (Table& t : tables)
        if (!t.empty()) {
            std::string name = t.name();
            data.set(std::move(name), std::move(t));
        }
    return data;
}

namespace detail {

std::optional<std::size_t> find_first_time_line(const Lines& lines) {
    Match m(print_pattern(PrintKey::time));
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (is_time_line(lines[i], m)) return i;
    return std::nullopt;
}

std::size_t normalise_line_ends(char* text, std::size_t size) {
    const void* cr = std::memchr(text, '\r', size);
    if (!cr) return size;
    std::size_t w = static_cast<std::size_t>(static_cast<const char*>(cr) - text);
    for (std::size_t r = w; r < size; ++r) {
        if (text[r] == '\r') {
            text[w++] = '\n';
            if (r + 1 < size && text[r + 1] == '\n') ++r;
        } else {
            text[w++] = text[r];
        }
    }
    return w;
}

namespace {
std::atomic<std::size_t> g_min_part{kMinPartBytes};
thread_local std::size_t g_last_parts = 0;

unsigned threads_to_use() { return work_threads(); }

}  // namespace

std::size_t last_scan_parts() { return g_last_parts; }

namespace {

// True when the text holds a carriage return or a byte of 0x80 and above:
// one pass, a block at a time, in a loop the compiler turns into vector
// instructions.
bool needs_conversion_here(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    constexpr std::size_t kBlock = 256;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        unsigned char found = 0;
        for (std::size_t k = 0; k < kBlock; ++k)
            found |= static_cast<unsigned char>((p[i + k] & 0x80u) | (p[i + k] == '\r' ? 1u : 0u));
        if (found) return true;
    }
    for (; i < n; ++i)
        if (p[i] == '\r' || p[i] >= 0x80) return true;
    return false;
}

// The same for a mapped text, read from its file a piece at a time into a
// small buffer: looking at it through the map would bring the whole file
// into memory at once (the scan brings in and lets go a window at a time).
bool mapped_needs_conversion(std::string_view bytes, int fd, std::size_t first) {
#if defined(KV_READER_MAPS_FILES)
    if (fd >= 0) {
        // On the stack: a buffer of a megabyte from the heap would move the
        // C library's line between heap and mapped blocks for the rest of
        // the run, and the row stores would then hold more memory.
        constexpr std::size_t kPiece = std::size_t{64} << 10;
        std::array<char, kPiece> piece;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t want = std::min(kPiece, bytes.size() - at);
            const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(first + at));
            if (got <= 0) return needs_conversion_here(bytes.substr(at));
            if (needs_conversion_here(std::string_view(piece.data(), static_cast<std::size_t>(got)))) return true;
            at += static_cast<std::size_t>(got);
        }
        return false;
    }
#else
    (void)fd;
    (void)first;
#endif
    return needs_conversion_here(bytes);
}

// The same, on two threads for a large text when the reader has them.
bool needs_conversion(std::string_view bytes, int fd) {
    if (bytes.size() < (std::size_t{8} << 20) || threads_to_use() < 2) return mapped_needs_conversion(bytes, fd, 0);
    const std::size_t half = bytes.size() / 2;
    bool second = false;
    {
        std::jthread other([&] { second = mapped_needs_conversion(bytes.substr(half), fd, half); });
        if (mapped_needs_conversion(bytes.substr(0, half), fd, 0)) return true;
    }
    return second;
}

}  // namespace

void FileText::prepare() {
    if (mapped) {
        // A mapped text is used as it is when it needs no change; otherwise
        // it is copied first.
        if (!needs_conversion(std::string_view(mapped, mapped_size), mapped_fd)) return;
        raw.reset(new char[mapped_size + 1]);
        advise_huge_pages(raw.get(), mapped_size);
        std::memcpy(raw.get(), mapped, mapped_size);
        raw_size = mapped_size;
        unmap();
    }
    if (raw) {
        raw_size = normalise_line_ends(raw.get(), raw_size);
    } else {
        owned.resize(normalise_line_ends(owned.data(), owned.size()));
    }
    if (has_high_bytes(view())) {
        std::string decoded = decode_cp1252(view());
        release();
        owned = std::move(decoded);
    }
}

std::string_view FileText::view() const {
    if (mapped) return std::string_view(mapped, mapped_size);
    return raw ? std::string_view(raw.get(), raw_size) : std::string_view(owned);
}

void FileText::unmap() {
#if defined(KV_READER_MAPS_FILES)
    if (mapped) munmap(const_cast<char*>(mapped), mapped_size);
#endif
    mapped = nullptr;
    mapped_size = 0;
}

void FileText::release() {
    unmap();
#if defined(KV_READER_MAPS_FILES)
    if (mapped_fd >= 0) ::close(mapped_fd);
#endif
    mapped_fd = -1;
    raw.reset();
    raw_size = 0;
    std::string().swap(owned);
}

Lines head_lines(std::string_view text) {
    Lines lines;
    Match m(print_pattern(PrintKey::time));
    bool time_seen = false;
    for (LinePos at; at.offset < text.size();) {
        if (time_seen && lines.size() >= 202) break;
        std::string_view line = line_at(text, at);
        lines.push_back(line);
        if (!time_seen) time_seen = is_time_line(line, m);
        at = after(at, line);
    }
    return lines;
}

std::vector<PrintKey> choose_print_patterns(const PrintOptions& options, std::string_view ses_version) {
    const bool ip = ses_version == "IP";
    const int supp = options.supplement_option.value_or(-1);
    std::vector<PrintKey> keys;
    for (PrintKey key : print_table_keys()) {
        if (key == PrintKey::sum_time && !options.summary) continue;
        if (key == PrintKey::abb_segment_1 && !options.abbreviated) continue;
        if (key == PrintKey::fluid && ip) continue;
        if (key == PrintKey::p_data && supp != 3 && supp != 5) continue;
        if (key == PrintKey::train_sup && !(ip && supp >= 2 && supp <= 5)) continue;
        keys.push_back(key);
    }
    if (options.temperature_option == 0) {
        // Runs without temperatures print airflows only; their segment line
        // goes with the other segment lines.
        auto after = std::find(keys.begin(), keys.end(), PrintKey::abb_segment_1);
        if (after == keys.end()) after = std::find(keys.begin(), keys.end(), PrintKey::detail_segment_1);
        keys.insert(after + 1, PrintKey::aero_segment);
    }
    return keys;
}

namespace {

// The blank-separated tokens of a line, into a vector that keeps its room.
void split_blanks_into(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
}

}  // namespace

AbbreviatedReader::AbbreviatedReader(PrintRows& rows, DamageReport* damage)
    : rows_(rows),
      damage_(damage),
      airflow_(rows.field("Airflow")),
      velocity_(rows.field("Air_Velocity")),
      time_(rows.field("Time")),
      segment_(rows.field("Segment")),
      sub_(rows.field("Sub")),
      temp_(rows.field("Air_Temp")),
      humidity_(rows.field("Humidity")) {}

// SES prints the temperatures and humidities of abbreviated prints in fields
// of ten characters.
constexpr std::size_t kAbbreviatedField = 10;

void AbbreviatedReader::split(std::string_view text, std::string_view line, std::size_t index,
                              std::vector<std::string_view>& out, std::vector<char>& bad) {
    bad.clear();
    if (!damage_ || !marks_.marked(text, static_cast<std::size_t>(line.data() - text.data()), line.size())) {
        split_blanks_into(line, out);
        return;
    }
    // The blank-separated values of the patched copy, at the same places in
    // the line; a value that covers a stretch that cannot be read is
    // missing. A run of asterisks wider than one field is one value per field
    // (fields that fill their width touch each other).
    patched_.patch(line, StandIn::Whole);
    damage_->blank_nul(index, patched_.blank_nuls);
    out.clear();
    const std::string& s = patched_.text;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i == start) continue;
        if (!patched_.damaged(start, i)) {
            out.push_back(line.substr(start, i - start));
            bad.push_back(0);
            continue;
        }
        const std::size_t values = std::max<std::size_t>(1, (i - start + kAbbreviatedField / 2) / kAbbreviatedField);
        for (std::size_t k = 0; k < values; ++k) {
            out.push_back(line.substr(start, i - start));
            bad.push_back(1);
        }
    }
}

LinePos AbbreviatedReader::read(std::string_view text, LinePos first, std::string_view airflow,
                                std::string_view velocity, double time, bool discard) {
    auto failure = [&](const std::string& what) {
        return ReaderError(with_file_name("The abbreviated print at line " + line_number_text(first.index) +
                                          " of the output file " + what));
    };
    split(text, line_at(text, first), first.index, temps_, temps_bad_);
    for (std::size_t k = temps_.size(); k-- > 0;) {
        if (temps_[k] != "-") continue;
        temps_.erase(temps_.begin() + static_cast<std::ptrdiff_t>(k));
        if (!temps_bad_.empty()) temps_bad_.erase(temps_bad_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (temps_.size() < 2) throw failure("has no segment number");
    std::string_view segment = temps_[1];
    while (!segment.empty() && segment.front() == '-') segment.remove_prefix(1);
    if (!temps_bad_.empty() && (temps_bad_[0] || temps_bad_[1])) {
        // Without its segment number the block has no place: its rows are not kept.
        if (damage_ && !discard) damage_->value(first.index, "SSA", "Segment");
        discard = true;
    }
    // The section, the segment, the airflow and the velocity come first.
    const auto lead = static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, temps_.size()));
    temps_.erase(temps_.begin(), temps_.begin() + lead);
    if (!temps_bad_.empty())
        temps_bad_.erase(temps_bad_.begin(),
                         temps_bad_.begin() + std::min(lead, static_cast<std::ptrdiff_t>(temps_bad_.size())));
    temps_line_ = first.index;
    // Every sub-segment carries its segment's numbers: they are read once.
    const NumberText airflow_value = read_print_number(airflow);
    const NumberText velocity_value = read_print_number(velocity);
    const NumberText segment_value = read_print_number(segment);

    std::int64_t sub = 1;
    LinePos at = after(first, line_at(text, first));  // where the humidity line is looked for
    for (;;) {
        std::string_view humidity_line;
        while (at.offset < text.size()) {
            humidity_line = line_at(text, at);
            if (starts_with_blanks(humidity_line, 37)) break;
            at = after(at, humidity_line);
        }
        if (at.offset >= text.size()) throw failure("ends before its humidity line");
        split(text, humidity_line, at.index, humidities_, humidities_bad_);
        if (humidities_.size() < temps_.size())
            throw failure("has fewer humidities than temperatures (line " + line_number_text(at.index) + ")");
        for (std::size_t k = 0; k < temps_.size() && !discard; ++k) {
            rows_.add_row();
            rows_.set_number(airflow_, airflow_value);
            rows_.set_number(velocity_, velocity_value);
            rows_.set_real(time_, time);
            rows_.set_number(segment_, segment_value);
            rows_.set_int(sub_, sub++);
            if (!temps_bad_.empty() && temps_bad_[k]) {
                rows_.set_missing(temp_);
                if (damage_) damage_->value(temps_line_, "SST", "Air_Temp");
            } else {
                rows_.set(temp_, temps_[k]);
            }
            if (!humidities_bad_.empty() && humidities_bad_[k]) {
                rows_.set_missing(humidity_);
                if (damage_) damage_->value(at.index, "SST", "Humidity");
            } else {
                rows_.set(humidity_, humidities_[k]);
            }
        }
        // A full line of eight may go on with the next sub-segments directly
        // after its humidity line.
        LinePos next = after(at, humidity_line);
        if (temps_.size() != 8 || next.offset >= text.size()) return at;
        std::string_view more = line_at(text, next);
        if (!starts_with_blanks(more, 37)) return next;
        split(text, more, next.index, temps_, temps_bad_);
        temps_line_ = next.index;
        at = after(next, more);
    }
}

PrintOptions read_print_options(const Lines& lines, std::size_t input_end, StatusSink* gui) {
    PrintOptions options;
    options.supplement_option = first_option(lines, input_end, input_pattern("f1c"), "supplement_option");
    options.temperature_option = first_option(lines, input_end, temperature_option_pattern(), "temperature_option");

    const Regex& f12 = input_pattern("f12");
    std::optional<std::size_t> heading;
    for (std::size_t i = 0; i < input_end && i < lines.size(); ++i)
        if (f12.match(lines[i])) {
            heading = i;
            break;
        }
    std::optional<std::size_t> first_time = find_first_time_line(lines);
    if (!heading) {
        if (!first_time)
            throw ReaderError(with_file_name("Cannot find Form 12! Line variable " +
                                             std::to_string(static_cast<long long>(lines.size()) - 1)));
        throw ReaderError(
            with_file_name("The control group information (Form 12) was not found before the first "
                           "time print of the output file"));
    }
    if (!first_time) {
        std::string text = with_file_name("Error in reading output file. Simulation never started.");
        run_msg(gui, text, Severity::Error);
        throw ReaderError(text);
    }
    const Regex& sum_op = input_pattern("sum_op");
    Match m(sum_op);
    for (std::size_t i = *heading + 1; i <= *first_time; ++i) {
        if (!sum_op.match(lines[i], m)) continue;
        NumberText abb = read_number(m.group("abb"));
        NumberText sum = read_number(m.group("sum"));
        if (abb.kind != NumberText::NotNumber && abb.real > 0) options.abbreviated = true;
        if (sum.kind != NumberText::NotNumber && sum.real > 1) options.summary = true;
    }
    return options;
}

void note_simulation_error(std::string_view line, PrintScan& scan) {
    std::string_view rest = line.substr(std::min(line.size(), kSimulationError.size()));
    std::size_t i = 0;
    while (i < rest.size() && blank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && is_digit(rest[j])) ++j;
    scan.errors.push_back({std::string(rest.substr(i, j - i)), ""});
}

void time_simulation_errors(std::string_view time, PrintScan& scan) {
    for (std::size_t k = scan.errors_timed; k < scan.errors.size(); ++k) scan.errors[k].time = std::string(time);
    scan.errors_timed = scan.errors.size();
}

RunEnding find_run_ending(std::string_view text, std::size_t first_time) {
    RunEnding out;
    bool finished = false, stopped = false, suppressed = false, summary = false;
    Match time_match(print_pattern(PrintKey::time));
    const Regex& heading = print_pattern(PrintKey::sum_time);
    std::size_t end = text.size();
    out.last_block = first_time;
    while (end > first_time) {
        // The line that ends at `end`.
        std::size_t begin = end - 1;
        while (begin > first_time && text[begin - 1] != '\n') --begin;
        const std::string_view line = text.substr(begin, end - begin);
        const LineShape s = shape_of(line);
        if (fits_shape(PrintKey::time, s) && print_pattern(PrintKey::time).match(line, time_match)) {
            // The last block is the summary section that follows this print,
            // from its first heading (each of its pages has one), or else
            // this print.
            if (!summary) out.last_block = begin;
            break;
        }
        if (fits_shape(PrintKey::sum_time, s) && heading.match(line)) {
            summary = true;
            out.last_block = begin;
        }
        if (trim(line) == "END OF SIMULATION") finished = true;
        if (line.find("THIS SIMULATION IS TERMINATED") != std::string_view::npos) stopped = true;
        if (line.find("HAS BEEN SUPRESSED") != std::string_view::npos ||
            line.find("HAS BEEN SUPPRESSED") != std::string_view::npos) {
            suppressed = true;
            out.user_option = line.find("USER'S OPTION") != std::string_view::npos;
        }
        constexpr std::string_view kInputEnd = "END OF SES INPUT VERIFICATION.";
        if (std::size_t at = line.find(kInputEnd); at != std::string_view::npos) {
            std::string_view rest = line.substr(at + kInputEnd.size());
            std::size_t errors = rest.find("ERRORS WERE FOUND");
            if (errors != std::string_view::npos) out.input_errors = std::string(trim(rest.substr(0, errors)));
        }
        end = begin;
    }
    out.kind = finished     ? RunEnding::Kind::Finished
               : stopped    ? RunEnding::Kind::Stopped
               : suppressed ? RunEnding::Kind::Suppressed
                            : RunEnding::Kind::CutOff;
    return out;
}

void require_ses_output(std::string_view bytes, std::string_view path) {
    std::string_view head = bytes.substr(0, std::min(bytes.size(), kSesMarkerBytes));
    std::size_t end = 0;
    for (int line = 0; line < 70 && end < head.size(); ++line) {
        std::size_t nl = head.find('\n', end);
        end = nl == std::string_view::npos ? head.size() : nl + 1;
    }
    head = head.substr(0, end);
    // SES's banner (SES 4.1, OpenSES, version 6), its page header, and the
    // first heading of its input verification.
    for (std::string_view marker : {"SUBWAY ENVIRONMENT SIMULATION", "SUBWAY VENTILATION SIMULATION", "SES VER",
                                    "OpenSES", "INPUT VERIFICATION OF "})
        if (head.find(marker) != std::string_view::npos) return;
    if (bytes.empty()) throw ReaderError(std::string(path) + " is empty: it is not an SES output file.");
    throw ReaderError(std::string(path) +
                      " does not look like an SES output file: its first 70 lines hold neither the SES banner "
                      "(such as \"SUBWAY ENVIRONMENT SIMULATION\" or \"SES VER 4.10\") nor the start of its input "
                      "verification (\"INPUT VERIFICATION OF GENERAL DATA\").");
}

namespace {

// True when a part of the prints may start at the line at `offset`: a time
// line that no other kind of line is taken for first, holding no asterisk
// or NUL byte, after an empty line. A scan from the start arrives at such a
// line in its main loop (the runs of lines that a print reads end before
// it) and leaves it with the state that the line itself sets: the time,
// and rows kept again.
bool opens_part(std::string_view text, std::size_t offset, const std::vector<PrintKey>& keys) {
    if (offset < 2 || text[offset - 1] != '\n' || text[offset - 2] != '\n') return false;
    const std::string_view line = line_at(text, {offset, 0});
    if (line.find_first_of(std::string_view("*\0", 2)) != std::string_view::npos) return false;
    const LineShape shape = shape_of(line);
    for (PrintKey key : keys) {
        const Regex& re = print_pattern(key);
        Match m(re);
        if (!fits_shape(key, shape) || !re.match(line, m)) continue;
        return key == PrintKey::time;
    }
    return false;
}

// Where the parts of [begin, end) start after the first: at most `parts`
// - 1 offsets, in order, each the first line after an even share of the
// text that can open a part.
std::vector<std::size_t> part_starts(std::string_view text, std::size_t begin, std::size_t end, std::size_t parts,
                                     const std::vector<PrintKey>& keys) {
    std::vector<std::size_t> out;
    const std::size_t share = (end - begin) / parts;
    std::size_t from = begin;
    for (std::size_t k = 1; k < parts; ++k) {
        std::size_t pos = std::max(from, begin + k * share);
        std::size_t found = std::string_view::npos;
        while (pos < end) {
            const std::size_t hit = text.find("\nTIME", pos);
            if (hit == std::string_view::npos || hit + 1 >= end) break;
            if (opens_part(text, hit + 1, keys)) {
                found = hit + 1;
                break;
            }
            pos = hit + 1;
        }
        if (found == std::string_view::npos) break;
        out.push_back(found);
        from = found + 1;
    }
    return out;
}

// One part of the prints and what scanning it found.
struct ScanPart {
    std::size_t begin = 0, end = 0;
    std::string_view first_time;  // the time as printed on the part's first line
    PrintScan own;                // the scan of a part after the first
    PrintScan* scan = &own;
    LinePos stopped;
    std::exception_ptr error;
};

// Adds the scan of a later part, whose line numbers count from `line_base`
// and whose first line is a time line giving `first_time`.
void append_scan(PrintScan& into, PrintScan&& later, std::string_view first_time, std::size_t line_base) {
    const double value = time_value(first_time);
    const bool same = (std::isnan(value) || std::isnan(into.time)) ? first_time == into.time_text : value == into.time;
    into.duplicate = into.duplicate || same || later.duplicate;
    if (into.errors_timed < into.errors.size()) time_simulation_errors(first_time, into);
    into.errors_timed = into.errors.size() + later.errors_timed;
    for (SimulationError& e : later.errors) into.errors.push_back(std::move(e));
    into.time_text = later.time_text;
    into.time = later.time;
    into.damage.append(later.damage, line_base);
    into.rows.append(std::move(later.rows));
    into.summary.append(std::move(later.summary));
    later = PrintScan();
}

}  // namespace

void scan_prints(std::string_view text, LinePos start, std::string_view time_text, const std::vector<PrintKey>& keys,
                 PrintScan& scan) {
    scan.time_text = time_text;
    scan.time = time_value(time_text);
    const std::size_t span = text.size() > start.offset ? text.size() - start.offset : 0;
    const std::size_t wanted =
        std::min<std::size_t>(threads_to_use(), std::max<std::size_t>(1, span / min_part_bytes()));
    const std::vector<std::size_t> starts =
        wanted > 1 ? part_starts(text, start.offset, text.size(), wanted, keys) : std::vector<std::size_t>{};

    std::vector<ScanPart> parts(starts.size() + 1);
    parts[0].scan = &scan;
    parts[0].begin = start.offset;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            parts[k].begin = starts[k - 1];
            parts[k].own.ends_at_block = scan.ends_at_block;
            parts[k].own.let_go_passed_pages = scan.let_go_passed_pages;
            parts[k].own.time = kNaN;
            Match m(print_pattern(PrintKey::time));
            print_pattern(PrintKey::time).match(line_at(text, {parts[k].begin, 0}), m);
            parts[k].first_time = m.group("Time");
        }
        parts[k].end = k + 1 < parts.size() ? starts[k] : text.size();
    }
    auto run_part = [&](ScanPart& part, LinePos from) {
        KV_PROFILE_SCOPE("reader: scanning a part");
        try {
            part.stopped = Scanner(text, keys, *part.scan).run(from, part.end);
        } catch (...) {
            part.error = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t k = 1; k < parts.size(); ++k)
            workers.emplace_back([&, k] { run_part(parts[k], {parts[k].begin, 0}); });
        run_part(parts[0], start);
    }

    // Each part must have ended where the next begins, with nothing judged
    // that depends on lines before it; otherwise (and on any failure) the
    // prints are scanned again from the start in one part, which also gives
    // a failure its line number.
    bool joined = true;
    for (std::size_t k = 0; k < parts.size() && joined; ++k)
        joined = !parts[k].error && (k + 1 == parts.size() || parts[k].stopped.offset == parts[k].end) &&
                 (k == 0 || !parts[k].own.unseeded);
    g_last_parts = joined ? parts.size() : 1;
    if (parts.size() == 1) {
        if (parts[0].error) std::rethrow_exception(parts[0].error);
        return;
    }
    if (!joined) {
        log_debug(with_file_name("the prints could not be read in parts; read in one pass"));
        PrintScan fresh;
        fresh.ends_at_block = scan.ends_at_block;
        fresh.let_go_passed_pages = scan.let_go_passed_pages;
        fresh.time_text = time_text;
        fresh.time = time_value(time_text);
        scan = std::move(fresh);
        parts.erase(parts.begin() + 1, parts.end());
        parts[0].end = text.size();
        run_part(parts[0], start);
        if (parts[0].error) std::rethrow_exception(parts[0].error);
        return;
    }
    KV_PROFILE_SCOPE("reader: joining the parts");
    std::size_t base = parts[0].stopped.index;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const std::size_t next_base = base + parts[k].stopped.index;
        append_scan(scan, std::move(parts[k].own), parts[k].first_time, base);
        base = next_base;
    }
}

namespace {

// The file path for messages: as the user gave it.
std::string_view path_of(const SourceFile& file) { return file.path.empty() ? file.name : file.path; }

// Why SES did not run the simulation of a suppressed run.
std::string suppression(const RunEnding& ending) {
    if (ending.user_option) return "it was suppressed at the user's option";
    const std::string& n = ending.input_errors;
    return "its input verification found " +
           (n.empty() ? std::string("input errors") : n + (n == "1" ? " input error" : " input errors")) +
           ", so SES suppressed the run";
}

// What a failure of a file without any time line adds: the file stops
// inside the input verification, or SES did not run the simulation.
std::string never_printed(std::string_view text, const Lines& lines, const SourceFile& file) {
    const RunEnding ending = find_run_ending(text, 0);
    if (ending.kind == RunEnding::Kind::Suppressed)
        return ". SES did not run the simulation of " + std::string(path_of(file)) + ": " + suppression(ending) + ".";
    return ". The file " + std::string(path_of(file)) + " ends at line " + std::to_string(lines.size()) +
           ", inside the input verification, so SES did not finish writing it.";
}

// The number of lines of a text.
std::size_t line_count(std::string_view text) {
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The notes on how the run ended and on the values that could not be read.
void add_notes(ReadNotes& notes, const RunEnding& ending, const PrintScan& scan, const SourceFile& file) {
    const std::string path(path_of(file));
    const std::string last(scan.time_text);
    switch (ending.kind) {
        case RunEnding::Kind::Finished:
            break;
        case RunEnding::Kind::Stopped: {
            notes.complete = false;
            std::string w = path + ": SES stopped the run ";
            if (scan.errors.empty())
                w += "on an irrecoverable error (\"THIS SIMULATION IS TERMINATED\")";
            else
                w += "at " + scan.errors.back().time + " s on simulation error type " + scan.errors.back().type +
                     " (\"SIMULATION *ERROR* TYPE " + scan.errors.back().type + "\")";
            notes.warnings.push_back(w + "; the tables end with the last print, at " + last + " s.");
            break;
        }
        case RunEnding::Kind::Suppressed:
            notes.complete = false;
            notes.warnings.push_back(path + ": SES did not run the simulation: " + suppression(ending) +
                                     "; only the input verification and the state at " + last + " s were read.");
            break;
        case RunEnding::Kind::CutOff:
            notes.complete = false;
            notes.warnings.push_back(path +
                                     ": SES did not finish this run: the file ends without the \"END OF "
                                     "SIMULATION\" line. The last print, which the end of the file cuts off, was "
                                     "left out; the tables end with the last complete print, at " +
                                     last + " s.");
            break;
    }
    // Errors that the run went on after (all of them when it went on to its
    // end, all but the last when SES stopped it).
    const bool stopped = ending.kind == RunEnding::Kind::Stopped;
    if (scan.errors.size() > (stopped ? 1u : 0u)) {
        const char* when = ending.kind == RunEnding::Kind::Finished
                               ? " and went on, as the allowable simulation errors of Form 1C let it"
                               : (stopped ? " before it stopped the run" : " before the file ends");
        notes.warnings.push_back(
            path + ": SES reported " + plural(scan.errors.size(), "simulation error", "simulation errors") + when +
            "; the first is type " + scan.errors.front().type + " at " + scan.errors.front().time + " s.");
    }
    if (scan.damage.lost()) notes.complete = false;
    if (scan.damage.any()) notes.warnings.push_back(scan.damage.warning(path));
}

// Notes the simulation errors and the times of the lines of `text` (the
// block left out of a file that is cut off).
void errors_in_left_out_block(std::string_view text, PrintScan& scan) {
    Match m(print_pattern(PrintKey::time));
    std::string_view time = scan.time_text;
    for (LinePos at; at.offset < text.size();) {
        std::string_view line = line_at(text, at);
        if (line.starts_with(kSimulationError)) {
            note_simulation_error(line, scan);
        } else if (is_time_line(line, m)) {
            time = m.group("Time");
            time_simulation_errors(time, scan);
        }
        at = after(at, line);
    }
    time_simulation_errors(time, scan);
}

// Reads the facts of the input verification into `meta` and `form3`, and
// the print options and patterns.
void read_input_verification(const Lines& lines, std::size_t input_end, const std::string& version, StatusSink* gui,
                             Meta& meta, Form3Facts& form3, PrintOptions& options, std::vector<PrintKey>& keys) {
    try {
        form3 = get_titles_and_form3(lines, input_end, version);
    } catch (const ReaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ReaderError(with_file_name(std::string("Cannot read the segment titles and line segment types "
                                                     "(Form 3) of the output file: ") +
                                         e.what()));
    }
    meta.set("form3_pressure", Fact(Value(std::move(form3.form3_pressure))));
    guarded_form(gui, "Error processing Form 4 position", [&] {
        if (std::optional<Table> t = get_form4(lines, input_end)) meta.set("form4_df", Fact(std::move(*t)));
    });
    guarded_form(gui, "Error processing Form 5 position", [&] {
        Form5Facts f5 = get_form5(lines, input_end);
        meta.set("damper_position", Fact(Value(std::move(f5.damper_position))));
        meta.set("form5_fan_data", table_or_none(std::move(f5.fan_data)));
    });
    guarded_form(gui, "Error processing Form 7C, Jet Fan Data", [&] {
        std::vector<Records> fans = get_form7c(lines, input_end);
        if (std::optional<Table> t = get_jet_fan_data(fans, form3.segment_types))
            meta.set("jet_fan_data", Fact(std::move(*t)));
    });
    guarded_form(gui, "Error Processing Form 8F", [&] {
        auto [segment, section] = get_form8fs(lines, input_end);
        Fact seg = table_or_none(std::move(segment));
        Fact sec = table_or_none(std::move(section));
        meta.set("form_8f_segment", std::move(seg));
        meta.set("form_8f_section", std::move(sec));
    });
    guarded_form(gui, "Error Processing Form 9", [&] {
        std::optional<Table> t = get_form9(lines, input_end);
        meta.set("form9_df", table_or_none(std::move(t)));
    });

    options = read_print_options(lines, input_end, gui);
    if (!options.supplement_option)
        throw ReaderError(with_file_name("The supplementary output option (Form 1C) was not found in the output file"));
    keys = choose_print_patterns(options, version);
}

Results read_results(FileText& file_text, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    require_ses_output(file_text.view(), path_of(file));
    {
        KV_PROFILE_SCOPE("reader: line ends and code page");
        file_text.prepare();
    }
    const std::string_view text = file_text.view();
    Lines lines = head_lines(text);

    Results results;
    Meta& meta = results.meta;
    meta.set("file_path", Fact(Value(file.path)));
    meta.set("file_time", Fact(Value(file.time)));
    const std::string version = select_version(lines);
    meta.set("ses_version", Fact(Value(version)));
    const std::optional<double> ambient = get_ambient_temperature(lines);
    const std::size_t input_end = get_end_of_input_verification(lines);

    // Input verification. A file without any time line fails with the
    // reader's own text and what its end says.
    Form3Facts form3;
    PrintOptions options;
    std::vector<PrintKey> keys;
    try {
        read_input_verification(lines, input_end, version, gui, meta, form3, options, keys);
    } catch (const ReaderError& e) {
        if (find_first_time_line(lines)) throw;
        throw ReaderError(e.what() + never_printed(text, lines, file));
    }
    const std::string_view first_time = lines[input_end - 1];
    Match m(print_pattern(PrintKey::time));
    print_pattern(PrintKey::time).match(first_time, m);
    const std::size_t first_time_offset = static_cast<std::size_t>(first_time.data() - text.data());
    const LinePos start{first_time_offset + first_time.size(), input_end};

    // The print scan, up to the last block when the end of the file cuts it off.
    const RunEnding ending = find_run_ending(text, first_time_offset);
    const bool cut_off = ending.kind == RunEnding::Kind::CutOff;
    PrintScan scan;
    scan.ends_at_block = cut_off;
    scan.let_go_passed_pages = file_text.mapped != nullptr && text.data() == file_text.mapped;
    {
        KV_PROFILE_SCOPE("reader: prints");
        scan_prints(cut_off ? text.substr(0, ending.last_block) : text, start, m.group("Time"), keys, scan);
    }
    if (cut_off) errors_in_left_out_block(text.substr(ending.last_block), scan);
    time_simulation_errors(scan.time_text, scan);
    if (cut_off && scan.rows.segment.empty())
        throw ReaderError(with_file_name("No second-by-second segment prints were found in the output file") +
                          ". The file " + std::string(path_of(file)) + " ends at line " +
                          std::to_string(line_count(text)) + ", inside its first print (at " +
                          std::string(m.group("Time")) + " s), so SES did not finish writing it.");
    add_notes(results.notes, ending, scan, file);

    Lines().swap(lines);

    // Tables. The rows hold numbers, not views into the text: the text goes
    // before the tables are built.
    require_segment_rows(scan.rows);
    scan.time_text = {};
    file_text.release();
    // The summary tables first, then the second-by-second tables (which use
    // the work threads themselves), both on this thread: built side by side,
    // the summary tables took twice as long on a thread of their own, whose
    // memory all came fresh from the system, and the pair took longer than
    // one after the other here.
    std::vector<Table> summary_tables;
    if (options.summary && !scan.summary.segment.empty()) {
        KV_PROFILE_SCOPE("reader: summary tables");
        SummaryTables sum = build_summary_tables(scan.summary, version);
        const char* codes[] = {"SA", "ST", "PER", "TES", "HSA", "ECS"};
        Table* parts[] = {&sum.SA, &sum.ST, &sum.PER, &sum.TES, &sum.HSA, &sum.ECS};
        for (std::size_t k = 0; k < 6; ++k) {
            parts[k]->set_name(codes[k]);
            summary_tables.push_back(std::move(*parts[k]));
        }
    }
    scan.summary.clear();
    SecondBySecond ss;
    {
        KV_PROFILE_SCOPE("reader: second-by-second tables");
        ss = create_ss_dfs(scan.rows, scan.duplicate, form3.titles, version, meta, threads_to_use());
    }

    if (!ss.SST.empty()) {
        if (!ambient)
            throw ReaderError(
                with_file_name("The ambient dry-bulb temperature (Form 1F) was not found in lines 70 "
                               "to 202 of the output file"));
        ss.SST.add_column(calculate_actual_airflow(ss.SST, ss.SSA, *ambient, version));
    }
    std::vector<Table> tables;
    tables.push_back(std::move(ss.SSA));
    tables.push_back(std::move(ss.SST));
    tables.push_back(std::move(ss.SSP));
    tables.push_back(std::move(ss.TRA));
    for (Table& t : summary_tables) tables.push_back(std::move(t));
    results.data = create_dictionary_from_list(std::move(tables));

    if (conversion == "IP_TO_SI" || conversion == "SI_TO_IP") convert_output_units(conversion, results.data, meta, gui);
    run_msg(gui, "Finished importing data from " + file.name + ".");
    return results;
}

// Every failure leaves as a ReaderError whose text names the file.
Results read_guarded(FileText& text, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    try {
        return read_results(text, file, gui, conversion);
    } catch (const ReaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ReaderError(with_file_name(std::string("Cannot read the output file: ") + e.what()));
    }
}

}  // namespace

Results parse_bytes(std::string bytes, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    set_current_parse_file_name(file.name);
    run_msg(gui, "Parsing data from " + file.name + ".");
    FileText text;
    text.owned = std::move(bytes);
    return read_guarded(text, file, gui, conversion);
}

ReaderThreads::ReaderThreads(unsigned threads, std::size_t min_part_bytes)
    : threads_(asked_work_threads()), min_part_(g_min_part.load()) {
    set_work_threads(threads);
    g_min_part = min_part_bytes == 0 ? kMinPartBytes : min_part_bytes;
}

ReaderThreads::~ReaderThreads() {
    set_work_threads(threads_);
    g_min_part = min_part_;
}

std::size_t min_part_bytes() { return g_min_part.load(); }

std::string file_time_text(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return "";
    auto sys = std::chrono::file_clock::to_sys(written);
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(sys));
    const std::tm local = local_time(t);
    char buf[32];
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d, %H:%M:%S", &local);
    return std::string(buf, len);
}

}  // namespace detail

void set_reader_threads(unsigned threads) { set_work_threads(threads); }

unsigned reader_threads() { return asked_work_threads(); }

Results parse_file(const std::filesystem::path& file, StatusSink* gui, std::string_view conversion) {
    detail::SourceFile source{utf8_filename(file), utf8_of(file), ""};
    set_current_parse_file_name(source.name);
    run_msg(gui, "Parsing data from " + source.name + ".");
    detail::FileText text;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ReaderError(with_file_name("Cannot open the output file: " + std::string(std::strerror(errno))));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) throw ReaderError(with_file_name("Cannot read the output file from disk"));
    {
        // A file that is not SES output (a workbook, a results file, any other
        // text) is told from its start, before the whole of it is read.
        std::string head(static_cast<std::size_t>(std::min<std::streamoff>(size, detail::kSesMarkerBytes)), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        detail::require_ses_output(head, source.path);
        in.clear();
        in.seekg(0, std::ios::beg);
    }
#if defined(KV_READER_MAPS_FILES)
    // Large files on local disks are mapped rather than copied: filling fresh
    // memory with a copy costs more than the parsing. The map is brought in
    // a window at a time as the prints are scanned, not all at once. (The system ends a
    // process that reads a mapped file which another program shortens at that
    // very moment; SES output is complete before it is read.)
    if (size >= kMapFilesFrom) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && !local_file_system(fd)) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                text.mapped = static_cast<const char*>(map);
                text.mapped_size = static_cast<std::size_t>(size);
                text.mapped_fd = fd;  // kept for looking at the text before it is mapped in
            } else {
                ::close(fd);
            }
        }
    }
#endif
    if (!text.mapped) {
        // Read straight into memory that nobody fills first.
        text.raw.reset(new char[static_cast<std::size_t>(size) + 1]);
        detail::advise_huge_pages(text.raw.get(), static_cast<std::size_t>(size));
        in.read(text.raw.get(), size);
        if (in.bad()) throw ReaderError(with_file_name("Cannot read the output file from disk"));
        text.raw_size = static_cast<std::size_t>(in.gcount());
    }
    in.close();
    source.time = detail::file_time_text(file);
    return detail::read_guarded(text, source, gui, conversion);
}

}  // namespace kv
