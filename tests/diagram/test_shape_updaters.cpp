// The eight updaters on template shapes built by page_builder: what each
// writes for the results at a time, and when it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "KV_shape_updaters.h"
#include "page_builder.h"

namespace kv {
namespace {

using test::own_cell;
using test::own_text;
using test::parse_xml;
using test::shape_named;

// Runs each updater on a one-shape page parsed from builder XML, then reads the result back
// through own_cell and own_text on shapes found by ID or by name. Most tests loop over a case
// table under SCOPED_TRACE so a failing row names its segment or time. Failure tests call
// expect_failure to match the exact ShapeUpdateError text, then check which writes already
// happened, which pins down the order in which each updater reads, looks up and writes. kDegree is
// appended to the expected temperature strings.
constexpr const char* kDegree = "\xC2\xB0";

// Uses local-name() so the XPath matches Shape elements whatever namespace prefix the page uses,
// and returns the first match. A missing ID records a non-fatal failure and hands back an empty
// node rather than stopping the test.
pugi::xml_node by_id(const std::unique_ptr<pugi::xml_document>& doc, int id) {
    const std::string path = "//*[local-name()='Shape'][@ID='" + std::to_string(id) + "']";
    pugi::xml_node n = doc->select_node(path.c_str()).node();
    EXPECT_TRUE(n) << "no shape with ID " << id;
    return n;
}

// Wraps a single shape's XML in a full page with test::page_xml and parses it, so each case starts
// from a fresh document.
std::unique_ptr<pugi::xml_document> page_of(const std::string& shape) { return parse_xml(test::page_xml(shape)); }

// Expects `fn` to throw ShapeUpdateError with exactly `message`.
template <class Fn>
void expect_failure(Fn&& fn, const std::string& message) {
    // Only ShapeUpdateError is caught. Any other exception escapes and errors the test. A normal
    // return is reported as a failure naming the expected message.
    try {
        fn();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const ShapeUpdateError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Builds a table whose only index level is the Segment column. The updaters below look rows up by
// this segment key, and other tests add their value columns to it.
Table segment_table(const std::vector<std::int64_t>& segments) {
    Table t;
    Column seg = Column::ints("Segment", segments);
    seg.narrow_integers();
    t.add_level(std::move(seg));
    return t;
}

// ---- Dampers --------------------------------------------------------------------

TEST(UpdateDamper, ShowsTheStatusAndColoursEveryNestedLine) {
    // Positions are keyed by int64 segment number. Segment 833 is deliberately left out to
    // exercise the unknown case.
    Map positions;
    positions.set(MapKey{std::int64_t{831}}, Value("OPEN"));
    positions.set(MapKey{std::int64_t{832}}, Value("CLOSED"));
    struct Case {
        const char* segment;
        const char* status;
        const char* colour;
        const char* formula;
    };
    // Each case gives the segment written into the damper's user row, the expected status text,
    // and the LineColor value and formula. The absent segment 833 yields 'STATUS?' in yellow
    // rather than an error.
    const Case cases[] = {
        {"831", "OPEN", "#ffffff", "THEMEGUARD(RGB(255,255,255))"},
        {"832", "CLOSED", "#FF0000", "THEMEGUARD(RGB(255,0,0))"},
        {"833", "STATUS?", "#ffff00", "THEMEGUARD(RGB(255,255,0))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        auto doc = page_of(test::damper_shape(1, c.segment));
        update_damper(by_id(doc, 1), &positions);
        EXPECT_EQ(own_text(shape_named(*doc, "ZP01_Damper_Position")), c.status);
        // The lines (4, 6) and the nested group (5) are coloured; the group
        // of closed lines itself (3) is not.
        for (int id : {4, 5, 6}) {
            SCOPED_TRACE(id);
            // Both the V value and the F formula are checked, since the updater writes the colour
            // in both forms.
            EXPECT_EQ(own_cell(by_id(doc, id), "LineColor"), c.colour);
            EXPECT_EQ(own_cell(by_id(doc, id), "LineColor", "F"), c.formula);
        }
        EXPECT_EQ(own_cell(by_id(doc, 3), "LineColor"), "<none>");
    }
}

// Errors are checked in the order the updater meets them: missing positions, then an unparsable
// segment, then a missing sub-shape.
TEST(UpdateDamper, FailsWithoutPositionsABadRowOrItsLinesKeepingWhatItWrote) {
    Map positions;
    positions.set(MapKey{std::int64_t{832}}, Value("CLOSED"));
    auto doc = page_of(test::damper_shape(1, "832"));
    // A null positions map fails before the shape is read at all.
    expect_failure([&] { update_damper(by_id(doc, 1), nullptr); },
                   "Damper shape 'Damper 1' (ID 1): the results have no damper positions (Form 5 was not read)");

    // '12.5' fails the whole-number check. The status text stays 'old', so the segment is parsed
    // before anything is written.
    auto bad_row = page_of(test::damper_shape(1, "12.5"));
    expect_failure([&] { update_damper(by_id(bad_row, 1), &positions); },
                   "Damper shape 'Damper 1' (ID 1): its user row Damper_Segment holds '12.5', which is not a whole "
                   "segment number");
    EXPECT_EQ(own_text(shape_named(*bad_row, "ZP01_Damper_Position")), "old");

    // Without its closed lines the status text is still written.
    auto no_lines = page_of(test::shape_xml("Damper 1", 1, test::user_rows({{"Damper_Segment", "832"}}),
                                            {test::shape_xml("ZP01_Damper_Position", 2, "<Text>old</Text>"),
                                             test::shape_xml("Damper_Closed_Lines.4", 4, "")}));
    // The gui sink collects status lines. The sub-shape named 'Damper_Closed_Lines.4' does not
    // satisfy the lookup, and exactly one line mentioning it with its ID is expected alongside the
    // failure.
    test::StatusLines gui;
    expect_failure([&] { update_damper(by_id(no_lines, 1), &positions, &gui); },
                   "Damper shape 'Damper 1' (ID 1): it has no sub-shape named 'Damper_Closed_Lines' to style");
    EXPECT_EQ(own_text(by_id(no_lines, 2)), "CLOSED");
    ASSERT_EQ(gui.lines.size(), 1u);
    EXPECT_NE(gui.lines[0].find("'Damper_Closed_Lines.4' (ID 4)"), std::string::npos) << gui.lines[0];
}

// ---- Fans -----------------------------------------------------------------------

Table fan_table() {
    // Row 7 carries the non-numeric fan_on 'abc', and row 6 carries direction 2, which has no
    // style. Row 832 has on and off both 0. All values are text columns, so the updater must parse
    // them itself.
    Table t = segment_table({931, 832, 5, 6, 7});
    t.set_name("form5_fan_data");
    t.add_column(Column::texts("fan_type", {"1", "2", "1", "1", "1"}));
    t.add_column(Column::texts("fan_on", {"100", "0", "20", "20", "abc"}));
    t.add_column(Column::texts("fan_off", {"200", "0", "9999", "9999", "9999"}));
    t.add_column(Column::texts("fan_direction", {"-1", "1", "1", "2", "1"}));
    return t;
}

TEST(UpdateFan, FillsTheBladesAndSetsTheArrowheadsByStatusAndDirection) {
    const Fact table{fan_table()};
    const Fact no_fans{Value()};
    struct Case {
        const Fact* fans;
        const char* segment;
        double time;
        const char* pattern;
        const char* fill;
        const char* begin_arrow;
        const char* end_arrow;
    };
    // The on window is open at both ends. For 931 (on 100, off 200) only 150 counts as on, while
    // 100 and 200 are off. Direction -1 gives BeginArrow 0, EndArrow 1, and direction 1 the
    // reverse. Off clears both arrows and sets pattern 0. An unknown fan is patterned white with
    // the exhaust arrows. Segment 832 at 5000 stays off because its window from 0 to 0 is empty.
    const Case cases[] = {
        {&no_fans, "931", 150, "1", "#ffffff", "1", "0"},  // no fan table: unknown, exhaust
        {&table, "77", 150, "1", "#ffffff", "1", "0"},     // not in the table: unknown, exhaust
        {&table, "931", 150, "1", "#00b050", "0", "1"},    // on, supply
        {&table, "931", 100, "0", "#ffffff", "0", "0"},    // off at exactly the on time
        {&table, "931", 200, "0", "#ffffff", "0", "0"},    // and at exactly the off time
        {&table, "832", 0, "0", "#ffffff", "0", "0"},      // on 0, off 0: never on
        {&table, "832", 5000, "0", "#ffffff", "0", "0"},  {&table, "5", 30, "1", "#00b050", "1", "0"},  // on, exhaust
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.segment) + " at " + std::to_string(c.time));
        auto doc = page_of(test::fan_shape(1, c.segment));
        // A Fact holding an empty Value is treated as unknown, unlike a null Fact pointer, which
        // fails.
        update_fan(by_id(doc, 1), c.fans, c.time);
        for (int blade : {3, 4}) {
            EXPECT_EQ(own_cell(by_id(doc, blade), "FillPattern"), c.pattern);
            EXPECT_EQ(own_cell(by_id(doc, blade), "FillForegnd"), c.fill);
        }
        EXPECT_EQ(own_cell(by_id(doc, 2), "FillForegnd"), "<none>");
        const pugi::xml_node centre = shape_named(*doc, "Fan_center_line");
        EXPECT_EQ(own_cell(centre, "BeginArrow"), c.begin_arrow);
        EXPECT_EQ(own_cell(centre, "EndArrow"), c.end_arrow);
    }
}

TEST(UpdateFan, FailsForNoFactNoBladesABadTimeOrADirectionWithoutStyle) {
    const Fact table{fan_table()};
    auto doc = page_of(test::fan_shape(1, "931"));
    // A null fan Fact fails with the 'Form 5' message before anything else is checked.
    expect_failure([&] { update_fan(by_id(doc, 1), nullptr, 150); },
                   "Fan shape 'Fan 1' (ID 1): the results have no fan data (Form 5 was not read)");

    // A time that is not a number fails before anything is written.
    auto bad_time = page_of(test::fan_shape(1, "7"));
    // The message names the column, the segment and the table name given by set_name. Blade 3
    // keeps its builder colour '#7f7f7f'.
    expect_failure([&] { update_fan(by_id(bad_time, 1), &table, 150); },
                   "Fan shape 'Fan 1' (ID 1): the fan_on of segment 7 in form5_fan_data is 'abc', not a number");
    EXPECT_EQ(own_cell(by_id(bad_time, 3), "FillForegnd"), "#7f7f7f");

    // Direction 2 fails after the blades were styled; the centre line stays.
    auto bad_direction = page_of(test::fan_shape(1, "6"));
    // Segment 6 is on at 150 (on 20, off 9999), so the blades are filled green before the
    // direction 2 lookup throws.
    expect_failure([&] { update_fan(by_id(bad_direction, 1), &table, 150); },
                   "Fan shape 'Fan 1' (ID 1): there is no style for the fan direction '2'");
    EXPECT_EQ(own_cell(by_id(bad_direction, 3), "FillForegnd"), "#00b050");
    EXPECT_EQ(own_cell(shape_named(*bad_direction, "Fan_center_line"), "EndArrow"), "0");

    // A fan with a centre line but no Fan_Blades sub-shape fails on the blade lookup.
    auto no_blades = page_of(test::shape_xml("Fan 1", 1, test::user_rows({{"Fan_Segment", "931"}}),
                                             {test::shape_xml("Fan_center_line", 2, "")}));
    expect_failure([&] { update_fan(by_id(no_blades, 1), &table, 150); },
                   "Fan shape 'Fan 1' (ID 1): it has no sub-shape named 'Fan_Blades' to style");
}

// ---- Jet fans -------------------------------------------------------------------

Table jet_fan_table() {
    // Unlike the fan table, values are typed ints and reals, and the index level is named
    // segment_ID rather than Segment.
    Table t;
    t.set_name("jet_fan_data");
    t.add_level(Column::ints("segment_ID", {10, 11}));
    t.add_column(Column::ints("segment_type", {2, 3}));
    t.add_column(Column::reals("discharge_velocity", {-5.0, 5.0}));
    t.add_column(Column::reals("jet_fan_on", {100, 0}));
    t.add_column(Column::reals("jet_fan_off", {200, 1000}));
    return t;
}

TEST(UpdateJetFan, FillsTheShellAndBlackensTheArrowOfTheBlowingDirection) {
    const Table table = jet_fan_table();
    struct Case {
        const Table* fans;
        const char* segment;
        double time;
        const char* fill;
        const char* positive;
        const char* negative;
    };
    // When on, the sign of discharge_velocity picks the blackened arrow: -5.0 blackens
    // Arrow_negative and 5.0 blackens Arrow_positive. Off, unknown or no table all leave the
    // positive arrow black. Segment 10 at exactly 100 is not on, and segment 11 (on 0, off 1000)
    // is on at 500.
    const Case cases[] = {
        {nullptr, "10", 150, "#ffffff", "#000000", "#ffffff"},  // no table: off, positive
        {&table, "10", 150, "#00b050", "#ffffff", "#000000"},   // on, blowing backwards
        {&table, "10", 300, "#ffffff", "#000000", "#ffffff"},   // off: positive arrow
        {&table, "10", 100, "#ffffff", "#000000", "#ffffff"},   // not on at exactly the on time
        {&table, "11", 500, "#00b050", "#000000", "#ffffff"},   // on, forwards
        {&table, "99", 150, "#ffffff", "#000000", "#ffffff"},   // not in the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.segment) + " at " + std::to_string(c.time));
        auto doc = page_of(test::jet_fan_shape(1, c.segment));
        // The table pointer may be null. That yields the off styling rather than a failure.
        update_jet_fan(by_id(doc, 1), c.fans, c.time);
        EXPECT_EQ(own_cell(shape_named(*doc, "jet_fan_outter_shell"), "FillForegnd"), c.fill);
        EXPECT_EQ(own_cell(shape_named(*doc, "Arrow_positive"), "LineColor"), c.positive);
        EXPECT_EQ(own_cell(shape_named(*doc, "Arrow_negative"), "LineColor"), c.negative);
    }
}

// Segment 10 is on at 150, so the shell turns green before the missing Arrow_negative throws.
// Arrow_positive (ID 3) is still unstyled, so both arrows are looked up before either is written.
TEST(UpdateJetFan, FailsWithoutAnArrowAfterStylingTheShell) {
    const Table table = jet_fan_table();
    auto doc = page_of(
        test::shape_xml("Jet fan 1", 1, test::user_rows({{"Jet_Fan_Segment", "10"}}),
                        {test::shape_xml("jet_fan_outter_shell", 2, ""), test::shape_xml("Arrow_positive", 3, "")}));
    expect_failure([&] { update_jet_fan(by_id(doc, 1), &table, 150); },
                   "Jet fan shape 'Jet fan 1' (ID 1): it has no sub-shape named 'Arrow_negative' to style");
    EXPECT_EQ(own_cell(by_id(doc, 2), "FillForegnd"), "#00b050");
    EXPECT_EQ(own_cell(by_id(doc, 3), "LineColor"), "<none>");
}

// ---- Airflow and velocity -------------------------------------------------------

Table ssa_rows() {
    // Segment 4 holds NaN airflow and segment 3 is absent; both must show the unknown text.
    Table t = segment_table({1, 2, 4});
    t.add_column(Column::reals("Airflow", {-2.25, 0.0, NAN}));
    t.add_column(Column::reals("Air_Velocity", {3.0, -0.35, 1.0}));
    return t;
}

TEST(UpdateFlowArrows, WriteTheRoundedValueAndPointTheArrowheads) {
    const Table rows = ssa_rows();
    struct Case {
        bool velocity;
        const char* segment;
        const char* text;
        const char* end_arrow;
        const char* begin_arrow;
    };
    // The text shows the magnitude to one decimal and the sign picks the arrowhead. -2.25 shows
    // '2.2' with BeginArrow 5, while 0.0 and positive values set EndArrow 5. For velocity, -0.35
    // shows '0.4', which pins the rounding of these halves. Unknown values get the forward arrow.
    const Case cases[] = {
        {false, "1", "2.2", "0", "5"},      {false, "2", "0.0", "5", "0"}, {false, "3", "Airflow?", "5", "0"},
        {false, "4", "Airflow?", "5", "0"},  // a missing value shows as unknown
        {true, "1", "3.0", "5", "0"},       {true, "2", "0.4", "0", "5"},  {true, "3", "Velocity?", "5", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.velocity ? "velocity " : "airflow ") + c.segment);
        auto doc = page_of(c.velocity ? test::velocity_shape(1, c.segment) : test::airflow_shape(1, c.segment));
        if (c.velocity)
            update_velocity_ZP02(rows, by_id(doc, 1));
        else
            update_airflow_ZP02(rows, by_id(doc, 1));
        const pugi::xml_node arrow = shape_named(*doc, "Arrow_ZP02");
        EXPECT_EQ(own_cell(arrow, "EndArrow"), c.end_arrow);
        EXPECT_EQ(own_cell(arrow, "BeginArrow"), c.begin_arrow);
        EXPECT_EQ(own_text(shape_named(*doc, c.velocity ? "velocity_text_ZP02" : "airflow_text_ZP02")), c.text);
    }
}

// Segment 1 (airflow -2.25) is used so the arrow gets EndArrow 0 and BeginArrow 5.
TEST(UpdateFlowArrows, MasterInstancesGetLocalCellsAndTextAndMissingSubShapesAreSkipped) {
    const Table rows = ssa_rows();
    // Instances of a master carry nothing of their own.
    auto doc =
        page_of("<Shape ID='1' Name='Airflow 1' Type='Group' Master='4'>" + test::user_rows({{"Airflow_ZP02", "1"}}) +
                "<Shapes><Shape ID='2' Name='Arrow_ZP02' Type='Shape' MasterShape='6'/>"
                "<Shape ID='3' Name='airflow_text_ZP02' Type='Shape' MasterShape='7'/></Shapes></Shape>");
    update_airflow_ZP02(rows, by_id(doc, 1));
    // The exact serialisation is compared. The updater must add its own local cells to a master
    // instance, in EndArrow then BeginArrow order, and add nothing else.
    EXPECT_EQ(test::raw_xml(by_id(doc, 2)),
              test::raw_xml(parse_xml("<Shape ID='2' Name='Arrow_ZP02' Type='Shape' MasterShape='6'>"
                                      "<Cell N='EndArrow' V='0'/><Cell N='BeginArrow' V='5'/></Shape>")
                                ->document_element()));
    EXPECT_EQ(own_text(by_id(doc, 3)), "2.2");

    // Only the text sub-shape exists. The missing Arrow_ZP02 is skipped without error.
    auto text_only =
        page_of(test::shape_xml("Airflow 1", 1, test::user_rows({{"Airflow_ZP02", "2"}}),
                                {test::shape_xml("airflow_text_ZP02", 2, "<Text><cp IX='0'/>m3/s</Text>")}));
    update_airflow_ZP02(rows, by_id(text_only, 1));
    // The value replaces only the leading text; the character-property marker and the 'm3/s'
    // suffix after it are kept.
    EXPECT_EQ(own_text(by_id(text_only, 2)), "0.0<cp IX=\"0\"/>m3/s");
}

// ---- Temperature blocks ---------------------------------------------------------

Table sst_rows(bool with_wall) {
    // Rows are keyed by two levels, segment then sub-segment. Sub 2 has NaN wall and actual flow,
    // and with_wall false drops the Wall_Temp column entirely.
    Table t;
    t.add_level(Column::ints("Segment", {1, 1}));
    t.add_level(Column::ints("Sub", {1, 2}));
    t.add_column(Column::reals("Air_Temp", {20.04, -0.04}));
    if (with_wall) t.add_column(Column::reals("Wall_Temp", {18.0, NAN}));
    t.add_column(Column::reals("Actual_Airflow_KV", {-101.25, NAN}));
    return t;
}

TEST(UpdateTemperature, WritesAirflowAndTheSubSegmentsTemperatures) {
    const Table rows = ssa_rows();
    const Table full = sst_rows(true);
    const Table no_wall = sst_rows(false);
    const Table no_sst;
    const std::string deg = kDegree;
    struct Case {
        const Table* sst;
        const char* sub;
        std::string air, wall, actual;
    };
    // Temperatures keep their sign (-0.04 shows '-0.0') while actual flow shows its magnitude
    // (-101.25 shows '101.2'). A missing column, sub-segment or empty table each give the unknown
    // text for that field.
    const Case cases[] = {
        {&full, "1", "20.0" + deg, "18.0" + deg, "101.2"},
        {&full, "2", "-0.0" + deg, "Wall Temp?", "Actual Flow?"},
        {&full, "3", "Air Temp?", "Wall Temp?", "Actual Flow?"},
        {&no_wall, "1", "20.0" + deg, "Wall Temp?", "101.2"},
        {&no_sst, "1", "Air Temp?", "Wall Temp?", "Actual Flow?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        auto doc = page_of(test::temperature_shape(1, "1", c.sub));
        // The airflow part always comes from ssa segment 1, so every case expects '2.2' and
        // BeginArrow 5 regardless of the temperature table.
        update_temperature_ZP02(rows, *c.sst, by_id(doc, 1));
        EXPECT_EQ(own_cell(shape_named(*doc, "Arrow_ZP02"), "BeginArrow"), "5");
        EXPECT_EQ(own_text(shape_named(*doc, "airflow_text_ZP02")), "2.2");
        EXPECT_EQ(own_text(shape_named(*doc, "air_temp_text_ZP02")), c.air);
        EXPECT_EQ(own_text(shape_named(*doc, "wall_temp_text_ZP02")), c.wall);
        EXPECT_EQ(own_text(shape_named(*doc, "actual_airflow_text_ZP02")), c.actual);
    }
}

// The shape lacks temperature_sub_ZP02. The failure leaves EndArrow 0 and the text 'old', so both
// user rows are read before the airflow arrow is touched.
TEST(UpdateTemperature, ReadsBothRowsBeforeWriting) {
    const Table rows = ssa_rows();
    auto doc = page_of(test::shape_xml("Temperature 1", 1, test::user_rows({{"Temperature_seg_ZP02", "1"}}),
                                       {test::shape_xml("Arrow_ZP02", 2, test::cell_xml("EndArrow", "0")),
                                        test::shape_xml("airflow_text_ZP02", 3, "<Text>old</Text>")}));
    expect_failure([&] { update_temperature_ZP02(rows, sst_rows(true), by_id(doc, 1)); },
                   "Temperature shape 'Temperature 1' (ID 1): it has no user row temperature_sub_ZP02");
    EXPECT_EQ(own_cell(by_id(doc, 2), "EndArrow"), "0");
    EXPECT_EQ(own_text(by_id(doc, 3)), "old");
}

// ---- Tunnel segments ------------------------------------------------------------

TEST(UpdateTunnelSegment, ShowsOrHidesTheFireAndTrainSymbols) {
    // Segment 1 (airflow -5, fire on, no train) and segment 2 (airflow 3.04, train only) cover
    // both symbols. Segment 9 is absent.
    Table state = segment_table({1, 2});
    state.add_column(Column::reals("Airflow", {-5.0, 3.04}));
    state.add_column(Column::ints("active_fire", {1, 0}));
    state.add_column(Column::ints("train_present", {0, 1}));
    struct Case {
        const char* segment;
        const char* text;
        const char* begin_arrow;
        const char* fire;
        const char* train;
    };
    // Transparency 0 shows a symbol and 1 hides it. An unknown segment sets both to 0.75, shows
    // 'Airflow?' and leaves BeginArrow 0. The value 3.04 is shown as '3.0'.
    const Case cases[] = {
        {"1", "5.0", "5", "0", "1"},
        {"2", "3.0", "0", "1", "0"},
        {"9", "Airflow?", "0", "0.75", "0.75"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        auto doc = page_of(test::tunnel_shape(1, c.segment));
        update_tunnel_segment(by_id(doc, 1), state);
        EXPECT_EQ(own_text(shape_named(*doc, "airflow_text_ZP02")), c.text);
        EXPECT_EQ(own_cell(shape_named(*doc, "Arrow_ZP02"), "BeginArrow"), c.begin_arrow);
        // Foreground and background transparency are always set to the same value.
        for (const char* cell : {"FillForegndTrans", "FillBkgndTrans"}) {
            EXPECT_EQ(own_cell(shape_named(*doc, "Fire"), cell), c.fire);
            EXPECT_EQ(own_cell(shape_named(*doc, "Train"), cell), c.train);
        }
    }
}

// ---- Pressure segments ----------------------------------------------------------

TEST(UpdatePressureSegment, LabelsFillsAndFlipsListedSegmentsAndBlanksOthers) {
    // Pressures are keyed by int64 segment; 7 is left out to exercise blanking.
    Map pressures;
    pressures.set(MapKey{std::int64_t{5}}, Value(2.5));
    pressures.set(MapKey{std::int64_t{6}}, Value(-3.5));
    struct Case {
        const char* segment;
        const char* text;
        const char* pattern;
        const char* line;
        const char* flip;
        bool coloured;
    };
    // Values are shown rounded to a whole number above 'PA' on a new line: 2.5 shows 2 and -3.5
    // shows 4. A negative value also sets FlipX 1. An unlisted segment gets empty text, pattern 0,
    // a white line and no Character colour cell.
    const Case cases[] = {
        {"5", "2\nPA", "1", "#000000", "0", true},
        {"6", "4\nPA", "1", "#000000", "1", true},
        {"7", "", "0", "#ffffff", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        auto doc = page_of(test::pressure_shape(1, c.segment));
        const pugi::xml_node shape = by_id(doc, 1);
        update_pressure_segment(shape, &pressures);
        EXPECT_EQ(own_text(shape), c.text);
        EXPECT_EQ(own_cell(shape, "FillPattern"), c.pattern);
        EXPECT_EQ(own_cell(shape, "LineColor"), c.line);
        EXPECT_EQ(own_cell(shape, "FlipX"), c.flip);
        // Relative XPath looks for row 0 of the shape's own Character section; the cell is
        // expected only on listed segments.
        const pugi::xml_node colour = shape.select_node("Section[@N='Character']/Row[@IX='0']/Cell[@N='Color']").node();
        EXPECT_EQ(bool(colour), c.coloured);
        if (colour) {
            EXPECT_EQ(std::string(colour.attribute("V").value()), "#ffffff");
            EXPECT_EQ(std::string(colour.attribute("F").value()), "THEMEGUARD(RGB(255,255,255))");
        }
    }
}

TEST(UpdatePressureSegment, KeepsASingleCharacterSectionAndFailsWithoutPressures) {
    Map pressures;
    pressures.set(MapKey{std::int64_t{5}}, Value(2.5));
    // The shape already has a Character section with an inherited Color and a Size cell.
    auto doc = page_of(test::shape_xml("Pressure 1", 1,
                                       "<Section N='Character'><Row IX='0'><Cell N='Color' V='#000000' F='Inh'/>"
                                       "<Cell N='Size' V='0.1'/></Row></Section>" +
                                           test::user_rows({{"Pressure_Segment", "5"}})));
    const pugi::xml_node shape = by_id(doc, 1);
    update_pressure_segment(shape, &pressures);
    // The second call checks repeat updates: one section and two cells remain, so Color is
    // overwritten in place and Size is kept.
    update_pressure_segment(shape, &pressures);
    EXPECT_EQ(shape.select_nodes("Section[@N='Character']").size(), 1u);
    EXPECT_EQ(shape.select_nodes("Section[@N='Character']/Row/Cell").size(), 2u);
    EXPECT_EQ(own_text(shape), "2\nPA");

    // The null map still fails on a shape that was updated successfully just before.
    expect_failure([&] { update_pressure_segment(shape, nullptr); },
                   "Pressure segment shape 'Pressure 1' (ID 1): the results have no fixed pressures (Form 3 was not "
                   "read)");
}

}  // namespace
}  // namespace kv
