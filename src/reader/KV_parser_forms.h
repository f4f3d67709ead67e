// The input-verification reader: facts echoed from the input forms at the
// start of an output file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KV_parser_common.h"
#include "KV_records.h"
#include "KV_regex.h"
#include "KV_table.h"
#include "KV_value.h"

namespace kv {

// The input-verification patterns by key (f1c, f1g_fire, f3a, ..., f12,
// sum_op), compiled once; throws std::out_of_range for an unknown key.
const Regex& input_pattern(std::string_view key);
// The keys in table order.
const std::vector<std::string>& input_pattern_keys();

struct Form3Facts {
    std::map<std::int64_t, std::string> titles;          // segment -> title (line segments and shafts)
    std::map<std::int64_t, std::int64_t> segment_types;  // line segment -> type
    Map form3_pressure;                                  // line segment (int key) -> pressure (real); SI only
};
// Walks from the first line to "NODE NUMBER" or the input end. Failures
// here end the whole read (ReaderError or std::exception).
Form3Facts get_titles_and_form3(const Lines& lines, std::size_t input_end, std::string_view ses_version);

// Heat and fire sources, or nothing when the file has none. Throws on failure.
std::optional<Table> get_form4(const Lines& lines, std::size_t input_end);

struct Form5Facts {
    Map damper_position;            // shaft segment (int key) -> "OPEN" / "CLOSED"
    std::optional<Table> fan_data;  // nothing when the file has no shaft fans
};
Form5Facts get_form5(const Lines& lines, std::size_t input_end);

// Impulse fan records (numbers already read), and the jet fan table built
// from them and the line segment types (nothing when there are no records).
std::vector<Records> get_form7c(const Lines& lines, std::size_t input_end);
std::optional<Table> get_jet_fan_data(const std::vector<Records>& fans,
                                      const std::map<std::int64_t, std::int64_t>& segment_types);

// Route stationing by segment and by section (each nothing when empty).
std::pair<std::optional<Table>, std::optional<Table>> get_form8fs(const Lines& lines, std::size_t input_end);

// Train lengths by train type, or nothing.
std::optional<Table> get_form9(const Lines& lines, std::size_t input_end);

namespace detail {

// A pattern table: keys and compiled patterns, in table order.
using PatternTable = std::vector<std::pair<std::string, const Regex*>>;
// The input-verification patterns in table order.
const PatternTable& input_table();

// Writes every named group of `re` into the current record of `out`, in
// group order; a group that took no part in the match is set as missing.
void set_groups(Records& out, const Regex& re, const Match& m);

// The generic form block reader. From `start`, while before `input_end`:
// a line matching `next_form` ends the walk; a line matching `first_line`
// starts a record whose fields come from every pattern of `table` whose key
// contains `prefix`, in table order, each searched in the current line and
// then matched at the start of the following lines until found. Each record
// is one row. Throws std::runtime_error when a field pattern is never found.
std::vector<Records> form_parse(const Lines& lines, std::size_t input_end, const Regex& next_form,
                                const Regex& first_line, std::string_view prefix, std::size_t start = 0,
                                const PatternTable& table = input_table());

}  // namespace detail

}  // namespace kv
