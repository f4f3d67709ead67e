#include "KV_Excel_R01.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "KV_Excel_R01_detail.h"
#include "KV_atomic_file.h"
#include "KV_constants.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_paths.h"
#include "KV_sheet_cells.h"
#include "KV_version.h"
#include "KV_header_fill.h"
#include "KV_xlsx_writer.h"

namespace kv {

namespace fs = std::filesystem;

namespace detail {

std::string sheet_long_name(std::string_view table_name) {
    std::string_view key = table_name.substr(0, 3);
    for (const auto& [k, long_name] : SHEET_NAMES)
        if (k == key) return std::string(long_name);
    return std::string(table_name);
}

std::vector<std::string> sheet_names_for(std::string_view table_name, std::size_t rows, std::size_t max_sheet_rows) {
    if (max_sheet_rows <= kTitleRows)
        throw std::invalid_argument("a sheet must hold more rows than its " + std::to_string(kTitleRows) +
                                    " title rows");
    const std::size_t per_sheet = max_sheet_rows - kTitleRows;
    const std::size_t sheets = rows == 0 ? 1 : (rows + per_sheet - 1) / per_sheet;
    std::vector<std::string> names{std::string(table_name)};
    for (std::size_t i = 2; i <= sheets; ++i) names.push_back(std::string(table_name) + " (" + std::to_string(i) + ")");
    return names;
}

}  // namespace detail

namespace {

// A failure while the workbook is being laid out or its cells written.
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the title rows of every sheet show.
struct SheetTitles {
    std::string file_name;
    std::string file_time;
    std::string units;        // the `ses_version` text, or "unknown"
    std::string ses_version;  // for the unit labels; empty when absent
};

// One worksheet: rows [begin, end) of a table.
struct SheetPlan {
    const Table* table = nullptr;
    std::string long_name;
    std::size_t begin = 0;
    std::size_t end = 0;
};

constexpr std::uint32_t kHeaderRow = 4;
constexpr const char* kTitleLabels[4] = {"File Name:", "File Time:", "Data:", "Units:"};

// The title values of rows 1 to 4.
std::array<std::string_view, 4> title_values(const SheetTitles& titles, const SheetPlan& plan) {
    return {titles.file_name, titles.file_time, plan.long_name, titles.units};
}

std::vector<const Column*> sheet_columns(const Table& t) {
    std::vector<const Column*> cols;
    for (const auto& c : t.index()) cols.push_back(&c);
    for (const auto& c : t.columns()) cols.push_back(&c);
    return cols;
}

// The unit text above each column (none for the index columns, for columns
// without a unit, and for columns A and B, where the title cells are).
std::vector<std::optional<std::string_view>> unit_row(const Table& t, const std::string& ses_version) {
    const std::size_t n = t.index().size();
    std::vector<std::optional<std::string_view>> units(n + t.columns().size());
    for (std::size_t j = 0; j < t.columns().size(); ++j)
        if (n + j >= 2) units[n + j] = unit_label(t.columns()[j].name(), ses_version);
    return units;
}

// The sheet's declaration: extent, frozen panes, filter, bold index columns,
// filled header row, and the bytes of text it will hold.
XlsxSheet sheet_layout(const std::string& name, const SheetPlan& plan, const SheetTitles& titles) {
    const Table& t = *plan.table;
    const std::size_t n = t.index().size();
    const std::size_t width = n + t.columns().size();
    if (width > kXlsxMaxColumns) throw BuildError("table " + t.name() + " has more columns than a sheet holds");
    const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };

    XlsxSheet s;
    s.name = name;
    s.rows = u32(detail::kTitleRows + (plan.end - plan.begin));
    s.columns = u32(std::max<std::size_t>(width, 2));
    s.freeze_rows = u32(detail::kTitleRows);
    s.freeze_columns = u32(n);
    if (width > 0) s.filter = XlsxFilter{kHeaderRow, 0, u32(width - 1)};
    if (n > 0) s.column_formats.push_back({0, u32(n - 1), CellFormat::IndexValues});
    s.row_formats.push_back({kHeaderRow, CellFormat::ValueHeader});

