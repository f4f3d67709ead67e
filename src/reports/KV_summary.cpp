#include "KV_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "KV_atomic_file.h"
#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_results.h"
#include "KV_simtime.h"
#include "KV_text.h"
#include "KV_version.h"
#include "KV_header_fill.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The tables a run contributes, in the order they are taken.
constexpr const char* kSegmentTables[] = {"SSA", "SSP", "SA", "TRA"};
constexpr const char* kSubSegmentTables[] = {"SST", "ST", "HSA"};
// What the summary loads of each results file.
const std::vector<std::string> kLoadedTables = {"SSA", "SSP", "SA", "TRA", "SST", "ST", "HSA"};
// The SSA columns that the Segments and Fire sheets show.
const std::vector<std::string> kSsaColumns = {"ID", "Title", "Airflow", "Air_Velocity"};

constexpr const char* kWorkbookName = "Summary.xlsx";
// A spreadsheet program keeps column widths of up to 255 characters.
constexpr double kMaxColumnWidth = 255;

// What the settings ask of the summary.
struct SummaryRequest {
    std::vector<std::string> files;
    std::vector<double> segments;  // sorted, for look-ups
    bool fire = false;
    double sim_time = -1;
};

// The entries of `ses_output_str`: a list of paths, or one path.
std::vector<std::string> summary_files(const Settings& settings) {
    const Value* v = settings.get("ses_output_str");
    std::vector<std::string> files;
    if (v && v->is_text()) {
        files.push_back(v->as_text());
    } else if (v && v->is_list()) {
        for (std::size_t i = 0; i < v->as_list().size(); ++i) {
            const Value& entry = v->as_list()[i];
            if (!entry.is_text())
                throw std::invalid_argument("Entry " + std::to_string(i + 1) + " of the setting 'ses_output_str' is " +
                                            entry.repr() + ", not the path of a results file.");
            files.push_back(entry.as_text());
        }
    } else if (v) {
        throw std::invalid_argument("The setting 'ses_output_str' must be a list of results files; it is " + v->repr() +
                                    ".");
    }
    if (files.empty()) throw std::invalid_argument("The setting 'ses_output_str' names no results file to summarise.");
    return files;
}

bool fire_lookup(const Settings& settings) {
    const Value* v = settings.get("lookup_fire_data");
    return v && v->is_bool() && v->as_bool();
}

SummaryRequest read_request(const Settings& settings) {
    SummaryRequest r;
    r.files = summary_files(settings);
    r.fire = fire_lookup(settings);
    if (const Value* v = settings.get("segments_2_lookup")) {
        const auto refuse = [&] {
            throw std::invalid_argument(
                "The setting 'segments_2_lookup' must be a list of segment numbers, e.g. "
                "[101, 102]; it is " +
                v->repr() + ".");
        };
        if (!v->is_list()) refuse();
        for (const Value& s : v->as_list()) {
            if (s.is_int())
                r.segments.push_back(static_cast<double>(s.as_int()));
            else if (s.is_real() && std::isfinite(s.as_real()) && s.as_real() == std::trunc(s.as_real()))
                r.segments.push_back(s.as_real());
            else
                refuse();
        }
        std::sort(r.segments.begin(), r.segments.end());
    }
    if (const Value* v = settings.get("sim_time")) {
        if (!v->is_number() || std::isnan(v->as_number()))
            throw std::invalid_argument(
                "The setting 'sim_time' must be a simulation time in seconds, or -1 for the "
                "last time; it is " +
                v->repr() + ".");
        r.sim_time = v->as_number();
    }
    return r;
}

// The table's rows at the time chosen for it, without the Time level.
Table rows_at_time(const Table& table, double sim_time, StatusSink* gui) {
    const double time = valid_simtime(sim_time, table, gui);
    Table at = table.select_level("Time", time);
    at.remove_level("Time");
    return at;
}

// The rows whose level `level` holds one of the requested numbers, in the
// table's order.
Table requested_rows(const Table& table, std::string_view level, const std::vector<double>& segments) {
    const Column& numbers = table.level(level);
    return table.filter(
        [&](std::size_t r) { return std::binary_search(segments.begin(), segments.end(), numbers.real(r)); });
}

// Puts the run's stem in front of the index as the level File_Name.
void add_file_name(Table& table, const std::string& stem) {
    table.index().insert(table.index().begin(),
                         Column::texts("File_Name", std::vector<std::string>(table.rows(), stem)));
}

// A table that could not be summarised: the fixed line with its cause, and
// which run it belongs to, which that line does not say.
void report_table_failure(StatusSink* gui, const char* code, const std::string& entry, const std::exception& e) {
    run_msg(gui, "  Error processing data from " + std::string(code) + ": " + e.what(), Severity::Error);
    run_note(gui, "Table " + std::string(code) + " of the results of " + entry + " is left out of the summary.",
             Severity::Info);
}

