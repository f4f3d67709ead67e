// The route tables and the route workbook.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_route.h"
#include "KV_route_detail.h"
#include "KV_table.h"
#include "reports_test_support.h"

namespace kv {
namespace {

using nlohmann::json;
using test::LinesSink;
using test::TempDir;
using test::value;

// One stationing row: the route, the segment or section it runs through (negative where
// route_segments has the route run it backward), and the stationing at its backward and forward
// ends.
struct Station {
    std::int64_t route, number;
    double backward, forward;
};

// Builds a stationing table in the rows' order, indexed by Route_Number and then by the level
// named by `level`, with real Backward and Forward columns; route_meta stores such tables as the
// stationing facts.
Table stationing(const char* level, const std::vector<Station>& rows) {
    Table t;
    std::vector<std::int64_t> route, number;
    std::vector<double> back, fwd;
    for (const auto& s : rows) {
        route.push_back(s.route);
        number.push_back(s.number);
        back.push_back(s.backward);
        fwd.push_back(s.forward);
    }
    t.add_level(Column::ints("Route_Number", route));
    t.add_level(Column::ints(level, number));
    t.add_column(Column::reals("Backward", back));
    t.add_column(Column::reals("Forward", fwd));
    return t;
}

// Route 1 runs forward through segments 7 (100 to 350) and 8 (350 to 450);
// route 2 runs backward through 8 (0 to 100) and 7 (100 to 350).
Table route_segments() {
    // Route 2's rows carry -8 and -7, so its sub-segments come out highest first: segment 8 (two
    // pieces of 50 over 0 to 100) gives midpoints 25 for sub 2 and then 75 for sub 1.
    return stationing("Segment", {{1, 7, 100, 350}, {1, 8, 350, 450}, {2, -8, 0, 100}, {2, -7, 100, 350}});
}
// Section 3 spans 100 to 450 on route 1, so its midpoint is (100 + 450) / 2 = 275; section 4 on
// route 2 spans 50 to 150, midpoint 100 (30.5 once converted from feet to metres).
Table route_sections() { return stationing("Section", {{1, 3, 100, 450}, {2, 4, 50, 150}}); }

// Rows for every (time, segment, sub) with a value made from them.
Table subsegment_table(const char* name, std::vector<double> times,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& subs, const char* column) {
    // Rows run time outermost and then through `subs` in their given order, so a row's position is
    // (time index) * subs.size() + sub index.
    Table t(name);
    std::vector<double> time, v;
    std::vector<std::int64_t> seg, sub;
    for (double tm : times)
        for (const auto& [s, u] : subs) {
            time.push_back(tm);
            seg.push_back(s);
            sub.push_back(u);
            // The value encodes its row, so a misplaced row shows: time 10, segment 7, sub 4 gives
            // 10 + 7 + 0.4 = 17.4.
            v.push_back(tm + static_cast<double>(s) + static_cast<double>(u) / 10);
        }
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Segment", seg));
    t.add_level(Column::ints("Sub", sub));
    t.add_column(Column::reals(column, v));
    return t;
}

// Segment 7 has four sub-segments, 8 has two; 9 lies on no route.
const std::vector<std::pair<std::int64_t, std::int64_t>> kSubs = {{7, 1}, {7, 2}, {7, 3}, {7, 4},
                                                                  {8, 1}, {8, 2}, {9, 1}};

// Results with every sub-segment table (SST, ST, HSA) beside SSP by section, SA by segment and one
// train in TRA; segment 9 and section 5 lie on no route, so they must never reach a route table.
Data route_results() {
    Data data;
    Table sst = subsegment_table("SST", {0, 10}, kSubs, "Air_Temp");
    std::vector<std::string> ids;
    // IDs follow row order: row 5 is time 0, segment 8, sub 2 (the sixth entry of kSubs), so it
    // gets "id5".
    for (std::size_t r = 0; r < sst.rows(); ++r) ids.push_back("id" + std::to_string(r));
    // Inserted at position 0 so that ID comes before Air_Temp, the column order the route tables
    // keep.
    sst.insert_column(0, Column::texts("ID", ids));
    data.set("SST", std::move(sst));

    Table ssp("SSP");
    // Section 5 has no stationing, so only sections 3 and 4 give route rows; section 3's values
    // are 1 at time 0 and 4 at time 10.
    ssp.add_level(Column::reals("Time", {0, 0, 0, 10, 10, 10}));
    ssp.add_level(Column::ints("Section", {3, 4, 5, 3, 4, 5}));
    ssp.add_column(Column::reals("Pressure_Change", {1, 2, 3, 4, 5, 6}));
    data.set("SSP", std::move(ssp));

    Table tra("TRA");
    tra.add_level(Column::reals("Time", {0, 10}));
    tra.add_level(Column::ints("Train_Number", {1, 1}));
    // A non-empty TRA is what lets create_route_excel write the workbook; without it the workbook
    // is skipped.
    tra.add_column(Column::reals("Location", {120, 300}));
    data.set("TRA", std::move(tra));

    Table sa("SA");
    // SA exists only at time 10 and has one row per segment, so the route tables repeat each row
    // over that segment's sub-segments.
    sa.add_level(Column::reals("Time", {10, 10, 10}));
    sa.add_level(Column::ints("Segment", {7, 8, 9}));
    sa.add_column(Column::reals("Max_Airflow", {70, 80, 90}));
    data.set("SA", std::move(sa));

    data.set("ST", subsegment_table("ST", {10}, kSubs, "Max_Dry_Bulb"));

    Table hsa = subsegment_table("HSA", {10}, kSubs, "Morning_Wall_Temp");
    // Puts a ZN level, all 2, between Time and Segment; the route table keeps it as a column ahead
    // of Segment and Sub.
    hsa.index().insert(hsa.index().begin() + 1, Column::ints("ZN", std::vector<std::int64_t>(hsa.rows(), 2)));
    data.set("HSA", std::move(hsa));
    return data;
}

// Meta for one run: the output file path, its time, the unit version and both stationing tables;
// "SI from IP" makes the route code convert feet to metres.
Meta route_meta(const std::filesystem::path& output_file, const char* ses_version = "IP") {
    Meta meta;
    meta.set("file_path", Fact(Value(output_file.string())));
    meta.set("file_time", Fact(Value("2024-05-01, 10:20:30")));
    meta.set("ses_version", Fact(Value(ses_version)));
    meta.set("form_8f_segment", Fact(route_segments()));
    meta.set("form_8f_section", Fact(route_sections()));
    return meta;
}

// Reads every row through real(), integer columns included, so that any column compares against a
// vector of doubles.
std::vector<double> reals_of(const Column& c) {
    std::vector<double> v;
    for (std::size_t r = 0; r < c.size(); ++r) v.push_back(c.real(r));
    return v;
}

TEST(RouteMidpoints, SubsegmentsInTheRoutesDirectionCutTowardZero) {
    Table sst = subsegment_table("SST", {0, 10}, kSubs, "Air_Temp");
    // Counts are keyed by signed segment number (see the next test), so backward entries find
    // their sub-segment counts too.
    auto counts = detail::subsegment_counts(sst);
    // Midpoints come in stationing order, each segment cut into as many equal pieces as it has
    // sub-segments: 100 to 350 in four pieces of 62.5.
    auto mids = detail::subsegment_midpoints(route_segments(), counts, "IP");

    struct Expected {
        std::int64_t route, segment, sub;
        double mid;
    };
    // 100 to 350 in four: exact midpoints 131.25, 193.75, 256.25, 318.75.
    const std::vector<Expected> expected = {
        {1, 7, 1, 131}, {1, 7, 2, 193}, {1, 7, 3, 256}, {1, 7, 4, 318}, {1, 8, 1, 375}, {1, 8, 2, 425},
        {2, 8, 2, 25},  {2, 8, 1, 75},  {2, 7, 4, 131}, {2, 7, 3, 193}, {2, 7, 2, 256}, {2, 7, 1, 318},
    };
    // Six sub-segments per route over two routes; segment 9 lies on no route and gives none.
    ASSERT_EQ(mids.size(), expected.size());
    for (std::size_t i = 0; i < mids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mids[i].route, expected[i].route);
        EXPECT_EQ(mids[i].segment, expected[i].segment);
        EXPECT_EQ(mids[i].sub, expected[i].sub);
        // Exact comparison holds because midpoints in IP units are cut to whole numbers.
        EXPECT_EQ(mids[i].mid_point, expected[i].mid);
    }

