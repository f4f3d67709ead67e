/*
 * Builds the text of a workbook's styles part from fixed font, border and cell-format fragments,
 * plus a fill table whose third entry takes the caller's header colour. The cell formats are
 * written in CellFormat order, so a cell's style index is the numeric value of its CellFormat.
 * Each <xf> in kCellXfs picks its font, fill and border by position in the lists written before
 * it, so reordering kFonts, kBorders or the fills changes what every format looks like.
 */
#include "KV_workbook_formats.h"

#include <cstdio>

namespace kv {

namespace {

// Fonts: 0 regular, 1 bold, 2 underlined. Fills: 0 none, 1 the gray125 pattern every
// styles part reserves, 2 the header fill. Borders: 0 none, 1 thin all round.
constexpr const char* kFonts =
    "<fonts count=\"3\">"
    "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><u/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "</fonts>";

// Border 1 draws thin lines in the automatic colour on all four sides. The count attribute must
// match the number of <border> elements.
constexpr const char* kBorders =
    "<borders count=\"2\">"
    "<border><left/><right/><top/><bottom/><diagonal/></border>"
    "<border><left style=\"thin\"><color auto=\"1\"/></left><right style=\"thin\"><color auto=\"1\"/></right>"
    "<top style=\"thin\"><color auto=\"1\"/></top><bottom style=\"thin\"><color auto=\"1\"/></bottom><diagonal/>"
    "</border>"
    "</borders>";

// One <xf> per CellFormat, in the enum's order.
constexpr const char* kCellXfs[kCellFormatCount] = {
    // Plain
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>",
    // Title
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>",
    // IndexHeader
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>",
    // ValueHeader
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>",
    // IndexValues
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>",
    // Units
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
    "<alignment horizontal=\"center\"/></xf>",
    // TableIndex
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\" "
    "applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"top\"/></xf>",
    // Boxed
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\" "
    "applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>",
    // Underlined
    "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>",
};

}  // namespace

// The fill colour goes in as 0xRRGGBB. The top byte is masked off and replaced by an opaque "FF"
// alpha, so 0x12336699 becomes "FF336699".
std::string styles_xml(std::uint32_t header_fill) {
    // Eight hex digits plus the terminating NUL that snprintf writes.
    char argb[9];
    std::snprintf(argb, sizeof argb, "FF%06X", static_cast<unsigned>(header_fill & 0xFFFFFF));

    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    s += kFonts;
    // The fills must stay in this order: IndexHeader and ValueHeader use fillId 2, which is the
    // solid header fill opened here and finished after argb.
    s += "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill>"
         "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"";
    s += argb;
    s += "\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>";
    s += kBorders;
    // xfId="0" in every cell format points at this single base style.
    s += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
    // The count comes from kCellFormatCount, the size kCellXfs is declared with, so the attribute
    // always matches the entries appended below.
    s += "<cellXfs count=\"" + std::to_string(kCellFormatCount) + "\">";
    for (const char* xf : kCellXfs) s += xf;
    s += "</cellXfs>"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "<dxfs count=\"0\"/>"
         "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" defaultPivotStyle=\"PivotStyleLight16\"/>"
         "</styleSheet>";
    return s;
}

}  // namespace kv
