#include "KV_Excel_R01.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <xlsxwriter.h>

#include "KV_Excel_R01_detail.h"
#include "KV_atomic_file.h"
#include "KV_constants.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_text.h"
#include "KV_version.h"
#include "KV_workbook_formats.h"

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

// A failure while the workbook is being built; nothing has been written yet.
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Excel's name of a column: A, B, ..., Z, AA, ...
std::string column_letters(std::size_t col) {
    std::string s;
    for (std::size_t c = col + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

// Text as valid UTF-8: a workbook with broken sequences does not open, so
// each invalid byte becomes U+FFFD.
const std::string& valid_utf8(const std::string& s, std::string& buffer) {
    std::size_t bad = first_invalid_utf8(s);
    if (bad == s.size()) return s;
    buffer.clear();
    std::string_view rest(s);
    while (!rest.empty()) {
        bad = first_invalid_utf8(rest);
        buffer.append(rest.substr(0, bad));
        if (bad == rest.size()) break;
        append_utf8(buffer, 0xFFFD);
        rest.remove_prefix(bad + 1);
    }
    return buffer;
}

// Writes the cells of one worksheet and turns libxlsxwriter's error codes
// into BuildError naming the sheet and the cell.
class SheetWriter {
public:
    SheetWriter(lxw_worksheet* ws, std::string name) : ws_(ws), name_(std::move(name)) {}

    lxw_worksheet* sheet() const { return ws_; }

    void text(lxw_row_t row, lxw_col_t col, const std::string& s, lxw_format* fmt) {
        check(worksheet_write_string(ws_, row, col, valid_utf8(s, buffer_).c_str(), fmt), row, col);
    }
    void number(lxw_row_t row, lxw_col_t col, double v, lxw_format* fmt) {
        check(worksheet_write_number(ws_, row, col, v, fmt), row, col);
    }
    // A missing value: an empty cell, kept only when it carries a format.
    void missing(lxw_row_t row, lxw_col_t col, lxw_format* fmt) {
        if (fmt) check(worksheet_write_blank(ws_, row, col, fmt), row, col);
    }

    // One cell of a table column: numbers as numbers, texts as texts, a
    // missing value as an empty cell. Infinities have no place in a
    // worksheet's number cells and are written as the texts "inf"/"-inf".
    void value(lxw_row_t row, lxw_col_t col, const Column& c, std::size_t r, lxw_format* fmt) {
        switch (c.dtype()) {
            case DType::Int8:
                number(row, col, c.values<std::int8_t>()[r], fmt);
                break;
            case DType::Int16:
                number(row, col, c.values<std::int16_t>()[r], fmt);
                break;
            case DType::Int32:
                number(row, col, c.values<std::int32_t>()[r], fmt);
                break;
            case DType::Int64:
                number(row, col, static_cast<double>(c.values<std::int64_t>()[r]), fmt);
                break;
            case DType::Real: {
                double v = c.values<double>()[r];
                if (std::isnan(v))
                    missing(row, col, fmt);
                else if (std::isinf(v))
                    text(row, col, v > 0 ? kInf : kMinusInf, fmt);
                else
                    number(row, col, v, fmt);
                break;
            }
            case DType::Text: {
                const TextData& t = c.text_data();
                if (r < t.missing.size() && t.missing[r])
                    missing(row, col, fmt);
                else
                    text(row, col, t.values[r], fmt);
                break;
            }
        }
    }

    void check(lxw_error err, lxw_row_t row, lxw_col_t col) const {
        if (err != LXW_NO_ERROR)
            throw BuildError("sheet " + name_ + ", cell " + column_letters(col) + std::to_string(row + 1) + ": " +
                             lxw_strerror(err));
    }
    void check(lxw_error err, const char* what) const {
        if (err != LXW_NO_ERROR) throw BuildError("sheet " + name_ + ", " + what + ": " + lxw_strerror(err));
    }

private:
    inline static const std::string kInf = "inf";
    inline static const std::string kMinusInf = "-inf";
    lxw_worksheet* ws_;
    std::string name_;
    std::string buffer_;
};

// What the title rows of every sheet show.
struct SheetTitles {
    std::string file_name;
    std::string file_time;
    std::string units;        // the `ses_version` text, or "unknown"
    std::string ses_version;  // for the unit labels; empty when absent
};

// Lays out rows [begin, end) of a table on a new worksheet.
void write_sheet(lxw_workbook* wb, const ResultsFormats& f, const SheetTitles& titles, const std::string& sheet_name,
                 const std::string& long_name, const Table& table, std::size_t begin, std::size_t end) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet_name.c_str());
    if (!ws)
        throw BuildError("cannot add a worksheet named '" + sheet_name +
                         "' (the name is not allowed in Excel or is already taken)");
    SheetWriter w(ws, sheet_name);

    const auto& levels = table.index();
    const auto& cols = table.columns();
    const std::size_t n = levels.size();
    const std::size_t width = n + cols.size();
    if (width > LXW_COL_MAX) throw BuildError("table " + table.name() + " has more columns than a sheet holds");
    const auto col_of = [](std::size_t c) { return static_cast<lxw_col_t>(c); };

    // Index columns show bold, also the title values in column B.
    if (n > 0) w.check(worksheet_set_column(ws, 0, col_of(n - 1), LXW_DEF_COL_WIDTH, f.index_values), "index columns");

    w.text(0, 0, "File Name:", f.title);
    w.text(0, 1, titles.file_name, nullptr);
    w.text(1, 0, "File Time:", f.title);
    w.text(1, 1, titles.file_time, nullptr);
    w.text(2, 0, "Data:", f.title);
    w.text(2, 1, long_name, nullptr);
    w.text(3, 0, "Units:", f.title);
    w.text(3, 1, titles.units, nullptr);
    for (std::size_t j = 0; j < cols.size(); ++j) {
        const std::size_t col = n + j;
        if (col < 2) continue;  // the title cells keep their place
        if (auto unit = unit_label(cols[j].name(), titles.ses_version))
            w.text(3, col_of(col), std::string(*unit), f.units);
    }

    // The header row carries the fill across the whole sheet.
    w.check(worksheet_set_row(ws, 4, LXW_DEF_ROW_HEIGHT, f.value_header), "header row");
    for (std::size_t i = 0; i < n; ++i) w.text(4, col_of(i), levels[i].name(), f.index_header);
    for (std::size_t j = 0; j < cols.size(); ++j) w.text(4, col_of(n + j), cols[j].name(), f.value_header);
    if (width > 0) w.check(worksheet_autofilter(ws, 4, 0, 4, col_of(width - 1)), "filter");
    worksheet_freeze_panes(ws, static_cast<lxw_row_t>(detail::kTitleRows), col_of(n));

    lxw_row_t row = static_cast<lxw_row_t>(detail::kTitleRows);
    for (std::size_t r = begin; r < end; ++r, ++row) {
        for (std::size_t i = 0; i < n; ++i) w.value(row, col_of(i), levels[i], r, f.table_index);
        for (std::size_t j = 0; j < cols.size(); ++j) w.value(row, col_of(n + j), cols[j], r, nullptr);
    }
}