    // Negative stationing is cut toward zero: -87.5 gives -87, not -88.
    auto negative = detail::subsegment_midpoints(stationing("Segment", {{3, 8, -100, -50}}), counts, "IP");
    // Segment 8 has two sub-segments: pieces -100 to -75 and -75 to -50, exact midpoints -87.5 and
    // -62.5.
    ASSERT_EQ(negative.size(), 2u);
    EXPECT_EQ(negative[0].mid_point, -87);
    EXPECT_EQ(negative[1].mid_point, -62);

    // Converted results: 131 ft is 39.9 m.
    auto si = detail::subsegment_midpoints(route_segments(), counts, "SI from IP");
    // 131 ft is 131 * 0.3048 = 39.9288 m, and 193 ft is 58.8264 m; both are kept to one decimal.
    EXPECT_DOUBLE_EQ(si[0].mid_point, 39.9);
    EXPECT_DOUBLE_EQ(si[1].mid_point, 58.8);
}

TEST(RouteMidpoints, CountsComeFromTheLastTimeAndCoverBothDirections) {
    // Segment 5 shows three sub-segments at time 0 but two at the last time.
    Table sst = subsegment_table("SST", {0}, {{5, 1}, {5, 2}, {5, 3}, {6, 1}}, "Air_Temp");
    Table later = subsegment_table("SST", {20}, {{5, 1}, {5, 2}, {6, 1}}, "Air_Temp");
    Table both = stack_tables({&sst, &later});
    auto counts = detail::subsegment_counts(both);
    // Each segment appears under both its number and its negation, with the count from time 20
    // only: segment 5 has 2, not 3.
    EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{-6, 1}, {-5, 2}, {5, 2}, {6, 1}}));

    try {
        // Segment 99 is missing from the counts, so making the midpoints throws a runtime_error
        // naming the route and the segment.
        detail::subsegment_midpoints(stationing("Segment", {{1, 5, 0, 10}, {1, 99, 10, 20}}), counts, "SI");
        FAIL() << "a route segment without sub-segments must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "route 1 runs through segment 99, which has no sub-segments in SST at its last time");
    }
}

