// Print lines that hold fields SES could not fit (printed as asterisks) or
// stray NUL bytes: the copy of such a line that the print patterns can read,
// and the tally of the values that are missing because of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::detail {

// Tells the lines of a text that hold an asterisk or a NUL byte. It knows a
// stretch of the text that holds neither and looks further (a chunk at a
// time) only for a line outside it, so that most lines cost two comparisons.
class MarkFinder {
public:
    // True when text[offset, offset + length) holds an asterisk or a NUL byte.
    bool marked(std::string_view text, std::size_t offset, std::size_t length) {
        if (offset >= clean_from_ && offset + length <= clean_to_ && text.data() == text_) return false;
        return look(text, offset, length);
    }

private:
    bool look(std::string_view text, std::size_t offset, std::size_t length);

    const char* text_ = nullptr;
    // [clean_from_, clean_to_) holds no mark; a mark stands at clean_to_ when
    // mark_at_end_ is set.
    std::size_t clean_from_ = 0, clean_to_ = 0;
    bool mark_at_end_ = false;
};

// A stretch of a line whose value cannot be read: a run of asterisks, or a
// number that a NUL byte broke (the NUL together with the characters of the
// number around it). Byte offsets into the line, end excluded.
struct DamagedSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// How a damaged stretch is written in the patched copy: digits with up to
// three decimals ("00.000"), digits ending in a point ("00000."), or digits
// only ("000000"). The print patterns want one of these in each numeric field;
// the copy is tried with each in turn.
enum class StandIn { Decimal, Point, Whole };
inline constexpr StandIn kStandIns[] = {StandIn::Decimal, StandIn::Point, StandIn::Whole};

// The patched copy of a line: of the same length, every run of asterisks and
// every broken number replaced by a stand-in number of the same width, every
// other NUL byte (where a blank belongs) by a blank. A run of asterisks that
// directly follows or precedes another character gives its first or last
// place to a blank, so that it stays a field of its own.
struct PatchedLine {
    std::string text;
    std::vector<DamagedSpan> spans;
    std::size_t blank_nuls = 0;  // NUL bytes that stood where a blank belongs

    void patch(std::string_view line, StandIn stand_in);
    // True when [begin, end) of the line overlaps a damaged stretch.
    bool damaged(std::size_t begin, std::size_t end) const;
};

// The values that could not be read in one file, for its warning.
struct DamageReport {
    std::size_t values = 0;  // fields stored as missing (or rows passed over for a damaged key)
    std::size_t first_line = 0;
    std::string first_table, first_column;
    std::size_t blank_nuls = 0;
    std::size_t first_blank_nul_line = 0;
    // Lines with NUL bytes that match no print line: what they held is unknown.
    std::size_t nul_lines = 0;
    std::size_t first_nul_line = 0;

    // A value of `column` in table `table` at line `line` (0-based) that could not be read.
    void value(std::size_t line, std::string_view table, std::string_view column);
    void blank_nul(std::size_t line, std::size_t count);
    void nul_line(std::size_t line);
    // Adds the tally of a later stretch of the same text, whose line numbers
    // count from `line_base`.
    void append(const DamageReport& later, std::size_t line_base);
    bool any() const { return values > 0 || blank_nuls > 0 || nul_lines > 0; }
    // True when values may be missing.
    bool lost() const { return values > 0 || nul_lines > 0; }
    // The warning for the file at `path` (empty when there is nothing to say).
    std::string warning(std::string_view path) const;
};

}  // namespace kv::detail
