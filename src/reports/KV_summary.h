// The segment summary workbook over many results files: for the segments the
// user names (and optionally the fire segment), the rows of every run at one
// simulation time, one row per run and segment, in Summary.xlsx beside the
// first run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"
#include "KV_xlsx_writer.h"

namespace kv {

// One loaded run, as the Files_info sheet lists it.
struct SummaryFileRecord {
    std::string file_name;   // the stem of the entry in `ses_output_str`
    std::string file_time;   // the `file_time` fact, empty when absent
    std::string file_path;   // the `file_path` fact: the results file's path with ".out"
    std::string conversion;  // the `ses_version` fact, empty when absent
};

struct SegmentSummary {
    // Segments, Fire, Sub_Segments and Train, in this order, each only when
    // it has rows. Each table is named like its sheet; its index is the key:
    // File_Name, then Segment (Segments, Fire), Segment and Sub
    // (Sub_Segments) or Train_Number (Train).
    std::vector<Table> tables;
    // One record per run that was loaded, in the order of `ses_output_str`.
    std::vector<SummaryFileRecord> files;
};

// Writes Summary.xlsx in the folder of the first entry of `ses_output_str`
// and returns its path; returns nothing when no workbook was written (the
// target cannot be written, no summary option, or no rows at all), each
// case with its status line. The workbook is built beside the target and
// replaces it only when complete. Failures to write it, and settings that
// name no file, reach the caller as exceptions whose text names the
// workbook and the cause; an earlier Summary.xlsx is then left as it was.
std::optional<std::filesystem::path> create_excel_summary(Settings& settings, StatusSink* gui);

// True when the settings hold `segments_2_lookup` (even an empty list) or a
// true `lookup_fire_data`.
bool valid_summary_option(const Settings& settings);

// Loads each run's results file and gathers the rows of the requested
// segments, the fire segment and the trains at the chosen time. Failures of
// one table or one run are reported and skipped; settings of the wrong kind
// throw std::invalid_argument.
SegmentSummary summarize_segment_data(const Settings& settings, StatusSink* gui);

// Gives every column of the sheet the width of its longest text (the
// column's name or a present value, as the sheet shows it) plus 2
// characters. `table` is what the sheet holds: its index levels, then its
// columns, from column A on.
void auto_adjust_column_widths(XlsxSheet& worksheet, const Table& table);

namespace detail {

// The text by which a cell's width is measured: texts as they are, whole
// numbers without a decimal part, reals in shortest round-trip form with
// ".0" kept on whole values; empty for a missing value.
std::string width_text(const Column& column, std::size_t row);

// The sheet of a summary table: the key columns, the joined key column
// (named by the key names joined with "_", holding the key values joined
// with "_"), then the value columns; no index.
Table summary_sheet_table(const Table& summary);

}  // namespace detail

}  // namespace kv
