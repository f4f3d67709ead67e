// Test helpers: input workbooks described cell by cell and written with
// libxlsxwriter, hand-made ZIP packages, and reading them back.
#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "KV_value.h"
#include "KV_xlsx_reader.h"

namespace kv {
// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace kv

namespace kv::test {

class WorkbookBuilder {
public:
    // Adds an empty worksheet (sheets are written in the order they are first named).
    WorkbookBuilder& sheet(const std::string& name);
    // Sets a cell by its Excel name ("AE5"); a none value clears it.
    WorkbookBuilder& set(const std::string& sheet, const std::string& cell, Value value);
    // Sets consecutive cells of one row from `first_cell` to the right.
    WorkbookBuilder& row(const std::string& sheet, const std::string& first_cell, const std::vector<Value>& values);
    // Sets consecutive cells of one column from `first_cell` downwards.
    WorkbookBuilder& column(const std::string& sheet, const std::string& first_cell, const std::vector<Value>& values);
    // A formula cell with its cached result.
    WorkbookBuilder& formula(const std::string& sheet, const std::string& cell, const std::string& formula,
                             Value result);

    void write(const std::filesystem::path& path) const;
    // Writes the workbook to a temporary file and reads it back with the reader under test.
    XlsxWorkbook read_back() const;

private:
    struct Cell {
        Value value;
        std::string formula;
    };
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::pair<int, int>, Cell>> sheets_;
};

// The smallest workbook that builds: every worksheet the forms always read,
// one title, and all counts 0.
WorkbookBuilder minimal_dravel();

// A ZIP package of the given members, as bytes.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);

// (row, col) counted from 0 of an Excel cell name.
std::pair<int, int> cell_position(const std::string& cell);

}  // namespace kv::test
