// Text and number helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// ---- UTF-8 -----------------------------------------------------------------

bool is_valid_utf8(std::string_view s);
// Byte offset of the first invalid sequence (s.size() when valid).
std::size_t first_invalid_utf8(std::string_view s);
// Number of code points in a valid UTF-8 text.
std::size_t utf8_length(std::string_view s);
// 1-based character position of a byte offset.
std::size_t utf8_char_position(std::string_view s, std::size_t byte_offset);
void append_utf8(std::string& out, std::uint32_t code_point);

// ---- Windows-1252 ------------------------------------------------------------

// Decodes Windows-1252 bytes to UTF-8. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD.
std::string cp1252_to_utf8(std::string_view bytes);
// Encodes UTF-8 to Windows-1252; returns nothing when a character has no
// Windows-1252 byte (the caller names the problem).
std::optional<std::string> utf8_to_cp1252(std::string_view text);

// ---- Lines -----------------------------------------------------------------

// Turns CR LF and lone CR into LF, in place.
void normalise_line_ends(std::string& text);
// Splits a text into lines that keep their final line feed (the last line
// has none when the text does not end in one). Views point into `text`.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

// ---- Small text helpers -------------------------------------------------------

// blank, tab, LF, CR, FF, VT
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s);
std::string_view trim_right(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with_ci(std::string_view s, std::string_view suffix);  // ASCII, case-insensitive
bool contains_ci(std::string_view s, std::string_view needle);   // ASCII, case-insensitive
std::string to_lower_ascii(std::string_view s);
// Splits on runs of blanks (any is_space character), dropping empty pieces.
std::vector<std::string_view> split_blanks(std::string_view s);

// ---- Numbers -----------------------------------------------------------------

// How a text reads as a number, following the usual "to numeric" rule:
// blanks around the number are ignored, a leading '+' or '-' is allowed,
// "12" is whole, "12.", "1.5", "1e3", "nan" and "inf" are reals, anything
// else is not a number.
struct NumberText {
    enum Kind : std::uint8_t { NotNumber, Whole, Real } kind = NotNumber;
    std::int64_t whole = 0;  // valid when kind == Whole
    double real = 0;         // valid for Whole and Real
};
NumberText read_number(std::string_view text);
namespace detail {
// The same without the fast way for plain decimals (to check that way against).
NumberText read_number_general(std::string_view text);
}  // namespace detail

// Shortest decimal text that reads back as the same double, always with a
// point and at least one digit after it when written in fixed notation
// (100 -> "100.0", 0.1 -> "0.1", 1e22 -> "1e+22"): fixed notation for
// decimal exponents from -4 to 15, scientific notation otherwise.
std::string shortest_real_text(double v);

// The text of a whole number.
std::string int_text(std::int64_t v);

// The local calendar time of `t` (thread-safe on every system).
std::tm local_time(std::time_t t);

}  // namespace kv