TEST(RouteMidpoints, SectionsAreNotCutAndLengthsRoundHalvesToEven) {
    // Sections take the exact middle of their stationing and are not cut to whole numbers: (150 +
    // 200.5) / 2 = 175.25.
    auto sections = detail::section_midpoints(stationing("Section", {{1, 3, 50, 150}, {1, 4, 150, 200.5}}), "SI");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].mid_point, 100.0);
    EXPECT_EQ(sections[1].mid_point, 175.2);  // 175.25, half to even

    struct Case {
        double length;
        const char* ses_version;
        double expected;
    };
    // report_length converts by the version ("SI from IP" multiplies by 0.3048, "IP from SI"
    // divides: 100 / 0.3048 = 328.08) and rounds every result to one decimal, halves to even, so
    // 0.25 gives 0.2 and 0.75 gives 0.8.
    const std::vector<Case> cases = {
        {131, "SI from IP", 39.9}, {131, "IP", 131},  {131, "", 131},      {100, "IP from SI", 328.1},
        {0.25, "SI", 0.2},         {0.75, "SI", 0.8}, {-0.25, "SI", -0.2}, {12.34, "IP", 12.3},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(detail::report_length(c.length, c.ses_version), c.expected)
            << c.length << " " << c.ses_version;
}

// Every code present gives one table per route, RT1 then RT2, in the order SST, SSP, ST, SA, HSA;
// TRA gives none.
TEST(RouteData, OneTablePerCodeAndRouteIndexedByTimeAndMidpoint) {
    TempDir dir;
    Data routes = create_route_data(route_results(), route_meta(dir / "run01.OUT"));

    std::vector<std::string> names;
    for (const auto& [name, t] : routes) {
        names.push_back(name);
        EXPECT_EQ(t.name(), name);
        // Each route table is indexed by Time and Mid_Point; the levels the results had become
        // ordinary columns.
        EXPECT_EQ(t.index_names(), (std::vector<std::string>{"Time", "Mid_Point"})) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"SST-RT1", "SST-RT2", "SSP-RT1", "SSP-RT2", "ST-RT1", "ST-RT2", "SA-RT1",
                                               "SA-RT2", "HSA-RT1", "HSA-RT2"}));

    const Table& sst2 = *routes.get("SST-RT2");
    // Segment and Sub turn into columns ahead of the table's own columns.
    EXPECT_EQ(sst2.column_names(), (std::vector<std::string>{"Segment", "Sub", "ID", "Air_Temp"}));
    // Two times by the six sub-segments on route 2.
    ASSERT_EQ(sst2.rows(), 12u);  // segment 9 is on no route
    EXPECT_EQ(reals_of(sst2.level("Time")), (std::vector<double>{0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 10}));
    // Route 2 runs backward, so segment 8 comes first and each segment's subs count down.
    EXPECT_EQ(reals_of(sst2.level("Mid_Point")),
              (std::vector<double>{25, 75, 131, 193, 256, 318, 25, 75, 131, 193, 256, 318}));
    EXPECT_EQ(reals_of(sst2.column("Segment")), (std::vector<double>{8, 8, 7, 7, 7, 7, 8, 8, 7, 7, 7, 7}));
    EXPECT_EQ(reals_of(sst2.column("Sub")), (std::vector<double>{2, 1, 4, 3, 2, 1, 2, 1, 4, 3, 2, 1}));
    EXPECT_EQ(sst2.column("ID").text(0), "id5");  // time 0, segment 8, sub 2
    // Row 8 is time 10 at midpoint 131, which on route 2 is segment 7, sub 4: 10 + 7 + 0.4.
    EXPECT_DOUBLE_EQ(sst2.column("Air_Temp").real(8), 10 + 7 + 0.4);

    const Table& ssp1 = *routes.get("SSP-RT1");
    EXPECT_EQ(ssp1.column_names(), (std::vector<std::string>{"Section", "Pressure_Change"}));
    // Section 3 at both times sits at midpoint 275; sections 4 and 5 are not on route 1.
    EXPECT_EQ(reals_of(ssp1.level("Mid_Point")), (std::vector<double>{275, 275}));
    EXPECT_EQ(reals_of(ssp1.column("Pressure_Change")), (std::vector<double>{1, 4}));

    // SA rows are repeated for every sub-segment of their segment on the route.
    const Table& sa1 = *routes.get("SA-RT1");
    EXPECT_EQ(sa1.column_names(), (std::vector<std::string>{"Segment", "Sub", "Max_Airflow"}));
    // SA is only at time 10, so route 1 has one row per sub-segment: four from segment 7 and two
    // from segment 8.
    EXPECT_EQ(reals_of(sa1.level("Mid_Point")), (std::vector<double>{131, 193, 256, 318, 375, 425}));
    EXPECT_EQ(reals_of(sa1.column("Sub")), (std::vector<double>{1, 2, 3, 4, 1, 2}));
    EXPECT_EQ(reals_of(sa1.column("Max_Airflow")), (std::vector<double>{70, 70, 70, 70, 80, 80}));

    EXPECT_EQ(routes.get("ST-RT1")->column_names(), (std::vector<std::string>{"Segment", "Sub", "Max_Dry_Bulb"}));
    EXPECT_EQ(routes.get("HSA-RT2")->column_names(),
              (std::vector<std::string>{"ZN", "Segment", "Sub", "Morning_Wall_Temp"}));
    // HSA is only at time 10: six route-2 sub-segments give six rows.
    EXPECT_EQ(routes.get("HSA-RT2")->rows(), 6u);
}

