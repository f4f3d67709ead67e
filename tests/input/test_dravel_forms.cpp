// The form writers, each on a small workbook written by the test.
#include <gtest/gtest.h>

#include "dravel_detail.h"
#include "workbook_builder.h"

namespace kv::detail {
namespace {

using test::WorkbookBuilder;
using Lines = std::vector<std::string>;

// An expected input line from its field texts.
std::string L(const std::vector<std::string>& fields) {
    // Each field is padded with spaces to 10 characters and longer fields are kept whole; trailing
    // spaces are then cut, so empty last fields vanish. L({"1.", "0."}) is "1." followed by eight
    // spaces and "0.".
    std::string s;
    for (const auto& f : fields) s += f + std::string(f.size() < 10 ? 10 - f.size() : 0, ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Each line is stored without its '\n'; text that ends in a newline gives no trailing empty line,
// and empty text gives no lines.
Lines split_lines(const std::string& text) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The lines that one form writer appends, after Form 1 and the form counts.
Lines form_lines(const WorkbookBuilder& b, const std::string& version, void (Dravel::*form)()) {
    // The form writers expect Form 1 and its variables to have run, so both run first; before
    // counts the input_df entries at that point.
    Dravel d = Dravel::unbuilt(b.read_back(), version);
    d.form_01();
    d.form_01_variables();
    const std::size_t before = d.input_df().size();
    (d.*form)();
    // The lines of the whole file are rendered, and the entries added by the form are the lines
    // from index before on; this relies on one input_df entry per line.
    d.create_base_string();
    Lines all = split_lines(d.base_string());
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// Runs the full build and returns the DravelError text, or "no error"; any other exception fails
// the test.
std::string build_error(const WorkbookBuilder& b, const std::string& version = "SI") {
    Dravel d = Dravel::unbuilt(b.read_back(), version);
    try {
        d.build();
    } catch (const DravelError& e) {
        return e.what();
    }
    return "no error";
}

// ---- Form 1 -----------------------------------------------------------------------------------------

TEST(Form01, TrailingBlankTitlesAreDropped) {
    WorkbookBuilder b = test::minimal_dravel();
    // D8 holds only spaces and counts as blank. D4 stays blank between two titles and is kept as
    // an empty line, while the blank titles after THIRD are dropped.
    b.set("F01", "D3", "FIRST").set("F01", "D5", "THIRD").set("F01", "D8", "   ");
    Dravel d = Dravel::unbuilt(b.read_back(), "SI");
    d.form_01();
    d.create_base_string();
    Lines lines = split_lines(d.base_string());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), (Lines{"FIRST", "", "THIRD", L({"1.", "0.", "0."})}));
    // The removed lines leave no map records behind.
    for (const auto& r : d.map_list()) EXPECT_FALSE(r.sheet == "F01" && r.row >= 5 && r.row <= 21);

    b.set("F01", "D3", Value()).set("F01", "D5", Value());
    Dravel empty = Dravel::unbuilt(b.read_back(), "SI");
    empty.form_01();
    empty.create_base_string();
    // With every title empty, exactly one blank line is still written before the Form 1B line.
    EXPECT_EQ(split_lines(empty.base_string())[0], "");  // exactly one blank title line
    EXPECT_EQ(split_lines(empty.base_string())[1], L({"1.", "0.", "0."}));
}

TEST(Form01, IpFilesInsertAZeroIntoForm1DAndDropForm1H) {
    WorkbookBuilder b = test::minimal_dravel();
    // Form 1D is D34 to D40, seven values.
    b.column("F01", "D34", {10, 20, 2, 25, 3, 1, 4});
    b.column("F01", "D49", {20, 15, 101.3, 20, 15, 20, 15, 5});
    Dravel d = Dravel::unbuilt(b.read_back(), "SI_TO_IP");
    d.form_01();
    d.create_base_string();
    Lines lines = split_lines(d.base_string());
    ASSERT_EQ(lines.size(), 7u);  // title, 1B to 1G
    // In the IP file a 0 goes in after the fifth value, so D39 and D40 become the seventh and
    // eighth fields.
    EXPECT_EQ(lines[3], L({"10.", "20.", "2.", "25.", "3.", "0.", "1.", "4."}));
    // 20 and 15 become 68 and 59, Celsius to Fahrenheit.
    EXPECT_EQ(lines[5], L({"68.", "59.", "29.9139", "68.", "59.", "68.", "59.", "9."}));  // Form 1F converted
    // The map follows the values: D39 and D40 are the seventh and eighth fields.
    d.create_map_df();
    // Row 37 and column 3 are cell D38, field 4 counted from 0; D39 moves to field 6 because of
    // the inserted 0.
    EXPECT_EQ(d.map_lookup("F01", 37, 3)->front().field, 4);
    EXPECT_EQ(d.map_lookup("F01", 38, 3)->front().field, 6);
    EXPECT_EQ(d.map_lookup("F01", 39, 3)->front().field, 7);
    // Row 64 has no record in the IP file.
    EXPECT_EQ(d.map_lookup("F01", 64, 3), nullptr);

    Dravel si = Dravel::unbuilt(b.read_back(), "SI");
    si.form_01();
    si.create_base_string();
    lines = split_lines(si.base_string());
    // The SI file keeps Form 1H, one more line than the IP file.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], L({"10.", "20.", "2.", "25.", "3.", "1.", "4."}));
    EXPECT_EQ(lines[7], L({"0.", "0.", "0.", "0.", "0."}));  // Form 1H
}

// ---- Forms 2 to 7 -------------------------------------------------------------------------------

TEST(Form02, WritesLineSectionsThenVentilationShaftSections) {
    WorkbookBuilder b = test::minimal_dravel();
    // Three sections, one of them a ventilation shaft: two line sections come from F02A, then one
    // from F02B, and row 7 of F02A lies past the count and is ignored.
    b.set("F01", "D35", 3).set("F01", "D36", 1);
    b.row("F02A", "B5", {1, 1, 2, 3, 4}).row("F02A", "B6", {2, 2, 3, 1, 9}).row("F02A", "B7", {8, 8, 8, 8, 8});
    b.row("F02B", "B5", {3, 3, 4, 50});
    EXPECT_EQ(
        form_lines(b, "SI", &Dravel::form_02),
        (Lines{L({"1.", "1.", "2.", "3.", "4."}), L({"2.", "2.", "3.", "1.", "9."}), L({"3.", "3.", "4.", "50."})}));
}

TEST(Form02, CountsThatCannotBeUsedAreNamed) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D35", Value());
    EXPECT_EQ(build_error(b), "Worksheet F01, cell D35: the number of sections is empty");
    b.set("F01", "D35", "three");
    EXPECT_EQ(build_error(b), "Worksheet F01, cell D35: the number of sections holds the text \"three\", not a number");
    b.set("F01", "D35", 2.5);
    EXPECT_EQ(build_error(b), "Worksheet F01, cell D35: the number of sections is 2.5, not a whole number");
    b.set("F01", "D35", 1).set("F01", "D36", 2);
    EXPECT_EQ(build_error(b),
              "Worksheet F01, cell D36: the 2 ventilation shaft sections are more than the 1 sections of cell D35");
    b.set("F01", "D36", 1);
    // Once both counts are usable, the next failure is the missing F02B sheet.
    EXPECT_EQ(build_error(b), "the workbook has no worksheet F02B");
}

WorkbookBuilder form_03_workbook() {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D29", 1);  // environmental control load: Form 3F lines
    // Section 1: 3 subsegments in the ranges 1-2 and 3-3, 1 heat source.
    b.row("F03", "B5", {1, 1, "SECTION ONE"});
    b.row("F03", "E5", {100, 20, 18, 1, 1});
    b.row("F03", "J5", {1, 2, 3, 4, 5, 6, 7, 8});
    b.row("F03", "R5", {10, 20, 30, 40, 50, 60, 70, 80});
    b.row("F03", "Z5", {0.5, 0, 0, 0, 5, 3, 1});
    b.row("F03", "AG5", {1, 3, 1, 700, 0, "3RD RAIL LOSS, TUNNEL LIGHTING"});
    b.row("F03", "AM5", {1, 2, 30, 30, 25});
    b.row("F03", "AM6", {3, 3, 31, 31, 26});
    b.row("F03", "AR5", {2, 20, 0.7, 0.025, 1.33, 0.03, 15});
    b.set("F03", "B6", 99);  // the second range row is no section
    // Section 2: 1 subsegment, no heat source.
    b.row("F03", "B7", {2, 1, "SECTION TWO"});
    b.row("F03", "Z7", {0, 0, 0, 0, 5, 1, 0});
    b.row("F03", "AM7", {1, 1, 30, 30, 25});
    return b;
}

TEST(Form03, WritesEachSectionWithItsHeatSourcesAndRanges) {
    Lines lines = form_lines(form_03_workbook(), "SI", &Dravel::form_03);
    // Section two has nothing in E:Y, so those three lines are written empty rather than left out;
    // with 0 heat sources there is no AG line, and its empty AR row gives the final empty line.
    EXPECT_EQ(lines, (Lines{
                         "1.        1.        SECTION ONE",
                         L({"100.", "20.", "18.", "1.", "1."}),
                         L({"1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."}),
                         L({"10.", "20.", "30.", "40.", "50.", "60.", "70.", "80."}),
                         L({"0.5", "0.", "0.", "0.", "5.", "3.", "1."}),
                         L({"1.", "3.", "1.", "700.", "0.", "3RD RAIL L", "OSS, TUNNE", "L LIGHTING"}),
                         L({"1.", "2.", "30.", "30.", "25."}),
                         L({"3.", "3.", "31.", "31.", "26."}),
                         L({"2.", "20.", "0.7", "0.025", "1.33", "0.03", "15."}),
                         "2.        1.        SECTION TWO",
                         "",
                         "",
                         "",
                         L({"0.", "0.", "0.", "0.", "5.", "1.", "0."}),
                         L({"1.", "1.", "30.", "30.", "25."}),
                         "",
                     }));
}

TEST(Form03, ConvertsWithItsLists) {
    Lines lines = form_lines(form_03_workbook(), "SI_TO_IP", &Dravel::form_03);
    // 100 becomes 328.08, metres to feet; the range line below shows 30 becoming 86, Celsius to
    // Fahrenheit.
    EXPECT_EQ(lines[1], L({"328.08", "215.3", "59.06", "1.", "1."}));
    EXPECT_EQ(lines[5], L({"1.", "3.", "1.", "2388.5", "0.", "3RD RAIL L", "OSS, TUNNE", "L LIGHTING"}));
    EXPECT_EQ(lines[6], L({"1.", "2.", "86.", "86.", "77."}));
}

TEST(Form03, BadCountsAndEndlessRangesAreNamed) {
    WorkbookBuilder b = form_03_workbook();
    // AE holds the subsegment count and AF the heat-source count: Z7 to AF7 are 0, 0, 0, 0, 5, 1,
    // 0.
    b.set("F03", "AE7", Value());
    EXPECT_EQ(build_error(b), "Worksheet F03, cell AE7: the number of subsegments is empty");
    b = form_03_workbook();
    b.set("F03", "AF5", "one");
    EXPECT_EQ(build_error(b),
              "Worksheet F03, cell AF5: the number of heat sources holds the text \"one\", not a number");
    b = form_03_workbook();
    b.set("F03", "AN6", 2);  // the ranges never reach subsegment 3
    // With ranges 1-2 and 3-2, reading goes on through row 7, section two's range, to the empty
    // AN8.
    EXPECT_EQ(
        build_error(b),
        "Worksheet F03, cell AN8: the subsegment ranges of the section on row 5 stop before its 3 subsegments are "
        "reached (the last subsegment is empty)");
}

TEST(Form04, WritesTwoLinesPerUnsteadyHeatSource) {
    WorkbookBuilder b = test::minimal_dravel();
    // D39 gives the number of unsteady heat sources, two here.
    b.set("F01", "D39", 2);
    b.row("F04", "B5", {"FIRE IN SECTION 3", 3, 1}).row("F04", "E5", {1000, 500, 0, 100, 20, 4});
    b.row("F04", "B6", {"SECOND", 4, 2}).row("F04", "E6", {1, 2, 3, 4, 5, 6});
    // The description is cut into 10-character fields over four columns; the section and the
    // second number follow it.
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_04),
              (Lines{L({"FIRE IN SE", "CTION 3", "", "", "3.", "1."}), L({"1000.", "500.", "0.", "100.", "20.", "4."}),
                     L({"SECOND", "", "", "", "4.", "2."}), L({"1.", "2.", "3.", "4.", "5.", "6."})}));
}

