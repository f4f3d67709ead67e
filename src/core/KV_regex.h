// Regular expressions with named groups, compiled once with PCRE2 (JIT).
//
// Patterns are written in the common syntax with (?P<name>...) groups. As
// used here: `\s` is any of blank, tab, LF, CR, FF, VT; `\d` an ASCII digit;
// `.` any character but LF; `$` the end of the subject or the place just
// before a final LF. Subjects are UTF-8 and `.` and counts work on
// characters, not bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace kv {

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex;

// The groups of one match. Reuse one Match per pattern on hot paths: it owns
// the match buffer. A Match belongs to one thread.
class Match {
public:
    explicit Match(const Regex& re);
    ~Match();
    Match(Match&&) noexcept;
    Match& operator=(Match&&) noexcept;
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

    // Group 0 is the whole match. A group that took no part in the match
    // gives a view whose data() is nullptr.
    std::string_view group(std::size_t number) const;
    std::string_view group(std::string_view name) const;
    bool participated(std::size_t number) const { return group(number).data() != nullptr; }
    std::size_t start() const;  // byte offset of the whole match
    std::size_t end() const;    // byte offset just after it

private:
    friend class Regex;
    const Regex* re_;
    pcre2_real_match_data_8* md_;
    std::string_view subject_;
};

class Regex {
public:
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Match anchored at `start` (default: the start of the subject).
    bool match(std::string_view subject, Match& m, std::size_t start = 0) const;
    bool match(std::string_view subject) const;
    // First match at or after `start`.
    bool search(std::string_view subject, Match& m, std::size_t start = 0) const;
    bool search(std::string_view subject) const;

    // Number of capturing groups (not counting group 0).
    std::size_t group_count() const { return group_count_; }
    // Group number of a name, or 0 when the pattern has no such group.
    std::size_t group_number(std::string_view name) const;
    // Names of the named groups, ordered by group number.
    const std::vector<std::string>& group_names() const { return names_; }
    // The group number of each name in group_names().
    const std::vector<std::size_t>& named_group_numbers() const { return name_numbers_; }
    const std::string& pattern() const { return pattern_; }

private:
    friend class Match;
    bool run(std::string_view subject, Match& m, std::size_t start, bool anchored) const;

    std::string pattern_;
    pcre2_real_code_8* code_ = nullptr;           // for searches
    pcre2_real_code_8* anchored_code_ = nullptr;  // for matches at a position
    bool jit_ = false;
    std::size_t group_count_ = 0;
    std::vector<std::string> names_;
    std::vector<std::size_t> name_numbers_;
};

}  // namespace kv