// ZIP64 is needed once one sheet's XML may pass 4 GB. It is left off for
// ordinary workbooks, which some readers handle more readily without it. The
// estimate allows for the markup of every cell and counts texts in full.
bool needs_zip64(const Data& data, std::size_t rows_per_sheet) {
    constexpr double kMarkupPerCell = 48.0;
    constexpr double kZipLimit = 3.5e9;
    for (const auto& [name, table] : data) {
        double rows = static_cast<double>(std::min(table.rows(), rows_per_sheet));
        double bytes = rows * kMarkupPerCell * static_cast<double>(table.index().size() + table.columns().size());
        for (const auto* part : {&table.index(), &table.columns()})
            for (const Column& c : *part)
                if (c.is_text())
                    for (const std::string& v : c.text_data().values) bytes += static_cast<double>(v.size());
        if (bytes > kZipLimit) return true;
    }
    return false;
}

void set_properties(lxw_workbook* wb, const std::string& file_name) {
    const std::string version = VERSION_NUMBER;
    std::string title = file_name;
    std::string subject = "SES Output in Kelvane Format";
    std::string author = "Kelvane " + version;
    std::string comments = "Created by Kelvane " + version;
    lxw_doc_properties props{};
    props.title = title.data();
    props.subject = subject.data();
    props.author = author.data();
    props.comments = comments.data();
    lxw_error err = workbook_set_properties(wb, &props);
    if (err != LXW_NO_ERROR) throw BuildError(std::string("document properties: ") + lxw_strerror(err));
}