// A missing or empty results table gives no route tables, while the others still do.
TEST(RouteData, TablesTheResultsLackGiveNoRouteTables) {
    TempDir dir;
    Data data = route_results();
    data.erase("SA");
    data.erase("HSA");
    data.set("SSP", Table("SSP"));  // present but empty
    Data routes = create_route_data(data, route_meta(dir / "run01.OUT"));
    std::vector<std::string> names;
    for (const auto& [name, t] : routes) names.push_back(name);
    // SSP is empty and SA and HSA are gone, so only the SST and ST tables remain.
    EXPECT_EQ(names, (std::vector<std::string>{"SST-RT1", "SST-RT2", "ST-RT1", "ST-RT2"}));
}

// Each missing stationing fact makes create_route_data throw, as does the loss of SST when the
// results have no SSA to place by segment.
TEST(RouteData, MissingStationingOrSstFails) {
    TempDir dir;
    for (const char* fact : {"form_8f_segment", "form_8f_section"}) {
        Meta meta = route_meta(dir / "run01.OUT");
        meta.erase(fact);
        EXPECT_THROW(create_route_data(route_results(), meta), std::runtime_error) << fact;
    }
    Data no_sst = route_results();
    no_sst.erase("SST");
    EXPECT_THROW(create_route_data(no_sst, route_meta(dir / "run01.OUT")), std::runtime_error);
}

