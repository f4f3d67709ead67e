/*
 * Builds test workbooks cell by cell in memory, writes them as .xlsx through libxlsxwriter, and
 * can read them straight back through read_xlsx. It also packs chosen members into a ZIP with
 * libzip. Cells sit per sheet in a map keyed by 0-based (row, column), so write emits each sheet's
 * cells in row, then column, order. Sheets are written in the order order_ first recorded them.
 * Every setter makes sure its sheet exists first, so a named sheet is written even with no cells.
 * minimal_dravel gives a starting workbook that tests adjust with set, row and column before write
 * or read_back.
 */
#include "workbook_builder.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <cctype>
#include <stdexcept>

#include "kv_test_support.h"

namespace kv::test {

// The leading letters go to column_from_letters, and the digits after them, less one, become the
// row. Letters that fail or no digits at all throw invalid_argument.
std::pair<int, int> cell_position(const std::string& cell) {
    std::size_t i = 0;
    while (i < cell.size() && std::isalpha(static_cast<unsigned char>(cell[i]))) ++i;
    std::optional<int> col = column_from_letters(cell.substr(0, i));
    if (!col || i == cell.size()) throw std::invalid_argument("bad cell name " + cell);
    // Excel rows count from 1, hence the minus one: "D3" gives row 2.
    return {std::stoi(cell.substr(i)) - 1, *col};
}

WorkbookBuilder& WorkbookBuilder::sheet(const std::string& name) {
    // Naming a sheet again adds nothing, so order_ keeps only its first place; operator[] creates
    // the empty cell map.
    if (!sheets_.count(name)) {
        order_.push_back(name);
        sheets_[name];
    }
    return *this;
}

WorkbookBuilder& WorkbookBuilder::set(const std::string& sheet_name, const std::string& cell, Value value) {
    sheet(sheet_name);
    auto pos = cell_position(cell);
    // A none value erases the cell, along with any formula set there earlier.
    if (value.is_none())
        sheets_[sheet_name].erase(pos);
    else
        sheets_[sheet_name][pos] = Cell{std::move(value), {}};
    return *this;
}

WorkbookBuilder& WorkbookBuilder::row(const std::string& sheet_name, const std::string& first_cell,
                                      const std::vector<Value>& values) {
    auto [r, c] = cell_position(first_cell);
    // Each position is turned back into a cell name so that set handles it, including clearing
    // cells for none values.
    for (std::size_t i = 0; i < values.size(); ++i) set(sheet_name, cell_name(r, c + static_cast<int>(i)), values[i]);
    return *this;
}

WorkbookBuilder& WorkbookBuilder::column(const std::string& sheet_name, const std::string& first_cell,
                                         const std::vector<Value>& values) {
    auto [r, c] = cell_position(first_cell);
    for (std::size_t i = 0; i < values.size(); ++i) set(sheet_name, cell_name(r + static_cast<int>(i), c), values[i]);
    return *this;
}

WorkbookBuilder& WorkbookBuilder::formula(const std::string& sheet_name, const std::string& cell,
                                          const std::string& text, Value result) {
    sheet(sheet_name);
    // Unlike set, a none result is stored rather than erased, because the formula text keeps the
    // cell.
    sheets_[sheet_name][cell_position(cell)] = Cell{std::move(result), text};
    return *this;
}

void WorkbookBuilder::write(const std::filesystem::path& path) const {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    if (!wb) throw std::runtime_error("cannot create " + path.string());
    for (const auto& name : order_) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
        for (const auto& [pos, cell] : sheets_.at(name)) {
            auto r = static_cast<lxw_row_t>(pos.first);
            auto c = static_cast<lxw_col_t>(pos.second);
            const Value& v = cell.value;
            // A formula cell stores its cached result: a text result as a string, any other result
            // as a number, with booleans and none cached as 0.
            if (!cell.formula.empty()) {
                if (v.is_text())
                    worksheet_write_formula_str(ws, r, c, cell.formula.c_str(), nullptr, v.as_text().c_str());
                else
                    worksheet_write_formula_num(ws, r, c, cell.formula.c_str(), nullptr,
                                                v.is_number() ? v.as_number() : 0);
            } else if (v.is_bool()) {
                worksheet_write_boolean(ws, r, c, v.as_bool(), nullptr);
            } else if (v.is_number()) {
                worksheet_write_number(ws, r, c, v.as_number(), nullptr);
            } else if (v.is_text()) {
                worksheet_write_string(ws, r, c, v.as_text().c_str(), nullptr);
            }
        }
    }
    // workbook_close writes the file to disk, so this is where a failure to write shows up.
    if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + path.string());
}

XlsxWorkbook WorkbookBuilder::read_back() const {
    TempDir dir;
    write(dir / "book.xlsx");
    // The workbook goes through a real file, so read_xlsx is tested on bytes that libxlsxwriter
    // produced.
    return read_xlsx(dir / "book.xlsx");
}

WorkbookBuilder minimal_dravel() {
    WorkbookBuilder b;
    b.set("F01", "D3", "MINIMAL TEST MODEL");
    // Each column call fills consecutive rows of column D of sheet F01, one block per form named
    // in its comment.
    b.column("F01", "D23", {1, 0, 0});                           // Form 1B
    b.column("F01", "D26", {0, 0, 0, 0, 0, 0, 0, 0});            // Form 1C
    b.column("F01", "D34", {0, 0, 0, 0, 0, 0, 0});               // Form 1D
    b.column("F01", "D41", {0, 0, 0, 0, 0, 0, 0, 0});            // Form 1E
    b.column("F01", "D49", {20, 15, 101.3, 20, 15, 20, 15, 5});  // Form 1F
    b.column("F01", "D57", {1000, 0, 0, 0, 0, 50, 0, 0});        // Form 1G
    b.column("F01", "D65", {0, 0, 0, 0, 0});                     // Form 1H
    // The other form sheets are created empty; F12 then gets 1 and 2 in D2 and D3.
    for (const char* s : {"F02A", "F03", "F04", "F05", "F06", "F07", "F07C", "F07D", "F11A", "F11B", "F12", "F13"})
        b.sheet(s);
    b.column("F12", "D2", {1, 2});
    b.sheet("Iteration");
    return b;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    TempDir dir;
    std::filesystem::path path = dir / "package.zip";
    int error = 0;
    // The cast is needed because libzip takes a char path, while u8string yields char8_t in C++20.
    zip_t* za = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("cannot create a ZIP package");
    for (const auto& [name, content] : members) {
        // With a last argument of 0, libzip does not free the buffer, and it reads the content
        // only when zip_close runs; members outlives that call.
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            // On failure zip_file_add leaves the source to the caller, so it is freed here;
            // zip_discard closes the archive without writing it.
            if (src) zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("cannot add " + name);
        }
    }
    // zip_close writes the archive; its bytes are returned, and the temporary folder is dropped
    // with dir.
    if (zip_close(za) != 0) throw std::runtime_error("cannot write the ZIP package");
    return read_file(path);
}

}  // namespace kv::test
