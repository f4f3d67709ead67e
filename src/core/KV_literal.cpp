/*
 * Parses a Python-style literal (quoted texts, whole and real numbers, lists, tuples, maps, True,
 * False and None) into a Value, within limits on input bytes, nesting depth and text length. A
 * single Parser walks the input with one cursor, and parse_value picks a branch from the next
 * character: maps, sequences, parenthesised values, texts or numbers. Nested lists and maps
 * recurse, and enter/leave count how deep they go. Each error throws LiteralError; byte offsets
 * are turned into character positions through utf8_char_position first. parse_settings_literal
 * also requires the top-level value to be a map and copies its entries into Settings.
 */
#include "KV_literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "KV_text.h"

namespace kv {

// The message joins the position and the problem, and both are also kept apart, so a caller can
// show or test them without parsing the message.
LiteralError::LiteralError(std::size_t position, std::string problem)
    : std::runtime_error("position " + std::to_string(position) + ": " + problem),
      position_(position),
      problem_(std::move(problem)) {}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Describes the character at a position for error messages without ever
// printing raw control bytes.
std::string describe_char(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return "the end of the value";
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // Control bytes are named by code, never printed: a tab (0x09) becomes "control character
    // U+0009".
    if (c < 0x20 || c == 0x7f) {
        static const char* hex = "0123456789ABCDEF";
        std::string s = "control character U+00";
        s += hex[c >> 4];
        s += hex[c & 15];
        return s;
    }
    // A byte of 0x80 or more is only part of a multi-byte UTF-8 character, so it cannot be shown
    // on its own.
    if (c >= 0x80) return "a non-ASCII character";
    return std::string("'") + static_cast<char>(c) + "'";
}

// The parser keeps a view of the text and a reference to the limits, so both must outlive it. The
// cursor is never reset, so parse_document is meant to run once per parser.
class Parser {
public:
    Parser(std::string_view text, const LiteralLimits& limits) : s_(text), lim_(limits) {}

    Value parse_document() {
        // The length is tested before anything is scanned. The position is one past the allowed
        // length and goes straight to fail, since the text is never decoded.
        if (s_.size() > lim_.max_input_bytes)
            fail(1 + lim_.max_input_bytes,
                 "the value is longer than " + std::to_string(lim_.max_input_bytes) + " bytes");
        // Validating UTF-8 up front lets the rest of the parser copy bytes of 0x80 and above into
        // texts unchecked, and makes every later byte offset convertible to a character position.
        if (!is_valid_utf8(s_)) fail_at_byte(first_invalid_utf8(s_), "the value is not valid UTF-8");
        skip_space();
        if (at_end()) fail_here("the value is empty");
        Value v = parse_value();
        skip_space();
        if (!at_end()) fail_here("unexpected " + describe_char(s_, i_) + " after the end of the value");
        return v;
    }

private:
    std::string_view s_;
    const LiteralLimits& lim_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    // Set by parse_one_text for each text read; only fail_escape uses it, to quote the text as it
    // was typed.
    std::size_t text_open_ = 0;  // the opening quote of the text being read

    bool at_end() const { return i_ >= s_.size(); }
    // Past the end this returns '\0', so lookahead tests need no bounds checks; at_end is used
    // wherever the end itself must be told apart.
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    [[noreturn]] void fail(std::size_t char_pos, std::string problem) const {
        throw LiteralError(char_pos, std::move(problem));
    }
    [[noreturn]] void fail_at_byte(std::size_t byte_pos, std::string problem) const {
        fail(utf8_char_position(s_, byte_pos), std::move(problem));
    }
    [[noreturn]] void fail_here(std::string problem) const { fail_at_byte(i_, std::move(problem)); }