// A run whose output has no temperatures: SSA (airflow and velocity per
// segment), SSP, TRA and SA, but no SST, ST or HSA.
Data aerodynamic_results() {
    // Drops the sub-segment tables so that the route code must place rows by whole segments.
    Data data = route_results();
    for (const char* code : {"SST", "ST", "HSA"}) data.erase(code);
    Table ssa("SSA");
    ssa.add_level(Column::reals("Time", {0, 0, 0, 10, 10, 10}));
    ssa.add_level(Column::ints("Segment", {7, 8, 9, 7, 8, 9}));
    // IDs and titles are per (time, segment) so the test can check which row landed where.
    ssa.add_column(Column::texts("ID", {"0.0_7", "0.0_8", "0.0_9", "10.0_7", "10.0_8", "10.0_9"}));
    ssa.add_column(Column::texts("Title", {"North", "South", "Siding", "North", "South", "Siding"}));
    // Airflows are zero at time 0 and signed at time 10, so a flipped sign on a backward route
    // would show.
    ssa.add_column(Column::reals("Airflow", {0, 0, 0, 12.5, -3.25, 1}));
    ssa.add_column(Column::reals("Air_Velocity", {0, 0, 0, 250, -65, 20}));
    data.set("SSA", std::move(ssa));
    return data;
}

TEST(RouteMidpoints, WholeSegmentsAreNotCut) {
    // Route 1 forward through 7 and 8, route 2 backward through 8 and 7 (in
    // Form 8F's order); route 3 has a midpoint with a fraction.
    Table form = stationing(
        "Segment",
        {{1, 7, 100, 350}, {1, 8, 350, 450}, {2, -8, 0, 100}, {2, -7, 100, 350}, {3, 9, 10, 15.5}, {3, -10, 0, 0.25}});
    // Whole segments take the exact middle of their stationing, rounded to one decimal, instead of
    // being cut to whole numbers as sub-segments are.
    struct Expected {
        std::int64_t route, segment;
        double mid;
    };
    // Backward entries (-8, -7, -10) are reported under their positive numbers; (10 + 15.5) / 2 =
    // 12.75 gives 12.8 and (0 + 0.25) / 2 = 0.125 gives 0.1.
    const std::vector<Expected> expected = {{1, 7, 225}, {1, 8, 400},  {2, 8, 50},
                                            {2, 7, 225}, {3, 9, 12.8}, {3, 10, 0.1}};  // 12.75, 0.125
    // Midpoints come in the Form's row order, not sorted by number or stationing.
    auto mids = detail::segment_midpoints(form, "IP");
    ASSERT_EQ(mids.size(), expected.size());
    for (std::size_t i = 0; i < mids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mids[i].route, expected[i].route);
        EXPECT_EQ(mids[i].segment, expected[i].segment);
        EXPECT_DOUBLE_EQ(mids[i].mid_point, expected[i].mid);
    }
    // Converted results: 225 ft is 68.6 m.
    EXPECT_DOUBLE_EQ(detail::segment_midpoints(form, "SI from IP")[0].mid_point, 68.6);
}

