// One page part updated as a whole: header texts, every kind of shape in
// order, a failed shape among good ones, runs without temperatures, the
// failures that abandon the diagram, and a page filled from a real run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "KV_parser.h"
#include "KV_shape_updaters.h"
#include "KV_simtime.h"
#include "KV_visio_page.h"
#include "kv_test_support.h"
#include "page_builder.h"

namespace kv {
namespace {

using test::own_cell;
using test::own_text;
using test::shape_named;

constexpr const char* kDegree = "\xC2\xB0";

// UTF-8 bytes appended directly after a temperature value in the expected label text, as in "31.2"
// followed by these bytes.
Data page_data(bool with_sst = true) {
    // Results for two segments at the times 0 and 99.5. The negative values of segment 1 at 99.5
    // let the tests see that labels show magnitudes. For example, an airflow of -2.25 appears as
    // "2.2" and a velocity of -1.0 appears as "1.0".
    Data data;
    Table ssa("SSA");
    ssa.add_level(Column::reals("Time", {0, 0, 99.5, 99.5}));
    ssa.add_level(Column::ints("Segment", {1, 2, 1, 2}));
    ssa.add_column(Column::reals("Airflow", {0, 0, -2.25, 40.0}));
    ssa.add_column(Column::reals("Air_Velocity", {0, 0, -1.0, 4.0}));
    data.set("SSA", std::move(ssa));
    // The SST table can be left out so that one test can run without temperatures. It has one row
    // per time, for segment 1 sub 3: the temperature block of segment 1 sub 3 reads 31.25 and -2.3
    // at 99.5.
    if (with_sst) {
        Table sst("SST");
        sst.add_level(Column::reals("Time", {0, 99.5}));
        sst.add_level(Column::ints("Segment", {1, 1}));
        sst.add_level(Column::ints("Sub", {3, 3}));
        sst.add_column(Column::reals("Air_Temp", {20, 31.25}));
        sst.add_column(Column::reals("Actual_Airflow_KV", {0, -2.3}));
        data.set("SST", std::move(sst));
    }
    return data;
}

Meta page_meta() {
    // Run facts that the header and shape updaters read. "SI from IP" gives the simulation name
    // the "_SI" suffix. Segment 2 has a pressure of -3.5. The damper of segment 1 is CLOSED. The
    // fan table is empty, and the fire table has one burning source in segment 2 sub 1.
    Meta meta;
    meta.set("file_path", Fact(Value("/runs/tunnel.OUT")));
    meta.set("file_time", Fact(Value("2024-05-01, 12:30:00")));
    meta.set("ses_version", Fact(Value("SI from IP")));
    Map pressures;
    pressures.set(MapKey{std::int64_t{2}}, Value(-3.5));
    meta.set("form3_pressure", Fact(Value(std::move(pressures))));
    Map dampers;
    dampers.set(MapKey{std::int64_t{1}}, Value("CLOSED"));
    meta.set("damper_position", Fact(Value(std::move(dampers))));
    meta.set("form5_fan_data", Fact(Value()));
    Table fire("form4_df");
    fire.add_level(Column::ints("Segment", {2}));
    fire.add_level(Column::ints("Sub", {1}));
    fire.add_column(Column::reals("source_active", {50}));
    fire.add_column(Column::reals("source_inactive", {500}));
    meta.set("form4_df", Fact(std::move(fire)));
    return meta;
}

std::string header(std::string_view name, int id) {
    // The text starts with a character-property marker and then "old". The expectations show that
    // the new value goes before the marker, while the marker and "old" are kept.
    return test::shape_xml(name, id, test::cell_xml("PinX", "1") + "<Text><cp IX='0'/>old</Text>");
}

// Finds a shape by ID.
pugi::xml_node by_id(pugi::xml_node root, int id) {
    // Matching on local-name finds shapes at any depth, whatever namespace prefix they carry. A
    // missing ID fails the expectation but still returns an empty node.
    const std::string path = "//*[local-name()='Shape'][@ID='" + std::to_string(id) + "']";
    pugi::xml_node n = root.select_node(path.c_str()).node();
    EXPECT_TRUE(n) << "no shape with ID " << id;
    return n;
}

// The text of the named sub-shape of the shape with ID `id`.
std::string sub_text(pugi::xml_node root, int id, std::string_view sub) {
    return own_text(shape_named(by_id(root, id), sub));
}

TEST(UpdatePage, FillsTheHeadersAndEveryKindOfShape) {
    // An airflow arrow three groups down, as in a copied group of a template.
    const std::string nested = test::shape_xml(
        "Outer", 900, "",
        {test::shape_xml("Middle", 901, "", {test::shape_xml("Inner", 902, "", {test::airflow_shape(910, "2")})})});
    auto page = test::parse_xml(test::page_xml(
        header("ZP01_SimNam", 1) + header("ZP01_FileTime", 2) + header("ZP01_SimTime", 3) +
        test::damper_shape(100, "1") + test::fan_shape(200, "5") + test::jet_fan_shape(300, "5") +
        test::airflow_shape(400, "1") + test::velocity_shape(500, "2") + test::temperature_shape(600, "1", "3") +
        test::tunnel_shape(700, "2") + test::pressure_shape(800, "2") + nested));
    test::StatusLines gui;
    // None of these shapes should cause a status line, so the expected list is empty.
    update_page(*page, page_data(), "tunnel", 99.5, page_meta(), &gui);
    EXPECT_EQ(gui.lines, std::vector<std::string>{});

    const pugi::xml_node root = *page;
    // The name gets "_SI" because ses_version is "SI from IP". The file time is copied as it
    // stands, and the time 99.5 is printed without a unit.
    EXPECT_EQ(own_text(by_id(root, 1)), "tunnel_SI<cp IX=\"0\"/>old");
    EXPECT_EQ(own_text(by_id(root, 2)), "2024-05-01, 12:30:00<cp IX=\"0\"/>old");
    EXPECT_EQ(own_text(by_id(root, 3)), "99.5<cp IX=\"0\"/>old");
    EXPECT_EQ(sub_text(root, 100, "ZP01_Damper_Position"), "CLOSED");
    // Fan 5 is absent from the empty fan table, so its center line keeps BeginArrow "1".
    EXPECT_EQ(own_cell(shape_named(by_id(root, 200), "Fan_center_line"), "BeginArrow"), "1");  // no fans: unknown
    EXPECT_EQ(own_cell(shape_named(by_id(root, 300), "jet_fan_outter_shell"), "FillForegnd"), "#ffffff");
    // The airflow of segment 1 is -2.25, and it is shown as "2.2" with one decimal.
    EXPECT_EQ(sub_text(root, 400, "airflow_text_ZP02"), "2.2");
    EXPECT_EQ(sub_text(root, 500, "velocity_text_ZP02"), "4.0");
    // Segment 1 sub 3 at 99.5 reads 31.25, shown as "31.2" with the suffix. Its actual airflow of
    // -2.3 is shown as "2.3".
    EXPECT_EQ(sub_text(root, 600, "air_temp_text_ZP02"), std::string("31.2") + kDegree);
    EXPECT_EQ(sub_text(root, 600, "actual_airflow_text_ZP02"), "2.3");
    // The fire burns in segment 2, so the Fire symbol gets transparency 0. There is no TRA table,
    // so the Train symbol stays at 1.
    EXPECT_EQ(own_cell(shape_named(by_id(root, 700), "Fire"), "FillForegndTrans"), "0");
    EXPECT_EQ(own_cell(shape_named(by_id(root, 700), "Train"), "FillForegndTrans"), "1");
    // The pressure -3.5 of segment 2 is written as "4", a line break and "PA", and the shape gets
    // FlipX "1".
    EXPECT_EQ(own_text(by_id(root, 800)), "4\nPA");
    EXPECT_EQ(own_cell(by_id(root, 800), "FlipX"), "1");
    // The arrow nested three groups deep is still reached, and it shows the 40.0 of segment 2.
    EXPECT_EQ(sub_text(root, 910, "airflow_text_ZP02"), "40.0");
}

TEST(UpdatePage, TheSimulationNameFollowsTheUnitsOfTheResults) {
    // Each case names the unit label in the facts, the expected simulation name and the expected
    // status lines.
    struct Case {
        const char* version;  // nullptr: the results do not say
        const char* name;
        std::vector<std::string> lines;
    };
    // Plain SI and plain IP keep the run name. A converted run gets the target unit as a suffix. A
    // missing label keeps the name but adds one status line.
    const Case cases[] = {
        {"SI", "tunnel", {}},
        {"IP", "tunnel", {}},
        {"SI from IP", "tunnel_SI", {}},
        {"IP from SI", "tunnel_IP", {}},
        {nullptr, "tunnel", {"Error checking SES version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "none");
        Meta meta = page_meta();
        if (c.version)
            meta.set("ses_version", Fact(Value(c.version)));
        else
            meta.erase("ses_version");
        // With no file time, the FileTime header gets nothing before its marker, and the check
        // below shows that no status line is added for it.
        meta.erase("file_time");
        auto page = test::parse_xml(test::page_xml(header("ZP01_SimNam", 1) + header("ZP01_FileTime", 2)));
        test::StatusLines gui;
        update_page(*page, page_data(), "tunnel", 0, meta, &gui);
        EXPECT_EQ(own_text(by_id(*page, 1)), std::string(c.name) + "<cp IX=\"0\"/>old");
        EXPECT_EQ(own_text(by_id(*page, 2)), "<cp IX=\"0\"/>old");
        EXPECT_EQ(gui.lines, c.lines);
    }
}

TEST(UpdatePage, ABadShapeCostsItsLineAndTheNextShapeIsStillUpdated) {
    // The second damper names the segment "12.5", which is not a whole number. The shapes after it
    // must still be updated.
    auto page = test::parse_xml(test::page_xml(test::damper_shape(10, "1") + test::damper_shape(20, "12.5") +
                                               test::damper_shape(30, "1") + test::airflow_shape(40, "1")));
    test::StatusLines gui;
    update_page(*page, page_data(), "tunnel", 99.5, page_meta(), &gui);
    // One failed shape gives two lines: a short heading for its kind, then a detail line with the
    // diagram, the shape name, its ID and the bad value.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Error Updating Damper",
                             "Diagram of tunnel: Damper shape 'Damper 20' (ID 20): its user row Damper_Segment "
                             "holds '12.5', which is not a whole segment number",
                         }));
    EXPECT_EQ(sub_text(*page, 10, "ZP01_Damper_Position"), "CLOSED");
    // The failed damper keeps its old text, while its neighbours on both sides are filled.
    EXPECT_EQ(sub_text(*page, 20, "ZP01_Damper_Position"), "old");
    EXPECT_EQ(sub_text(*page, 30, "ZP01_Damper_Position"), "CLOSED");
    EXPECT_EQ(sub_text(*page, 40, "airflow_text_ZP02"), "2.2");
}

TEST(UpdatePage, EachKindOfShapeReportsItsOwnLine) {
    // Each shape kind has its own heading line, with its own wording and capitals, so the exact
    // text is compared.
    struct Case {
        std::string shape;
        const char* line;
    };
    const Case cases[] = {
        {test::damper_shape(10, "x"), "Error Updating Damper"},
        {test::fan_shape(10, "x"), "Error Updating Fan"},
        {test::jet_fan_shape(10, "x"), "Error Updating Jet Fan"},
        {test::airflow_shape(10, "x"), "Error updating airflow_ZP02"},
        {test::velocity_shape(10, "x"), "Error Updating velocity_ZP02"},
        {test::temperature_shape(10, "1", "x"), "Error Updating Temperature"},
        {test::tunnel_shape(10, "x"), "Error Updating Tunnel Segment"},
        {test::pressure_shape(10, "x"), "Error Updating Pressure Segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto page = test::parse_xml(test::page_xml(c.shape));
        test::StatusLines gui;
        update_page(*page, page_data(), "tunnel", 99.5, page_meta(), &gui);
        // Every failing shape gives exactly the heading and one detail line, and the detail line
        // carries "(ID 10)".
        ASSERT_EQ(gui.lines.size(), 2u);
        EXPECT_EQ(gui.lines[0], c.line);
        EXPECT_NE(gui.lines[1].find("(ID 10)"), std::string::npos) << gui.lines[1];
    }
}

TEST(UpdatePage, ARunWithoutTemperaturesStillMakesThePage) {
    auto page = test::parse_xml(test::page_xml(test::temperature_shape(10, "1", "3") + test::airflow_shape(20, "2") +
                                               test::pressure_shape(30, "2")));
    test::StatusLines gui;
    // SST is left out here.
    update_page(*page, page_data(/*with_sst=*/false), "tunnel", 99.5, page_meta(), &gui);
    // The temperature block still takes its airflow from SSA. Its three SST texts get fixed
    // placeholders in place of values.
    EXPECT_EQ(sub_text(*page, 10, "airflow_text_ZP02"), "2.2");
    EXPECT_EQ(sub_text(*page, 10, "air_temp_text_ZP02"), "Air Temp?");
    EXPECT_EQ(sub_text(*page, 10, "wall_temp_text_ZP02"), "Wall Temp?");
    EXPECT_EQ(sub_text(*page, 10, "actual_airflow_text_ZP02"), "Actual Flow?");
    EXPECT_EQ(sub_text(*page, 20, "airflow_text_ZP02"), "40.0");
    EXPECT_EQ(own_text(by_id(*page, 30)), "4\nPA");
    // The missing table is reported once, in a single line. That line names the base name of
    // file_path, not the full path.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Diagram of tunnel: the results of tunnel.OUT have no "
                                                   "temperatures (SST), so the temperature blocks show no values."}));
}

