// The fixed-width text of an SES input file: ten-character fields, numbers in
// at most nine characters, and saving in Windows-1252.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "KV_atomic_file.h"
#include "KV_paths.h"
#include "KV_text.h"
#include "dravel_detail.h"

namespace kv::detail {

namespace {

// Fixed-point text with trailing zeros and then a trailing point removed, and
// a point appended when none is left ("25.", "1.5").
std::string fixed_text(double v, int decimals) {
    // At most seven decimals are used, so even the largest double's fixed text (about 309 digits)
    // fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // For example, fixed_text(25, 3) gives "25.000", then "25.", then "25", and the point is added
    // back to make "25.".
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s.find('.') == std::string::npos) s += '.';
    return s;
}

// Scientific text: "1.2345E+6", exponent digits without leading zeros.
std::string exponent_text(double v, int decimals) {
    char buf[64];
    // For example, exponent_text(1234500, 4) turns "1.2345e+06" into "1.2345E+6".
    std::snprintf(buf, sizeof buf, "%.*e", decimals, v);
    std::string s = buf;
    std::size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    std::size_t nz = digits.find_first_not_of('0');
    // An exponent of all zeros keeps one 0, so 1.5 gives "1.5000E+0".
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    return mantissa + "E" + sign + digits;
}

// Byte offset of the n-th character of a UTF-8 text (its size when shorter).
std::size_t utf8_offset(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only lead bytes are counted, never continuation bytes (10xxxxxx), so the count is in
        // characters. For "aé", character 1 starts at byte 1 and the size, 3, is returned for n =
        // 2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return i;
            ++count;
        }
    }
    return s.size();
}

const char* line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

std::uint32_t decode_at(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A lead byte that is not one of the 1, 2 or 3 byte forms is taken as four bytes.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Advances by the full length even past the end of a cut-off sequence; callers clamp with the
    // text's size.
    i += len;
    return cp;
}

}  // namespace

std::string format_numeric_entry(double v) {
    if (!std::isfinite(v)) throw DravelError("a value that is not a finite number cannot be written to an input file");
    if (v == 0) return "0.";
    double a = std::fabs(v);
    // Fixed-point text is tried with 7 decimals down to 1, and the first that fits nine characters
    // wins. For example, 123456.789 is ten characters at 7 to 3 decimals and "123456.79" at 2.
    if (a >= 0.0001 && a < 1000000) {
        for (int d = 7; d >= 1; --d) {
            std::string s = fixed_text(v, d);
            if (s.size() <= 9) return s;
        }
    }
    std::string s;
    // For example, 1.23456e-5 gives "1.2346E-5" at four decimals. At zero decimals the text is at
    // most seven characters (such as "-5E-324"), so this loop always returns.
    for (int d = 4; d >= 0; --d) {
        s = exponent_text(v, d);
        if (s.size() <= 9) return s;
    }
    return s;
}

std::string format_entry(const Value& v) {
    std::string s;
    if (v.is_none()) return std::string(10, ' ');
    if (v.is_number())
        s = format_numeric_entry(v.as_number());
    else if (v.is_bool())
        s = v.as_bool() ? "True" : "False";
    else if (v.is_text())
        s = v.as_text();
    else
        s = v.repr();
    // Counted in characters, so a non-ASCII text still pads to ten visible characters.
    std::size_t n = utf8_length(s);
    if (n < 10) s.append(10 - n, ' ');
    return s;
}

std::vector<std::string> split_text_to_list(const Value& text_input, int num_cells_4_text) {
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<std::size_t>(std::max(num_cells_4_text, 0)));
    for (int i = 0; i < num_cells_4_text; ++i) {
        if (!text_input.is_text()) {
            pieces.emplace_back(10, ' ');
            continue;
        }
        std::string_view t = text_input.as_text();
        // Pieces are cut by characters, not bytes, and are not padded. For example, "ABCDEFGHIJKL"
        // split into 3 gives "ABCDEFGHIJ", "KL" and an empty text.
        std::size_t from = utf8_offset(t, static_cast<std::size_t>(i) * 10);
        std::size_t to = utf8_offset(t, static_cast<std::size_t>(i) * 10 + 10);
        pieces.emplace_back(t.substr(from, to - from));
    }
    return pieces;
}