// Without SST the route tables come from SSA, SSP and SA; TRA again gives none.
TEST(RouteData, WithoutSstTheRouteTablesArePerSegment) {
    TempDir dir;
    Data routes = create_route_data(aerodynamic_results(), route_meta(dir / "run01.OUT"));
    std::vector<std::string> names;
    for (const auto& [name, t] : routes) {
        names.push_back(name);
        EXPECT_EQ(t.name(), name);
        EXPECT_EQ(t.index_names(), (std::vector<std::string>{"Time", "Mid_Point"})) << name;
    }
    // No ST or HSA is present, so no sub-segment codes appear.
    EXPECT_EQ(names, (std::vector<std::string>{"SSA-RT1", "SSA-RT2", "SSP-RT1", "SSP-RT2", "SA-RT1", "SA-RT2"}));

    // Route 2 runs backward: segment 8 (0 to 100) comes first; segment 9 is on
    // no route. Values keep SES's sign and the segment its own number.
    const Table& ssa2 = *routes.get("SSA-RT2");
    EXPECT_EQ(ssa2.column_names(), (std::vector<std::string>{"Segment", "ID", "Title", "Airflow", "Air_Velocity"}));
    // Segment 9 lies on no route, leaving two rows at each of the two times.
    EXPECT_EQ(reals_of(ssa2.level("Time")), (std::vector<double>{0, 0, 10, 10}));
    EXPECT_EQ(reals_of(ssa2.level("Mid_Point")), (std::vector<double>{50, 225, 50, 225}));
    EXPECT_EQ(reals_of(ssa2.column("Segment")), (std::vector<double>{8, 7, 8, 7}));
    EXPECT_EQ(ssa2.column("ID").text(2), "10.0_8");
    EXPECT_EQ(ssa2.column("Title").text(3), "North");
    // Segment 8's -3.25 at time 10 keeps its sign even though route 2 runs it backward.
    EXPECT_EQ(reals_of(ssa2.column("Airflow")), (std::vector<double>{0, 0, -3.25, 12.5}));
    EXPECT_EQ(reals_of(ssa2.column("Air_Velocity")), (std::vector<double>{0, 0, -65, 250}));

    const Table& ssa1 = *routes.get("SSA-RT1");
    // Route 1 runs forward, so segment 7 (midpoint 225) comes before segment 8 (400).
    EXPECT_EQ(reals_of(ssa1.level("Mid_Point")), (std::vector<double>{225, 400, 225, 400}));

    // SA has one row per segment: no Sub column to repeat it over.
    const Table& sa1 = *routes.get("SA-RT1");
    EXPECT_EQ(sa1.column_names(), (std::vector<std::string>{"Segment", "Max_Airflow"}));
    EXPECT_EQ(reals_of(sa1.level("Mid_Point")), (std::vector<double>{225, 400}));
    EXPECT_EQ(reals_of(sa1.column("Max_Airflow")), (std::vector<double>{70, 80}));

    // SSP is placed by its sections as with SST.
    const Table& ssp1 = *routes.get("SSP-RT1");
    EXPECT_EQ(ssp1.column_names(), (std::vector<std::string>{"Section", "Pressure_Change"}));
    EXPECT_EQ(reals_of(ssp1.level("Mid_Point")), (std::vector<double>{275, 275}));

    // An empty SST counts as none.
    Data empty_sst = aerodynamic_results();
    // An SST without rows must behave as though it were absent, giving the same table names.
    empty_sst.set("SST", Table("SST"));
    std::vector<std::string> again;
    for (const auto& [name, t] : create_route_data(empty_sst, route_meta(dir / "run01.OUT"))) again.push_back(name);
    EXPECT_EQ(again, names);
}