TEST(Form05, TheShaftTypeAndFanTypesChooseTheFanLine) {
    WorkbookBuilder b = test::minimal_dravel();
    // A type 3 shaft with 2 subsegments takes its fan line from Q:T even without fan types.
    b.row("F05", "B5", {103, 3, "FAN SHAFT"}).row("F05", "E5", {2, 1, 10, 1000, 32, 32, 32, 60});
    b.row("F05", "M5", {9, 9, 9, 9}).row("F05", "Q5", {1, 0, 3000, 1});
    b.row("F05", "U5", {35, 200, 60, 1.44, 1.44, 0, 0}).row("F05", "U6", {50, 200, 60, 1.44, 1.44, 0, 0});
    b.set("F05", "B6", 999);  // inside the first shaft's subsegment rows
    // A type 1 shaft: no fan line while there are no fan types.
    b.row("F05", "B7", {104, 1, "STAIR"}).row("F05", "E7", {1, 1, 10, 1000, 32, 32, 32, 60});
    b.row("F05", "M7", {0, 0, 0, 0}).row("F05", "U7", {20, 96.5, 40, 4, 5, 0, 0});
    Lines lines = form_lines(b, "SI", &Dravel::form_05);
    EXPECT_EQ(lines,
              (Lines{"103.      3.        FAN SHAFT", L({"2.", "1.", "10.", "1000.", "32.", "32.", "32.", "60."}),
                     L({"1.", "0.", "3000.", "1."}), L({"35.", "200.", "60.", "1.44", "1.44", "0.", "0."}),
                     L({"50.", "200.", "60.", "1.44", "1.44", "0.", "0."}), "104.      1.        STAIR",
                     L({"1.", "1.", "10.", "1000.", "32.", "32.", "32.", "60."}),
                     L({"20.", "96.5", "40.", "4.", "5.", "0.", "0."})}));
    // A fan-type count in D40 makes the type 1 shaft write M:P as well, which adds the eighth line
    // of zeros.
    b.set("F01", "D40", 1);  // with fan types, the type 1 shaft writes M:P
    lines = form_lines(b, "SI", &Dravel::form_05);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[7], L({"0.", "0.", "0.", "0."}));
}

