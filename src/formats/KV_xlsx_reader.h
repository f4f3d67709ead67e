// Reads the stored cell values of every worksheet of an XLSX or XLSM
// workbook. The file is treated as untrusted: every part is decompressed
// within a size bound, malformed XML and references become a clear error,
// and cells are kept sparse so a far-away cell costs no memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KV_text.h"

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

// A stored cell value: none (a blank cell or the empty text), a flag, a whole
// number, a real or a text. A formula cell holds its cached result and an
// error cell its error text such as "#N/A".
using CellValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

inline bool is_empty_cell(const CellValue& v) { return std::holds_alternative<std::monostate>(v); }

// One worksheet's cells, addressed from row 0 / column 0 (row 0 is Excel row
// 1, column 0 is column A). Cells are kept sparse, sorted by position. `T` is
// the cell type; it needs a default value that is_empty_cell() reports as empty.
template <class T>
class BasicWorksheet {
public:
    BasicWorksheet() = default;
    explicit BasicWorksheet(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    // One past the last row / column that holds a value anywhere on the sheet.
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // Number of cells that hold a value.
    std::size_t cell_count() const { return cells_.size(); }

    // The value at (row, col); empty outside the sheet or for a blank cell.
    const T& at(int row, int col) const {
        static const T kEmpty{};
        if (row < 0 || col < 0 || row >= rows_ || col >= cols_) return kEmpty;
        sort_if_needed();
        const std::uint64_t k = key(row, col);
        auto it = std::lower_bound(cells_.begin(), cells_.end(), k,
                                   [](const auto& c, std::uint64_t v) { return c.first < v; });
        return it != cells_.end() && it->first == k ? it->second : kEmpty;
    }

    // Sets a cell; an empty value removes it. Cells may be set in any order.
    void set(int row, int col, T value) {
        if (row < 0 || col < 0 || row >= kXlsxMaxRows || col >= kXlsxMaxColumns)
            throw std::out_of_range("cell position outside the worksheet");
        const bool empty = is_empty_cell(value);
        if (!cells_.empty() && cells_.back().first >= key(row, col)) sorted_ = false;
        cells_.emplace_back(key(row, col), std::move(value));
        if (!empty) {
            rows_ = std::max(rows_, row + 1);
            cols_ = std::max(cols_, col + 1);
            return;
        }
        sorted_ = false;
        sort_if_needed();
        rows_ = cols_ = 0;
        for (const auto& c : cells_) {
            rows_ = std::max(rows_, static_cast<int>(c.first >> 16) + 1);
            cols_ = std::max(cols_, static_cast<int>(c.first & 0xFFFF) + 1);
        }
    }

    // Calls f(row, col, value) for every cell that holds a value, row by row.
    template <class F>
    void for_each_cell(F&& f) const {
        sort_if_needed();
        for (const auto& c : cells_) f(static_cast<int>(c.first >> 16), static_cast<int>(c.first & 0xFFFF), c.second);
    }

private:
    static std::uint64_t key(int row, int col) {
        return (static_cast<std::uint64_t>(row) << 16) | static_cast<std::uint64_t>(col);
    }
    // Sorts by position, keeping the last value written for a cell, and drops empty cells.
    void sort_if_needed() const {
        if (sorted_) return;
        std::stable_sort(cells_.begin(), cells_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::uint64_t, T>> unique;
        unique.reserve(cells_.size());
        for (auto& c : cells_) {
            if (!unique.empty() && unique.back().first == c.first)
                unique.back().second = std::move(c.second);
            else
                unique.push_back(std::move(c));
        }
        std::erase_if(unique, [](const auto& c) { return is_empty_cell(c.second); });
        cells_ = std::move(unique);
        sorted_ = true;
    }

    std::string name_;
    int rows_ = 0;
    int cols_ = 0;
    mutable std::vector<std::pair<std::uint64_t, T>> cells_;
    mutable bool sorted_ = true;
};

// The worksheets of a workbook, in the workbook's own sheet order.
template <class T>
struct BasicWorkbook {
    std::vector<BasicWorksheet<T>> sheets;

    // The sheet with this name: an exact match first, then one that differs
    // only in ASCII case (Excel treats sheet names so).
    const BasicWorksheet<T>* find(std::string_view name) const {
        for (const auto& s : sheets)
            if (s.name() == name) return &s;
        const std::string lower = to_lower_ascii(name);
        for (const auto& s : sheets)
            if (to_lower_ascii(s.name()) == lower) return &s;
        return nullptr;
    }
};

using Worksheet = BasicWorksheet<CellValue>;
using XlsxWorkbook = BasicWorkbook<CellValue>;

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