std::string fit_text(std::string_view text, std::size_t width) {
    // For example, fit_text("abcdef", 4) gives "abcd" and fit_text("ab", 4) gives "ab  ".
    std::string s(text.substr(0, utf8_offset(text, width)));
    std::size_t n = utf8_length(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

void splice_text(std::string& line, std::size_t start, std::string_view text) {
    std::size_t n = utf8_length(line);
    if (n < start) line.append(start - n, ' ');
    std::size_t from = utf8_offset(line, start);
    // The replaced span is as many characters as the text, so the text overwrites in place. For
    // example, "abc" with "XY" at 5 becomes "abc  XY".
    std::size_t to = utf8_offset(line, start + utf8_length(text));
    line.replace(from, to - from, text);
}

std::optional<std::pair<std::string, std::string>> first_non_cp1252(std::string_view text) {
    // The whole text is checked once first; the character-by-character search runs only when that
    // fails.
    if (utf8_to_cp1252(text)) return std::nullopt;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        std::uint32_t cp = decode_at(text, i);
        // The clamp keeps a sequence cut off at the end within the text.
        std::string_view ch = text.substr(at, std::min(i, text.size()) - at);
        if (!utf8_to_cp1252(ch)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
            return std::make_pair(std::string(ch), std::string(code));
        }
    }
    return std::nullopt;
}

std::string encode_input_text(const std::filesystem::path& path, std::string_view text) {
    std::string out;
    // Room for the extra byte of each line end on platforms that use "\r\n".
    out.reserve(text.size() + text.size() / 40);
    std::size_t line_no = 1;
    std::size_t start = 0;
    // A text ending in '\n' gets a final empty line, so its last line still gets a line end:
    // "a\nb\n" becomes a, end, b, end.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        bool last = nl == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
        std::optional<std::string> bytes = utf8_to_cp1252(line);
        if (!bytes) {
            std::string where = "Cannot write the input file " + utf8_of(path) + ": line " + std::to_string(line_no);
            if (auto bad = first_non_cp1252(line))
                throw DravelError(where + " holds the character \"" + bad->first + "\" (" + bad->second +
                                  "), which Windows-1252 cannot represent");
            throw DravelError(where + " is not valid text");
        }
        out += *bytes;
        if (last) break;
        out += line_end();
        start = nl + 1;
        ++line_no;
    }
    return out;
}

void write_input_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // Returns the error rather than throwing it, so each use reads "throw fail(...)".
    auto fail = [&](const std::string& cause) -> DravelError {
        return DravelError("Cannot write the input file " + utf8_of(path) + ": " + cause);
    };
    std::error_code ec;
    std::filesystem::path folder = path.parent_path();
    // Both checks run before the temporary file is made, so these failures name the cause plainly.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        throw fail("the folder " + utf8_of(folder) + " does not exist");
    if (std::filesystem::is_directory(path, ec)) throw fail("a folder of that name exists");
    try {
        AtomicFile file(path);
        {
            // The bytes go to the temporary path, and the stream is closed at the end of the
            // block, so the data is complete before commit() puts the file at path.
            std::ofstream out(file.temp_path(), std::ios::binary | std::ios::trunc);
            if (!out) throw fail(std::strerror(errno));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw fail("the disk refused the data (" + std::string(std::strerror(errno)) + ")");
        }
        file.commit();
    } catch (const std::filesystem::filesystem_error& e) {
        // Filesystem errors become a DravelError that names the file.
        throw fail(e.code().message());
    }
}

void write_input_text(const std::filesystem::path& path, std::string_view text) {
    write_input_bytes(path, encode_input_text(path, text));
}

}  // namespace kv::detail