    // A bad escape is most often a Windows path typed with single
    // backslashes ('C:\users\a.OUT' holds the escape \u). The problem names
    // the text as it was typed and how to write a path instead.
    [[noreturn]] void fail_escape(std::size_t esc, std::string problem) const {
        // Scans from the opening quote to the same quote or a line end. It steps over backslash
        // pairs, so an escaped quote such as \' does not end the shown text early.
        const char q = s_[text_open_];
        std::size_t end = text_open_ + 1;
        while (end < s_.size() && s_[end] != q && s_[end] != '\n') end += s_[end] == '\\' ? 2 : 1;
        if (end < s_.size() && s_[end] == q) ++end;
        // A two-byte step over a backslash can pass the end by one, so the end is clamped.
        end = std::min(end, s_.size());
        constexpr std::size_t kShownBytes = 80;
        std::string typed(s_.substr(text_open_, std::min(end - text_open_, kShownBytes)));
        // On truncation, trailing continuation bytes are dropped and then their lead byte. For
        // example, a cut that keeps two bytes of a three-byte character removes both, so no
        // partial UTF-8 character is shown.
        if (end - text_open_ > kShownBytes) {
            while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
            if (!typed.empty() && static_cast<unsigned char>(typed.back()) >= 0xC0) typed.pop_back();
            typed += "...";
        }
        // Control bytes, tabs included, become '?' so the message never carries them raw.
        for (char& c : typed)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        fail_at_byte(esc, std::move(problem) + ", in the text " + typed +
                              ". In a quoted setting a backslash starts an escape: write a path with / "
                              "(C:/runs/a.OUT) or with each backslash doubled (C:\\\\runs\\\\a.OUT).");
    }

    void skip_space() {
        while (!at_end()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                ++i_;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
                i_ += peek(1) == '\n' ? 2 : 3;  // explicit line continuation
            } else {
                break;
            }
        }
    }

    void enter() {
        // The count rises before the test. With max_depth 2, "[[1]]" passes but "[[[1]]]" fails at
        // the third opener.
        if (++depth_ > lim_.max_depth)
            fail_here("lists and maps are nested deeper than " + std::to_string(lim_.max_depth) + " levels");
    }
    void leave() { --depth_; }

    Value parse_value() {
        if (at_end()) fail_here("a value is missing at the end");
        char c = s_[i_];
        if (c == '{') return parse_map();
        if (c == '[') return parse_sequence('[', ']');
        if (c == '(') return parse_parenthesised();
        if (c == '\'' || c == '"') return parse_texts();
        // Whitespace may sit between the sign and the number, so "- 5" gives -5. Only one sign is
        // allowed: "--5" fails because '-' follows the first sign.
        if (c == '-' || c == '+') {
            std::size_t start = i_;
            ++i_;
            skip_space();
            if (at_end() || !(is_digit(peek()) || (peek() == '.' && is_digit(peek(1)))))
                fail_at_byte(start, "a sign must be followed by a number");
            Value v = parse_number();
            // The magnitude is parsed first and then negated. For reals this keeps the sign of
            // zero, so "-0.0" gives negative zero.
            if (c == '-') {
                if (v.is_int()) {
                    if (v.as_int() == std::numeric_limits<std::int64_t>::min())
                        fail_at_byte(start, "the number is too large");
                    return Value(-v.as_int());
                }
                return Value(-v.as_real());
            }
            return v;
        }
        // A leading point followed by a digit, such as ".5", is still a number.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return parse_number();
        if (is_name_start(c)) {
            std::size_t start = i_;
            while (!at_end() && is_name_char(s_[i_])) ++i_;
            std::string_view name = s_.substr(start, i_ - start);
            // String prefixes: r'..', u'..'; bytes and formatted strings are refused.
            if (!at_end() && (s_[i_] == '\'' || s_[i_] == '"') && name.size() <= 2) {
                std::string lower;
                // Setting bit 0x20 lowercases ASCII letters; other name characters cannot turn
                // into "r" or "u" this way.
                for (char ch : name) lower += static_cast<char>(ch | 0x20);
                if (lower == "r" || lower == "u") {
                    // The cursor goes back to the prefix, because parse_one_text reads and applies
                    // it itself.
                    i_ = start;
                    return parse_texts();
                }
                if (lower.find('b') != std::string::npos)
                    fail_at_byte(start, "byte strings are not accepted, only texts");
                if (lower.find('f') != std::string::npos) fail_at_byte(start, "formatted strings are not literals");
            }
            // The matches are case-sensitive, so "true" or "none" is rejected as not a literal.
            if (name == "True") return Value(true);
            if (name == "False") return Value(false);
            if (name == "None") return Value();
            fail_at_byte(start, "'" + std::string(name) +
                                    "' is not a literal; only texts, numbers, lists, maps, "
                                    "True, False and None are accepted");
        }
        fail_here("unexpected " + describe_char(s_, i_));
    }