TEST(Form06, TheNodeTypesChooseTheLines) {
    WorkbookBuilder b = test::minimal_dravel();
    // Row 6 (3, 3) writes B:D, E:J and S:V. Row 7 (6, 2) writes AN:AS before AG:AM, and row 8 (8,
    // 1) writes AT:AY.
    b.row("F06", "B5", {6, 7, 1});  // aerodynamic type 7, thermodynamic 1: only B:D
    b.row("F06", "B6", {3, 3, 3}).row("F06", "E6", {0, 0, 25, 25, 0, 0}).row("F06", "S6", {1, 5, 3, 2});
    b.row("F06", "B7", {4, 6, 2}).row("F06", "AG7", {1, 2, 3, 4, 5, 6, 7}).row("F06", "AN7", {11, 12, 13, 14, 15, 16});
    b.row("F06", "B8", {5, 8, 1}).row("F06", "AT8", {21, 22, 23, 24, 25, 26});
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_06),
              (Lines{L({"6.", "7.", "1."}), L({"3.", "3.", "3."}), L({"0.", "0.", "25.", "25.", "0.", "0."}),
                     L({"1.", "5.", "3.", "2."}), L({"4.", "6.", "2."}), L({"11.", "12.", "13.", "14.", "15.", "16."}),
                     L({"1.", "2.", "3.", "4.", "5.", "6.", "7."}), L({"5.", "8.", "1."}),
                     L({"21.", "22.", "23.", "24.", "25.", "26."})}));
    // Wall temperatures of 0 mean no value and stay 0 in IP files.
    Lines ip = form_lines(b, "SI_TO_IP", &Dravel::form_06);
    // 25 becomes 77, Celsius to Fahrenheit, while 0 is kept.
    EXPECT_EQ(ip[2], L({"0.", "0.", "77.", "77.", "0.", "0."}));
}

