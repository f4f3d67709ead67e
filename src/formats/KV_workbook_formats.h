// Cell formats of the workbooks Kelvane writes, and the styles part that
// holds them. The header fill colour is the caller's choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The cell formats of a results workbook. The value of each is its index in
// the styles part (0 is the default look of every other cell).
enum class CellFormat : std::uint8_t {
    Plain = 0,    // the default look
    Title,        // bold: the four title labels
    IndexHeader,  // bold and filled: index level names in the header row
    ValueHeader,  // bold and filled: the header row as a whole
    IndexValues,  // bold: the index columns as a whole
    Units,        // centred: the unit texts
    TableIndex,   // bold, thin border on all sides, centred, top-aligned: each index value cell
    Boxed,        // bold, thin border on all sides, centred: headers and index cells of analysis blocks
    Underlined,   // single underline: headings of analysis sheets
    // Not a format: a cell written with it takes its row's format, else its
    // column's, else Plain, as a spreadsheet program does for typed cells.
    Inherit = 0xFF,
};
inline constexpr int kCellFormatCount = 9;

// The styles part (xl/styles.xml) holding the formats above, with the
// header fill in the given colour.
std::string styles_xml(std::uint32_t header_fill);

}  // namespace kv