// Each case starts from the aerodynamic results and expects the exact message of the
// runtime_error.
TEST(RouteData, WithoutSstSubsegmentTablesOrAnyAirflowFail) {
    TempDir dir;
    struct Case {
        std::vector<std::string> erase;
        std::string add;  // a sub-segment table added to the aerodynamic results
        std::string error;
    };
    const std::vector<Case> cases = {
        {{},
         "ST",
         "the results have ST rows by sub-segment but no SST table to count each segment's sub-segments by, so the "
         "route tables cannot be made"},
        {{},
         "HSA",
         "the results have HSA rows by sub-segment but no SST table to count each segment's sub-segments by, so the "
         "route tables cannot be made"},
        {{"SSA"}, "", "the results have no SST table, so the route tables cannot be made"},
    };
    for (const auto& c : cases) {
        Data data = aerodynamic_results();
        for (const auto& code : c.erase) data.erase(code);
        // Copies the sub-segment table from the full fixture, so SST is still absent when it comes
        // in.
        if (!c.add.empty()) data.set(c.add, *route_results().get(c.add));
        try {
            create_route_data(data, route_meta(dir / "run01.OUT"));
            ADD_FAILURE() << "expected a failure for " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Both an absent and an empty TRA count as no trains.
TEST(RouteWorkbook, SkippedWithoutTrains) {
    TempDir dir;
    for (bool empty_tra : {false, true}) {
        Data data = route_results();
        if (empty_tra)
            data.set("TRA", Table("TRA"));
        else
            data.erase("TRA");
        Meta meta = route_meta(dir / "run01.OUT");
        Settings settings;
        LinesSink gui;
        // The GUI sink receives the one INFO line, and the folder must stay empty.
        create_route_excel(settings, data, meta, &gui);
        EXPECT_EQ(gui.lines, std::vector<std::string>{
                                 "INFO: Route Data is skipped because trains are not operating in the output file."});
        EXPECT_TRUE(test::files_in(dir.path()).empty());
    }
}

// The workbook goes into the output file's folder, named after its stem with "-Routes.xlsx".
TEST(RouteWorkbook, WritesTheRouteTablesBesideTheOutputFile) {
    TempDir dir;
    Data data = route_results();
    Meta meta = route_meta(dir / "run01.OUT", "SI from IP");
    Settings settings;
    LinesSink gui;

    create_route_excel(settings, data, meta, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Creating Excel file run01-Routes.xlsx",
                                                   "Created Excel file run01-Routes.xlsx"}));
    // The sheets name the routes file in B1, yet the meta's file_path must be the output file
    // again once the call returns.
    EXPECT_EQ(meta_text(meta, "file_path"), (dir / "run01.OUT").string());  // put back
    // Reading the workbook back needs openpyxl; without it, the rest of the test is skipped.
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "run01-Routes.xlsx");
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SST-RT1", "SST-RT2", "SSP-RT1", "SSP-RT2", "ST-RT1",
                                                               "ST-RT2", "SA-RT1", "SA-RT2", "HSA-RT1", "HSA-RT2"}));

    json sa2 = test::sheet(wb, "SA-RT2");
    EXPECT_EQ(value(sa2, "B1"), "run01-Routes.out");
    EXPECT_EQ(value(sa2, "B3"), "Summary of Aerodynamic Data (SA)");
    EXPECT_EQ(value(sa2, "B4"), "SI from IP");
    // Row 5 holds the column names and row 4 their units: "#" for counts such as Segment and Sub,
    // m^3/s for airflow, and the version in B4.
    const std::vector<std::pair<std::string, json>> row4_5 = {
        {"A5", "Time"}, {"B5", "Mid_Point"}, {"C5", "Segment"}, {"D5", "Sub"},       {"E5", "Max_Airflow"},
        {"C4", "#"},    {"D4", "#"},         {"E4", "m^3/s"},   {"B4", "SI from IP"}};
    for (const auto& [ref, v] : row4_5) EXPECT_EQ(value(sa2, ref), v) << ref;
    // Freezing at C6 keeps the Time and Mid_Point columns and the five header rows in view.
    EXPECT_EQ(sa2["freeze"], "C6");
    EXPECT_EQ(value(sa2, "A6"), 10);
    // Route 2's first midpoint is 25 ft, which is 7.62 m, shown as 7.6; its sub is 2 because
    // segment 8 is run backward.
    EXPECT_EQ(value(sa2, "B6"), 7.6);  // 25 ft
    EXPECT_EQ(value(sa2, "D6"), 2);

    EXPECT_EQ(value(test::sheet(wb, "ST-RT1"), "B3"), "Summary of Thermodynamic Data (ST)");
    EXPECT_EQ(value(test::sheet(wb, "SSP-RT2"), "C4"), "#");
    // Section 4's midpoint of 100 ft is 30.48 m, shown as 30.5.
    EXPECT_EQ(value(test::sheet(wb, "SSP-RT2"), "B6"), 30.5);  // 100 ft
    json hsa = test::sheet(wb, "HSA-RT1");
    // ZN, Segment and Sub all carry "#" as their unit.
    for (const char* ref : {"C4", "D4", "E4"}) EXPECT_EQ(value(hsa, ref), "#") << ref;
    EXPECT_EQ(value(hsa, "F4"), "\u00b0C");
}

