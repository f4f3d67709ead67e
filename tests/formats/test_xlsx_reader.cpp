// The XLSX reader: stored values, sheet order, what real workbooks contain,
// and clear errors for files that are not workbooks or are damaged.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "KV_xlsx_reader.h"
#include "dravel_detail.h"
#include "kv_test_support.h"
#include "workbook_builder.h"

namespace kv {
namespace {

// Reads a grid cell through detail::to_value so tests can compare Value objects; the tests below
// expect none outside the grid, even for a negative row.
Value cell(const Worksheet& s, int row, int col) { return detail::to_value(s.at(row, col)); }

// A content types part with no entries; the prefixed package below leaves this part out and still
// reads.
constexpr const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
// Root relationships whose single entry names xl/workbook.xml as the main document.
constexpr const char* kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)";

// One sheet element per pair (name, then relationship id) in the given order; every sheet gets
// sheetId 1, so reading must not depend on sheetId being unique.
std::string workbook_xml(const std::vector<std::pair<std::string, std::string>>& sheets) {
    std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    for (const auto& [name, id] : sheets) s += "<sheet name=\"" + name + "\" sheetId=\"1\" r:id=\"" + id + "\"/>";
    return s + "</sheets></workbook>";
}

// Pairs are relationship id then target; shared adds a sharedStrings relationship with the fixed
// id rIdS, and a package that has no shared strings part must pass false.
std::string workbook_rels(const std::vector<std::pair<std::string, std::string>>& targets, bool shared = true) {
    std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (const auto& [id, target] : targets)
        s += "<Relationship Id=\"" + id +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
             target + "\"/>";
    if (shared)
        s +=
            R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
    return s + "</Relationships>";
}

// Wraps row markup in a worksheet in the main namespace; rows is inserted as it is, so tests can
// pass markup that is broken.
std::string sheet_xml(const std::string& rows) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           rows + "</sheetData></worksheet>";
}