void build_workbook(lxw_workbook* wb, const Data& data, const Meta& meta, StatusSink* gui,
                    const detail::ExcelOptions& options) {
    SheetTitles titles;
    if (auto p = meta_text(meta, "file_path")) titles.file_name = fs::path(*p).filename().string();
    titles.file_time = meta_text(meta, "file_time").value_or("unknown");
    titles.ses_version = meta_text(meta, "ses_version").value_or("");
    titles.units = meta_text(meta, "ses_version").value_or("unknown");

    const ResultsFormats formats = add_results_formats(wb, header_fill_colour(titles.ses_version));
    const std::size_t per_sheet = options.max_sheet_rows - detail::kTitleRows;

    for (const auto& [name, table] : data) {
        const std::vector<std::string> sheets = detail::sheet_names_for(name, table.rows(), options.max_sheet_rows);
        if (sheets.size() > 1)
            run_msg(gui, "Table " + name + " has " + std::to_string(table.rows()) +
                             " rows, more than one Excel sheet holds: it is split over " +
                             std::to_string(sheets.size()) + " sheets, " + sheets.front() + " to " + sheets.back() +
                             ".");
        const std::string long_name = detail::sheet_long_name(name);
        for (std::size_t s = 0; s < sheets.size(); ++s) {
            std::size_t begin = s * per_sheet;
            std::size_t end = std::min(table.rows(), begin + per_sheet);
            write_sheet(wb, formats, titles, sheets[s], long_name, table, begin, end);
        }
    }
    set_properties(wb, titles.file_name);
}

}  // namespace

namespace detail {

void write_results_workbook(const Data& data, const Meta& meta, StatusSink* gui, const ExcelOptions& options) {
    if (options.max_sheet_rows <= kTitleRows || options.max_sheet_rows > kExcelMaxRows)
        throw std::invalid_argument("sheet row limit out of range");

    // Naming failures reach the caller; everything after ends in a status line.
    const fs::path path = get_results_path2(meta, ".xlsx");
    if (!can_write_file(path, gui)) {
        run_msg(gui, "The file " + path.string() + " cannot be written. Try closing the file.", Severity::Error);
        return;
    }
    const std::string name = path.filename().string();
    run_msg(gui, "Creating Excel file " + name);

    // The workbook goes to a temporary file beside the target and replaces
    // it only once complete, so a failure never touches an existing workbook.
    AtomicFile out(path);
    const std::string temp = out.temp_path().string();
    lxw_workbook_options wb_options{};
    wb_options.constant_memory = LXW_TRUE;
    wb_options.use_zip64 = needs_zip64(data, options.max_sheet_rows - kTitleRows) ? LXW_TRUE : LXW_FALSE;

    lxw_workbook* wb = nullptr;
    try {
        wb = workbook_new_opt(temp.c_str(), &wb_options);
        if (!wb) throw BuildError("libxlsxwriter could not start a workbook");
        build_workbook(wb, data, meta, gui, options);
    } catch (const std::exception& e) {
        if (wb) lxw_workbook_free(wb);
        log_error("Excel file " + path.string() + ": " + e.what());
        run_msg(gui,
                "ERROR creating Excel file " + name +
                    " in MEMORY before writing. Please report this unexpected error to Kelvane support (" + e.what() +
                    ").",
                Severity::Error);
        return;
    }

    // workbook_close assembles and writes the file, and frees the workbook.
    const lxw_error err = workbook_close(wb);
    if (err != LXW_NO_ERROR) {
        log_error("Excel file " + path.string() + ": " + lxw_strerror(err));
        if (err == LXW_ERROR_CREATING_XLSX_FILE) {
            run_msg(gui, "ERROR writing Excel file " + name + ". Try closing file and process again.", Severity::Error);
        } else {
            std::string file_name;
            if (auto p = meta_text(meta, "file_path")) file_name = fs::path(*p).filename().string();
            run_msg(gui, "Error writing " + file_name + ".xlsx. Try closing file and trying again.", Severity::Error);
        }
        return;
    }
    try {
        out.commit();
    } catch (const fs::filesystem_error& e) {
        log_error("Excel file " + path.string() + ": " + e.what());
        run_msg(gui, "ERROR writing Excel file " + name + ". Try closing file and process again.", Severity::Error);
        return;
    }
    run_msg(gui, "Created Excel file " + name);
}

}  // namespace detail

void create_excel(Settings&, const Data& data, Meta& meta, StatusSink* gui) {
    detail::write_results_workbook(data, meta, gui, detail::ExcelOptions{});
}

}  // namespace kv
