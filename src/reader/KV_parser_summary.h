// The summary section readers: per-interval summaries of airflow, heat,
// temperature, percentage of time above temperatures, train energy and the
// heat sink analysis.
#pragma once

#include <string_view>

#include "KV_parser_common.h"
#include "KV_records.h"
#include "KV_table.h"

namespace kv {

// What the summary readers collect over one file.
struct SummaryCollectors {
    Records segment;       // SA rows (airflow, velocity, direction, exceedance, heat lines)
    Records subsegment;    // ST rows (temperature and humidity lines)
    Records percentage;    // PER rows
    Records train_energy;  // TES rows
    Records uncontrolled;  // HSA rows
    Records controlled;    // ECS rows
    void clear() { *this = SummaryCollectors{}; }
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

}  // namespace kv