// A one-sheet package with the given sheet rows and shared strings.
std::string one_sheet_package(const std::string& rows, const std::string& shared_items = "") {
    // The sheet is named Data, with id rId1 and a relative target; shared_items goes inside sst,
    // so the default empty string gives a shared strings part with no entries.
    return test::make_zip({
        {"[Content_Types].xml", kContentTypes},
        {"_rels/.rels", kRootRels},
        {"xl/workbook.xml", workbook_xml({{"Data", "rId1"}})},
        {"xl/_rels/workbook.xml.rels", workbook_rels({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/sharedStrings.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
             shared_items + "</sst>"},
        {"xl/worksheets/sheet1.xml", sheet_xml(rows)},
    });
}

// Reads the bytes under the name book.xlsm, which is why every expected message names that file;
// it returns the message, or "no error" when reading succeeds, so each test compares one string.
std::string error_of(const std::string& bytes, const XlsxLimits& limits = {}) {
    try {
        read_xlsx_bytes(bytes, "book.xlsm", limits);
    } catch (const XlsxError& e) {
        return e.what();
    }
    return "no error";
}

TEST(XlsxReader, ReadsTheStoredValueOfEveryKindOfCell) {
    test::WorkbookBuilder b;
    b.set("S", "A1", 3).set("S", "B1", 2.5).set("S", "C1", "NA").set("S", "D1", true).set("S", "E1", false);
    b.set("S", "F1", -1e-7).set("S", "G1", "  blanks kept  ").set("S", "H1", "Caf\xC3\xA9");
    // Formula cells carry a cached result along with the formula text, and the reader is expected
    // to return that cached result.
    b.formula("S", "A2", "=1+2", 3).formula("S", "B2", "=\"\"", "").formula("S", "C2", "=\"x\"&\"y\"", "xy");
    XlsxWorkbook wb = b.read_back();
    ASSERT_EQ(wb.sheets.size(), 1u);
    const Worksheet& s = wb.sheets[0];
    EXPECT_EQ(s.name(), "S");
    EXPECT_EQ(cell(s, 0, 0), Value(3));  // whole numbers are integers
    EXPECT_EQ(cell(s, 0, 1), Value(2.5));
    EXPECT_EQ(cell(s, 0, 2), Value("NA"));
    EXPECT_EQ(cell(s, 0, 3), Value(true));
    EXPECT_EQ(cell(s, 0, 4), Value(false));
    EXPECT_EQ(cell(s, 0, 5), Value(-1e-7));
    EXPECT_EQ(cell(s, 0, 6), Value("  blanks kept  "));
    EXPECT_EQ(cell(s, 0, 7), Value("Caf\xC3\xA9"));
    EXPECT_EQ(cell(s, 1, 0), Value(3));    // a formula gives its cached result
    EXPECT_TRUE(cell(s, 1, 1).is_none());  // ... and the empty text is empty
    EXPECT_EQ(cell(s, 1, 2), Value("xy"));
    // A cell far outside the grid and a negative row both give none rather than an error.
    EXPECT_TRUE(cell(s, 5, 5).is_none());
    EXPECT_TRUE(cell(s, -1, 0).is_none());
}

TEST(XlsxReader, TheGridReachesTheLastCellThatHoldsAValue) {
    test::WorkbookBuilder b;
    // C5 is row 5, column 3; Z40 holds only an empty cached result, and because empty text counts
    // as no value it does not widen the grid, which stays 5 by 3.
    b.set("S", "C5", 1).set("S", "A2", "x").formula("S", "Z40", "=\"\"", "");
    XlsxWorkbook wb = b.read_back();
    const Worksheet& s = wb.sheets[0];
    EXPECT_EQ(s.rows(), 5);
    EXPECT_EQ(s.cols(), 3);
    EXPECT_EQ(cell(s, 4, 2), Value(1));
}

TEST(XlsxReader, ReadsRichTextAndSeveralThousandRows) {
    test::TempDir dir;
    lxw_workbook* wb = workbook_new((dir / "big.xlsx").string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Big");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    // Two runs, the first bold; the array ends with nullptr to mark its end, and const_cast is
    // needed because the tuple field is a non-const char pointer.
    lxw_rich_string_tuple first = {bold, const_cast<char*>("WEST ")};
    lxw_rich_string_tuple second = {nullptr, const_cast<char*>("PORTAL")};
    lxw_rich_string_tuple* runs[] = {&first, &second, nullptr};
    worksheet_write_rich_string(ws, 0, 0, runs, nullptr);
    // Rows 1 to 6000 each hold a number in column A and text in column C, leaving column B empty.
    for (lxw_row_t r = 1; r <= 6000; ++r) {
        worksheet_write_number(ws, r, 0, r, nullptr);
        worksheet_write_string(ws, r, 2, ("row " + std::to_string(r)).c_str(), nullptr);
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    XlsxWorkbook book = read_xlsx(dir / "big.xlsx");
    const Worksheet& s = book.sheets[0];
    EXPECT_EQ(cell(s, 0, 0), Value("WEST PORTAL"));
    // Row 0 holds the rich string and rows 1 to 6000 hold the data, giving 6001 rows; the cell
    // count is 1 + 6000 × 2 = 12001, so the empty column B cells are not counted.
    EXPECT_EQ(s.rows(), 6001);
    EXPECT_EQ(cell(s, 6000, 0), Value(6000));
    EXPECT_EQ(cell(s, 6000, 2), Value("row 6000"));
    EXPECT_EQ(s.cell_count(), 12001u);
}

TEST(XlsxReader, TakesTheSheetOrderFromTheWorkbookPart) {
    // The package stores the parts in another order than the workbook lists the sheets.
    std::string bytes = test::make_zip({
        {"[Content_Types].xml", kContentTypes},
        {"_rels/.rels", kRootRels},
        {"xl/worksheets/sheet1.xml", sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")},
        {"xl/worksheets/sheet2.xml", sheet_xml(R"(<row r="1"><c r="A1"><v>2</v></c></row>)")},
        {"xl/workbook.xml", workbook_xml({{"Second", "rId2"}, {"First", "rId1"}})},
        {"xl/_rels/workbook.xml.rels",
         workbook_rels({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "/xl/worksheets/sheet2.xml"}}, false)},
    });
    // The workbook lists Second (rId2) before First (rId1); rId2 has a target absolute from the
    // package root and rId1 one relative to xl/, and both must resolve. This package has no shared
    // strings part.
    XlsxWorkbook wb = read_xlsx_bytes(bytes, "book.xlsx");
    ASSERT_EQ(wb.sheets.size(), 2u);
    EXPECT_EQ(wb.sheets[0].name(), "Second");
    EXPECT_EQ(cell(wb.sheets[0], 0, 0), Value(2));
    EXPECT_EQ(wb.sheets[1].name(), "First");
    EXPECT_EQ(cell(wb.sheets[1], 0, 0), Value(1));
    EXPECT_EQ(wb.find("first"), &wb.sheets[1]);  // Excel's sheet names ignore case
    // A name that matches no sheet gives nullptr.
    EXPECT_EQ(wb.find("Third"), nullptr);
}

TEST(XlsxReader, ToleratesWhatOtherWritersProduce) {
    // No dimension element, rows and cells without r attributes, a sparse row,
    // inline strings, formula text results, error cells, a prefixed namespace,
    // escaped control characters and a one-blank text.
    const std::string rows =
        R"(<row><c><v>1</v></c><c t="inlineStr"><is><t>inline</t></is></c><c r="E1" t="str"><f>A1</f><v>text</v></c><c><v>6</v></c></row>)"
        R"(<row r="4"><c r="B4" t="e"><v>#N/A</v></c><c r="C4" t="s"><v>0</v></c><c r="D4" t="s"><v>1</v></c><c r="E4" t="s"><v>2</v></c></row>)"
        R"(<row><c r="A5" s="3"/><c r="B5" t="n"><v>1E+20</v></c><c r="C5"><v>-0.5</v></c></row>)";
    const std::string shared =
        R"(<si><t>A_x000D_B</t></si><si><t xml:space="preserve"> </t></si><si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh><t>ignored</t></rPh></si>)";
    // The cell after the explicit E1 is placed as F1, so the grid is 6 columns wide; row 4 is
    // explicit and the next row without r becomes row 5, so rows 2 and 3 stay empty and the grid
    // is 5 rows tall.
    XlsxWorkbook wb = read_xlsx_bytes(one_sheet_package(rows, shared), "book.xlsx");
    const Worksheet& s = wb.sheets[0];
    EXPECT_EQ(cell(s, 0, 0), Value(1));
    EXPECT_EQ(cell(s, 0, 1), Value("inline"));
    EXPECT_EQ(cell(s, 0, 4), Value("text"));
    EXPECT_EQ(cell(s, 0, 5), Value(6));  // after E1 comes F1
    EXPECT_EQ(cell(s, 3, 1), Value("#N/A"));
    // Shared string 0 holds the escape _x000D_, which the reader turns into a carriage return.
    EXPECT_EQ(cell(s, 3, 2), Value("A\rB"));
    EXPECT_EQ(cell(s, 3, 3), Value(" "));
    // Shared string 2: the text of its runs is joined, and the rPh text is left out.
    EXPECT_EQ(cell(s, 3, 4), Value("rich text"));
    EXPECT_TRUE(cell(s, 4, 0).is_none());  // a styled blank cell
    // t="n" is the explicit number type and reads the same as a cell without t.
    EXPECT_EQ(cell(s, 4, 1), Value(1e20));
    EXPECT_EQ(cell(s, 4, 2), Value(-0.5));
    EXPECT_EQ(s.rows(), 5);
    EXPECT_EQ(s.cols(), 6);

    // The same reading path, with every element under the prefix x and no content types part.
    std::string prefixed = test::make_zip({
        {"_rels/.rels", kRootRels},
        {"xl/workbook.xml",
         R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="P" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>)"},
        {"xl/_rels/workbook.xml.rels", workbook_rels({{"rId1", "worksheets/sheet1.xml"}}, false)},
        {"xl/worksheets/sheet1.xml",
         R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="2"><x:c r="B2"><x:v>7</x:v></x:c></x:row></x:sheetData></x:worksheet>)"},
    });
    // B2 is row index 1, column index 1.
    EXPECT_EQ(cell(read_xlsx_bytes(prefixed, "p.xlsx").sheets[0], 1, 1), Value(7));
}

TEST(XlsxReader, FilesThatAreNotWorkbooksGetAClearMessage) {
    // Each case checks the full message, which names the file and says what kind of file the
    // reader took it to be.
    EXPECT_EQ(error_of("just some text"),
              "Cannot read the workbook book.xlsm: it is not an Excel workbook (.xlsx or .xlsm): the file is not a ZIP "
              "package");
    // Eight fixed leading bytes padded with zeros must be reported as an old-format or
    // password-protected workbook, not as a file that is not a ZIP.
    EXPECT_EQ(error_of(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')),
              "Cannot read the workbook book.xlsm: it is an Excel 97-2003 workbook (.xls) or a password-protected "
              "workbook, which cannot be read; save it as .xlsx or .xlsm without a password");
    // A ZIP whose workbook part is xl/workbook.bin is reported as a binary workbook.
    EXPECT_EQ(error_of(test::make_zip({{"xl/workbook.bin", "binary"}})),
              "Cannot read the workbook book.xlsm: it is a binary workbook (.xlsb), which cannot be read; save it as "
              ".xlsx or .xlsm");
    EXPECT_EQ(error_of(test::make_zip({{"readme.txt", "hello"}})),
              "Cannot read the workbook book.xlsm: the package holds no workbook part (xl/workbook.xml); it is not an "
              "Excel workbook");
    // Cutting a valid ZIP in half must give the damaged-file message; rfind at position 0 tests
    // only the prefix, because the rest of that message is not fixed here.
    std::string zip = test::make_zip({{"readme.txt", "hello"}});
    EXPECT_EQ(
        error_of(zip.substr(0, zip.size() / 2)).rfind("Cannot read the workbook book.xlsm: the file is damaged", 0),
        0u);

    test::TempDir dir;
    // The inner catch checks the message and then rethrows, so EXPECT_THROW also confirms that the
    // exception is an XlsxError.
    EXPECT_THROW(
        {
            try {
                read_xlsx(dir / "absent.xlsm");
            } catch (const XlsxError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Cannot read the workbook " + (dir / "absent.xlsm").string() + ": the file does not exist");
                throw;
            }
        },
        XlsxError);
}

TEST(XlsxReader, DamagedPartsAreErrorsNotCrashes) {
    const std::string unclosed = R"(<row r="1"><c r="A1"><v>1</v></c>)";
    // The unclosed row makes </sheetData> the mismatched end tag; adding 2 skips the </ so the
    // offset lands on the tag name, where the parser reports the error.
    const std::size_t at = sheet_xml(unclosed).find("</sheetData>") + 2;  // the offending tag name
    EXPECT_EQ(error_of(one_sheet_package(unclosed)),
              "Cannot read the workbook book.xlsm: the part xl/worksheets/sheet1.xml is not well-formed XML (at byte " +
                  std::to_string(at) + ": Start-end tags mismatch)");
    // Index 5 into a shared strings part that has no entries.
    EXPECT_EQ(error_of(one_sheet_package(R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)")),
              "Cannot read the workbook book.xlsm: cell A1 of worksheet Data refers to a shared string that the "
              "workbook does not have");
    // XFE is one column past XFD, the last column (index 16383), so that cell name is refused.
    EXPECT_EQ(error_of(one_sheet_package(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)")),
              "Cannot read the workbook book.xlsm: the worksheet Data has a cell named \"XFE1\"");
    EXPECT_EQ(error_of(one_sheet_package(R"(<row r="1"><c r="A1"><v>abc</v></c></row>)")),
              "Cannot read the workbook book.xlsm: cell A1 of worksheet Data holds the number \"abc\", which is not a "
              "number");
    // Row numbers start at 1, so a row numbered 0 is refused.
    EXPECT_EQ(error_of(one_sheet_package(R"(<row r="0"/>)")),
              "Cannot read the workbook book.xlsm: the worksheet Data has a row numbered \"0\"");
    // These two bytes cannot occur in valid UTF-8, so the inline string is refused.
    EXPECT_EQ(error_of(one_sheet_package(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)"
                                         "\xFF\xFE"
                                         R"(</t></is></c></row>)")),
              "Cannot read the workbook book.xlsm: cell A1 of worksheet Data holds a text that is not valid UTF-8");
}

TEST(XlsxReader, DecompressionIsBounded) {
    std::string rows;
    // 2000 rows of 32 to 35 bytes each make a sheet part of about 69000 bytes, well above the
    // 20000-byte part limit set below.
    for (int r = 1; r <= 2000; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
    XlsxLimits limits;
    limits.max_part_bytes = 20000;
    // The message gives the limit in whole megabytes, so a 20000-byte limit shows as 0.
    EXPECT_EQ(error_of(one_sheet_package(rows), limits),
              "Cannot read the workbook book.xlsm: the part xl/worksheets/sheet1.xml unpacks to more than 0 MB, more "
              "than a workbook may hold");
    // Resetting to the defaults removes the part limit, so the next check is on file size alone;
    // the zipped package is larger than 100 bytes.
    limits = {};
    limits.max_file_bytes = 100;
    EXPECT_EQ(error_of(one_sheet_package(rows), limits),
              "Cannot read the workbook book.xlsm: the file is larger than the 0 MB a workbook may have");
}

// Columns are zero-based, and letters count in base 26 with no zero digit: index 26 comes after
// one full run of A to Z, giving AA, and XFD is 24×676 + 6×26 + 4 = 16384, which is 16383 once
// counted from zero.
TEST(CellNames, ConvertBetweenLettersAndNumbers) {
    EXPECT_EQ(column_letters(0), "A");
    EXPECT_EQ(column_letters(25), "Z");
    EXPECT_EQ(column_letters(26), "AA");
    EXPECT_EQ(column_letters(16383), "XFD");
    // cell_name takes the row, then the column: row 4 becomes 5, and column 30 is 26 + 4, giving A
    // then E.
    EXPECT_EQ(cell_name(4, 30), "AE5");
    // Lower-case letters are accepted.
    EXPECT_EQ(column_from_letters("ae"), 30);
    EXPECT_EQ(column_from_letters("XFD"), 16383);
    // A column past XFD, letters followed by a digit, or an empty string give nullopt rather than
    // a number.
    EXPECT_EQ(column_from_letters("XFE"), std::nullopt);
    EXPECT_EQ(column_from_letters("A1"), std::nullopt);
    EXPECT_EQ(column_from_letters(""), std::nullopt);
}

}  // namespace
}  // namespace kv
