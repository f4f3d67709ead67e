// The read primitives that copy workbook cells into input lines, and the
// cell map that records where each cell landed.
#include <gtest/gtest.h>

#include "dravel_detail.h"
#include "workbook_builder.h"

namespace kv::detail {
namespace {

// A title piece taken from a cell that holds no text becomes ten blanks.
const std::string kBlank10(10, ' ');

// A workbook with one sheet "S" whose cells the test sets.
struct Fixture {
    GridBook wb;
    // The workbook has a single sheet, "S".
    Fixture() { wb.sheets.emplace_back("S"); }
    Fixture& set(const std::string& cell, Value v) {
        // The A1-style name becomes a 0-based row and column, and set returns the fixture so that
        // calls chain.
        auto [r, c] = test::cell_position(cell);
        wb.sheets[0].set(r, c, std::move(v));
        return *this;
    }
    // The version string picks the unit handling. Only "SI_TO_IP" converts values.
    Dravel dravel(const std::string& version = "SI") const { return Dravel::unbuilt(wb, version); }
};

// Copies a line's eight fields into a vector so whole lines compare in one check.
std::vector<Value> fields(const InputLine& line) { return std::vector<Value>(line.begin(), line.end()); }

TEST(RowsToInputDf, ATitleThatIsNoTextGivesBlankPieces) {
    Fixture f;
    // D3 is 0-based row 2, column 3. D5 holds 95 characters, which fill eight ten-character
    // pieces.
    f.set("D3", 12.5).set("D5", std::string(95, 'x'));
    Dravel d = f.dravel();
    const Grid& s = d.read_worksheet("S");
    d.rows_to_input_df(s, 2, 3, 1, 1, 1, 8);  // a number
    d.rows_to_input_df(s, 3, 3, 1, 1, 1, 8);  // an empty cell
    d.rows_to_input_df(s, 4, 3, 1, 1, 1, 8);  // 95 characters keep their first 80
    ASSERT_EQ(d.input_df().size(), 3u);
    for (int i = 0; i < 2; ++i)
        for (const auto& v : d.input_df()[i]) EXPECT_EQ(v, Value(kBlank10));
    for (const auto& v : d.input_df()[2]) EXPECT_EQ(v, Value(std::string(10, 'x')));
    d.create_base_string();
    // Blank pieces join to an empty line, and of the 95 characters only the first 80 fit in eight
    // fields.
    EXPECT_EQ(d.base_string(), "\n\n" + std::string(80, 'x') + "\n");
    EXPECT_EQ(d.map_list()[2], (MapRecord{"S", 4, 3, 2, 0, 8}));
}

TEST(RowsToInputDf, CopiesTextsNumbersAndEmptiesAsTheyAre) {
    Fixture f;
    f.set("B2", 1).set("D2", 2.5).set("E2", "NA");
    Dravel d = f.dravel();
    // The range runs past the sheet's last column: the missing cells are empty.
    d.rows_to_input_df(d.read_worksheet("S"), 1, 1, 6);
    EXPECT_EQ(fields(d.input_df()[0]), (std::vector<Value>{1, Value(), 2.5, "NA", Value(), Value(), Value(), Value()}));
    d.create_base_string();
    // Numbers are written with a decimal point and padded to ten, and trailing empty fields are
    // dropped.
    EXPECT_EQ(d.base_string(), "1.                  2.5       NA\n");
}

TEST(RowsToInputDf, ABlockReadGivesOneLinePerRowAfterTheExistingLines) {
    Fixture f;
    for (int r = 1; r <= 45; ++r) f.set("A" + std::to_string(r), r);
    f.set("C50", 1).set("D50", 2).set("C51", 3).set("D51", 4).set("C52", 5).set("D52", 6);
    Dravel d = f.dravel();
    const Grid& s = d.read_worksheet("S");
    for (int i = 0; i < 40; ++i) d.rows_to_input_df(s, i, 0, 1);
    // A block three rows by two columns from C50 adds one line per row. Each cell gets a width-1
    // record.
    d.rows_to_input_df(s, 49, 2, 2, 3);
    ASSERT_EQ(d.input_df().size(), 43u);
    EXPECT_EQ(fields(d.input_df()[42])[1], Value(6));
    std::vector<MapRecord> block(d.map_list().end() - 6, d.map_list().end());
    EXPECT_EQ(block, (std::vector<MapRecord>{{"S", 49, 2, 40, 0, 1},
                                             {"S", 49, 3, 40, 1, 1},
                                             {"S", 50, 2, 41, 0, 1},
                                             {"S", 50, 3, 41, 1, 1},
                                             {"S", 51, 2, 42, 0, 1},
                                             {"S", 51, 3, 42, 1, 1}}));
}

TEST(RowsToInputDf, ATextCellLastInTheRangeTakesItsPieces) {
    Fixture f;
    f.set("B5", 7).set("C5", 2).set("D5", "WEST PORTAL TO 1100 FT - ROUTE 1");
    Dravel d = f.dravel();
    // A text cell last in the range fills the remaining fields 2 to 7 with ten-character pieces,
    // and its record has width 6.
    d.rows_to_input_df(d.read_worksheet("S"), 4, 1, 3, 1, 3, 6);
    EXPECT_EQ(fields(d.input_df()[0]),
              (std::vector<Value>{7, 2, "WEST PORTA", "L TO 1100 ", "FT - ROUTE", " 1", "", ""}));
    EXPECT_EQ(d.map_list(), (std::vector<MapRecord>{{"S", 4, 1, 0, 0, 1}, {"S", 4, 2, 0, 1, 1}, {"S", 4, 3, 0, 2, 6}}));
}

TEST(ColumnsToRowInput, ATextCellFirstIsFollowedByTheOtherRows) {
    Fixture f;
    f.set("F3", "CHOPPER CONTROLLED").set("F4", 8).set("F5", 8.5).set("F7", 100);
    Dravel d = f.dravel();
    // This read goes down from F3. The text fills fields 0 to 3, and F4 through F7 take fields 4
    // to 7, with the empty F6 as an empty field.
    d.columns_to_row_input(d.read_worksheet("S"), 2, 5, 5, 1, 4);
    EXPECT_EQ(fields(d.input_df()[0]), (std::vector<Value>{"CHOPPER CO", "NTROLLED", "", "", 8, 8.5, Value(), 100}));
    std::vector<int> first_fields;
    for (const auto& r : d.map_list()) first_fields.push_back(r.field);
    EXPECT_EQ(first_fields, (std::vector<int>{0, 4, 5, 6, 7}));
    EXPECT_EQ(d.map_list()[0].width, 4);
    EXPECT_EQ(d.map_list()[4], (MapRecord{"S", 6, 5, 0, 7, 1}));
}

TEST(ReadPrimitives, ConvertOnlyWhenTheVersionAsksForIt) {
    Fixture f;
    f.set("A1", 25).set("B1", 1).set("C1", "x");
    const UnitList units{"C_F", "m_ft", "m_ft"};
    for (const char* version : {"SI", "IP"}) {
        Dravel d = f.dravel(version);
        // Under SI and IP the values pass through unconverted.
        d.rows_to_input_df(d.read_worksheet("S"), 0, 0, 3, 1, 0, 0, &units);
        EXPECT_EQ(fields(d.input_df()[0])[0], Value(25)) << version;
    }
    Dravel d = f.dravel("SI_TO_IP");
    d.rows_to_input_df(d.read_worksheet("S"), 0, 0, 3, 1, 0, 0, &units);
    d.columns_to_row_input(d.read_worksheet("S"), 0, 1, 1, 0, 0, &units);
    // C_F turns 25 into 77, m_ft turns 1 into 3.28, and text is left alone.
    EXPECT_EQ(fields(d.input_df()[0]),
              (std::vector<Value>{77.0, 3.28, "x", Value(), Value(), Value(), Value(), Value()}));
    // Here the vertical read gets 1 from B1, and the first unit, C_F, turns it into 33.8.
    EXPECT_EQ(fields(d.input_df()[1])[0], Value(33.8));  // the vertical read's first entry is C_F
}

TEST(ReadPrimitives, ATextWithALineBreakIsAnError) {
    Fixture f;
    f.set("D7", "TWO\nLINES");
    Dravel d = f.dravel();
    try {
        d.rows_to_input_df(d.read_worksheet("S"), 6, 3, 1, 1, 1, 8);
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_STREQ(
            e.what(),
            "Worksheet S, cell D7: the text \"TWO\nLINES\" holds a line break, which an input line cannot hold");
    }
    // A rejected cell adds no line.
    EXPECT_TRUE(d.input_df().empty());
}

TEST(ReadPrimitives, AJetFanLineThatCannotBeConvertedNamesItsCell) {
    Fixture f;
    f.set("B5", 1000).set("C5", 0.9).set("D5", 0).set("G5", 1.2);
    Dravel d = f.dravel("SI_TO_IP");
    try {
        // This uses the Form_7C conversion list for jet fans, where thrust becomes flow. A
        // velocity of 0 in D5 stops that conversion.
        d.rows_to_input_df(d.read_worksheet("S"), 4, 1, 7, 1, 0, 0, &form_si_2_ip("Form_7C"));
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_STREQ(e.what(),
                     "Worksheet S, cell D5: the jet fan's velocity is 0, so its thrust cannot be turned into a flow");
    }
}

TEST(ReadWorksheet, AMissingWorksheetIsNamed) {
    Fixture f;
    Dravel d = f.dravel();
    // Sheet names match without regard to case, and both names give the same Grid object.
    EXPECT_EQ(&d.read_worksheet("s"), &d.read_worksheet("S"));
    try {
        d.read_worksheet("F02B");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_STREQ(e.what(), "the workbook has no worksheet F02B");
    }
}

TEST(CreateMapDf, KeysTheRecordsByWorksheetRowAndColumn) {
    Fixture f;
    f.set("B2", 1).set("C2", "TEXT");
    Dravel d = f.dravel();
    d.rows_to_input_df(d.read_worksheet("S"), 1, 1, 2, 1, 2, 3);
    d.create_map_df();
    // map_lookup finds records by sheet, 0-based row and column. It gives nullptr for a cell or
    // sheet with no record.
    ASSERT_NE(d.map_lookup("S", 1, 2), nullptr);
    EXPECT_EQ(*d.map_lookup("S", 1, 2), (std::vector<MapRecord>{{"S", 1, 2, 0, 1, 3}}));
    EXPECT_EQ(d.map_lookup("S", 1, 3), nullptr);
    EXPECT_EQ(d.map_lookup("T", 1, 2), nullptr);
}

}  // namespace
}  // namespace kv::detail
