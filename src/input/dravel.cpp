// The input workbook object: reading the workbook, the two read primitives
// and the cell map, the input text, iterations and the two entries.
#include "dravel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cctype>
#include <type_traits>
#include <variant>

#include "KV_text.h"
#include "dravel_detail.h"
#include "KV_paths.h"

namespace kv {

namespace detail {

namespace {

// Texts over 60 bytes keep their first 60 bytes plus "..." inside the quotes, so a 100-byte text
// shows as 60 bytes and an ellipsis.
std::string quote_text(std::string_view s) {
    constexpr std::size_t kMax = 60;
    if (s.size() <= kMax) return "\"" + std::string(s) + "\"";
    return "\"" + std::string(s.substr(0, kMax)) + "...\"";
}

// Only a trailing ".0" is dropped: 3.0 reads "3", while 2.5 stays "2.5".
std::string number_text(double v) {
    std::string s = shortest_real_text(v);
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// A monostate cell becomes the none Value; every other alternative goes straight to the matching
// Value constructor.
Value to_value(const CellValue& cell) {
    return std::visit(
        [](const auto& v) -> Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return Value();
            else
                return Value(v);
        },
        cell);
}

// Sheet order is kept, so the grids keep the workbook's own order for find() and messages.
GridBook to_grids(const XlsxWorkbook& workbook) {
    GridBook book;
    for (const auto& sheet : workbook.sheets) {
        Grid& grid = book.sheets.emplace_back(sheet.name());
        sheet.for_each_cell([&](int row, int col, const CellValue& v) { grid.set(row, col, to_value(v)); });
    }
    return book;
}

// Only the two conversion versions turn unit conversion on; rows_to_input_df and
// columns_to_row_input read this flag.
Dravel::Dravel(SesVersion version, std::filesystem::path save_path, std::filesystem::path dravel_path)
    : version_(version),
      convert_(version == SesVersion::SI_TO_IP || version == SesVersion::IP_TO_SI),
      save_path_(std::move(save_path)),
      dravel_path_(std::move(dravel_path)) {}

Dravel::Dravel(const std::filesystem::path& dravel_path, const std::filesystem::path& save_path,
               const std::string& ses_version)
    : Dravel(parse_ses_version(ses_version), save_path, dravel_path) {
    read_in_dravel();
    build();
}

Dravel Dravel::unbuilt(const XlsxWorkbook& workbook, const std::string& ses_version,
                       const std::filesystem::path& save_path) {
    return unbuilt(to_grids(workbook), ses_version, save_path);
}

// Holds no workbook path, so fail() messages get no file prefix; build() is not run and is left to
// the caller.
Dravel Dravel::unbuilt(GridBook grids, const std::string& ses_version, const std::filesystem::path& save_path) {
    Dravel d(parse_ses_version(ses_version), save_path, {});
    d.workbook_ = std::move(grids);
    return d;
}

// Clearing first lets build run again from scratch. Forms run in a fixed order because each
// appends lines to input_df_, and map records store line numbers that are indices into it. The
// base string is made last, from all lines.
void Dravel::build() {
    input_df_.clear();
    map_list_.clear();
    map_df_.clear();
    form_01();
    form_01_variables();
    form_02();
    form_03();
    form_04();
    form_05();
    form_06();
    form_07();
    form_07c();
    form_07d();
    form_08();
    form_09();
    form_10();
    form_11();
    form_12();
    form_13();
    form_14();
    form_01_restart();
    create_base_string();
}

void Dravel::read_in_dravel() {
    try {
        workbook_ = to_grids(read_xlsx(dravel_path_));
    } catch (const XlsxError& e) {
        // The message is printed and the same exception is rethrown unchanged.
        std::cout << "Error loading Dravel Excel file: " << e.what() << '\n' << std::flush;
        throw;
    }
}

// With a workbook path, every message starts with that path in brackets; without one, the bare
// text is thrown.
void Dravel::fail(const std::string& text) const {
    if (dravel_path_.empty()) throw DravelError(text);
    throw DravelError("[" + utf8_of(dravel_path_) + "] " + text);
}

void Dravel::fail_at(std::string_view sheet, int row, int col, const std::string& text) const {
    fail("Worksheet " + std::string(sheet) + ", cell " + cell_name(row, col) + ": " + text);
}

const Grid& Dravel::read_worksheet(std::string_view name) const {
    const Grid* ws = workbook_.find(name);
    if (!ws) fail("the workbook has no worksheet " + std::string(name));
    return *ws;
}

void Dravel::check_cell_text(const Grid& grid, int row, int col, const Value& v) const {
    if (v.is_text() && holds_line_break(v.as_text()))
        fail_at(grid.name(), row, col,
                "the text " + quote_text(v.as_text()) + " holds a line break, which an input line cannot hold");
}

// The checks ensure the value fits the int cast. For example, 3.5 gives "not a whole number", -2
// gives "cannot be below 0", and 2e6 gives "more than a worksheet holds".
int Dravel::count(const Grid& grid, int row, int col, std::string_view what) const {
    const Value& v = grid.at(row, col);
    std::string w(what);
    if (v.is_none()) fail_at(grid.name(), row, col, w + " is empty");
    if (v.is_text())
        fail_at(grid.name(), row, col, w + " holds the text " + quote_text(v.as_text()) + ", not a number");
    if (v.is_bool()) fail_at(grid.name(), row, col, w + " holds a logical value, not a number");
    double x = v.as_number();
    if (x != std::floor(x)) fail_at(grid.name(), row, col, w + " is " + number_text(x) + ", not a whole number");
    if (x < 0) fail_at(grid.name(), row, col, w + " is " + number_text(x) + "; it cannot be below 0");
    if (x > kXlsxMaxRows) fail_at(grid.name(), row, col, w + " is " + number_text(x) + ", more than a worksheet holds");
    return static_cast<int>(x);
}

// A blank cell gives no value, TRUE and FALSE give 1.0 and 0.0, and a text is an error; any other
// value is returned as a number.
std::optional<double> Dravel::steer(const Grid& grid, int row, int col, std::string_view what) const {
    const Value& v = grid.at(row, col);
    if (v.is_none()) return std::nullopt;
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    if (v.is_text())
        fail_at(grid.name(), row, col,
                std::string(what) + " holds the text " + quote_text(v.as_text()) + ", not a number");
    return v.as_number();
}

std::vector<Value> Dravel::convert_line(const Grid& grid, const std::vector<std::pair<int, int>>& cells,
                                        const std::vector<Value>& line, const UnitList& units) const {
    try {
        return convert_input_units(line, units, version_, ambient_density_);
    } catch (const ConversionError& e) {
        // cells has one entry per field, with a split text repeating its cell, so the failing
        // field index maps back to the cell to blame; the index is clamped to the last cell.
        std::size_t k = std::min(e.field(), cells.size() - 1);
        std::string text = e.what();
        // The ambient hint is added only when no ambient density is known and a reason for that
        // was recorded.
        if (!ambient_density_ && !ambient_problem_.empty() && text.find("ambient") != std::string::npos)
            text += " (" + ambient_problem_ + ")";
        fail_at(grid.name(), cells[k].first, cells[k].second, text);
    }
}

void Dravel::append_line(std::vector<Value> values) {
    if (values.size() > 8) throw std::logic_error("an input line holds more than 8 fields");
    InputLine line;
    // Fields after the given values keep InputLine's defaults.
    for (std::size_t i = 0; i < values.size(); ++i) line[i] = std::move(values[i]);
    input_df_.push_back(std::move(line));
}

// Each sheet row becomes one input line. The column whose 1-based position equals column_to_text
// is split into num_cells_4_text fields. For example, 4 columns with text column 2 and 3 pieces
// give fields 0 / 1-3 / 4 / 5, and the text's map record has field 1 and width 3.
void Dravel::rows_to_input_df(const Grid& grid, int start_row, int start_column, int columns_to_read,
                              int number_of_rows, int column_to_text, int num_cells_4_text,
                              const UnitList* si_2_ip_units) {
    for (int i = 0; i < number_of_rows; ++i) {
        const int row = start_row + i;
        // Taken before the append, so it equals the index this row's line will get.
        const int line_no = static_cast<int>(input_df_.size());
        std::vector<Value> line;
        std::vector<std::pair<int, int>> cells;
        std::vector<MapRecord> records;
        int field = 0;
        for (int j = 0; j < columns_to_read; ++j) {
            const int col = start_column + j;
            const Value& v = grid.at(row, col);
            check_cell_text(grid, row, col, v);
            if (column_to_text == j + 1) {
                for (auto& piece : split_text_to_list(v, num_cells_4_text)) {
                    line.emplace_back(std::move(piece));
                    cells.emplace_back(row, col);
                }
                records.push_back({grid.name(), row, col, line_no, field, num_cells_4_text});
                field += num_cells_4_text;
            } else {
                line.push_back(v);
                cells.emplace_back(row, col);
                records.push_back({grid.name(), row, col, line_no, field, 1});
                ++field;
            }
        }
        if (convert_ && si_2_ip_units) line = convert_line(grid, cells, line, *si_2_ip_units);
        append_line(std::move(line));
        // Records are added only after the line is appended; a failing conversion throws first and
        // leaves neither a line nor records behind.
        map_list_.insert(map_list_.end(), records.begin(), records.end());
    }
}

// The transposed form: rows_to_read cells down one column become a single input line, with the
// same splitting and map records as rows_to_input_df.
void Dravel::columns_to_row_input(const Grid& grid, int start_row, int start_column, int rows_to_read, int row_to_text,
                                  int num_cells_4_text, const UnitList* si_2_ip_units) {
    const int line_no = static_cast<int>(input_df_.size());
    std::vector<Value> line;
    std::vector<std::pair<int, int>> cells;
    std::vector<MapRecord> records;
    int field = 0;
    for (int j = 0; j < rows_to_read; ++j) {
        const int row = start_row + j;
        const Value& v = grid.at(row, start_column);
        check_cell_text(grid, row, start_column, v);
        if (row_to_text == j + 1) {
            for (auto& piece : split_text_to_list(v, num_cells_4_text)) {
                line.emplace_back(std::move(piece));
                cells.emplace_back(row, start_column);
            }
            records.push_back({grid.name(), row, start_column, line_no, field, num_cells_4_text});
            field += num_cells_4_text;
        } else {
            line.push_back(v);
            cells.emplace_back(row, start_column);
            records.push_back({grid.name(), row, start_column, line_no, field, 1});
            ++field;
        }
    }
    if (convert_ && si_2_ip_units) line = convert_line(grid, cells, line, *si_2_ip_units);
    append_line(std::move(line));
    map_list_.insert(map_list_.end(), records.begin(), records.end());
}

void Dravel::create_map_df() {
    map_df_.clear();
    // A cell that feeds several lines or fields collects one record per use under its (sheet, row,
    // col) key.
    for (const auto& r : map_list_) map_df_[{r.sheet, r.row, r.col}].push_back(r);
}

// An exact key wins. Otherwise a linear scan returns the first key, in map order, whose row and
// column match and whose sheet matches in ASCII lower case.
const std::vector<MapRecord>* Dravel::map_lookup(std::string_view sheet, int row, int col) const {
    auto it = map_df_.find({std::string(sheet), row, col});
    if (it != map_df_.end()) return &it->second;
    // Sheet names differ only in case at most (Excel treats them so).
    std::string lower = to_lower_ascii(sheet);
    for (const auto& [key, records] : map_df_)
        if (std::get<1>(key) == row && std::get<2>(key) == col && to_lower_ascii(std::get<0>(key)) == lower)
            return &records;
    return nullptr;
}

void Dravel::create_base_string() {
    std::string out;
    for (const auto& line : input_df_) {
        std::string text;
        for (const auto& field : line) text += format_entry(field);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text;
        out += '\n';
    }
    base_string_ = std::move(out);
}

std::filesystem::path Dravel::save_base_file_as_input(const std::filesystem::path& file_path) const {
    write_input_text(file_path, base_string_);
    return file_path;
}

// ---- Iterations ----------------------------------------------------------------------------

namespace {

struct CellReference {
    std::string sheet;
    int row = 0;
    int col = 0;
};

// Reads a heading such as ='F01'!$D$26 or =F03!AE5.
std::optional<CellReference> parse_heading(std::string_view heading) {
    auto bang = heading.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    std::string_view sheet = heading.substr(0, bang);
    while (!sheet.empty() && (sheet.front() == '=' || sheet.front() == '\'')) sheet.remove_prefix(1);
    while (!sheet.empty() && (sheet.back() == '=' || sheet.back() == '\'')) sheet.remove_suffix(1);
    std::string ref;
    for (char c : heading.substr(bang + 1))
        if (c != '$') ref += c;
    std::string_view r = trim(ref);
    std::size_t i = 0;
    while (i < r.size() && std::isalpha(static_cast<unsigned char>(r[i]))) ++i;
    std::optional<int> col = column_from_letters(r.substr(0, i));
    std::size_t j = i;
    while (j < r.size() && std::isdigit(static_cast<unsigned char>(r[j]))) ++j;
    if (!col || j == i || sheet.empty()) return std::nullopt;
    int row = 0;
    for (std::size_t k = i; k < j; ++k) {
        row = row * 10 + (r[k] - '0');
        // Checked inside the loop, so a long run of digits stops before it can overflow int.
        if (row > kXlsxMaxRows) return std::nullopt;
    }
    if (row < 1) return std::nullopt;
    return CellReference{std::string(sheet), row - 1, *col};
}

// The device name that a file name stands for on Windows, in capitals, or
// nothing. Windows keeps CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9
// (also with the superscript digits 1, 2 and 3) for devices in any letter
// case, alone or followed by any extension and with blanks before the
// extension: "nul.inp" and "Com1 .txt" both open the device, not a file.
std::optional<std::string> windows_device_name(std::string_view name) {
    // "Com1 .txt" keeps "Com1 ", drops the trailing blank and upper-cases to COM1, which is then
    // matched.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (upper == device) return upper;
    // COM0 and LPT0 are not matched, because single digits must lie from 1 to 9.
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        std::string_view digit = std::string_view(upper).substr(3);
        if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
            digit == "\xC2\xB3")
            return upper;
    }
    return std::nullopt;
}

// Why a file name from the workbook cannot name a file inside the iteration folder.
std::optional<std::string> file_name_problem(std::string_view name) {
    // The checks run in order and the first problem found is the one reported.
    if (name == "." || name == "..") return "it would leave the iteration folder";
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') return "it holds a path separator, which would leave the iteration folder";
        if (c == ':') return "it holds the character \":\", which would name another drive or stream";
        // Catches tab, carriage return, line feed and the other bytes below 0x20.
        if (u < 0x20) return "it holds a control character";
        if (std::string_view("<>\"|?*").find(c) != std::string_view::npos)
            return std::string("it holds the character \"") + c + "\", which a file name cannot hold";
    }
    if (trim(name).empty()) return "it holds only blanks";
    if (auto device = windows_device_name(name))
        return *device +
               " is a name Windows keeps for a device (alone or with any extension), so Windows "
               "cannot make a file of that name; choose another name";
    // With ".inp" added the file name itself would not end so, but the name
    // in the cell is almost surely not the one meant: "run." gives "run..inp",
    // and a blank nobody can see in the cell gives "run .inp".
    if (name.back() == '.')
        return "it ends in a dot, so the file would be called \"" + std::string(name) +
               ".inp\"; remove the dot at the end";
    if (name.back() == ' ')
        return "it ends in a blank, which cannot be seen in the cell, so the file would be called \"" +
               std::string(name) + ".inp\"; remove the blank at the end";
    return std::nullopt;
}

}  // namespace

