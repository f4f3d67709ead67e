// The summary section readers: per-interval summaries of airflow, heat,
// temperature, percentage of time above temperatures, train energy and the
// heat sink analysis.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KV_parser_common.h"
#include "KV_parser_tables.h"
#include "KV_regex.h"
#include "KV_table.h"

namespace kv {

// What the summary readers collect over one file.
struct SummaryCollectors {
    PrintRows segment;       // SA rows (airflow, velocity, direction, exceedance, heat lines)
    PrintRows subsegment;    // ST rows (temperature and humidity lines)
    PrintRows percentage;    // PER rows
    PrintRows train_energy;  // TES rows
    PrintRows uncontrolled;  // HSA rows
    PrintRows controlled;    // ECS rows
    void clear() { *this = SummaryCollectors{}; }
    // Adds the rows of a later part of the file; `later` is empty afterwards.
    void append(SummaryCollectors&& later) {
        segment.append(std::move(later.segment));
        subsegment.append(std::move(later.subsegment));
        percentage.append(std::move(later.percentage));
        train_energy.append(std::move(later.train_energy));
        uncontrolled.append(std::move(later.uncontrolled));
        controlled.append(std::move(later.controlled));
    }
};

// Reads one summary block (from its heading up to the line before the next
// time line). `time` is the current print time (text). Failures end the read
// with a ReaderError carrying the tagged text.
void sum_parser(const Lines& block, std::string_view time, SummaryCollectors& collectors);

struct SummaryTables {
    Table SA, ST, PER, TES, HSA, ECS;
};
// Builds the summary tables (unit scaling of IP airflows included) and
// empties the collectors.
SummaryTables build_summary_tables(SummaryCollectors& collectors, std::string_view ses_version);

namespace detail {

using LineSpan = std::span<const std::string_view>;

// A summary pattern with the field names of its named groups, in group
// order. The regex engine takes group names of at most 32 characters and a
// few field names are longer: those groups are compiled under short aliases
// and read back under their field names.
struct FieldPattern {
    FieldPattern(std::string key, std::string_view pattern);
    std::string key;
    Regex re;
    std::vector<std::string> fields;
    std::vector<std::size_t> numbers;
    // The group number of a field, 0 when the pattern has no such field.
    std::size_t field_number(std::string_view field) const;
    // The text of a field in a match of `re` (null data() when absent).
    std::string_view field(const Match& m, std::string_view field) const { return m.group(field_number(field)); }
};
using FieldTable = std::vector<const FieldPattern*>;

// The summary pattern tables by name, in table order: "SUM",
// "SUMMARY_OF_SIMULATION", "PERCENTAGE", "TES", "HE"; throws
// std::out_of_range for another name.
const FieldTable& summary_table(std::string_view name);
// A summary pattern by key (keys are unique across the five tables).
const FieldPattern& summary_pattern(std::string_view key);

// Writes every field of `p` into the current record of `out`, in group
// order; a group that took no part in the match is set as missing.
void set_fields(PrintRows& out, const FieldPattern& p, const Match& m);

// The readers below add rows carrying `time` (read as a number) as `Time`, and
// throw ReaderError (tagged with the file name) on lines they cannot read.

// One page of a summary: segment and sub-segment lines, heat lines (filed
// under the page's last segment, -1 before any) and percentage tables.
void summary_of_simulation_parser(LineSpan page, std::string_view time, SummaryCollectors& collectors);
// A percentage table: thresholds line, two lines passed over, then one line
// per sub-segment.
void percentage_parser(LineSpan table, std::string_view time, PrintRows& out);
// A train energy block, from its heading.
void te_parser(LineSpan block, std::string_view time, PrintRows& out);
// A heat sink block, from its heading: uncontrolled and controlled zones.
void he_parser(LineSpan block, std::string_view time, PrintRows& uncontrolled, PrintRows& controlled);

// Average_Dry_Bulb_KV for every ST row from the SA row of the same time and
// segment (missing where there is none).
Column calculate_average_dry_bulb(const Table& ST, const Table& SA);

}  // namespace detail

}  // namespace kv
