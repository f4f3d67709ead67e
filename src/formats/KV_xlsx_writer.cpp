/*
 * Streams a workbook into a ZIP package as SpreadsheetML. The constructor checks the declared
 * sheets and writes every fixed part (content types, relationships, properties, workbook, styles)
 * up front, so the sheet names, sizes and filters are fixed before any cell is written. Sheets are
 * then written one at a time in declared order: begin_sheet, then row, then the cell calls
 * (number, integer, text, blank), then end_sheet. Rows must rise, and cells within a row must move
 * right. Cell XML is built directly in buffer_ between pos_ and end_; ensure reserves room before
 * each write, and flush hands the bytes to the open ZIP entry. close ends any open sheet and
 * writes each unwritten sheet as empty, because the fixed parts already name every sheet part.
 */
#include "KV_xlsx_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "KV_text.h"

namespace kv {

namespace {

// Every part starts with this declaration. The namespaces below are the SpreadsheetML main,
// office-document relationship and package relationship namespaces that the worksheet, workbook
// and .rels parts use.
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Sheet XML goes to the deflater in pieces of about this size.
constexpr std::size_t kBufferSize = 256 * 1024;
// Room for any cell but a text's content: markup, reference, format and number.
constexpr std::size_t kCellRoom = 128;
// The most XML a text's byte can become (a control character: _xHHHH_).
constexpr std::size_t kMaxTextExpansion = 7;
// The default column width, in the file's units, for columns that only
// carry a format.
constexpr const char* kDefaultColumnWidth = "9.140625";

// ---- XML text --------------------------------------------------------------

// Bytes that the cell-text escaper looks at: XML specials, control
// characters, the underscore of a possible _xHHHH_ and the first byte of
// U+FFFE / U+FFFF.
constexpr std::array<bool, 256> kSpecial = [] {
    // Tab and line feed pass through unchanged. Carriage return stays special so it can become
    // &#13;, and every other control byte becomes _xHHHH_.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
    t['<'] = t['>'] = t['&'] = t['_'] = true;
    // 0xEF also starts many ordinary characters, so escape_cell_text copies it unchanged unless
    // the next two bytes make U+FFFE or U+FFFF.
    t[0xEF] = true;
    return t;
}();

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte written as _xHHHH_ (a control character other than tab, line feed
// and carriage return).
bool escaped_as_hex(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// U+FFFE or U+FFFF, which XML cannot carry, starting at p.
bool is_non_character(const unsigned char* p, const unsigned char* e) {
    // In UTF-8, U+FFFE is EF BF BE and U+FFFF is EF BF BF. The length check keeps a truncated
    // sequence at the end of the text from being read past e.
    return e - p >= 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

// True when the underscore at p could be read back as the start of an
// escape: "_x", one to four hex digits, then an underscore or a character
// whose own escape starts with one. Spreadsheet programs decode "_x" with
// four digits; some also take fewer.
bool starts_escape_lookalike(const unsigned char* p, const unsigned char* e) {
    // A lookalike needs at least four bytes: "_x", one digit and one more byte.
    if (e - p < 4 || (p[1] != 'x' && p[1] != 'X')) return false;
    const unsigned char* q = p + 2;
    while (q < e && q < p + 6 && is_hex(*q)) ++q;
    // No digits, or digits that run to the end of the text, cannot form an escape. Example: in
    // "_x41_" the scan stops on the final underscore, so the result is true.
    if (q == p + 2 || q == e) return false;
    // A control byte counts because its own escape _x0001_ would supply the closing underscore:
    // "_x41\x01" would come out as "_x41_x0001_".
    return *q == '_' || escaped_as_hex(*q) || is_non_character(q, e);
}

template <std::size_t N>
char* put_literal(char* out, const char (&s)[N]) {
    // N counts the literal's terminating NUL, so N - 1 bytes are copied and the NUL is left out.
    std::memcpy(out, s, N - 1);
    return out + (N - 1);
}

char* put_hex_escape(char* out, unsigned code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out = put_literal(out, "_x");
    // Writes four upper-case hex digits, most significant first: 0x1F becomes _x001F_.
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHex[(code >> shift) & 0xF];
    *out++ = '_';
    return out;
}

// Writes a valid UTF-8 text as cell text; `out` has room for 7 bytes per
// input byte.
char* escape_cell_text(char* out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = p + text.size();
    // Each run of ordinary bytes is copied with one memcpy. The switch then handles the single
    // special byte at p, and the ++p at the bottom steps past it.
    while (p < e) {
        const auto* run = p;
        while (p < e && !kSpecial[*p]) ++p;
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        if (p == e) break;
        const unsigned char c = *p;
        switch (c) {
            case '<':
                out = put_literal(out, "&lt;");
                break;
            case '>':
                out = put_literal(out, "&gt;");
                break;
            case '&':
                out = put_literal(out, "&amp;");
                break;
            case '\r':  // a raw carriage return would be read back as a line feed
                out = put_literal(out, "&#13;");
                break;
            case '_':
                // An underscore that could be read back as the start of an escape is itself
                // escaped as _x005F_. For example, "_x41_" becomes "_x005F_x41_" and reads back
                // unchanged.
                if (starts_escape_lookalike(p, e))
                    out = put_literal(out, "_x005F_");
                else
                    *out++ = '_';
                break;
            case 0xEF:
                if (is_non_character(p, e)) {
                    out = put_hex_escape(out, p[2] == 0xBE ? 0xFFFE : 0xFFFF);
                    // Together with the ++p below, this skips all three bytes of the
                    // non-character.
                    p += 2;
                } else {
                    *out++ = static_cast<char>(c);
                }
                break;
            default:
                // Only control bytes other than tab, line feed and carriage return reach here,
                // each becoming _x00HH_.
                out = put_hex_escape(out, c);
                break;
        }
        ++p;
    }
    // Returns one past the last byte written. The 7-byte worst case comes from a control byte or
    // an escaped underscore, each becoming 7 bytes; a 3-byte non-character also becomes 7.
    return out;
}

// Plain XML text or attribute value (names, properties): specials escaped,
// characters XML cannot carry replaced by U+FFFD.
void append_xml(std::string& out, std::string_view raw) {
    // Invalid UTF-8 becomes U+FFFD first, so every byte below belongs to a valid sequence. Unlike
    // escape_cell_text, this writes no _xHHHH_ escapes: control bytes and non-characters become
    // U+FFFD, and underscores pass through. The double quote is escaped too, since the result also
    // goes into attribute values.
    const std::string text = detail::valid_utf8_text(raw);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = p + text.size();
    for (; p < e; ++p) {
        const unsigned char c = *p;
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\r')
            out += "&#13;";
        else if (escaped_as_hex(c))
            out += "\xEF\xBF\xBD";
        else if (is_non_character(p, e)) {
            out += "\xEF\xBF\xBD";
            // Skips the other two bytes of the non-character.
            p += 2;
        } else
            out.push_back(static_cast<char>(c));
    }
}

std::string xml(std::string_view raw) {
    std::string out;
    append_xml(out, raw);
    return out;
}

// These are the XML whitespace characters. A cell text that begins or ends with one is written
// with xml:space="preserve".
bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- Package parts -----------------------------------------------------------

std::string sheet_part(std::size_t i) { return "worksheets/sheet" + std::to_string(i + 1) + ".xml"; }

// Adds one override per sheet, naming the same /xl/worksheets/sheetN.xml parts that sheet_part
// gives and workbook_rels_xml points to.
std::string content_types_xml(std::size_t sheets) {
    std::string s = kXmlDeclaration;
    s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/docProps/app.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
         "<Override PartName=\"/docProps/core.xml\" "
         "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (std::size_t i = 0; i < sheets; ++i)
        s += "<Override PartName=\"/xl/" + sheet_part(i) +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    s += "</Types>";
    return s;
}

// Holds the package relationships to the workbook and to the two property parts that the
// constructor adds.
std::string root_rels_xml() {
    std::string s = kXmlDeclaration;
    s += std::string("<Relationships xmlns=\"") + kPackageRelNs +
         "\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"xl/workbook.xml\"/>"
         "<Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
         "Target=\"docProps/core.xml\"/>"
         "<Relationship Id=\"rId3\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
         "Target=\"docProps/app.xml\"/>"
         "</Relationships>";
    return s;
}

std::string app_xml(const std::vector<XlsxSheet>& sheets) {
    // The sheet count appears twice: as the i4 count of the Worksheets heading and as the size of
    // the titles vector. Both equal the number of lpstr entries written below.
    const std::string n = std::to_string(sheets.size());
    std::string s = kXmlDeclaration;
    s += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Application>Kelvane</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>"
         "<HeadingPairs><vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr>"
         "</vt:variant><vt:variant><vt:i4>" +
         n + "</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"" + n +
         "\" baseType=\"lpstr\">";
    for (const auto& sheet : sheets) s += "<vt:lpstr>" + xml(sheet.name) + "</vt:lpstr>";
    s += "</vt:vector></TitlesOfParts><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
         "<HyperlinksChanged>false</HyperlinksChanged></Properties>";
    return s;
}

std::string utc_now_w3c() {
    // Gives the current UTC time in W3C date-time form, to whole seconds with a trailing Z.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // Microsoft's gmtime_s takes the result first, unlike POSIX gmtime_r.
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string core_xml(const XlsxProperties& p) {
    // The moment is taken once, so created and modified always match.
    const std::string now = utc_now_w3c();
    std::string s = kXmlDeclaration;
    s += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    // A property left empty is not written at all, so that a workbook that
    // sets only some of them shows no blank entries for the others.
    const auto element = [&s](const char* tag, const std::string& text) {
        if (!text.empty()) s += std::string("<") + tag + ">" + xml(text) + "</" + tag + ">";
    };
    element("dc:title", p.title);
    element("dc:subject", p.subject);
    element("dc:creator", p.creator);
    element("dc:description", p.description);
    // The creator also serves as the last modifier.
    element("cp:lastModifiedBy", p.creator);
    s += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:created>";
    s += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:modified>";
    s += "</cp:coreProperties>";
    return s;
}

// A sheet name as a formula writes it: quoted, with quotes doubled.
std::string quoted_sheet_name(const std::string& name) {
    // Example: Q1's data becomes 'Q1''s data'. The caller XML-escapes the result.
    std::string s = "'";
    for (char c : name) {
        if (c == '\'') s += '\'';
        s += c;
    }
    return s + "'";
}

std::string absolute_ref(std::uint32_t row, std::uint32_t column) {
    // Row and column count from 0, as in the API: (0, 3) gives "$D$1".
    return "$" + detail::column_letters(column) + "$" + std::to_string(row + 1);
}

// Row and column count from 0: (2, 27) gives "AB3".
std::string cell_ref(std::uint32_t row, std::uint32_t column) {
    return detail::column_letters(column) + std::to_string(row + 1);
}

std::string workbook_xml(const std::vector<XlsxSheet>& sheets) {
    std::string s = kXmlDeclaration;
    s += std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
    s += "<workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" windowWidth=\"16095\" "
         "windowHeight=\"9660\"/></bookViews><sheets>";
    // Sheet n gets sheetId n and relationship rIdn, the same ids that workbook_rels_xml assigns to
    // the sheet parts in the same order.
    for (std::size_t i = 0; i < sheets.size(); ++i)
        s += "<sheet name=\"" + xml(sheets[i].name) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
             std::to_string(i + 1) + "\"/>";
    s += "</sheets>";
    // Each filter has the hidden name a spreadsheet program keeps for it.
    std::string names;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        if (!sheets[i].filter) continue;
        const XlsxFilter& f = *sheets[i].filter;
        // localSheetId is the sheet's 0-based position. Example: a filter on row 0, columns 0 to 3
        // of sheet Data gives 'Data'!$A$1:$D$1.
        names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) +
                 "\" hidden=\"1\">" + xml(quoted_sheet_name(sheets[i].name)) + "!" +
                 absolute_ref(f.row, f.first_column) + ":" + absolute_ref(f.row, f.last_column) + "</definedName>";
    }
    // definedNames follows sheets and is left out entirely when no sheet has a filter.
    if (!names.empty()) s += "<definedNames>" + names + "</definedNames>";
    s += "</workbook>";
    return s;
}

std::string workbook_rels_xml(std::size_t sheets) {
    std::string s = kXmlDeclaration;
    s += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">";
    for (std::size_t i = 0; i < sheets; ++i)
        s += "<Relationship Id=\"rId" + std::to_string(i + 1) +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
             sheet_part(i) + "\"/>";
    // Styles takes the id after the last sheet, so the sheet ids stay 1 to n.
    s += "<Relationship Id=\"rId" + std::to_string(sheets + 1) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
         "Target=\"styles.xml\"/>";
    s += "</Relationships>";
    return s;
}

// Frozen panes as a spreadsheet program writes them: the split, the first
// cell of the scrolling pane, and a selection in each pane.
std::string pane_xml(std::uint32_t rows, std::uint32_t columns) {
    // rows and columns are counts of frozen rows and columns. As 0-based indices they name the
    // first unfrozen row and column, so topLeftCell is the first cell past the frozen area.
    if (rows == 0 && columns == 0) return "";
    const std::string top_left = cell_ref(rows, columns);
    // Example with rows 1 and columns 2: xSplit 2, ySplit 1 and topLeftCell C2, with topRight
    // selection C1 and bottomLeft selection A2.
    if (rows > 0 && columns > 0) {
        const std::string top_right = cell_ref(0, columns);
        const std::string bottom_left = cell_ref(rows, 0);
        return "<pane xSplit=\"" + std::to_string(columns) + "\" ySplit=\"" + std::to_string(rows) +
               "\" topLeftCell=\"" + top_left + "\" activePane=\"bottomRight\" state=\"frozen\"/>" +
               "<selection pane=\"topRight\" activeCell=\"" + top_right + "\" sqref=\"" + top_right + "\"/>" +
               "<selection pane=\"bottomLeft\" activeCell=\"" + bottom_left + "\" sqref=\"" + bottom_left + "\"/>" +
               "<selection pane=\"bottomRight\" activeCell=\"" + top_left + "\" sqref=\"" + top_left + "\"/>";
    }
    // With only rows frozen, the scrolling pane lies below (bottomLeft); with only columns frozen,
    // it lies to the right (topRight). Example with rows 3 and columns 0: ySplit 3 and topLeftCell
    // A4.
    const char* pane = rows > 0 ? "bottomLeft" : "topRight";
    const std::string split = rows > 0 ? "ySplit=\"" + std::to_string(rows) : "xSplit=\"" + std::to_string(columns);
    return "<pane " + split + "\" topLeftCell=\"" + top_left + "\" activePane=\"" + pane +
           "\" state=\"frozen\"/><selection pane=\"" + pane + "\" activeCell=\"" + top_left + "\" sqref=\"" + top_left +
           "\"/>";
}

std::string sheet_start_xml(const XlsxSheet& sheet, bool selected) {
    std::string s = kXmlDeclaration;
    s += std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
    s += "<dimension ref=\"A1";
    // The used range runs from A1 to the declared size: 10 rows and 3 columns give A1:C10, and a 1
    // by 1 sheet gives just A1.
    if (sheet.rows > 1 || sheet.columns > 1) s += ":" + cell_ref(sheet.rows - 1, sheet.columns - 1);
    s += "\"/><sheetViews><sheetView ";
    // begin_sheet passes selected=true only for the first sheet.
    if (selected) s += "tabSelected=\"1\" ";
    s += "workbookViewId=\"0\">" + pane_xml(sheet.freeze_rows, sheet.freeze_columns) + "</sheetView></sheetViews>";
    s += "<sheetFormatPr defaultRowHeight=\"15\"/>";
    std::string cols;
    for (const auto& c : sheet.column_formats) {
        // A col entry is needed only for a width or a non-plain format. min and max are 1-based,
        // and the style index is the format's numeric value.
        if (c.format == CellFormat::Plain && !c.width) continue;
        cols += "<col min=\"" + std::to_string(c.first + 1) + "\" max=\"" + std::to_string(c.last + 1) + "\" width=\"";
        // A given width is written with customWidth; a format alone gets the default width.
        cols += c.width ? shortest_real_text(*c.width) + "\" customWidth=\"1" : std::string(kDefaultColumnWidth);
        cols += "\"";
        if (c.format != CellFormat::Plain) cols += " style=\"" + std::to_string(static_cast<int>(c.format)) + "\"";
        cols += "/>";
    }
    if (!cols.empty()) s += "<cols>" + cols + "</cols>";
    s += "<sheetData>";
    return s;
}

std::string sheet_end_xml(const XlsxSheet& sheet) {
    // autoFilter goes between sheetData and pageMargins, the order the worksheet schema expects.
    // Its range is the same header row that workbook_xml's hidden name covers.
    std::string s = "</sheetData>";
    if (sheet.filter)
        s += "<autoFilter ref=\"" + cell_ref(sheet.filter->row, sheet.filter->first_column) + ":" +
             cell_ref(sheet.filter->row, sheet.filter->last_column) + "\"/>";
    s += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
         "</worksheet>";
    return s;
}

// ---- Checks on the declared sheets -------------------------------------------

bool valid_format(CellFormat f) { return static_cast<int>(f) < kCellFormatCount; }

// Throws XlsxContentError on the first problem found. taken holds the names of the sheets checked
// before this one.
void check_sheet(const XlsxSheet& sheet, const std::vector<std::string>& taken) {
    auto refuse = [&](const std::string& why) {
        throw XlsxContentError("cannot add a worksheet named '" + sheet.name + "' (" + why + ")");
    };
    if (std::string problem = detail::sheet_name_problem(sheet.name, taken); !problem.empty()) refuse(problem);
    // Rows and columns are the declared sizes; each must be at least 1 and within Excel's sheet
    // size.
    if (sheet.rows == 0 || sheet.rows > kXlsxMaxRows)
        refuse(std::to_string(sheet.rows) + " rows; a sheet holds 1 to " + std::to_string(kXlsxMaxRows));
    if (sheet.columns == 0 || sheet.columns > kXlsxMaxColumns)
        refuse(std::to_string(sheet.columns) + " columns; a sheet holds 1 to " + std::to_string(kXlsxMaxColumns));
    // A frozen count equal to the maximum would freeze every row or column and leave no scrolling
    // pane.
    if (sheet.freeze_rows >= kXlsxMaxRows || sheet.freeze_columns >= kXlsxMaxColumns)
        refuse("frozen panes outside the sheet");
    if (sheet.filter) {
        const XlsxFilter& f = *sheet.filter;
        // The filter's header row and column span must lie within the declared rows and columns.
        if (f.row >= sheet.rows || f.first_column > f.last_column || f.last_column >= sheet.columns)
            refuse("filter outside the sheet");
    }
    // last starts at -1 so the first range may begin at column 0. Each range must start after the
    // previous one ends, so the ranges are sorted and never overlap: 0-2 then 3-5 passes, but 0-2
    // then 2-4 fails. The width test also fails on NaN.
    std::int64_t last = -1;
    for (const auto& c : sheet.column_formats) {
        if (static_cast<std::int64_t>(c.first) <= last || c.first > c.last || c.last >= sheet.columns ||
            !valid_format(c.format))
            refuse("column formats out of order or outside the sheet");
        // A spreadsheet program keeps widths of 0 to 255 characters.
        if (c.width && !(*c.width >= 0 && *c.width <= 255)) refuse("a column width outside 0 to 255 characters");
        last = c.last;
    }
    last = -1;
    // Row formats need strictly rising rows, because row() finds them with one index that only
    // moves forward.
    for (const auto& r : sheet.row_formats) {
        if (static_cast<std::int64_t>(r.row) <= last || r.row >= sheet.rows || !valid_format(r.format))
            refuse("row formats out of order or outside the sheet");
        last = r.row;
    }
}

}  // namespace

// ---- detail --------------------------------------------------------------------

namespace detail {

// Uses bijective base 26. c starts at column + 1, and each step takes (c - 1) % 26 as the next
// letter from the right. Example for 27: c = 28 gives B, then c = 1 gives A, so "AB". The 64-bit
// counter keeps column + 1 from wrapping at the top of the 32-bit range.
std::string column_letters(std::uint32_t column) {
    std::string s;
    for (std::uint64_t c = std::uint64_t{column} + 1; c > 0; c = (c - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

// Returns the first problem as text, or an empty string when the name may be used.
std::string sheet_name_problem(std::string_view name, const std::vector<std::string>& taken) {
    if (name.empty()) return "a sheet name cannot be empty";
    if (!is_valid_utf8(name)) return "the name is not valid UTF-8";
    // Length is counted in UTF-16 units, so a character beyond the basic plane counts as two.
    if (utf16_length(name) > 31) return "a sheet name has at most 31 characters";
    for (char c : name) {
        // For a NUL byte, strchr would match the string's own terminator, so NUL is left to the
        // control-character check below.
        if (c != '\0' && std::strchr("[]:*?/\\", c)) return std::string("a sheet name cannot contain '") + c + "'";
        if (static_cast<unsigned char>(c) < 0x20) return "a sheet name cannot contain control characters";
    }
    if (name.front() == '\'' || name.back() == '\'') return "a sheet name cannot begin or end with '";
    // Names compare in ASCII case only, both against History and against the taken names, just as
    // BasicWorkbook::find matches names.
    const std::string lower = to_lower_ascii(name);
    if (lower == "history") return "History is reserved by spreadsheet programs";
    for (const auto& t : taken)
        if (to_lower_ascii(t) == lower) return "the name is already taken";
    return "";
}

// Grows the string to the 7-bytes-per-byte worst case, escapes in place, then shrinks it to the
// bytes actually written.
void append_cell_text(std::string& out, std::string_view text) {
    const std::size_t old = out.size();
    out.resize(old + text.size() * kMaxTextExpansion);
    char* end = escape_cell_text(out.data() + old, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string valid_utf8_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // The result is the offset of the first bad byte, or the size when there is none. Each bad
        // byte becomes one U+FFFD, and the scan resumes after it.
        const std::size_t bad = first_invalid_utf8(text);
        out.append(text.substr(0, bad));
        if (bad == text.size()) break;
        out += "\xEF\xBF\xBD";
        text.remove_prefix(bad + 1);
    }
    return out;
}

// Example: "a€" is 1 + 1 = 2 units. A 4-byte character counts 2 because its lead byte is 0xF0 or
// above.
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++n;  // one unit per character ...
        if (c >= 0xF0) ++n;           // ... two beyond the basic plane
    }
    return n;
}

// Gives an upper bound on the sheet's XML size, assuming every cell of rows × columns is written.
// begin_sheet uses it to decide whether the entry needs ZIP64 sizes.
std::uint64_t sheet_xml_bound(const XlsxSheet& sheet) {
    constexpr std::uint64_t kFixed = 8192;  // start and end of the sheet, panes, filter
    constexpr std::uint64_t kPerColumnFormat = 96;
    constexpr std::uint64_t kPerRow = 64;  // <row r=".." s=".." customFormat="1"></row>
    // A cell's markup, reference (up to XFD1048576), format and number (up to
    // 24 characters): 59 bytes for a number, 79 for a text without its
    // characters, 25 for an empty cell with a format.
    constexpr std::uint64_t kPerCell = 80;
    // Capping the text bytes at 2^56 keeps the product with 7 inside 64 bits. rows × columns × 80
    // stays below 2^41.
    const std::uint64_t text = std::min<std::uint64_t>(sheet.text_bytes, std::uint64_t{1} << 56);
    return kFixed + kPerColumnFormat * sheet.column_formats.size() + kPerRow * sheet.rows +
           kPerCell * std::uint64_t{sheet.rows} * sheet.columns + kMaxTextExpansion * text;
}

}  // namespace detail

// ---- XlsxWriter ------------------------------------------------------------------

namespace {

// Takes the sheets by value and returns them checked, so the writer keeps them only when every
// sheet passes. Each sheet is checked against the names of all sheets before it.
std::vector<XlsxSheet> checked(std::vector<XlsxSheet> sheets) {
    if (sheets.empty()) {
        // A workbook holds at least one sheet.
        XlsxSheet blank;
        blank.name = "Sheet1";
        sheets.push_back(std::move(blank));
    }
    std::vector<std::string> taken;
    for (const auto& sheet : sheets) {
        check_sheet(sheet, taken);
        taken.push_back(sheet.name);
    }
    return sheets;
}

}  // namespace

// Everything but the sheet XML is written here. A bad sheet list throws from checked() before the
// body adds any part.
XlsxWriter::XlsxWriter(const std::filesystem::path& path, std::vector<XlsxSheet> sheets,
                       const XlsxProperties& properties, std::uint32_t header_fill, XlsxOptions options)
    : sheets_(checked(std::move(sheets))),
      zip_(path, ZipOptions{options.compression_level, options.force_zip64}),
      buffer_(kBufferSize) {
    // pos_ and end_ bound the free room in buffer_, so they must be reset whenever buffer_ is
    // resized.
    pos_ = buffer_.data();
    end_ = buffer_.data() + buffer_.size();
    zip_.add("[Content_Types].xml", content_types_xml(sheets_.size()));
    zip_.add("_rels/.rels", root_rels_xml());
    zip_.add("docProps/app.xml", app_xml(sheets_));
    zip_.add("docProps/core.xml", core_xml(properties));
    zip_.add("xl/workbook.xml", workbook_xml(sheets_));
    zip_.add("xl/_rels/workbook.xml.rels", workbook_rels_xml(sheets_.size()));
    zip_.add("xl/styles.xml", styles_xml(header_fill));
}

XlsxWriter::~XlsxWriter() = default;

// Returns an empty name before the first sheet has begun; refuse uses it in messages.
const std::string& XlsxWriter::sheet_name() const {
    static const std::string none;
    return sheet_ ? sheet_->name : none;
}

// Hands the buffered XML to the ZIP entry begun by begin_sheet and empties the buffer.
void XlsxWriter::flush() {
    zip_.write(std::string_view(buffer_.data(), static_cast<std::size_t>(pos_ - buffer_.data())));
    pos_ = buffer_.data();
}

// After a flush the whole buffer is free. It grows only when a single write needs more than it
// holds, such as a very long text cell, and it keeps that size afterwards.
void XlsxWriter::ensure(std::size_t room) {
    if (static_cast<std::size_t>(end_ - pos_) >= room) return;
    flush();
    if (buffer_.size() < room) {
        buffer_.resize(room);
        pos_ = buffer_.data();
        end_ = buffer_.data() + buffer_.size();
    }
}

void XlsxWriter::put(std::string_view s) {
    ensure(s.size());
    std::memcpy(pos_, s.data(), s.size());
    pos_ += s.size();
}

// Sheets are begun strictly in declared order, and next_sheet_ picks the part index.
void XlsxWriter::begin_sheet() {
    if (in_sheet_) throw std::logic_error("sheet " + sheet_->name + " is not ended");
    if (next_sheet_ >= sheets_.size()) throw std::logic_error("every declared sheet has been written");
    const std::size_t index = next_sheet_++;
    sheet_ = &sheets_[index];
    const std::uint64_t bound = detail::sheet_xml_bound(*sheet_);
    // Deflate may add a little to data it cannot shrink.
    const bool large = bound + bound / 512 + 4096 >= detail::kZip32Limit;
    zip_.begin("xl/" + sheet_part(index), large);

    // Column letters are computed once per sheet, so each cell copies them instead of recomputing
    // them.
    column_names_.resize(sheet_->columns);
    for (std::uint32_t c = 0; c < sheet_->columns; ++c) column_names_[c] = detail::column_letters(c);
    // column_xf_ holds each column's format, 0 for plain. resolve falls back to it when neither
    // the cell nor its row has a format.
    column_xf_.assign(sheet_->columns, 0);
    for (const auto& f : sheet_->column_formats)
        std::fill(column_xf_.begin() + f.first, column_xf_.begin() + f.last + 1, static_cast<std::uint8_t>(f.format));
    next_row_format_ = 0;
    // 0xFF means the current row has no format of its own.
    row_xf_ = 0xFF;
    row_ = 0;
    in_row_ = false;
    last_column_ = -1;
    in_sheet_ = true;
    put(sheet_start_xml(*sheet_, index == 0));
}

void XlsxWriter::row(std::uint32_t row) {
    if (!in_sheet_) throw std::logic_error("no sheet begun");
    // in_row_ is false before the first row, so any row in range is accepted then; after that,
    // each row must exceed the last.
    if (row >= sheet_->rows || (in_row_ && row <= row_))
        throw XlsxContentError("sheet " + sheet_->name + ", row " + std::to_string(row + 1) +
                               ": rows must come in increasing order within the sheet's " +
                               std::to_string(sheet_->rows) + " rows");
    // 128 bytes cover </row> plus the longest row start tag: a seven-digit row number, a one-digit
    // style and customFormat.
    ensure(kCellRoom);
    if (in_row_) pos_ = put_literal(pos_, "</row>");
    row_ = row;
    in_row_ = true;
    last_column_ = -1;
    // The row number (row + 1 in the file) is kept as text, since every cell reference in the row
    // ends with it.
    row_text_size_ =
        static_cast<std::size_t>(std::to_chars(row_text_, row_text_ + sizeof row_text_, row + 1).ptr - row_text_);

    const auto& formats = sheet_->row_formats;
    while (next_row_format_ < formats.size() && formats[next_row_format_].row < row) ++next_row_format_;
    row_xf_ = 0xFF;
    pos_ = put_literal(pos_, "<row r=\"");
    std::memcpy(pos_, row_text_, row_text_size_);
    pos_ += row_text_size_;
    if (next_row_format_ < formats.size() && formats[next_row_format_].row == row) {
        row_xf_ = static_cast<std::uint8_t>(formats[next_row_format_].format);
        pos_ = put_literal(pos_, "\" s=\"");
        pos_ = std::to_chars(pos_, end_, static_cast<int>(row_xf_)).ptr;
        pos_ = put_literal(pos_, "\" customFormat=\"1");
    }
    pos_ = put_literal(pos_, "\">");
}

void XlsxWriter::refuse(std::uint32_t column, const std::string& why) const {
    throw XlsxContentError("sheet " + sheet_name() + ", cell " + cell_ref(row_, column) + ": " + why);
}

// An explicit format wins, then the row's format, then the column's. Inherit with neither gives 0,
// plain.
std::uint8_t XlsxWriter::resolve(std::uint32_t column, CellFormat format) const {
    if (format != CellFormat::Inherit) return static_cast<std::uint8_t>(format);
    return row_xf_ != 0xFF ? row_xf_ : column_xf_[column];
}

// Checks the cell's place and returns its format.
std::uint8_t XlsxWriter::place(std::uint32_t column, CellFormat format) {
    if (!in_row_) throw std::logic_error("a cell needs a row");
    if (column >= sheet_->columns)
        refuse(column, "column outside the sheet's " + std::to_string(sheet_->columns) + " columns");
    // last_column_ is reset to -1 by each row, so column 0 passes.
    if (static_cast<std::int64_t>(column) <= last_column_) refuse(column, "cells must come in increasing column order");
    if (format != CellFormat::Inherit && !valid_format(format)) refuse(column, "unknown cell format");
    // The column counts as used even when the cell then writes nothing, as blank does for a plain
    // cell.
    last_column_ = column;
    return resolve(column, format);
}

// Makes room and writes `<c r="REF"` with the cell's format.
void XlsxWriter::start_cell(std::uint32_t column, std::uint8_t xf, std::size_t room) {
    ensure(room);
    pos_ = put_literal(pos_, "<c r=\"");
    const std::string& letters = column_names_[column];
    std::memcpy(pos_, letters.data(), letters.size());
    pos_ += letters.size();
    std::memcpy(pos_, row_text_, row_text_size_);
    pos_ += row_text_size_;
    if (xf != 0) {
        pos_ = put_literal(pos_, "\" s=\"");
        *pos_++ = static_cast<char>('0' + xf);  // fewer than ten formats
    }
    *pos_++ = '"';
}

void XlsxWriter::number(std::uint32_t column, double value, CellFormat format) {
    // The check comes before place, so a rejected value leaves the column free for another write.
    if (!std::isfinite(value)) refuse(column, "a number cell must hold a finite number");
    start_cell(column, place(column, format), kCellRoom);
    pos_ = put_literal(pos_, "><v>");
    pos_ = std::to_chars(pos_, end_, value).ptr;  // shortest text that reads back as the same double
    pos_ = put_literal(pos_, "</v></c>");
}

void XlsxWriter::integer(std::uint32_t column, std::int64_t value, CellFormat format) {
    // A cell holds a double: beyond 2^53 write the double the reader will get.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    // Example: 2^53 + 1 becomes the double 2^53 and is written through number.
    if (value > kExact || value < -kExact) return number(column, static_cast<double>(value), format);
    start_cell(column, place(column, format), kCellRoom);
    pos_ = put_literal(pos_, "><v>");
    pos_ = std::to_chars(pos_, end_, value).ptr;
    pos_ = put_literal(pos_, "</v></c>");
}

void XlsxWriter::text(std::uint32_t column, std::string_view value, CellFormat format) {
    // Invalid bytes become U+FFFD. scratch_ holds the repaired copy so value can keep pointing
    // into it after this block.
    if (first_invalid_utf8(value) != value.size()) {
        scratch_ = detail::valid_utf8_text(value);
        value = scratch_;
    }
    // A UTF-8 text has at least as many bytes as UTF-16 units.
    if (value.size() > kXlsxMaxTextLength) {
        // The exact UTF-16 count is needed only when the byte count alone exceeds the limit.
        const std::size_t length = detail::utf16_length(value);
        if (length > kXlsxMaxTextLength)
            refuse(column, "a text of " + std::to_string(length) + " characters is longer than the " +
                               std::to_string(kXlsxMaxTextLength) + " a cell holds");
    }
    const std::uint8_t xf = place(column, format);
    // The room covers the markup plus the worst-case escape of every byte.
    start_cell(column, xf, kCellRoom + kMaxTextExpansion * value.size());
    // Texts are written inline, so no shared string table is built. Leading or trailing XML
    // whitespace needs xml:space="preserve" to survive reading.
    if (!value.empty() && (is_xml_blank(value.front()) || is_xml_blank(value.back())))
        pos_ = put_literal(pos_, " t=\"inlineStr\"><is><t xml:space=\"preserve\">");
    else
        pos_ = put_literal(pos_, " t=\"inlineStr\"><is><t>");
    pos_ = escape_cell_text(pos_, value);
    pos_ = put_literal(pos_, "</t></is></c>");
}

void XlsxWriter::blank(std::uint32_t column, CellFormat format) {
    const std::uint8_t xf = place(column, format);
    if (xf == 0) return;  // a plain empty cell is no cell at all
    start_cell(column, xf, kCellRoom);
    pos_ = put_literal(pos_, "/>");
}

void XlsxWriter::end_sheet() {
    if (!in_sheet_) throw std::logic_error("no sheet begun");
    // Closes the last row, if any, before the sheet's closing elements.
    if (in_row_) put("</row>");
    put(sheet_end_xml(*sheet_));
    // The flush must come before zip_.end so the last buffered XML lands in this sheet's entry.
    flush();
    zip_.end();
    in_sheet_ = false;
    in_row_ = false;
}

void XlsxWriter::close() {
    // workbook.xml and the content types already name every declared sheet, so each sheet needs a
    // part even when no cell was written.
    if (in_sheet_) end_sheet();
    // Declared sheets not written stay empty.
    while (next_sheet_ < sheets_.size()) {
        begin_sheet();
        end_sheet();
    }
    zip_.close();
}

}  // namespace kv
