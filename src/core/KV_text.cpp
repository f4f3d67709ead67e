/*
 * Text helpers for the readers: UTF-8 checking, measuring and encoding, conversion between
 * Windows-1252 bytes and UTF-8, line-end normalising and splitting, ASCII trimming, case-blind
 * matching and splitting on blanks, number parsing and real-to-text formatting, and local time
 * conversion. The functions share no state apart from the constant tables in this file.
 * read_number takes a fast path for short plain decimals and hands every other text to
 * detail::read_number_general, so both must agree on what a number looks like. cp1252_to_utf8 and
 * utf8_to_cp1252 both read the one byte table, one in each direction.
 */
#include "KV_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kv {

// ---- UTF-8 -----------------------------------------------------------------

std::size_t first_invalid_utf8(std::string_view s) {
    // Returns the byte offset where the first malformed sequence starts, or s.size() when all of s
    // is well formed.
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the sequence length and its payload bits; a stray continuation byte
        // or a byte of 0xF8 or above falls to the final else and is rejected.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the string is reported at its lead byte.
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. Shorter encodings
        // written long are rejected, e.g. C0 80 decodes to 0, which is below 0x80. So are values
        // above 0x10FFFF and the surrogate range.
        static constexpr std::uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return n;
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == s.size(); }

// Counts code points by counting every byte that is not a continuation byte (10xxxxxx); the input
// is assumed to be valid UTF-8.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// One-based character number of a byte offset, clamped to the string's end: offset 0 gives 1, and
// an offset just past a two-byte character gives 2.
std::size_t utf8_char_position(std::string_view s, std::size_t byte_offset) {
    if (byte_offset > s.size()) byte_offset = s.size();
    return utf8_length(s.substr(0, byte_offset)) + 1;
}

// Encodes one code point in one to four bytes; values of 0x10000 and above take the four-byte
// form.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- Windows-1252 ------------------------------------------------------------

namespace {
// Code points of bytes 0x80..0x9F; 0 marks the five undefined bytes.
constexpr std::array<std::uint16_t, 32> kCp1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::string cp1252_to_utf8(std::string_view bytes) {
    std::string out;
    // Every byte of 0x80 and above grows to two or three bytes, so about a sixteenth extra is
    // reserved.
    out.reserve(bytes.size() + bytes.size() / 16);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else if (c < 0xA0) {
            std::uint32_t cp = kCp1252High[c - 0x80];
            // A byte whose table entry is 0 becomes 0xFFFD.
            append_utf8(out, cp ? cp : 0xFFFD);
        } else {
            // Bytes 0xA0..0xFF have the same value as their code point.
            append_utf8(out, c);
        }
    }
    return out;
}

// Returns nullopt when a lead byte is bad, a sequence is cut off, or a character has no
// Windows-1252 byte.
std::optional<std::string> utf8_to_cp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > text.size()) return std::nullopt;
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        // Code points 0xA0..0xFF are stored as that single byte, the reverse of cp1252_to_utf8.
        if (cp >= 0xA0 && cp <= 0xFF) {
            out += static_cast<char>(cp);
            continue;
        }
        bool found = false;
        // Reverse lookup in the table for the 0x80..0x9F range; zero entries are skipped so they
        // never match.
        for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
            if (kCp1252High[k] != 0 && kCp1252High[k] == cp) {
                out += static_cast<char>(0x80 + k);
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return out;
}

// ---- Lines -----------------------------------------------------------------

void normalise_line_ends(std::string& text) {
    // Turns both CR LF and a lone CR into LF, in place. The write index never passes the read
    // index, so the text can shrink without a copy; text without any CR is left untouched.
    if (text.find('\r') == std::string::npos) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < text.size(); ++r) {
        char c = text[r];
        if (c == '\r') {
            text[w++] = '\n';
            if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
        } else {
            text[w++] = c;
        }
    }
    text.resize(w);
}

// Returns views into text, each line still ending with its '\n', so the caller must keep text
// alive. The last line may lack one; empty text gives no lines, and a final '\n' adds no empty
// line after it.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 64 + 1);
    std::size_t start = 0;
    const char* base = text.data();
    while (start < text.size()) {
        const void* nl = std::memchr(base + start, '\n', text.size() - start);
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : text.size();
        lines.emplace_back(base + start, end - start);
        start = end;
    }
    return lines;
}

// ---- Small text helpers -------------------------------------------------------

std::string_view trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

std::string_view trim_right(std::string_view s) {
    std::size_t b = s.size();
    while (b > 0 && is_space(s[b - 1])) --b;
    return s.substr(0, b);
}

// A prefix longer than s makes substr return all of s, which then compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

namespace {
// Lowers ASCII capitals only; every other byte, including bytes of multi-byte UTF-8, is left
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (suffix.size() > s.size()) return false;
    std::string_view tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower(tail[i]) != lower(suffix[i])) return false;
    return true;
}