// What one run adds to each summary table.
struct RunRows {
    std::vector<Table> segments;  // the kept SSA, SSP and SA rows, to be joined
    std::vector<Table> subs;      // the kept SST, ST and HSA rows, to be joined
    std::optional<Table> fire;
    std::optional<Table> trains;
};

// SSA, SSP, SA and TRA of one run.
void take_segment_tables(const std::string& entry, const Results& run, const SummaryRequest& request, RunRows& rows,
                         StatusSink* gui) {
    for (const char* code : kSegmentTables) {
        const Table* table = run.data.get(code);
        if (!table) continue;
        try {
            Table at = rows_at_time(*table, request.sim_time, gui);
            const std::string code_text = code;
            if (code_text == "TRA") {
                if (at.empty()) {
                    run_msg(gui, "  No requested segments found in " + code_text);
                    continue;
                }
                rows.trains = std::move(at);
                continue;
            }
            // SSP is indexed by section; its numbers are matched like
            // segment numbers and stand under Segment in the summary.
            const char* level = code_text == "SSP" ? "Section" : "Segment";
            Table kept = requested_rows(at, level, request.segments);
            if (code_text == "SSA") kept.select_columns(kSsaColumns);
            if (kept.empty()) {
                run_msg(gui, "  No requested segments found in " + code_text);
            } else {
                kept.level(level).rename("Segment");
                rows.segments.push_back(std::move(kept));
            }
            if (code_text == "SSA" && request.fire) {
                const Table* form4 = meta_table(run.meta, "form4_df");
                if (form4 && !form4->empty()) {
                    const double fire_segment = form4->level("Segment").real(0);
                    const Column& segment = at.level("Segment");
                    Table fire = at.filter([&](std::size_t r) { return segment.real(r) == fire_segment; });
                    fire.select_columns(kSsaColumns);
                    if (!fire.empty()) rows.fire = std::move(fire);
                }
            }
        } catch (const std::exception& e) {
            report_table_failure(gui, code, entry, e);
        }
    }
}

// SST, ST and HSA of one run.
void take_sub_segment_tables(const std::string& entry, const Results& run, const SummaryRequest& request, RunRows& rows,
                             StatusSink* gui) {
    for (const char* code : kSubSegmentTables) {
        const Table* table = run.data.get(code);
        if (!table) continue;
        try {
            Table at = rows_at_time(*table, request.sim_time, gui);
            // The zone number says nothing the segment and sub-segment do not.
            if (std::string_view(code) == "HSA") at.remove_level("ZN");
            Table kept = requested_rows(at, "Segment", request.segments);
            if (kept.empty()) {
                run_msg(gui, "No requested segments found in " + std::string(code));
                continue;
            }
            rows.subs.push_back(std::move(kept));
        } catch (const std::exception& e) {
            report_table_failure(gui, code, entry, e);
        }
    }
}

// The run's tables side by side, keyed by its stem in front.
std::optional<Table> joined(const std::vector<Table>& parts, const std::string& stem) {
    if (parts.empty()) return std::nullopt;
    std::vector<const Table*> tables;
    for (const Table& t : parts) tables.push_back(&t);
    Table out = join_side_by_side(tables);
    add_file_name(out, stem);
    return out;
}

std::optional<Table> keyed(std::optional<Table> table, const std::string& stem) {
    if (table) add_file_name(*table, stem);
    return table;
}

// Every run's rows of one kind, run after run.
void add_stacked(std::vector<Table>& out, const std::vector<Table>& runs, const char* name) {
    std::vector<const Table*> tables;
    for (const Table& t : runs)
        if (!t.empty()) tables.push_back(&t);
    if (tables.empty()) return;
    Table stacked = stack_tables(tables);
    stacked.set_name(name);
    out.push_back(std::move(stacked));
}

// ---- The workbook ------------------------------------------------------------

// The text of a key value in the joined key: whole numbers without a
// decimal part, also when they are stored as reals.
std::string key_text(const Column& c, std::size_t row) {
    if (c.is_text()) return std::string(c.text(row));
    if (c.is_integer()) return int_text(c.integer(row));
    const double v = c.real(row);
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return int_text(static_cast<std::int64_t>(v));
    return shortest_real_text(v);
}

Table files_info_table(const std::vector<SummaryFileRecord>& files) {
    std::vector<std::string> name, time, path, conversion;
    for (const auto& f : files) {
        name.push_back(f.file_name);
        time.push_back(f.file_time);
        path.push_back(f.file_path);
        conversion.push_back(f.conversion);
    }
    Table t("Files_info");
    t.add_column(Column::texts("File_Name", std::move(name)));
    t.add_column(Column::texts("File_Time", std::move(time)));
    t.add_column(Column::texts("File_Path", std::move(path)));
    t.add_column(Column::texts("Conversion", std::move(conversion)));
    return t;
}

