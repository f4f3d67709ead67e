// Reads the stored cell values of every worksheet of an XLSX or XLSM
// workbook. The file is treated as untrusted: every part is decompressed
// within a size bound, malformed XML and references become a clear error,
// and cells are kept sparse so a far-away cell costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KV_value.h"

namespace kv {

// A workbook that cannot be opened or read. The text names the file and the cause.
class XlsxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Size bounds for reading an untrusted workbook.
struct XlsxLimits {
    std::size_t max_file_bytes = std::size_t{512} << 20;    // the workbook file itself
    std::size_t max_part_bytes = std::size_t{256} << 20;    // one decompressed part
    std::size_t max_total_bytes = std::size_t{1024} << 20;  // all decompressed parts together
};

// Excel's sheet size: rows and columns a cell reference may name.
inline constexpr int kXlsxMaxRows = 1048576;
inline constexpr int kXlsxMaxColumns = 16384;

// One worksheet's cells, addressed from row 0 / column 0 (row 0 is Excel row
// 1, column 0 is column A). A cell value is none (blank or the empty text),
// a flag, a whole number, a real or a text; a formula cell holds its cached
// result and an error cell its error text such as "#N/A".
class Worksheet {
public:
    Worksheet() = default;
    explicit Worksheet(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    // One past the last row / column that holds a value anywhere on the sheet.
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // The value at (row, col); none outside the sheet or for a blank cell.
    const Value& at(int row, int col) const;
    // Number of cells that hold a value.
    std::size_t cell_count() const { return cells_.size(); }

    // Sets a cell (a none value removes it). Cells may be set in any order.
    void set(int row, int col, Value value);

private:
    static std::uint64_t key(int row, int col) {
        return (static_cast<std::uint64_t>(row) << 16) | static_cast<std::uint64_t>(col);
    }
    void sort_if_needed() const;

    std::string name_;
    int rows_ = 0;
    int cols_ = 0;
    mutable std::vector<std::pair<std::uint64_t, Value>> cells_;
    mutable bool sorted_ = true;
};

// All worksheets of a workbook, in the workbook's own sheet order.
struct XlsxWorkbook {
    std::vector<Worksheet> sheets;

    // The sheet with this name: an exact match first, then one that differs
    // only in ASCII case (Excel treats sheet names so).
    const Worksheet* find(std::string_view name) const;
};

// Reads every worksheet. Throws XlsxError whose text begins
// "Cannot read the workbook <path>: ".
XlsxWorkbook read_xlsx(const std::filesystem::path& path, const XlsxLimits& limits = {});
// The same from the bytes of a workbook file; `display_name` names it in errors.
XlsxWorkbook read_xlsx_bytes(std::string_view bytes, const std::string& display_name, const XlsxLimits& limits = {});

// ---- Cell references ------------------------------------------------------------

// Column letters of a column counted from 0: 0 -> "A", 26 -> "AA".
std::string column_letters(int col);
// The Excel name of a cell counted from 0: (4, 30) -> "AE5".
std::string cell_name(int row, int col);
// Column number counted from 0 of column letters of either case ("ae" -> 30);
// nothing when the text is not letters or lies beyond column XFD.
std::optional<int> column_from_letters(std::string_view letters);

}  // namespace kv
