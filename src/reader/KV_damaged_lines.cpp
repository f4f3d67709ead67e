#include "KV_damaged_lines.h"

#include <algorithm>
#include <cstring>

namespace kv::detail {

namespace {

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A character that belongs to a number: a NUL beside one may have taken the
// place of one of its digits.
inline bool number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

void fill(std::string& text, std::size_t begin, std::size_t end, StandIn stand_in) {
    const std::size_t width = end - begin;
    if (width == 0) return;
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end), '0');
    if (stand_in == StandIn::Decimal && width >= 3)
        text[end - 1 - std::min<std::size_t>(3, width - 2)] = '.';  // up to three decimals
    else if (stand_in == StandIn::Point && width >= 2)
        text[end - 1] = '.';
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// Searches from offset over at least one chunk, or over the whole line when it is longer. The
// stretch before the first mark is remembered as clean, so that marked() answers later lines
// inside it without searching.
bool MarkFinder::look(std::string_view text, std::size_t offset, std::size_t length) {
    // The stretch is searched a chunk at a time: a line that comes back to
    // an earlier place (the scan tries some lines again) costs one chunk.
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    const std::size_t end = offset + length;
    // The last search ended on a mark at clean_to_, and this line starts inside the clean stretch
    // and reaches past it, so the mark lies in the line.
    if (text.data() == text_ && offset >= clean_from_ && offset <= clean_to_ && end > clean_to_ && mark_at_end_)
        return true;
    const std::size_t limit = std::min(text.size(), offset + std::max(length, kChunk));
    const char* from = text.data() + offset;
    const void* star = std::memchr(from, '*', limit - offset);
    const void* nul = std::memchr(
        from, '\0', star ? static_cast<std::size_t>(static_cast<const char*>(star) - from) : limit - offset);
    // NULs are only sought before the first asterisk, so the mark is whichever comes first: an
    // asterisk at 120 and a NUL at 110 give 110.
    const void* mark = nul ? nul : star;
    text_ = text.data();
    clean_from_ = offset;
    clean_to_ = mark ? static_cast<std::size_t>(static_cast<const char*>(mark) - text.data()) : limit;
    mark_at_end_ = mark != nullptr;
    // Example: with a mark at 120, a line at 100 of length 50 is marked, while one of length 20 is
    // not and stays inside the clean stretch.
    return mark_at_end_ && clean_to_ < end;
}

void PatchedLine::patch(std::string_view line, StandIn stand_in) {
    text.assign(line);
    spans.clear();
    blank_nuls = 0;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (c == '*') {
            std::size_t end = i;
            while (end < n && line[end] == '*') ++end;
            // Example: "12.5*****3.0" keeps span [4, 9) but writes blanks at 4 and 8 and "0.0"
            // between them, giving "12.5 0.0 3.0".
            std::size_t from = i, to = end;
            // Fields that fill their width touch their neighbours: a blank
            // keeps the stand-in apart from them.
            if (i > 0 && !blank(line[i - 1]) && line[i - 1] != '\0') text[from++] = ' ';
            if (end < n && !blank(line[end]) && line[end] != '\0' && to > from) text[--to] = ' ';
            fill(text, from, to, stand_in);
            spans.push_back({i, end});
            i = end;
        } else if (c == '\0') {
            std::size_t end = i;
            while (end < n && line[end] == '\0') ++end;
            // A digit or point beside the NUL, as in a NUL between 1 and .5, makes it part of a
            // number.
            const bool in_number = (i > 0 && number_char(line[i - 1])) || (end < n && number_char(line[end]));
            if (!in_number) {
                // Where a blank belongs: no value is lost.
                for (std::size_t k = i; k < end; ++k) text[k] = ' ';
                blank_nuls += end - i;
                i = end;
                continue;
            }
            // The whole number that the NUL broke is unreadable.
            std::size_t begin = i;
            while (begin > 0 && !blank(line[begin - 1])) --begin;
            while (end < n && !blank(line[end])) ++end;
            // The token may take in an asterisk run patched just before it. Such spans are merged
            // into this one, so the spans stay in order and do not overlap.
            while (!spans.empty() && spans.back().end > begin) {
                begin = std::min(begin, spans.back().begin);
                spans.pop_back();
            }
            fill(text, begin, end, stand_in);
            spans.push_back({begin, end});
            i = end;
        } else {
            ++i;
        }
    }
}

bool PatchedLine::damaged(std::size_t begin, std::size_t end) const {
    for (const DamagedSpan& s : spans)
        if (s.begin < end && s.end > begin) return true;
    return false;
}

void DamageReport::value(std::size_t line, std::string_view table, std::string_view column) {
    // Only the first damaged value keeps its place for the warning; later ones only add to the
    // count.
    if (values++ == 0) {
        first_line = line;
        first_table = std::string(table);
        first_column = std::string(column);
    }
}

void DamageReport::blank_nul(std::size_t line, std::size_t count) {
    if (count == 0) return;
    if (blank_nuls == 0) first_blank_nul_line = line;
    blank_nuls += count;
}

void DamageReport::nul_line(std::size_t line) {
    if (nul_lines++ == 0) first_nul_line = line;
}

void DamageReport::append(const DamageReport& later, std::size_t line_base) {
    // The earlier part's first positions win, and a later part's are shifted by line_base so that
    // they count from the start of the text.
    if (values == 0 && later.values > 0) {
        first_line = later.first_line + line_base;
        first_table = later.first_table;
        first_column = later.first_column;
    }
    values += later.values;
    if (blank_nuls == 0 && later.blank_nuls > 0) first_blank_nul_line = later.first_blank_nul_line + line_base;
    blank_nuls += later.blank_nuls;
    if (nul_lines == 0 && later.nul_lines > 0) first_nul_line = later.first_nul_line + line_base;
    nul_lines += later.nul_lines;
}

std::string DamageReport::warning(std::string_view path) const {
    if (!any()) return {};
    auto where = [](std::size_t count, std::size_t line) {
        return (count == 1 ? " (line " : " (the first at line ") + std::to_string(line + 1) + ")";
    };
    std::string nuls;
    if (blank_nuls > 0)
        nuls = count_text(blank_nuls, "NUL byte where a blank belongs was read as a blank",
                          "NUL bytes where blanks belong were read as blanks") +
               where(blank_nuls, first_blank_nul_line);
    std::string lines;
    if (nul_lines > 0)
        lines = count_text(nul_lines, "line that holds NUL bytes matches", "lines that hold NUL bytes match") +
                " no print line and " + (nul_lines == 1 ? "was" : "were") + " passed over" +
                where(nul_lines, first_nul_line);
    std::string out(path);
    out += ": ";
    // Here any() holds only through blank NULs, so nothing is missing.
    if (values == 0 && nul_lines == 0) return out + nuls + "; no value was lost.";
    if (values > 0) {
        out += count_text(values, "value could not be read and is", "values could not be read and are");
        out +=
            " missing from the tables (SES printed asterisks where a number did not fit its field, or a NUL byte "
            "broke the number); the first is at line " +
            std::to_string(first_line + 1) + ", table " + first_table + ", column " + first_column + ".";
        if (!lines.empty()) out += " Also, " + lines + ".";
    } else {
        out += lines + ": what " + (nul_lines == 1 ? "it" : "they") + " held is missing from the tables.";
    }
    if (!nuls.empty()) out += " Also, " + nuls + ".";
    return out;
}

}  // namespace kv::detail