// A cell of a table column: numbers as numbers, texts as texts, a missing
// value as no cell. A worksheet's number cells cannot hold infinities; they
// are written as the texts "inf" and "-inf".
void write_value(XlsxWriter& w, std::uint32_t col, const Column& c, std::size_t r) {
    if (c.is_missing(r)) return;
    if (c.is_text()) {
        w.text(col, c.text(r));
    } else if (c.is_integer()) {
        w.integer(col, c.integer(r));
    } else {
        const double v = c.real(r);
        if (std::isinf(v))
            w.text(col, v > 0 ? "inf" : "-inf");
        else
            w.number(col, v);
    }
}

std::vector<const Column*> sheet_columns(const Table& t) {
    std::vector<const Column*> cols;
    for (const auto& c : t.index()) cols.push_back(&c);
    for (const auto& c : t.columns()) cols.push_back(&c);
    return cols;
}

// The declaration of a sheet holding `table` from A1: header row with a
// filter over it, no frozen panes, widths to fit.
XlsxSheet sheet_layout(const Table& table) {
    const std::vector<const Column*> cols = sheet_columns(table);
    if (cols.size() > kXlsxMaxColumns)
        throw std::length_error("sheet " + table.name() + " would have more columns than a sheet holds");
    if (table.rows() + 1 > kXlsxMaxRows)
        throw std::length_error("sheet " + table.name() + " would have more rows than a sheet holds");
    XlsxSheet s;
    s.name = table.name();
    s.rows = static_cast<std::uint32_t>(table.rows() + 1);
    s.columns = static_cast<std::uint32_t>(std::max<std::size_t>(cols.size(), 1));
    if (!cols.empty()) s.filter = XlsxFilter{0, 0, static_cast<std::uint32_t>(cols.size() - 1)};
    std::uint64_t text = 0;
    for (const Column* c : cols) {
        text += c->name().size();
        if (c->is_text())
            for (const auto& v : c->text_data().values) text += v.size();
        else if (c->is_real())
            text += 4 * table.rows();  // an infinity becomes a text
    }
    s.text_bytes = text;
    auto_adjust_column_widths(s, table);
    return s;
}

void write_sheet(XlsxWriter& w, const Table& table) {
    const std::vector<const Column*> cols = sheet_columns(table);
    w.begin_sheet();
    w.row(0);
    for (std::size_t c = 0; c < cols.size(); ++c)
        w.text(static_cast<std::uint32_t>(c), cols[c]->name(), CellFormat::ValueHeader);
    for (std::size_t r = 0; r < table.rows(); ++r) {
        w.row(static_cast<std::uint32_t>(r + 1));
        for (std::size_t c = 0; c < cols.size(); ++c) write_value(w, static_cast<std::uint32_t>(c), *cols[c], r);
    }
    w.end_sheet();
}

XlsxProperties summary_properties() {
    const std::string version = VERSION_NUMBER;
    return {"Summary", "Summary of SES Outputs", "Kelvane " + version, "Created by Kelvane " + version};
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Builds the workbook in a temporary file beside `path` and puts it in
// place only when it is complete.
void write_summary_workbook(const fs::path& path, const SegmentSummary& summary) {
    std::vector<Table> sheets;
    for (const Table& t : summary.tables) sheets.push_back(detail::summary_sheet_table(t));
    if (!summary.files.empty()) sheets.push_back(files_info_table(summary.files));

    std::optional<AtomicFile> out;
    try {
        out.emplace(path);
        std::vector<XlsxSheet> layouts;
        for (const Table& t : sheets) layouts.push_back(sheet_layout(t));
        XlsxWriter writer(out->temp_path(), std::move(layouts), summary_properties(), HEADER_FILL_AS_READ);
        for (const Table& t : sheets) write_sheet(writer, t);
        writer.close();
    } catch (const AtomicFileError& e) {
        throw std::runtime_error(std::string("Summary workbook: ") + e.what());
    } catch (const std::exception& e) {
        // The writer names the temporary file; the engineer knows the target.
        const std::string cause = out ? replaced(e.what(), utf8_of(out->temp_path()), utf8_of(path)) : e.what();
        throw std::runtime_error("Summary workbook " + utf8_of(path) + " not written: " + cause +
                                 "; an earlier file of that name is left as it was");
    }
    try {
        out->commit();
    } catch (const AtomicFileError& e) {
        throw std::runtime_error(std::string("Summary workbook: ") + e.what());
    }
}

}  // namespace

// ---- detail --------------------------------------------------------------------