TEST(Form07, FanTypesJetFansAndDampers) {
    WorkbookBuilder b = test::minimal_dravel();
    b.row("F07", "B5", {"FAN TYPE 1 - TUNNEL EXHAUST FAN", 1.2, 15, -500, 100});
    b.row("F07", "G5", {1000, 0, 750, 30, 500, 50, 100, 70});
    b.row("F07", "O5", {0, 0, 0, 0, 0, 0, 0, 0});
    b.row("F07C", "B5", {1000, 0.9, 30, 1, 1, 1.2, 5});
    b.row("F07D", "B5", {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_07),
              (Lines{"FAN TYPE 1 - TUNNEL EXHAUST FAN         1.2       15.       -500.     100.",
                     L({"1000.", "0.", "750.", "30.", "500.", "50.", "100.", "70."}),
                     L({"0.", "0.", "0.", "0.", "0.", "0.", "0.", "0."})}));
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_07c), (Lines{L({"1000.", "0.9", "30.", "1.", "1.", "1.2", "5."})}));
    // In the IP file the sixth field is empty and the seventh is 0.
    EXPECT_EQ(form_lines(b, "SI_TO_IP", &Dravel::form_07c),
              (Lines{L({"58860.", "0.9", "5906.", "1.", "1.", "", "0."})}));
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_07d), (Lines{L({"1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."})}));
}

