// Internals of the results workbook that tests reach.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_xlsx_writer.h"

namespace kv::detail {

// Rows of one Excel worksheet, and the rows above the data on every sheet
// (four title rows and the header row).
inline constexpr std::size_t kExcelMaxRows = 1048576;
inline constexpr std::size_t kTitleRows = 5;

struct ExcelOptions {
    ExcelOptions() = default;
    explicit ExcelOptions(std::size_t rows, XlsxOptions file = {}) : max_sheet_rows(rows), xlsx(file) {}

    // Rows a sheet may hold, title rows included; a table with more data
    // rows than fit continues on further sheets.
    std::size_t max_sheet_rows = kExcelMaxRows;
    // How the file is written (compression, ZIP64).
    XlsxOptions xlsx;
};

// create_excel with options.
void write_results_workbook(const Data& data, const Meta& meta, StatusSink* gui, const ExcelOptions& options);

// The text of "Data:" for a table: its long name, or the table's own name
// when it has none.
std::string sheet_long_name(std::string_view table_name);

// The sheets a table of `rows` data rows takes: its own name, then
// "<name> (2)", "<name> (3)", ... At least one sheet, also for no rows.
std::vector<std::string> sheet_names_for(std::string_view table_name, std::size_t rows, std::size_t max_sheet_rows);

}  // namespace kv::detail