namespace detail {

std::string width_text(const Column& column, std::size_t row) {
    if (column.is_missing(row)) return "";
    if (column.is_text()) return std::string(column.text(row));
    if (column.is_integer()) return int_text(column.integer(row));
    return shortest_real_text(column.real(row));
}

Table summary_sheet_table(const Table& summary) {
    Table sheet(summary.name());
    std::string joined_name;
    std::vector<std::string> joined(summary.rows());
    for (const Column& key : summary.index()) {
        if (!joined_name.empty()) joined_name += "_";
        joined_name += key.name();
        for (std::size_t r = 0; r < summary.rows(); ++r) {
            if (&key != &summary.index().front()) joined[r] += "_";
            joined[r] += key_text(key, r);
        }
        sheet.add_column(key);
    }
    if (!summary.index().empty()) sheet.add_column(Column::texts(joined_name, std::move(joined)));
    for (const Column& c : summary.columns()) sheet.add_column(c);
    return sheet;
}

}  // namespace detail

// ---- Public functions ------------------------------------------------------------

void auto_adjust_column_widths(XlsxSheet& worksheet, const Table& table) {
    const std::vector<const Column*> cols = sheet_columns(table);
    worksheet.column_formats.clear();
    for (std::size_t c = 0; c < cols.size(); ++c) {
        std::size_t longest = utf8_length(detail::valid_utf8_text(cols[c]->name()));
        for (std::size_t r = 0; r < cols[c]->size(); ++r) {
            const std::string text = detail::width_text(*cols[c], r);
            longest = std::max(longest, utf8_length(detail::valid_utf8_text(text)));
        }
        const double width = std::min(static_cast<double>(longest) + 2, kMaxColumnWidth);
        const auto at = static_cast<std::uint32_t>(c);
        worksheet.column_formats.push_back({at, at, CellFormat::Plain, width});
    }
}

bool valid_summary_option(const Settings& settings) {
    return settings.contains("segments_2_lookup") || fire_lookup(settings);
}

SegmentSummary summarize_segment_data(const Settings& settings, StatusSink* gui) {
    run_msg(gui, "Creating Summary file");
    const SummaryRequest request = read_request(settings);
    const std::vector<std::string> fact_tables =
        request.fire ? std::vector<std::string>{"form4_df"} : std::vector<std::string>{};

    SegmentSummary summary;
    std::vector<Table> segments, fire, subs, trains;
    for (const std::string& entry : request.files) {
        try {
            const Results run = read_h5_file(path_from_utf8(entry), kLoadedTables, fact_tables, true);
            const std::string stem = utf8_stem(path_from_utf8(entry));
            SummaryFileRecord record{stem, meta_text(run.meta, "file_time").value_or(""),
                                     meta_text(run.meta, "file_path").value_or(""),
                                     meta_text(run.meta, "ses_version").value_or("")};

            RunRows rows;
            take_segment_tables(entry, run, request, rows, gui);
            take_sub_segment_tables(entry, run, request, rows, gui);
            std::optional<Table> run_segments = joined(rows.segments, stem);
            std::optional<Table> run_subs = joined(rows.subs, stem);
            std::optional<Table> run_fire = keyed(std::move(rows.fire), stem);
            std::optional<Table> run_trains = keyed(std::move(rows.trains), stem);

            // Only a run that came through whole counts.
            if (run_segments) segments.push_back(std::move(*run_segments));
            if (run_fire) fire.push_back(std::move(*run_fire));
            if (run_subs) subs.push_back(std::move(*run_subs));
            if (run_trains) trains.push_back(std::move(*run_trains));
            summary.files.push_back(std::move(record));
        } catch (const std::exception& e) {
            run_msg(gui, "Error processing file " + entry + ": " + e.what(), Severity::Error);
        }
    }

    add_stacked(summary.tables, segments, "Segments");
    add_stacked(summary.tables, fire, "Fire");
    add_stacked(summary.tables, subs, "Sub_Segments");
    add_stacked(summary.tables, trains, "Train");
    return summary;
}

std::optional<fs::path> create_excel_summary(Settings& settings, StatusSink* gui) {
    const fs::path result_path = path_from_utf8(summary_files(settings).front()).parent_path() / kWorkbookName;
    if (!can_write_file(result_path, gui)) {
        run_msg(gui, "The file " + utf8_of(result_path) + " cannot be written. Try closing the file.", Severity::Error);
        return std::nullopt;
    }
    if (!valid_summary_option(settings)) {
        run_msg(gui, "No summary options provided.", Severity::Error);
        return std::nullopt;
    }
    const SegmentSummary summary = summarize_segment_data(settings, gui);
    if (summary.tables.empty()) return std::nullopt;
    write_summary_workbook(result_path, summary);
    run_msg(gui, "Summary saved to " + utf8_of(result_path));
    return result_path;
}

}  // namespace kv