// With SSA instead of SST, the sheets are laid out per segment, with whole-segment midpoints
// converted to metres.
TEST(RouteWorkbook, WithoutSstTheSheetsShowAirflowAtSegmentMidpoints) {
    TempDir dir;
    Meta meta = route_meta(dir / "run01.OUT", "SI from IP");
    Settings settings;
    LinesSink gui;

    create_route_excel(settings, aerodynamic_results(), meta, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Creating Excel file run01-Routes.xlsx",
                                                   "Created Excel file run01-Routes.xlsx"}));
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "run01-Routes.xlsx");
    EXPECT_EQ(test::sheet_names(wb),
              (std::vector<std::string>{"SSA-RT1", "SSA-RT2", "SSP-RT1", "SSP-RT2", "SA-RT1", "SA-RT2"}));
    json ssa2 = test::sheet(wb, "SSA-RT2");
    // Row 8 is the first row at time 10 on route 2: segment 8 at 50 ft (15.24 m, shown as 15.2),
    // airflow -3.25 unchanged.
    const std::vector<std::pair<std::string, json>> cells = {
        {"B1", "run01-Routes.out"},
        {"B3", "Second-by-second Aerodynamic Data (SSA)"},
        {"B4", "SI from IP"},
        {"C4", "#"},
        {"F4", "m^3/s"},
        {"G4", "m/s"},
        {"A5", "Time"},
        {"B5", "Mid_Point"},
        {"C5", "Segment"},
        {"D5", "ID"},
        {"E5", "Title"},
        {"F5", "Airflow"},
        {"G5", "Air_Velocity"},
        {"A8", 10},
        {"B8", 15.2},  // 50 ft
        {"C8", 8},
        {"E8", "South"},
        {"F8", -3.25},
        {"B9", 68.6},  // 225 ft
    };
    for (const auto& [ref, v] : cells) EXPECT_EQ(value(ssa2, ref), v) << ref;
    EXPECT_EQ(ssa2["freeze"], "C6");
    json sa1 = test::sheet(wb, "SA-RT1");
    EXPECT_EQ(value(sa1, "C5"), "Segment");
    EXPECT_EQ(value(sa1, "D5"), "Max_Airflow");
    // The second row of SA-RT1 is segment 8 at 400 ft, which is 121.92 m, shown as 121.9.
    EXPECT_EQ(value(sa1, "B7"), 121.9);  // 400 ft
}

// With a stationing fact missing, the runtime_error reaches the caller before any GUI line or
// file, and the meta's file_path is as it was.
TEST(RouteWorkbook, FailuresReachTheCallerAndWriteNothing) {
    TempDir dir;
    Meta meta = route_meta(dir / "run01.OUT");
    meta.erase("form_8f_segment");
    Settings settings;
    LinesSink gui;
    EXPECT_THROW(create_route_excel(settings, route_results(), meta, &gui), std::runtime_error);
    EXPECT_TRUE(gui.lines.empty());
    EXPECT_TRUE(test::files_in(dir.path()).empty());
    EXPECT_EQ(meta_text(meta, "file_path"), (dir / "run01.OUT").string());
}

}  // namespace
}  // namespace kv
