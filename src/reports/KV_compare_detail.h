// Internals of the comparison that tests and the benchmark reach: the
// computation of each pair of tables, the workbook's name, and the workbook
// writer with a smaller sheet for tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KV_results.h"
#include "KV_stats.h"
#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"
#include "KV_xlsx_writer.h"

namespace kv::detail {

// Rows above the data blocks of a comparison sheet: title, the two summary
// blocks, the headings and the blocks' header row.
inline constexpr std::size_t kCompareTopRows = 15;

// One pair of tables compared.
struct TableComparison {
    std::string code;
    Table base;    // the base run's table, text columns removed
    Table second;  // the second run's table, text columns removed
    // Second minus base: the union of both tables' index entries, ascending;
    // the columns of `difference_columns`. A row or column that only one
    // table has holds missing values.
    Table difference;
    // |difference / base| as a fraction, with the difference's index and
    // columns: infinite where the base is 0 and the difference is not,
    // missing where both are 0.
    Table percent_error;
    // The statistics of each column of the two tables above.
    std::vector<Description> difference_summary;
    std::vector<Description> percent_error_summary;
};

// The value columns of the difference: the base's, in its order, when both
// tables have the same columns in the same order; otherwise the union of
// both in ascending order of names.
std::vector<std::string> difference_columns(const Table& base, const Table& second);

// Compares one pair of tables without text columns. Throws TableError when
// their rows cannot be matched (different index levels).
TableComparison compare_tables(Table base, Table second);

// Every pair of two runs' tables, paired by code, in the base run's order.
// Text columns are removed first. Both runs must hold the same codes.
// Throws std::runtime_error naming the two files (`base_file`,
// `second_file`) when a pair's rows cannot be matched.
std::vector<TableComparison> compare_results(Data base, Data second, const std::string& base_file,
                                             const std::string& second_file);

// "<base stem>_to_<second stem>" cut to its first 250 characters (not
// bytes: a character is never split), without the extension.
std::string comparison_name(std::string_view base_stem, std::string_view second_stem);

struct CompareOptions {
    // Rows a sheet may hold, the 15 rows above the data included; a pair
    // with more rows than fit continues on further sheets.
    std::size_t max_sheet_rows = kXlsxMaxRows;
    XlsxOptions xlsx;
};

// The names of the sheets a pair with `rows` data rows takes: the code,
// then "<code> (2)", "<code> (3)", ...
std::vector<std::string> comparison_sheet_names(std::string_view code, std::size_t rows, std::size_t max_sheet_rows);

// Writes the workbook at `path` through a temporary file and reports the
// outcome: "Created <path>", or the failure lines. `base_name` and
// `second_name` are the runs' display names (base.out). Returns true when the
// workbook was written.
bool write_comparison_workbook(const std::filesystem::path& path, const std::vector<TableComparison>& pairs,
                               const std::string& base_name, const std::string& second_name, StatusSink* gui,
                               const CompareOptions& options = {});

// compare_outputs with options.
void compare_outputs(Settings& settings, StatusSink* gui, const CompareOptions& options);

}  // namespace kv::detail