TEST(UpdatePage, FailuresThatAbandonTheDiagramReachTheCaller) {
    // A time that the temperature table lacks.
    Data data = page_data();
    // The level "Time" is narrowed to 0, so the table no longer holds 99.5.
    Table& sst = *data.get("SST");
    sst = sst.select_level("Time", 0);
    auto temperatures = test::parse_xml(test::page_xml(test::temperature_shape(10, "1", "3")));
    try {
        // A missing time in SST is not a per-shape failure. It throws DiagramError past the status
        // sink, which is null here.
        update_page(*temperatures, data, "tunnel", 99.5, page_meta(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const DiagramError& e) {
        // The message names the output file's base name and the time in seconds.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot make the diagram of tunnel.OUT: the time 99.5 s is missing from its temperature table (SST)");
    }

    // Trains that cannot be placed, but only when the page shows segments.
    Data trains = page_data();
    // One train of type 1 on route 3 at location 10. form9_df below gives that type a length of
    // 20.
    Table tra("TRA");
    tra.add_level(Column::reals("Time", {99.5}));
    tra.add_level(Column::ints("Train_Number", {1}));
    tra.add_column(Column::ints("Route_Number", {3}));
    tra.add_column(Column::ints("Train_Type_Number", {1}));
    tra.add_column(Column::reals("Location", {10}));
    trains.set("TRA", std::move(tra));
    Meta meta = page_meta();
    Table lengths("form9_df");
    lengths.add_level(Column::ints("train_type", {1}));
    lengths.add_column(Column::reals("train_length", {20}));
    meta.set("form9_df", Fact(std::move(lengths)));
    auto segments = test::parse_xml(test::page_xml(test::tunnel_shape(10, "1")));
    // With a tunnel segment on the page the trains cannot be placed, and that throws.
    EXPECT_THROW(update_page(*segments, trains, "tunnel", 99.5, meta, nullptr), DiagramError);
    auto arrows = test::parse_xml(test::page_xml(test::airflow_shape(10, "1")));
    test::StatusLines gui;
    // A page with only an arrow does not place trains, so the same data gives no throw and no
    // status line.
    EXPECT_NO_THROW(update_page(*arrows, trains, "tunnel", 99.5, meta, &gui));
    EXPECT_EQ(gui.lines, std::vector<std::string>{});

    auto any = test::parse_xml(test::page_xml(""));
    // With an empty Data, even a page without shapes throws DiagramError.
    EXPECT_THROW(update_page(*any, Data(), "tunnel", 99.5, meta, nullptr), DiagramError);
}

TEST(UpdatePage, CopiesRenamedByVisioAreNamedInAStatusLine) {
    // A header and an arrow copied in Visio carry a ".number" suffix.
    auto page = test::parse_xml(test::page_xml(
        header("ZP01_SimTime.7", 7) +
        test::shape_xml("Airflow 10", 10, test::user_rows({{"Airflow_ZP02", "1"}}),
                        {test::shape_xml("Arrow_ZP02.23", 23, ""), test::shape_xml("airflow_text_ZP02", 24, "")})));
    test::StatusLines gui;
    update_page(*page, page_data(), "tunnel", 99.5, page_meta(), &gui);
    // Each suffixed shape gets one status line, in page order: the header first, then the arrow.
    ASSERT_EQ(gui.lines.size(), 2u);
    EXPECT_NE(gui.lines[0].find("'ZP01_SimTime.7' (ID 7)"), std::string::npos) << gui.lines[0];
    EXPECT_NE(gui.lines[1].find("'Arrow_ZP02.23' (ID 23)"), std::string::npos) << gui.lines[1];
    EXPECT_EQ(own_cell(by_id(*page, 23), "EndArrow"), "<none>");
    EXPECT_EQ(own_text(by_id(*page, 24)), "2.2");
}

TEST(UpdatePageRealRun, FireFansDampersAndTrainsOfARealOutputFile) {
    // This test is skipped when the shared output files are not present.
    KV_SHARED_DATA_OR_SKIP(shared);
    const Results results = parse_file(shared / "ses-output/ses41/SES-043-fire-3.PRN", nullptr);
    // -1 is passed, and the assertion below requires the chosen time to be 900 s.
    const double time = valid_simtime(-1, *results.data.get("SSA"), nullptr);
    ASSERT_EQ(time, 900.0);

    // At 900 s the fire of segment 106 burns; train 1 stands in 106 and 107,
    // train 2 in 202 and 203; fan 931 runs as supply from 20 s; fan 831 never
    // runs; the damper of 832 is closed and that of 831 open.
    auto page = test::parse_xml(test::page_xml(test::damper_shape(10, "832") + test::damper_shape(20, "831") +
                                               test::fan_shape(30, "931") + test::fan_shape(40, "831") +
                                               test::temperature_shape(50, "106", "9") + test::tunnel_shape(60, "106") +
                                               test::tunnel_shape(70, "107") + test::tunnel_shape(80, "101") +
                                               test::tunnel_shape(90, "203") + test::pressure_shape(100, "106")));
    test::StatusLines gui;
    update_page(*page, results.data, "SES-043-fire-3", time, results.meta, &gui);
    // A real run must fill every one of these shapes without any status line.
    EXPECT_EQ(gui.lines, std::vector<std::string>{});
    const pugi::xml_node root = *page;

    // IDs 14 and 24 are inside the damper helpers. The closed damper of 832 is drawn red and the
    // open damper of 831 white.
    EXPECT_EQ(own_cell(by_id(root, 14), "LineColor"), "#FF0000");
    EXPECT_EQ(own_cell(by_id(root, 24), "LineColor"), "#ffffff");
    // Fan 931 runs as supply: inside its shape, ID 33 is filled green and the center line gets
    // EndArrow "1". The idle fan 831 gets FillPattern "0" on ID 43.
    EXPECT_EQ(own_cell(by_id(root, 33), "FillForegnd"), "#00b050");
    EXPECT_EQ(own_cell(shape_named(by_id(root, 30), "Fan_center_line"), "EndArrow"), "1");
    EXPECT_EQ(own_cell(by_id(root, 43), "FillPattern"), "0");
    // The block of segment 106 sub 9 shows the temperature of the burning segment.
    EXPECT_EQ(sub_text(root, 50, "air_temp_text_ZP02"), std::string("255.7") + kDegree);
    struct Symbols {
        int id;
        const char* fire;
        const char* train;
    };
    // A value of "0" shows a symbol. The fire shows only in 106. Train symbols show in 106, 107
    // and 203, but not in 101.
    for (const Symbols s :
         {Symbols{60, "0", "0"}, Symbols{70, "1", "0"}, Symbols{80, "1", "1"}, Symbols{90, "1", "0"}}) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(own_cell(shape_named(by_id(root, s.id), "Fire"), "FillBkgndTrans"), s.fire);
        EXPECT_EQ(own_cell(shape_named(by_id(root, s.id), "Train"), "FillBkgndTrans"), s.train);
        // Every segment shows a value in place of the "Airflow?" placeholder.
        EXPECT_NE(sub_text(root, s.id, "airflow_text_ZP02"), "Airflow?");
    }
    // An IP file has no fixed pressures: the label is blank.
    EXPECT_EQ(own_text(by_id(root, 100)), "");
}

}  // namespace
}  // namespace kv
