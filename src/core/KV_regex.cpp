/*
 * Wraps PCRE2 so that each pattern is compiled twice, once plain for searches and once anchored
 * for matches at a position, using the JIT when both compile under it. The constructor also reads
 * the pattern's name table into parallel lists of names and group numbers, restoring any long
 * group name that had to be renamed before compiling. A Match owns PCRE2 match data sized from the
 * plain code. Regex::run fills that data and records the subject, and Match::group then slices the
 * subject by the stored offsets, so the subject must outlive any use of the groups.
 */
#include "KV_regex.h"

// PCRE2 needs the code unit width before its header; 8 selects the byte API, whose types the Regex
// header declares forward.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <utility>

namespace kv {

namespace {

// PCRE2 limits group names to 32 characters; result column names can be
// longer. Long names are compiled under short stand-ins and mapped back.
constexpr std::size_t kMaxGroupName = 32;

// Copies the pattern, renaming each group name longer than kMaxGroupName to an alias numbered by
// its place in `aliases`, and appends an (alias, name) pair for it; a name of exactly 32
// characters is kept as it is.
std::string alias_long_names(std::string_view pattern, std::vector<std::pair<std::string, std::string>>& aliases) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t i = 0;
    while (i < pattern.size()) {
        // An escaped character is copied together with its backslash, so an escaped parenthesis is
        // never taken as the start of a group.
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            out.append(pattern.substr(i, 2));
            i += 2;
            continue;
        }
        std::string_view rest = pattern.substr(i);
        // open is the length of the group opener: 4 for the (?P< form, 3 for (?<, and 0 when
        // neither starts here.
        std::size_t open = rest.rfind("(?P<", 0) == 0 ? 4 : (rest.rfind("(?<", 0) == 0 ? 3 : 0);
        if (open) {
            std::size_t close = rest.find('>', open);
            if (close != std::string_view::npos && close - open > kMaxGroupName) {
                std::string name(rest.substr(open, close - open));
                std::string alias = "kv_long_group_" + std::to_string(aliases.size());
                aliases.emplace_back(alias, name);
                out.append(rest.substr(0, open));
                out += alias;
                out += '>';
                // Skips past the original name and its closing >, which were written out as the
                // alias.
                i += close + 1;
                continue;
            }
        }
        out += pattern[i++];
    }
    return out;
}

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string compiled = alias_long_names(pattern_, aliases);
    // A compile error reports the offset within the rewritten pattern but shows the pattern as
    // given.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), PCRE2_UTF, &err, &offset,
                          nullptr);
    if (!code_) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw RegexError("pattern does not compile at offset " + std::to_string(offset) + ": " +
                         reinterpret_cast<char*>(buf) + ": " + pattern_);
    }
    // Anchoring is compiled in, because the JIT does not take it as a
    // match-time option.
    anchored_code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(),
                                   PCRE2_UTF | PCRE2_ANCHORED, &err, &offset, nullptr);
    if (!anchored_code_) {
        // The plain code is freed here because a constructor that throws runs no destructor.
        pcre2_code_free(code_);
        throw RegexError("pattern does not compile anchored: " + pattern_);
    }
    // The JIT is used only when both codes compile under it, so run can pick either code by one
    // flag; otherwise both use the interpreter.
    jit_ =
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0 && pcre2_jit_compile(anchored_code_, PCRE2_JIT_COMPLETE) == 0;

    uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    group_count_ = count;
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(code_, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code_, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::pair<std::size_t, std::string>> named;
    for (uint32_t i = 0; i < name_count; ++i) {
        PCRE2_SPTR e = table + i * entry_size;
        // Each name-table entry starts with the group number as two big-endian bytes, followed by
        // the zero-terminated name.
        std::size_t number = (static_cast<std::size_t>(e[0]) << 8) | e[1];
        std::string name(reinterpret_cast<const char*>(e + 2));
        for (const auto& [alias, real] : aliases)
            if (alias == name) name = real;
        named.emplace_back(number, std::move(name));
    }
    // Sorting the (number, name) pairs orders the names by group number for group_names().
    std::sort(named.begin(), named.end());
    for (auto& [n, name] : named) {
        name_numbers_.push_back(n);
        names_.push_back(std::move(name));
    }
}