// Headings on Excel row 3, from column C up to the last non-blank heading, are read. Only texts
// starting with "=" count; each must parse, name a sheet the workbook has, and name a cell some
// form wrote. That needs map_df_, which create_iterations builds first.
void Dravel::read_iteration(std::string_view worksheet_name) {
    const Grid& ws = read_worksheet(worksheet_name);
    iteration_sheet_ = ws.name();
    iteration_columns_.clear();
    iteration_rows_.clear();
    constexpr int kHeadingRow = 2;  // Excel row 3
    constexpr int kFirstRow = 5;    // Excel row 6

    int last_col = -1;
    for (int c = 0; c < ws.cols(); ++c)
        if (!ws.at(kHeadingRow, c).is_none()) last_col = c;
    for (int c = 2; c <= last_col; ++c) {
        const Value& h = ws.at(kHeadingRow, c);
        if (!h.is_text() || h.as_text().empty() || h.as_text().front() != '=') continue;
        const std::string& heading = h.as_text();
        std::optional<CellReference> ref = parse_heading(heading);
        if (!ref)
            fail_at(ws.name(), kHeadingRow, c,
                    "the heading " + quote_text(heading) + " is not a cell reference such as ='F01'!$D$26");
        // Both this lookup and map_lookup fall back to ASCII case, so ='f01'!D26 finds sheet F01.
        if (!workbook_.find(ref->sheet))
            fail_at(ws.name(), kHeadingRow, c,
                    "the heading " + quote_text(heading) + " names the worksheet " + ref->sheet +
                        ", which the workbook does not have");
        const std::vector<MapRecord>* records = map_lookup(ref->sheet, ref->row, ref->col);
        if (!records)
            fail_at(ws.name(), kHeadingRow, c,
                    "the heading " + quote_text(heading) + " names cell " + cell_name(ref->row, ref->col) +
                        " of worksheet " + ref->sheet + ", which no form writes to the input file");
        iteration_columns_.push_back({c, heading, *records});
    }

    // Rows run from Excel row 6 to the last non-blank file name in column B; a blank name between
    // them is an error, not a skip.
    int last_row = -1;
    for (int r = kFirstRow; r < ws.rows(); ++r)
        if (!ws.at(r, 1).is_none()) last_row = r;
    std::map<std::string, int> seen;  // file name in lower case -> row
    for (int r = kFirstRow; r <= last_row; ++r) {
        const Value& name = ws.at(r, 1);
        if (name.is_none()) fail_at(ws.name(), r, 1, "the file name of this iteration row is empty");
        if (!name.is_text())
            fail_at(ws.name(), r, 1,
                    "the file name is " + (name.is_bool() ? std::string("a logical value") : name.repr()) +
                        ", not a text; write it as a text");
        const std::string& text = name.as_text();
        if (auto problem = file_name_problem(text))
            fail_at(ws.name(), r, 1, "the file name " + quote_text(text) + " cannot be used: " + *problem);
        // Names are compared in ASCII lower case, so "Run1" and "run1" collide; the message gives
        // the earlier row 1-based.
        auto [it, fresh] = seen.emplace(to_lower_ascii(text), r);
        if (!fresh)
            fail_at(ws.name(), r, 1,
                    "the file name " + quote_text(text) + " is already used on row " + std::to_string(it->second + 1) +
                        "; every iteration needs its own file");
        iteration_rows_.emplace_back(r, text);
    }
}

