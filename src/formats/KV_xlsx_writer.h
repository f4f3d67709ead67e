// A streaming XLSX writer for the results workbooks.
//
// The workbook's sheets are declared up front (names, size, frozen panes,
// filter, row and column formats); their cells are then written row by row,
// sheet after sheet. Each sheet's XML is deflated into the file as it is
// produced, so memory stays constant whatever the size of the tables.
//
// Numbers are written as their shortest text that reads back as the same
// double, so no digit is lost. Texts are inline strings: XML specials are
// escaped, characters XML cannot carry are written as _xHHHH_, and a text
// that itself contains such a sequence has its underscore protected as
// _x005F_, so every text reads back as written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KV_workbook_formats.h"
#include "KV_zip_writer.h"

namespace kv {

// What was asked cannot go into a workbook: a bad sheet name, a cell out of
// order or outside its sheet, a text longer than a cell holds, a number that
// is not finite. The message names the sheet and the cell.
class XlsxContentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Failures to create or write the file are ZipFileError.

inline constexpr std::uint32_t kXlsxMaxRows = 1048576;
inline constexpr std::uint32_t kXlsxMaxColumns = 16384;
inline constexpr std::size_t kXlsxMaxTextLength = 32767;  // UTF-16 units, as a spreadsheet program counts

// Document properties; one left empty is not written.
struct XlsxProperties {
    std::string title;
    std::string subject;
    std::string creator;
    std::string description;  // shown as the comments
};

// An autofilter over columns first..last of one row.
struct XlsxFilter {
    std::uint32_t row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0;
};

struct XlsxColumnFormat {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    CellFormat format = CellFormat::Plain;
    // The columns' width in characters; none for the default width.
    std::optional<double> width = std::nullopt;
};

struct XlsxRowFormat {
    std::uint32_t row = 0;
    CellFormat format = CellFormat::Plain;
};

// One worksheet. Rows and columns count from 0.
struct XlsxSheet {
    std::string name;
    std::uint32_t rows = 1;  // the sheet's extent; cells outside it are refused
    std::uint32_t columns = 1;
    std::uint32_t freeze_rows = 0;     // panes frozen below this many rows ...
    std::uint32_t freeze_columns = 0;  // ... and right of this many columns
    std::optional<XlsxFilter> filter;
    std::vector<XlsxColumnFormat> column_formats;  // in column order, not overlapping
    std::vector<XlsxRowFormat> row_formats;        // in row order
    // The bytes of all texts the sheet will hold: with its extent this bounds
    // the size of the sheet's XML, and only a sheet whose bound passes 4 GB
    // gets ZIP64 records.
    std::uint64_t text_bytes = 0;
};

struct XlsxOptions {
    int compression_level = 1;
    // ZIP64 records throughout, also for small workbooks (to test them; some
    // spreadsheet programs cannot open such files).
    bool force_zip64 = false;
};

class XlsxWriter {
public:
    // Checks the sheets (names allowed and unique, extents and formats in
    // range) and throws XlsxContentError before anything is written; then
    // creates the file (ZipFileError) and writes every part but the sheets.
    XlsxWriter(const std::filesystem::path& path, std::vector<XlsxSheet> sheets, const XlsxProperties& properties,
               std::uint32_t header_fill, XlsxOptions options = {});
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    // Starts the next declared sheet.
    void begin_sheet();
    // Starts a row; rows come in increasing order, gaps allowed.
    void row(std::uint32_t row);
    // Cells of the current row, in increasing column order. A cell written
    // with CellFormat::Inherit takes its row's format, else its column's.
    void number(std::uint32_t column, double value, CellFormat format = CellFormat::Inherit);
    void integer(std::uint32_t column, std::int64_t value, CellFormat format = CellFormat::Inherit);
    // Invalid UTF-8 bytes become U+FFFD.
    void text(std::uint32_t column, std::string_view value, CellFormat format = CellFormat::Inherit);
    // An empty cell that carries a format; nothing is written when the
    // format comes out Plain.
    void blank(std::uint32_t column, CellFormat format = CellFormat::Inherit);
    void end_sheet();

    // Ends the archive and closes the file (ZipFileError). Every declared
    // sheet must have been written.
    void close();

    // The sheet being written, and where in it (for messages).
    const std::string& sheet_name() const;

private:
    std::uint8_t place(std::uint32_t column, CellFormat format);
    void start_cell(std::uint32_t column, std::uint8_t xf, std::size_t room);
    [[noreturn]] void refuse(std::uint32_t column, const std::string& why) const;
    void ensure(std::size_t room);
    void flush();
    void put(std::string_view s);
    std::uint8_t resolve(std::uint32_t column, CellFormat format) const;

    std::vector<XlsxSheet> sheets_;
    ZipWriter zip_;
    std::size_t next_sheet_ = 0;
    bool in_sheet_ = false;
    bool in_row_ = false;
    const XlsxSheet* sheet_ = nullptr;
    std::vector<std::string> column_names_;  // A, B, ... for the current sheet
    std::vector<std::uint8_t> column_xf_;    // each column's format
    std::size_t next_row_format_ = 0;
    std::uint8_t row_xf_ = 0xFF;  // the current row's format, 0xFF when none
    std::uint32_t row_ = 0;
    char row_text_[12] = {};
    std::size_t row_text_size_ = 0;
    std::int64_t last_column_ = -1;
    std::vector<char> buffer_;
    char* pos_ = nullptr;
    char* end_ = nullptr;
    std::string scratch_;
};

namespace detail {

// A spreadsheet column's letters: 0 -> A, 25 -> Z, 26 -> AA.
std::string column_letters(std::uint32_t column);

// Why a sheet name is refused (empty when allowed); `taken` holds the names
// already in the workbook.
std::string sheet_name_problem(std::string_view name, const std::vector<std::string>& taken);

// Appends a cell text as it goes between <t> and </t> (the text must be
// valid UTF-8).
void append_cell_text(std::string& out, std::string_view text);

// The text with each invalid UTF-8 byte replaced by U+FFFD.
std::string valid_utf8_text(std::string_view text);

// Length in UTF-16 units of a valid UTF-8 text.
std::size_t utf16_length(std::string_view text);

// The most bytes of XML a sheet of that extent and text can take.
std::uint64_t sheet_xml_bound(const XlsxSheet& sheet);

}  // namespace detail

}  // namespace kv