Regex::~Regex() {
    if (code_) pcre2_code_free(code_);
    if (anchored_code_) pcre2_code_free(anchored_code_);
}

Regex::Regex(Regex&& o) noexcept
    : pattern_(std::move(o.pattern_)),
      code_(std::exchange(o.code_, nullptr)),
      anchored_code_(std::exchange(o.anchored_code_, nullptr)),
      jit_(o.jit_),
      group_count_(o.group_count_),
      names_(std::move(o.names_)),
      name_numbers_(std::move(o.name_numbers_)) {}

Regex& Regex::operator=(Regex&& o) noexcept {
    if (this != &o) {
        if (code_) pcre2_code_free(code_);
        if (anchored_code_) pcre2_code_free(anchored_code_);
        pattern_ = std::move(o.pattern_);
        code_ = std::exchange(o.code_, nullptr);
        anchored_code_ = std::exchange(o.anchored_code_, nullptr);
        jit_ = o.jit_;
        group_count_ = o.group_count_;
        names_ = std::move(o.names_);
        name_numbers_ = std::move(o.name_numbers_);
    }
    return *this;
}

std::size_t Regex::group_number(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return name_numbers_[i];
    return 0;
}

bool Regex::run(std::string_view subject, Match& m, std::size_t start, bool anchored) const {
    // The subject is kept so that group() can slice it; it must stay alive while the groups are
    // read.
    m.subject_ = subject;
    // Subjects come from our own decoder or from literals and are valid UTF-8.
    pcre2_code* code = anchored ? anchored_code_ : code_;
    auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // pcre2_jit_match does no UTF check of its own, so only the interpreter call is given
    // PCRE2_NO_UTF_CHECK.
    int rc = jit_ ? pcre2_jit_match(code, subj, subject.size(), start, 0, m.md_, nullptr)
                  : pcre2_match(code, subj, subject.size(), start, PCRE2_NO_UTF_CHECK, m.md_, nullptr);
    // No match is a plain false; any other negative code is raised as RegexError with PCRE2's
    // message.
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw RegexError(std::string("matching failed: ") + reinterpret_cast<char*>(buf));
    }
    return true;
}

bool Regex::match(std::string_view subject, Match& m, std::size_t start) const { return run(subject, m, start, true); }
bool Regex::match(std::string_view subject) const {
    Match m(*this);
    return match(subject, m);
}
bool Regex::search(std::string_view subject, Match& m, std::size_t start) const {
    return run(subject, m, start, false);
}
bool Regex::search(std::string_view subject) const {
    Match m(*this);
    return search(subject, m);
}

// The match data is sized from the plain code, whose groups are the same as those of the anchored
// code.
Match::Match(const Regex& re) : re_(&re), md_(pcre2_match_data_create_from_pattern(re.code_, nullptr)) {
    if (!md_) throw RegexError("out of memory for a match");
}
Match::~Match() {
    if (md_) pcre2_match_data_free(md_);
}
Match::Match(Match&& o) noexcept : re_(o.re_), md_(std::exchange(o.md_, nullptr)), subject_(o.subject_) {}
Match& Match::operator=(Match&& o) noexcept {
    if (this != &o) {
        if (md_) pcre2_match_data_free(md_);
        re_ = o.re_;
        md_ = std::exchange(o.md_, nullptr);
        subject_ = o.subject_;
    }
    return *this;
}

std::string_view Match::group(std::size_t number) const {
    // A number past the last group gives an empty view with null data, as does a group that the
    // match left unset.
    if (number > re_->group_count_) return {};
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    PCRE2_SIZE s = ov[2 * number], e = ov[2 * number + 1];
    if (s == PCRE2_UNSET) return {};
    return subject_.substr(s, e - s);
}

std::string_view Match::group(std::string_view name) const { return group(re_->group_number(name)); }

// start and end read the whole-match pair from the last run, so they are meaningful only after a
// run that returned true.
std::size_t Match::start() const { return pcre2_get_ovector_pointer(md_)[0]; }
std::size_t Match::end() const { return pcre2_get_ovector_pointer(md_)[1]; }

}  // namespace kv