// Formats a cell as it would appear in the input file. A DravelError from format_entry is rethrown
// with the cell's location, and the result must be representable in Windows-1252.
std::string Dravel::iteration_entry(const Grid& ws, int row, int col) const {
    const Value& v = ws.at(row, col);
    check_cell_text(ws, row, col, v);
    std::string entry;
    try {
        entry = format_entry(v);
    } catch (const DravelError& e) {
        fail_at(ws.name(), row, col, e.what());
    }
    if (auto bad = first_non_cp1252(entry))
        fail_at(ws.name(), row, col,
                "the value " + quote_text(entry) + " holds the character \"" + bad->first + "\" (" + bad->second +
                    "), which Windows-1252 cannot represent, so no input file can hold it");
    return entry;
}

std::string Dravel::iteration_text(std::size_t index) const {
    const Grid& ws = read_worksheet(iteration_sheet_);
    const int row = iteration_rows_.at(index).first;
    std::vector<std::string> lines;
    std::string_view b = base_string_;
    // The loop stops at the end of the text, so the base string's final newline adds no empty last
    // line.
    for (std::size_t start = 0; start < b.size();) {
        std::size_t nl = b.find('\n', start);
        if (nl == std::string_view::npos) nl = b.size();
        lines.emplace_back(b.substr(start, nl - start));
        start = nl + 1;
    }
    for (const auto& column : iteration_columns_) {
        const std::string entry = iteration_entry(ws, row, column.col);
        for (const auto& target : column.targets) {
            // Each entry is spliced at field × 10 characters and fitted to width × 10. For
            // example, field 2 with width 1 takes characters 20 to 29. Targets whose line lies
            // outside the text are skipped.
            if (target.line < 0 || target.line >= static_cast<int>(lines.size())) continue;
            splice_text(lines[static_cast<std::size_t>(target.line)], static_cast<std::size_t>(target.field) * 10,
                        fit_text(entry, static_cast<std::size_t>(target.width) * 10));
        }
    }
    // Lines are joined with newlines between them, so this text has no trailing newline, unlike
    // the base string.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

std::filesystem::path Dravel::iteration_path(std::size_t index) const {
    return save_path_ / path_from_utf8(iteration_rows_.at(index).second + ".inp");
}

std::vector<std::string> Dravel::create_input_from_iteration() {
    // Every value is checked before the first file is written, so a problem in
    // any row leaves no file behind; the files are then made one at a time.
    if (iteration_rows_.empty()) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(save_path_, ec))
        fail("the iteration folder " + utf8_of(save_path_) + " does not exist");
    encode_input_text(iteration_path(0), base_string_);
    const Grid& ws = read_worksheet(iteration_sheet_);
    for (std::size_t i = 0; i < iteration_rows_.size(); ++i) {
        const auto& [row, name] = iteration_rows_[i];
        // Writing a file here would overwrite the workbook being read, so this is refused before
        // any file is made.
        if (same_file(iteration_path(i), dravel_path_))
            fail_at(ws.name(), row, 1,
                    "the file name " + quote_text(name) + " would make " + utf8_of(iteration_path(i)) +
                        ", which is the input workbook itself; choose another name");
        // The returned text is discarded; the call is made only for its checks, so any bad value
        // throws here.
        for (const auto& column : iteration_columns_) iteration_entry(ws, row, column.col);
    }
    std::vector<std::string> written;
    // Files are written in row order, and their paths are returned as UTF-8 in that order.
    for (std::size_t i = 0; i < iteration_rows_.size(); ++i) {
        const std::filesystem::path path = iteration_path(i);
        write_input_text(path, iteration_text(i));
        written.push_back(utf8_of(path));
    }
    return written;
}