    std::uint64_t text = 0;
    for (const char* label : kTitleLabels) text += std::strlen(label);
    for (std::string_view v : title_values(titles, plan)) text += v.size();
    for (const auto& unit : unit_row(t, titles.ses_version))
        if (unit) text += unit->size();
    for (const Column* c : sheet_columns(t)) {
        text += c->name().size();
        if (c->is_text())
            for (std::size_t r = plan.begin; r < plan.end; ++r) text += c->text_data().values[r].size();
    }
    s.text_bytes = text;
    return s;
}

// Writes the cells of the sheet the writer has begun.
void write_sheet(XlsxWriter& w, const SheetPlan& plan, const SheetTitles& titles) {
    const Table& t = *plan.table;
    const std::size_t n = t.index().size();
    const std::vector<const Column*> cols = sheet_columns(t);
    const auto units = unit_row(t, titles.ses_version);

    // Title rows; the values in column B take the bold of the index columns.
    const auto values = title_values(titles, plan);
    for (std::uint32_t r = 0; r < 4; ++r) {
        w.row(r);
        w.text(0, kTitleLabels[r], CellFormat::Title);
        w.text(1, values[r]);
        if (r == 3)
            for (std::size_t c = 2; c < units.size(); ++c)
                if (units[c]) w.text(static_cast<std::uint32_t>(c), *units[c], CellFormat::Units);
    }

    // The header row, whose own format carries the fill across the sheet.
    w.row(kHeaderRow);
    for (std::size_t c = 0; c < cols.size(); ++c)
        w.text(static_cast<std::uint32_t>(c), cols[c]->name(),
               c < n ? CellFormat::IndexHeader : CellFormat::ValueHeader);

    std::vector<CellView> views;
    for (const Column* c : cols) views.emplace_back(*c);
    std::uint32_t row = static_cast<std::uint32_t>(detail::kTitleRows);
    for (std::size_t r = plan.begin; r < plan.end; ++r, ++row) {
        w.row(row);
        for (std::size_t c = 0; c < views.size(); ++c)
            detail::write_cell(w, static_cast<std::uint32_t>(c), views[c], r,
                               c < n ? CellFormat::TableIndex : CellFormat::Inherit);
    }
}

XlsxProperties workbook_properties(const std::string& file_name) {
    const std::string version = VERSION_NUMBER;
    return {file_name, "SES Output in Kelvane Format", "Kelvane " + version, "Created by Kelvane " + version};
}

SheetTitles sheet_titles(const Meta& meta) {
    SheetTitles titles;
    if (auto p = meta_text(meta, "file_path")) titles.file_name = utf8_filename(path_from_utf8(*p));
    titles.file_time = meta_text(meta, "file_time").value_or("unknown");
    titles.ses_version = meta_text(meta, "ses_version").value_or("");
    titles.units = meta_text(meta, "ses_version").value_or("unknown");
    return titles;
}

// Splits the tables into sheets and says which tables were split.
std::vector<std::pair<std::string, SheetPlan>> plan_sheets(const Data& data, StatusSink* gui,
                                                           const detail::ExcelOptions& options) {
    const std::size_t per_sheet = options.max_sheet_rows - detail::kTitleRows;
    std::vector<std::pair<std::string, SheetPlan>> plans;
    for (const auto& [name, table] : data) {
        const std::vector<std::string> sheets = detail::sheet_names_for(name, table.rows(), options.max_sheet_rows);
        if (sheets.size() > 1)
            run_msg(gui, "Table " + name + " has " + std::to_string(table.rows()) +
                             " rows, more than one Excel sheet holds: it is split over " +
                             std::to_string(sheets.size()) + " sheets, " + sheets.front() + " to " + sheets.back() +
                             ".");
        const std::string long_name = detail::sheet_long_name(name);
        for (std::size_t s = 0; s < sheets.size(); ++s) {
            const std::size_t begin = s * per_sheet;
            plans.push_back(
                {sheets[s], SheetPlan{&table, long_name, begin, std::min(table.rows(), begin + per_sheet)}});
        }
    }
    return plans;
}

}  // namespace

namespace detail {

void write_results_workbook(const Data& data, const Meta& meta, StatusSink* gui, const ExcelOptions& options) {
    if (options.max_sheet_rows <= kTitleRows || options.max_sheet_rows > kExcelMaxRows)
        throw std::invalid_argument("sheet row limit out of range");

    // Naming failures reach the caller; everything after ends in a status line.
    const fs::path path = get_results_path2(meta, ".xlsx");
    if (!can_write_file(path, gui)) {
        run_msg(gui, "The file " + utf8_of(path) + " cannot be written. Try closing the file.", Severity::Error);
        return;
    }
    const std::string name = utf8_filename(path);
    run_msg(gui, "Creating Excel file " + name);

    // The workbook goes to a temporary file beside the target and replaces
    // it only once complete, so a failure never touches an existing workbook.
    std::optional<AtomicFile> out;
    try {
        out.emplace(path);
        const SheetTitles titles = sheet_titles(meta);
        const auto plans = plan_sheets(data, gui, options);
        std::vector<XlsxSheet> layouts;
        for (const auto& [sheet_name, plan] : plans) layouts.push_back(sheet_layout(sheet_name, plan, titles));

        XlsxWriter writer(out->temp_path(), std::move(layouts), workbook_properties(titles.file_name),
                          header_fill_colour(titles.ses_version), options.xlsx);
        for (const auto& [sheet_name, plan] : plans) {
            writer.begin_sheet();
            write_sheet(writer, plan, titles);
            writer.end_sheet();
        }
        writer.close();
    } catch (const ZipFileError& e) {
        const std::string cause = "Excel file " + utf8_of(path) + ": " + e.what();
        if (e.opening()) {
            run_msg(gui, "ERROR writing Excel file " + name + ". Try closing file and process again.", Severity::Error);
        } else {
            // Named by the workbook's own path: the output file's name with
            // ".xlsx" added is not a file that exists.
            run_msg(gui, "Error writing " + utf8_of(path) + ". Try closing file and trying again.", Severity::Error);
        }
        run_note(gui, cause, Severity::Error);
        return;
    } catch (const fs::filesystem_error& e) {
        // The target's links could not be followed to a file.
        run_msg(gui, "ERROR writing Excel file " + name + ". Try closing file and process again.", Severity::Error);
        run_note(gui, "Excel file " + utf8_of(path) + ": " + e.what(), Severity::Error);
        return;
    } catch (const std::exception& e) {
        run_msg(gui,
                "ERROR creating Excel file " + name +
                    " in MEMORY before writing. Please report this unexpected error to Kelvane support (" + e.what() +
                    ").",
                Severity::Error);
        return;
    }
    try {
        out->commit();
    } catch (const fs::filesystem_error& e) {
        run_msg(gui, "ERROR writing Excel file " + name + ". Try closing file and process again.", Severity::Error);
        run_note(gui, "Excel file " + utf8_of(path) + ": " + e.what(), Severity::Error);
        return;
    }
    run_msg(gui, "Created Excel file " + name);
}

}  // namespace detail

void create_excel(Settings&, const Data& data, Meta& meta, StatusSink* gui) {
    detail::write_results_workbook(data, meta, gui, detail::ExcelOptions{});
}

}  // namespace kv