TEST(Form07, JetFansConvertedToSiUseTheAmbientDensity) {
    WorkbookBuilder b = test::minimal_dravel();
    b.column("F01", "D49", {60, 60, 30, 60, 60, 60, 60, 10});
    b.row("F07C", "B5", {21188.8, 0.9, 1968.504, 1, 1, 0.075, 0});
    Lines lines = form_lines(b, "IP_TO_SI", &Dravel::form_07c);
    // The density comes from F01 D49 and D51, here 60 and 30, and both density fields of the
    // expected line derive from it.
    const double rho = ambient_density(60, 30);
    EXPECT_EQ(lines,
              (Lines{L({format_numeric_entry(rho * 100), "0.9", "10.", "1.", "1.", format_numeric_entry(rho)})}));
    b.set("F01", "D49", Value());
    // Without the temperature the density cannot be formed, and the error names both the F07C cell
    // and the F01 cell behind it.
    EXPECT_EQ(build_error(b, "IP_TO_SI"),
              "Worksheet F07C, cell B5: the ambient air density is not known (cell D49 of worksheet F01, the ambient "
              "air temperature, is not a number)");
}

// ---- Forms 8 to 10 -----------------------------------------------------------------------------------

WorkbookBuilder trains_workbook(int option) {
    WorkbookBuilder b = test::minimal_dravel();
    // D26 chooses the option that decides which Form 8 lines are written.
    b.set("F01", "D26", option);
    // Route 1: 2 train groups, 1 track section; route 2: 1 group, 2 track sections.
    b.set("F08A", "B5", "ROUTE 1 - WEST TO EAST").row("F08A", "C5", {0, 2, 1, 0, 1, 20, 0});
    b.set("F08A", "B6", "ROUTE 2").row("F08A", "C6", {0, 1, 2, 40, 2, 30, 0});
    b.row("F08B", "B4", {30, 1, 90});
    b.row("F08C", "B5", {1000, 0, 0.1, Value(), 50, 1, 1});
    b.row("F08C", "J5", {1800, 0, -0.2, Value(), 45, 7, 0}).row("F08C", "J6", {2200, 0, 2, Value(), 50, 7, 0});
    b.column("F08D", "D2", {1, 350}).row("F08D", "B7", {2780, 30, 100});
    b.column("F08D", "G2", {2, 200}).row("F08D", "E7", {2780, 30, 125}).row("F08D", "E8", {3000, 20, 60});
    b.set("F08E", "F2", 1).row("F08E", "B6", {0, 10, 1, 1, 1});
    b.set("F08E", "K2", 0);
    b.column("F08F", "D2", {2, 1000}).column("F08F", "D5", {1, 5});
    b.column("F08F", "G2", {1, 1000}).set("F08F", "G5", -15);
    return b;
}