// The order matters: read_iteration looks headings up in the map, and the files need the rows
// read.
std::vector<std::string> Dravel::create_iterations(std::string_view worksheet_name) {
    create_map_df();
    read_iteration(worksheet_name);
    return create_input_from_iteration();
}

}  // namespace detail

// ---- Entries ----------------------------------------------------------------------------------

namespace {

std::string text_setting(const Settings& settings, const std::string& key, const std::string& job) {
    const Value* v = settings.get(key);
    // A missing, non-text or empty setting is refused, and the message names the job that needs
    // it.
    if (!v || !v->is_text() || v->as_text().empty())
        throw DravelError("the " + job + " needs the setting " + key + " as a non-empty text");
    return v->as_text();
}

}  // namespace

void create_input_files(const std::string& dravel_path, const std::string& input_file_path,
                        const std::string& ses_version) {
    if (input_file_path.empty()) throw DravelError("no input file to write was given");
    // Checked before the workbook is read, so the workbook can never be overwritten by its own
    // output.
    if (same_file(path_from_utf8(input_file_path), path_from_utf8(dravel_path)))
        throw DravelError("the SES input file to write, " + input_file_path +
                          ", is the input workbook itself and would overwrite it");
    detail::Dravel dravel(path_from_utf8(dravel_path), path_from_utf8(input_file_path), ses_version);
    dravel.save_base_file_as_input(path_from_utf8(input_file_path).lexically_normal());
}