// A plain scan from every start position; an empty needle always matches.
bool contains_ci(std::string_view s, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > s.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(s[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Runs of blanks separate the words, so leading, trailing or repeated blanks give no empty words.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// ---- Numbers -----------------------------------------------------------------

namespace {

// Every power here is an exact double, which the one-division fast path of read_number relies on.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

NumberText read_number(std::string_view text) {
    // Plain decimals (blanks around them, a sign, digits, an optional point,
    // digits) are most of what is read. With at most 15 significant digits
    // the mantissa and the power of ten are exact doubles, so one division
    // gives the correctly rounded value, the same as any exact decimal
    // reader. Anything else takes the general way.
    const char* p = text.data();
    const char* e = p + text.size();
    while (p < e && is_space(*p)) ++p;
    while (e > p && is_space(e[-1])) --e;
    if (p == e) return {};
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
    }
    std::uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    // Stops after 16 digits; a 16th digit makes the fast path fall back below, so the mantissa
    // stays within 15 digits and under 2^53.
    for (; p < e && *p >= '0' && *p <= '9' && digits < 16; ++p, ++digits)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    if (p < e && *p == '.') {
        point = true;
        for (++p; p < e && *p >= '0' && *p <= '9' && digits < 16; ++p, ++digits, ++decimals)
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    // Exponents, words such as nan, texts with more than 15 digits, or no digits at all all go the
    // general way. An example of the fast path: "-12.50" gives mantissa 1250 and decimals 2, so
    // 1250 / 100 = 12.5, negated.
    if (p != e || digits == 0 || digits > 15) return detail::read_number_general(text);
    NumberText out;
    if (!point) {
        out.kind = NumberText::Whole;
        // "-0" gives the whole number 0 but the real -0.0.
        out.whole = neg ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa);
        out.real = neg ? -static_cast<double>(mantissa) : static_cast<double>(mantissa);
        return out;
    }
    const double v = static_cast<double>(mantissa) / kPow10[decimals];
    out.kind = NumberText::Real;
    out.real = neg ? -v : v;
    return out;
}

namespace detail {

// Trims blanks and reads an optional sign, then a whole number, a special word or a decimal real;
// text of any other shape returns a default NumberText.
NumberText read_number_general(std::string_view text) {
    NumberText out;
    std::string_view t = trim(text);
    if (t.empty()) return out;
    bool neg = false;
    std::string_view body = t;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
        if (body.empty()) return out;
    }
    // Whole numbers: digits only.
    bool all_digits = true;
    for (char c : body)
        if (c < '0' || c > '9') {
            all_digits = false;
            break;
        }
    if (all_digits) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
        if (ec == std::errc{} && p == body.data() + body.size() &&
            u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1u : 0u)) {
            out.kind = NumberText::Whole;
            out.whole = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
            out.real = neg ? -static_cast<double>(u) : static_cast<double>(u);
            return out;
        }
        // Too large for 64 bits: read as a real.
    }
    // Special words, any case.
    auto word_is = [&](std::string_view w) {
        if (body.size() != w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
            if ((body[k] | 0x20) != w[k]) return false;
        return true;
    };
    // A first character above '9' can only be a word here; any other word gives the default
    // result.
    if (body[0] > '9') {
        if (word_is("nan") || word_is("inf") || word_is("infinity")) {
            out.kind = NumberText::Real;
            double v =
                word_is("nan") ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
            out.real = neg ? -v : v;
        }
        return out;
    }
    // Reals: digits with an optional point and exponent; at least one digit.
    std::size_t i = 0, n = body.size();
    std::size_t digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return out;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (body[j] == '+' || body[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < n && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
        // An 'e' with no digits after it makes the whole text fail.
        if (exp_digits == 0) return out;
        i = j;
    }
    if (i != n) return out;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + n, v);
    if (ec == std::errc::result_out_of_range) {
        std::string copy(body);
        // from_chars leaves v unset when out of range; strtod, on a null-terminated copy, gives
        // the overflowed or underflowed value instead.
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc{} || p != body.data() + n) {
        return out;
    }
    out.kind = NumberText::Real;
    out.real = neg ? -v : v;
    return out;
}

}  // namespace detail

// Shortest text that reads back to the same double. Exponents from -4 to 15 give positional form
// with at least one decimal: 1234.5 comes as 1.2345e+03 and gives "1234.5", 100 gives "100.0", and
// 1.2e-04 gives "0.00012". Other exponents keep scientific form with at least two exponent digits,
// as in "1.5e-07" or "1e+16".
std::string shortest_real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific format without a precision yields the shortest round-trip digits.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool neg = false;
    if (sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    std::size_t epos = sci.find('e');
    std::string mant(sci.substr(0, epos));
    int exp = std::stoi(std::string(sci.substr(epos + 1)));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // For exponent -k, k - 1 zeros go between the point and the digits.
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

std::string int_text(std::int64_t v) { return std::to_string(v); }

// Uses the variants that fill a caller-supplied struct rather than the static one std::localtime
// returns.
std::tm local_time(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

}  // namespace kv
