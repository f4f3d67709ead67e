// Cell formats and header colours of the results workbooks, and the styles
// part that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Header fill colours (0xRRGGBB): results in the unit system they were read
// in, results converted from IP to SI, and results converted from SI to IP.
inline constexpr std::uint32_t HEADER_FILL_AS_READ = 0xF07F09;     // orange
inline constexpr std::uint32_t HEADER_FILL_SI_FROM_IP = 0x4BACC6;  // blue
inline constexpr std::uint32_t HEADER_FILL_IP_FROM_SI = 0x8064A2;  // purple

// The header fill colour for results whose `ses_version` is the given text
// (empty when the fact is absent).
std::uint32_t header_fill_colour(std::string_view ses_version);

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