TEST(Form08, EachRouteReadsItsOwnBandOfColumns) {
    Lines lines = form_lines(trains_workbook(1), "SI", &Dravel::form_08);
    // With option 1, route 1's stops come from F08C B:H and route 2's from J:P. F08F D2 gives 2,
    // so two single-value lines (D5, D6) follow; route 2's count of 1 gives only G5.
    EXPECT_EQ(lines, (Lines{"ROUTE 1 - WEST TO EAST", L({"0.", "2.", "1.", "0.", "1.", "20.", "0."}),
                            L({"30.", "1.", "90."}), L({"1000.", "0.", "0.1", "", "50.", "1.", "1."}),
                            L({"1.", "350."}), L({"2780.", "30.", "100."}), L({"2.", "1000."}), "1.", "5.",
                            // the second route's stops come from E:G and their count from G2
                            "ROUTE 2", L({"0.", "1.", "2.", "40.", "2.", "30.", "0."}),
                            L({"1800.", "0.", "-0.2", "", "45.", "7.", "0."}),
                            L({"2200.", "0.", "2.", "", "50.", "7.", "0."}), L({"2.", "200."}),
                            L({"2780.", "30.", "125."}), L({"3000.", "20.", "60."}), L({"1.", "1000."}), "-15."}));
}

TEST(Form08, SpeedTimePointsForOption3) {
    Lines lines = form_lines(trains_workbook(3), "SI", &Dravel::form_08);
    // Option 3 writes the F08E count and points instead of stops: route 1's count of 1 brings the
    // B6 row, and route 2's count of 0 brings none.
    EXPECT_EQ(lines,
              (Lines{"ROUTE 1 - WEST TO EAST", L({"0.", "2.", "1.", "0.", "1.", "20.", "0."}), L({"30.", "1.", "90."}),
                     "1.", L({"0.", "10.", "1.", "1.", "1."}), L({"2.", "1000."}), "1.", "5.", "ROUTE 2",
                     L({"0.", "1.", "2.", "40.", "2.", "30.", "0."}), "0.", L({"1.", "1000."}), "-15."}));
    // Option 0 writes no Form 8 at all.
    EXPECT_TRUE(form_lines(trains_workbook(0), "SI", &Dravel::form_08).empty());
}

WorkbookBuilder train_types_workbook(int option) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D26", option);
    // Column F: controller 2 with flywheel option 2; column H: controller 1. Column G is no train type.
    for (const char* col : {"F", "H"}) {
        std::vector<Value> values(108);
        // From row 4 down, each cell holds its own row number, so every expected value shows the
        // row it came from.
        for (int i = 3; i < 108; ++i) values[static_cast<std::size_t>(i)] = i + 1;
        values[2] = std::string("TRAIN IN ") + col;
        values[40] = "MOTOR";
        values[60] = std::string(col) == "F" ? 2 : 1;  // X61: controller
        values[70] = 2;                                // X71: flywheel option
        b.column("F09", std::string(col) + "1", values);
    }
    // A single value in column G does not make it a train type.
    b.set("F09", "G20", 5);
    return b;
}