    Value parse_map() {
        std::size_t open = i_;
        enter();
        ++i_;  // '{'
        Map map;
        skip_space();
        if (peek() == '}') {
            ++i_;
            leave();
            return Value(std::move(map));
        }
        for (;;) {
            // A comma straight after '{', as in "{,}", reaches parse_value and fails as an
            // unexpected ','.
            skip_space();
            if (at_end()) fail_at_byte(open, "the map opened here is never closed with '}'");
            if (peek() == '}') {  // trailing comma
                ++i_;
                break;
            }
            std::size_t key_pos = i_;
            if (peek() == '*') fail_here("'**' unpacking is not a literal");
            Value key = parse_value();
            // The key is parsed as any value and then checked, so "{1: 2}" fails at the key. A
            // parenthesised text such as ('a') is still accepted as a key.
            if (!key.is_text()) fail_at_byte(key_pos, "map keys must be quoted texts");
            skip_space();
            if (peek() != ':') {
                // "{'a', 'b'}" looks like a Python set, so it gets its own message instead of the
                // generic ':' error.
                if (peek() == ',' || peek() == '}')
                    fail_at_byte(key_pos, "sets are not accepted; a map needs 'key': value");
                fail_here("expected ':' after the map key, found " + describe_char(s_, i_));
            }
            ++i_;
            skip_space();
            Value value = parse_value();
            map.set(MapKey(key.as_text()), std::move(value));
            skip_space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                break;
            }
            if (at_end()) fail_at_byte(open, "the map opened here is never closed with '}'");
            fail_here("expected ',' or '}' after a map entry, found " + describe_char(s_, i_));
        }
        leave();
        return Value(std::move(map));
    }

    // Lists and tuples both become a List; open_ch plays no part. One trailing comma is accepted,
    // as in "[1, 2,]", but "[,]" fails at the comma.
    Value parse_sequence(char open_ch, char close_ch) {
        std::size_t open = i_;
        enter();
        ++i_;
        List list;
        for (;;) {
            skip_space();
            if (at_end())
                fail_at_byte(open, std::string("the list opened here is never closed with '") + close_ch + "'");
            if (peek() == close_ch) {
                ++i_;
                break;
            }
            if (peek() == '*') fail_here("'*' unpacking is not a literal");
            list.push_back(parse_value());
            skip_space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == close_ch) {
                ++i_;
                break;
            }
            if (at_end())
                fail_at_byte(open, std::string("the list opened here is never closed with '") + close_ch + "'");
            fail_here(std::string("expected ',' or '") + close_ch + "' in the list, found " + describe_char(s_, i_));
        }
        (void)open_ch;
        leave();
        return Value(std::move(list));
    }

    // '(' starts either a tuple (kept as a list) or a parenthesised value.
    Value parse_parenthesised() {
        // "()" is an empty list and "(x)" is x itself. Once a comma follows the first value, the
        // cursor rewinds to '(' and the whole tuple is parsed again as a sequence, so the first
        // element is read twice.
        std::size_t open = i_;
        std::size_t save = i_;
        enter();
        ++i_;
        skip_space();
        if (peek() == ')') {
            ++i_;
            leave();
            return Value(List{});
        }
        Value first = parse_value();
        skip_space();
        if (peek() == ')') {
            ++i_;
            leave();
            return first;
        }
        // The depth is released before the rewind, because parse_sequence enters again for the
        // same '('.
        leave();
        if (peek() != ',' && !at_end())
            fail_here("expected ',' or ')' after the value, found " + describe_char(s_, i_));
        if (at_end()) fail_at_byte(open, "the tuple opened here is never closed with ')'");
        i_ = save;
        return parse_sequence('(', ')');
    }

    // One or more adjacent texts, joined as Python joins them.
    Value parse_texts() {
        // Texts next to each other are joined, even across spaces or line continuations: 'a' "b"
        // gives "ab". A following r or u prefix also continues the join.
        std::string out;
        std::size_t first = i_;
        for (;;) {
            parse_one_text(out);
            std::size_t save = i_;
            skip_space();
            char c = peek();
            bool prefixed = (c == 'r' || c == 'R' || c == 'u' || c == 'U') && (peek(1) == '\'' || peek(1) == '"');
            if (c == '\'' || c == '"' || prefixed) continue;
            // When no further text follows, the whitespace skipped while looking is handed back to
            // the caller.
            i_ = save;
            break;
        }
        // The limit applies to the joined result and counts UTF-8 characters, not bytes. The error
        // points at the first text.
        if (utf8_length(out) > lim_.max_text_chars)
            fail_at_byte(first, "the text is longer than " + std::to_string(lim_.max_text_chars) + " characters");
        return Value(std::move(out));
    }

    void parse_one_text(std::string& out) {
        bool raw = false;
        if (peek() == 'r' || peek() == 'R') {
            raw = true;
            ++i_;
        } else if (peek() == 'u' || peek() == 'U') {
            ++i_;
        }
        std::size_t open = i_;
        text_open_ = open;
        char q = s_[i_];
        // A triple quote needs three matching quotes. "''" followed by anything else is an empty
        // text, while "'''" opens a triple-quoted one.
        bool triple = peek(1) == q && peek(2) == q;
        i_ += triple ? 3 : 1;
        for (;;) {
            if (at_end()) fail_at_byte(open, "the text that starts here is never closed");
            char c = s_[i_];
            if (c == q) {
                if (!triple) {
                    ++i_;
                    return;
                }
                if (peek(1) == q && peek(2) == q) {
                    i_ += 3;
                    return;
                }
                // Inside a triple-quoted text, a quote that is not part of three in a row is kept:
                // '''a'b''' gives a'b.
                out += c;
                ++i_;
                continue;
            }
            unsigned char uc = static_cast<unsigned char>(c);
            // Line ends are kept only in triple-quoted texts; a single-quoted text must close on
            // its own line.
            if (c == '\n' || c == '\r') {
                if (!triple) fail_at_byte(open, "the text that starts here is not closed before the line ends");
                out += c;
                ++i_;
                continue;
            }
            // Raw tabs are allowed; every other control byte must be written as an escape.
            if ((uc < 0x20 && c != '\t') || uc == 0x7f)
                fail_here(describe_char(s_, i_) + " is not allowed inside a text; write it as an escape");
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            // Backslash.
            if (i_ + 1 >= s_.size()) fail_at_byte(open, "the text that starts here is never closed");
            // A backslash as the last byte of the input means the text was never closed.
            char e = s_[i_ + 1];
            if (raw) {
                // Raw texts keep the backslash; it still protects a quote.
                out += c;
                out += e;
                i_ += 2;
                continue;
            }
            // The backslash's offset is kept so that every escape error points at the escape's
            // start.
            std::size_t esc = i_;
            i_ += 2;
            switch (e) {
                // Backslash-newline joins lines and adds nothing, even inside a single-quoted
                // text.
                case '\n':
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'x':
                    append_code_point(out, read_hex(2, esc), esc);
                    break;
                case 'u':
                    append_code_point(out, read_hex(4, esc), esc);
                    break;
                case 'U':
                    append_code_point(out, read_hex(8, esc), esc);
                    break;
                case 'N':
                    fail_escape(esc, "named escapes (\\N{...}) are not accepted");
                default:
                    // Up to three octal digits: \101 gives 65, "A". \0 alone is refused by
                    // append_code_point, and the largest value, \777, is 511.
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k, ++i_)
                            v = v * 8 + static_cast<std::uint32_t>(peek() - '0');
                        append_code_point(out, v, esc);
                    } else {
                        // Unknown escapes keep their backslash, so that Windows
                        // paths such as 'C:\SES\run.inp' survive unchanged.
                        out += '\\';
                        // Only the backslash is kept and the cursor goes back to the letter after
                        // it, so the letter is read as plain text on the next pass: '\d' stays
                        // "\d".
                        i_ = esc + 1;
                    }
            }
        }
    }

    std::uint32_t read_hex(int digits, std::size_t esc) {
        // Eight hex digits fit in 32 bits, so this cannot overflow. At the end of input, peek
        // gives '\0' and fails like any non-digit.
        std::uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            char c = peek();
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                fail_escape(esc, "the escape needs " + std::to_string(digits) + " hexadecimal digits");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++i_;
        }
        return v;
    }

    void append_code_point(std::string& out, std::uint32_t cp, std::size_t esc) {
        // Zero, values above 0x10FFFF and the surrogate range D800 to DFFF are refused, so the
        // UTF-8 appended is always a valid character other than NUL.
        if (cp == 0) fail_escape(esc, "a text may not hold the character U+0000");
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail_escape(esc, "the escape names no valid character");
        append_utf8(out, cp);
    }

    Value parse_number() {
        std::size_t start = i_;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' ||
                              peek(1) == 'B')) {
            char kind = static_cast<char>(peek(1) | 0x20);
            int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
            i_ += 2;
            std::string digits;
            // Hex letters are taken whatever the base, and from_chars then rejects any the base
            // lacks: "0b12" collects "12" and stops at '2', so it fails as not well formed.
            // Underscores are dropped anywhere.
            while (!at_end() && (std::isxdigit(static_cast<unsigned char>(peek())) || peek() == '_')) {
                if (peek() != '_') digits += peek();
                ++i_;
            }
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
            if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
                fail_at_byte(start, "the number is not well formed");
            // A result too big for a signed 64-bit value, such as "0x8000000000000000", is
            // reported as too large.
            if (ec == std::errc::result_out_of_range) fail_at_byte(start, "the number is too large");
            check_number_end(start);
            return Value(v);
        }
        std::string digits;
        bool is_real = false;
        auto take_digits = [&] {
            bool any = false;
            // An underscore counts only between digits: "1_000" reads as 1000. In "1__0" reading
            // stops at the first underscore, and check_number_end then fails on it.
            while (!at_end() && (is_digit(peek()) || (peek() == '_' && any && is_digit(peek(1))))) {
                if (peek() != '_') digits += peek();
                any = true;
                ++i_;
            }
            return any;
        };
        bool int_part = take_digits();
        if (peek() == '.') {
            is_real = true;
            digits += '.';
            ++i_;
            bool frac = take_digits();
            // "5." and ".5" are both real, but a point with no digits on either side is not a
            // number.
            if (!int_part && !frac) fail_at_byte(start, "the number is not well formed");
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t save = i_;
            std::string save_digits = digits;
            digits += 'e';
            ++i_;
            if (peek() == '+' || peek() == '-') digits += s_[i_++];
            // With no exponent digits, the cursor and digits roll back to before the 'e'.
            // check_number_end then fails on the 'e', so "1e" and "1e+" are still refused.
            if (!take_digits()) {
                i_ = save;
                digits = save_digits;
            } else {
                is_real = true;
            }
        }
        if (peek() == 'j' || peek() == 'J') fail_here("complex numbers are not accepted");
        check_number_end(start);
        if (!is_real) {
            // Leading zeros are refused ("007"), but a run of only zeros such as "000" is
            // accepted, as in Python.
            if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
                fail_at_byte(start, "whole numbers may not start with 0");
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (ec == std::errc::result_out_of_range) fail_at_byte(start, "the number is too large");
            if (ec != std::errc{} || p != digits.data() + digits.size())
                fail_at_byte(start, "the number is not well formed");
            return Value(v);
        }
        double d = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // from_chars reports out of range for values like "1e400" or "1e-400", and strtod then
        // supplies infinity or a value near zero. The digits hold only digits, '.', 'e' and a
        // sign, so strtod reads the same text.
        if (ec == std::errc::result_out_of_range) {
            // Python turns huge reals into inf and tiny ones into 0.
            d = std::strtod(digits.c_str(), nullptr);
        } else if (ec != std::errc{} || p != digits.data() + digits.size()) {
            fail_at_byte(start, "the number is not well formed");
        }
        return Value(d);
    }

    void check_number_end(std::size_t start) {
        // A number may not run straight into a name character or a second point, so "12abc", "1_"
        // and "1.2.3" all fail at the number's start.
        if (!at_end() && (is_name_char(peek()) || peek() == '.'))
            fail_at_byte(start, "the number is followed by " + describe_char(s_, i_));
    }
};

}  // namespace

Value parse_literal(std::string_view text, const LiteralLimits& limits) {
    // Each call builds a fresh parser, so the cursor and depth start from zero.
    return Parser(text, limits).parse_document();
}

Settings parse_settings_literal(std::string_view text, const LiteralLimits& limits) {
    Value v = parse_literal(text, limits);
    if (!v.is_map()) {
        // The error points at the first non-whitespace character, where the top-level value began.
        std::size_t first = text.find_first_not_of(" \t\r\n\f");
        throw LiteralError(first == std::string_view::npos ? 1 : utf8_char_position(text, first),
                           "the settings must be a map in braces, such as {'file_type': 'output_file'}");
    }
    Settings out;
    // Every map key was built from a text in parse_map, so reading each key as a string always
    // works.
    for (auto& [k, val] : v.as_map()) out.set(std::get<std::string>(k), val);
    return out;
}

}  // namespace kv