int create_iterations_from_dravel(Settings& settings, Dialogs& dialogs, const SimulateIterations& simulate) {
    std::string file_type;
    if (const Value* ft = settings.get("file_type"); ft && ft->is_text()) file_type = ft->as_text();
    // An empty file_type gives the label "\"iteration\" run"; otherwise the setting's own text is
    // quoted.
    const std::string job = "\"" + (file_type.empty() ? std::string("iteration") : file_type) + "\" run";
    std::string dravel_path = text_setting(settings, "dravel_path", job);
    std::string iteration_path = text_setting(settings, "iteration_path", job);
    std::string ses_version = text_setting(settings, "ses_version", job);

    detail::Dravel dravel(path_from_utf8(dravel_path), path_from_utf8(iteration_path), ses_version);
    std::vector<std::string> paths = dravel.create_iterations("Iteration");
    const std::string n = std::to_string(paths.size());

    // Any file_type other than the two handled here still writes the files and returns 0 without a
    // dialog.
    if (file_type == "iteration") {
        dialogs.info("Iterations Created", n + " iterations are created");
    } else if (file_type == "iteration_then_simulate") {
        if (paths.empty()) {
            run_note(nullptr,
                     "The Iteration worksheet of " + dravel_path + " lists no files: there is nothing to simulate.",
                     Severity::Warning);
            return 0;
        }
        const Value* answer = settings.get("simulate_iterations");
        // Only a boolean true counts as yes; a missing or non-boolean setting defaults the
        // question to no.
        const bool default_answer = answer && answer->is_bool() && answer->as_bool();
        if (!dialogs.ask_yes_no(
                "Iterations Created",
                n + " iterations are created.\n\nStart simulations and post-processing for these " + n + " files?",
                default_answer)) {
            // The hint is given only when the default was no; a user who declined a default of yes
            // gets no note.
            if (!default_answer)
                run_note(nullptr,
                         "The " + n + " iteration input files in " + iteration_path +
                             " were not simulated. Give 'simulate_iterations': True in the settings to simulate them "
                             "and post-process them as a batch.",
                         Severity::Info);
            return 0;
        }
        // The files already exist at this point; only the simulation step is missing.
        if (!simulate) throw DravelError("the iteration files are written, but this program cannot simulate them");
        List files;
        for (const std::string& p : paths) files.emplace_back(p);
        // The written paths become the input files and file_type is switched to input files;
        // settings that are missing get empty defaults, and those already given are kept.
        settings.set("ses_output_str", Value(std::move(files)));
        settings.set("file_type", Value("input_file"));
        if (!settings.get("simtime")) settings.set("simtime", Value(-1));
        if (!settings.get("visio_template")) settings.set("visio_template", Value(""));
        if (!settings.get("output_conversion")) settings.set("output_conversion", Value(""));
        return simulate(settings);
    }
    return 0;
}

}  // namespace kv