TEST(Form09, TheControllerAndFlywheelChooseTheLines) {
    Lines lines = form_lines(train_types_workbook(1), "SI", &Dravel::form_09);
    auto count_of = [&](const std::string& first) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(first, 0) == 0; });
    };
    // Train F: 9A-9G (12 lines), 9H (2), 9I, 9J, 9K (2) = 18; train H: 12 + 9I + 9J = 14.
    ASSERT_EQ(lines.size(), 32u);
    // The train title fills 40 columns, followed by rows 4 to 7.
    EXPECT_EQ(lines[0], "TRAIN IN F                              4.        5.        6.        7.");
    EXPECT_EQ(lines[6], L({"MOTOR", "", "", "", "42.", "43."}));
    EXPECT_EQ(lines[11], "2.");
    EXPECT_EQ(lines[13], L({"67.", "68.", "69.", "70.", "2."}));
    EXPECT_EQ(lines[16], L({"97.", "98.", "99.", "100.", "101."}));
    EXPECT_EQ(lines[17], L({"102.", "103.", "104.", "105.", "106.", "107.", "108."}));
    EXPECT_EQ(lines[18], "TRAIN IN H                              4.        5.        6.        7.");
    // Only train F (controller 2) writes the 9K line that begins with row 97.
    EXPECT_EQ(count_of("97. "), 1);
    // Option 3 writes only 9A to 9E.
    EXPECT_EQ(form_lines(train_types_workbook(3), "SI", &Dravel::form_09).size(), 12u);
}

TEST(Form10, WritesOneLinePerTrain) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D26", 1).row("F10", "B5", {877, 19.25, 1, 1, 24, 40, 0, 0});
    // 24 and 40 become 75.2 and 104, Celsius to Fahrenheit; the other converted values come from
    // the same table.
    EXPECT_EQ(form_lines(b, "SI_TO_IP", &Dravel::form_10),
              (Lines{L({"2877.3", "11.9614", "1.", "1.", "75.2", "104.", "0.", "0."})}));
}

// ---- Forms 11 to 14 and the restart line ----------------------------------------------------------

TEST(Form11, SectionNumbersComeOnlyWithSeveralZones) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D43", 1).row("F11A", "B5", {1, 20, 24, 18, 27, 21}).row("F11A", "B6", {2, 1, 24, 18, 27, 21});
    std::vector<Value> sections;
    for (std::int64_t i = 1; i <= 20; ++i) sections.emplace_back(i);
    b.column("F11B", "B3", sections).set("F11B", "C3", 110);
    // With a single zone, the section numbers of F11B are not written.
    Lines one_zone = form_lines(b, "SI", &Dravel::form_11);
    EXPECT_EQ(one_zone,
              (Lines{L({"1.", "20.", "24.", "18.", "27.", "21."}), L({"2.", "1.", "24.", "18.", "27.", "21."})}));
    b.set("F01", "D43", 2);
    // With two zones, the first zone's 20 sections follow its line, eight to a line (8, 8, 4), and
    // C3's value comes last.
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_11),
              (Lines{L({"1.", "20.", "24.", "18.", "27.", "21."}), L({"1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."}),
                     L({"9.", "10.", "11.", "12.", "13.", "14.", "15.", "16."}), L({"17.", "18.", "19.", "20."}),
                     L({"2.", "1.", "24.", "18.", "27.", "21."}), "110."}));
}

TEST(Form12And13, ReadTheirHeadersAndScans) {
    WorkbookBuilder b = test::minimal_dravel();
    b.column("F12", "D2", {5, 8}).row("F12", "B5", {1, 180, 1, 1, 1, 1}).row("F12", "B7", {9, 10, 9, 4, 2, 4});
    b.row("F13", "B4", {10, 990, 10}).row("F13", "B5", {11, 991, 11, 1});
    // F12 rows 5 and 7 are written while the empty row 6 is skipped; the header line comes from D2
    // and D3.
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_12), (Lines{L({"5.", "8."}), L({"1.", "180.", "1.", "1.", "1.", "1."}),
                                                            L({"9.", "10.", "9.", "4.", "2.", "4."})}));
    // In the IP file the first header value 5 becomes 9.
    EXPECT_EQ(form_lines(b, "SI_TO_IP", &Dravel::form_12)[0], L({"9.", "8."}));
    EXPECT_EQ(form_lines(b, "SI", &Dravel::form_13),
              (Lines{L({"10.", "990.", "10."}), L({"11.", "991.", "11.", "1."})}));
}

TEST(Form14, CoolingPipesAndTheirConnections) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D69", 1);
    // Pipe 1: 2 inlets, 3 sections; pipe 2: no inlets, 1 section and an empty connection column.
    b.set("F14AB", "B4", "PIPE ONE").row("F14AB", "C4", {2, 3, 0.1, 20, 0.5, 1, 2});
    b.row("F14AB", "J4", {1, 5, 10}).row("F14AB", "J5", {2, 6, 11});
    b.set("F14AB", "B5", 777);  // inside pipe 1's inlet rows
    b.set("F14AB", "B6", "PIPE TWO").row("F14AB", "C6", {0, 1, 0.1, 20, 0.5, 1, 2});
    b.column("F14C", "B4", {12, 0, -4});
    Lines lines = form_lines(b, "SI", &Dravel::form_14);
    // A positive connection value is written with a leading plus sign, and 0 and negative values
    // without one.
    EXPECT_EQ(lines, (Lines{"PIPE ONE", L({"2.", "3.", "0.1", "20.", "0.5", "1.", "2."}), L({"1.", "5.", "10."}),
                            L({"2.", "6.", "11."}), "+12.", "0.", "-4.", "PIPE TWO",
                            L({"0.", "1.", "0.1", "20.", "0.5", "1.", "2."})}));
    b.set("F01", "D69", 0);
    // With D69 set to 0, Form 14 writes nothing.
    EXPECT_TRUE(form_lines(b, "SI", &Dravel::form_14).empty());
}

TEST(Form14, ConnectionValuesHaveNoMapRecords) {
    WorkbookBuilder b = test::minimal_dravel();
    b.set("F01", "D69", 1).set("F14AB", "B4", "PIPE").row("F14AB", "C4", {0, 1, 0.1, 20, 0.5, 1, 2});
    b.set("F14C", "B4", 3);
    Dravel d = Dravel::unbuilt(b.read_back(), "SI");
    d.build();
    d.create_map_df();
    // Rows and columns count from 0, so the F14C connection cell has no record while the pipe
    // line's cell C4 has one.
    EXPECT_EQ(d.map_lookup("F14C", 3, 1), nullptr);
    EXPECT_NE(d.map_lookup("F14AB", 3, 2), nullptr);
}

TEST(Restart, TheRestartLineComesLastWhenAsked) {
    WorkbookBuilder b = test::minimal_dravel();
    b.row("F13", "B4", {10, 990, 10});
    // D48 asks for the restart line, and G48 gives its text.
    b.set("F01", "D48", 1.5).set("F01", "G48", "RESTART.DAT");
    Dravel d = Dravel::unbuilt(b.read_back(), "SI");
    d.build();
    Lines lines = split_lines(d.base_string());
    EXPECT_EQ(lines.back(), "RESTART.DAT");
    EXPECT_EQ(lines[lines.size() - 2], L({"10.", "990.", "10."}));
    // 0.5 is taken as 0, so no restart line is written.
    b.set("F01", "D48", 0.5);  // taken as a whole number: 0
    Dravel none = Dravel::unbuilt(b.read_back(), "SI");
    none.build();
    EXPECT_EQ(split_lines(none.base_string()).back(), L({"10.", "990.", "10."}));
}

TEST(Build, AMissingWorksheetStopsTheBuild) {
    // An empty builder instead of the minimal workbook: with 0 sections and 0 heat sources no Form
    // 2 sheet is read, so F03 is the first sheet found missing.
    WorkbookBuilder b;
    b.set("F01", "D3", "ONLY F01");
    b.column("F01", "D35", {0, 0});
    b.set("F01", "D39", 0);
    EXPECT_EQ(build_error(b), "the workbook has no worksheet F03");
}

}  // namespace
}  // namespace kv::detail
