// The plots: what they show (from small tables built here), the files they
// are drawn into, and the whole step on a real fire run.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "KV_plot_data.h"
#include "KV_plot_render.h"
#include "KV_plots.h"
#include "KV_run.h"
#include "KV_table.h"
#include "kv_test_support.h"

namespace kv {
namespace {

using test::TempDir;

// ---- A small run --------------------------------------------------------------------
//
// Route 1 runs forward through segments 7 (100 to 350) and 8 (350 to 450);
// route 2 runs backward through 8 (0 to 100) and 7 (100 to 350). Segment 9
// is a fan shaft on no route. Times 0, 10 and 20; airflow t + segment,
// velocity a tenth of it; temperature t + segment + sub / 10. Train 1 (50
// long) is on route 1 with its front at 300 at time 10. A fire burns in
// segment 8 from 5 to 15; the fan of 9 starts at 10.

Table stationing() {
    // Route number and signed segment are the levels; a negative segment is passed backwards on
    // that route. Backward and Forward give the chainage at each end.
    Table t("form_8f_segment");
    t.add_level(Column::ints("Route_Number", {1, 1, 2, 2}));
    t.add_level(Column::ints("Segment", {7, 8, -8, -7}));
    t.add_column(Column::reals("Backward", {100, 350, 0, 100}));
    t.add_column(Column::reals("Forward", {350, 450, 100, 350}));
    return t;
}

// Nine rows, time-major, three segments at each time. Airflow is scale times (time plus segment),
// and velocity a tenth of it, so scale 2 gives 14, 34 and 54 for segment 7.
Table ssa_table(double scale = 1) {
    Table t("SSA");
    std::vector<double> time, flow, speed;
    std::vector<std::int64_t> segment;
    std::vector<std::string> title;
    const std::map<std::int64_t, std::string> titles = {
        {7, "WEST PORTAL TO STATION"}, {8, "STATION VENT SHAFT"}, {9, "FAN SHAFT"}};
    for (double tm : {0.0, 10.0, 20.0})
        for (const auto& [s, name] : titles) {
            time.push_back(tm);
            segment.push_back(s);
            flow.push_back(scale * (tm + static_cast<double>(s)));
            speed.push_back(scale * (tm + static_cast<double>(s)) / 10);
            title.push_back(name);
        }
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Segment", segment));
    t.add_column(Column::texts("Title", title));
    t.add_column(Column::reals("Airflow", flow));
    t.add_column(Column::reals("Air_Velocity", speed));
    return t;
}

// Twelve rows: segment 7 has sub-segments 1 and 2, while 8 and 9 have one each. extra shifts every
// temperature, so with 100, sub-segment 7/2 reads 107.2 at time 0.
Table sst_table(double extra = 0) {
    Table t("SST");
    std::vector<double> time, temp;
    std::vector<std::int64_t> segment, sub;
    for (double tm : {0.0, 10.0, 20.0})
        for (auto [s, u] : std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 1}, {7, 2}, {8, 1}, {9, 1}}) {
            time.push_back(tm);
            segment.push_back(s);
            sub.push_back(u);
            temp.push_back(tm + static_cast<double>(s) + static_cast<double>(u) / 10 + extra);
        }
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Segment", segment));
    t.add_level(Column::ints("Sub", sub));
    t.add_column(Column::reals("Air_Temp", temp));
    return t;
}

// A single row at time 10, so the train appears only at that time: its front sits at 300 on route
// 1, and its type 1 is 50 long in train_types.
Table trains() {
    Table t("TRA");
    t.add_level(Column::reals("Time", {10}));
    t.add_level(Column::ints("Train_Number", {1}));
    t.add_column(Column::ints("Route_Number", {1}));
    t.add_column(Column::reals("Location", {300}));
    t.add_column(Column::ints("Train_Type_Number", {1}));
    return t;
}

Table train_types() {
    Table t("form9_df");
    t.add_level(Column::ints("train_type", {1}));
    t.add_column(Column::reals("train_length", {50}));
    return t;
}

// A fire in segment 8, sub-segment 1, active from 5 until 15.
Table fire() {
    Table t("form4_df");
    t.add_level(Column::ints("Segment", {8}));
    t.add_level(Column::ints("Sub", {1}));
    t.add_column(Column::reals("source_active", {5}));
    t.add_column(Column::reals("source_inactive", {15}));
    return t;
}

// Fan switch times are stored as text, as the fan table holds them.
Table fans() {
    Table t("form5_fan_data");
    t.add_level(Column::ints("Segment", {9}));
    t.add_column(Column::texts("fan_on", {"10"}));
    t.add_column(Column::texts("fan_off", {"9999"}));
    return t;
}

struct SmallRun {
    Data data;
    Meta meta;
};

// The flags leave the train, fire or fan tables out of the run. ses_version is stored as given,
// and file_path supplies the "[run.OUT]" prefix seen in warnings.
SmallRun small_run(bool with_trains = true, bool with_fire = true, bool with_fans = true,
                   std::string ses_version = "SI") {
    SmallRun r;
    r.data.set("SSA", ssa_table());
    r.data.set("SST", sst_table());
    if (with_trains) r.data.set("TRA", trains());
    r.meta.set("file_path", Fact(Value("/runs/run.OUT")));
    r.meta.set("ses_version", Fact(Value(ses_version)));
    r.meta.set("form_8f_segment", Fact(stationing()));
    if (with_trains) r.meta.set("form9_df", Fact(train_types()));
    if (with_fire) r.meta.set("form4_df", Fact(fire()));
    if (with_fans) r.meta.set("form5_fan_data", Fact(fans()));
    return r;
}

// Returns the first plot with that name, or nullptr when there is none.
const Plot* find_plot(const PlotSet& set, const std::string& name) {
    for (const Plot& p : set.plots)
        if (p.name == name) return &p;
    return nullptr;
}

std::vector<std::string> names_of(const PlotSet& set) {
    std::vector<std::string> out;
    for (const Plot& p : set.plots) out.push_back(p.name);
    return out;
}

// ---- What the plots show ---------------------------------------------------------------

TEST(RouteProfiles, StepsAlongTheRouteWithSignsInTheRouteDirectionTrainsFireAndPlaces) {
    // At time 10, segment 7 carries airflow 17 and segment 8 airflow 18.
    const SmallRun run = small_run();
    const PlotSet set = route_profile_plots(run.data, run.meta, 10);
    EXPECT_TRUE(set.warnings.empty());
    EXPECT_EQ(names_of(set),
              (std::vector<std::string>{"route-1-airflow-10s", "route-1-velocity-10s", "route-1-temperature-10s",
                                        "route-2-airflow-10s", "route-2-velocity-10s", "route-2-temperature-10s"}));

    const Plot& flow1 = *find_plot(set, "route-1-airflow-10s");
    ASSERT_EQ(flow1.series.size(), 1u);
    // Each segment adds both of its ends at its own value, so the line steps at 350, where 7 meets
    // 8.
    EXPECT_EQ(flow1.series[0].x, (std::vector<double>{100, 350, 350, 450}));
    EXPECT_EQ(flow1.series[0].y, (std::vector<double>{17, 17, 18, 18}));
    EXPECT_EQ(flow1.x_title, "Chainage (m)");
    EXPECT_EQ(flow1.y_title, "Airflow in the route's direction (m^3/s)");
    EXPECT_EQ(flow1.title, "Route 1: Airflow at 10 s");

    // Route 2 runs through both segments backwards: the signs turn.
    const Plot& flow2 = *find_plot(set, "route-2-airflow-10s");
    // On route 2, segment 8 spans 0 to 100 and 7 spans 100 to 350, both passed backwards, so their
    // flows come out as -18 and -17.
    EXPECT_EQ(flow2.series[0].x, (std::vector<double>{0, 100, 100, 350}));
    EXPECT_EQ(flow2.series[0].y, (std::vector<double>{-18, -18, -17, -17}));
    EXPECT_EQ(find_plot(set, "route-2-velocity-10s")->series[0].y, (std::vector<double>{-1.8, -1.8, -1.7, -1.7}));

    // Temperatures at the sub-segments' midpoints, in route order; no sign.
    const Plot& temp1 = *find_plot(set, "route-1-temperature-10s");
    // Segment 7 (100 to 350) splits into two halves with midpoints 162.5 and 287.5; segment 8's
    // single sub-segment sits at 400.
    EXPECT_EQ(temp1.series[0].y, (std::vector<double>{17.1, 17.2, 18.1}));
    ASSERT_EQ(temp1.series[0].x.size(), 3u);
    EXPECT_NEAR(temp1.series[0].x[0], 162.5, 0.5);
    EXPECT_NEAR(temp1.series[0].x[1], 287.5, 0.5);
    EXPECT_NEAR(temp1.series[0].x[2], 400, 0.5);
    EXPECT_EQ(find_plot(set, "route-1-temperature-10s")->y_title,
              "Air temperature (\xC2\xB0"
              "C)");
    // Backwards through 7: its sub-segments in the order of travel.
    EXPECT_EQ(find_plot(set, "route-2-temperature-10s")->series[0].y, (std::vector<double>{18.1, 17.2, 17.1}));

    // The train from its rear to its front, and the fire over its segment.
    ASSERT_EQ(flow1.bands.size(), 2u);
    // The train band runs from its front at 300 back by its length of 50, to 250.
    EXPECT_EQ(flow1.bands[0].kind, PlotBand::Kind::Train);
    EXPECT_EQ(flow1.bands[0].label, "Train 1");
    EXPECT_EQ(flow1.bands[0].from, 250);
    EXPECT_EQ(flow1.bands[0].to, 300);
    EXPECT_EQ(flow1.bands[1].kind, PlotBand::Kind::Fire);
    // The fire band covers all of segment 8, 350 to 450.
    EXPECT_EQ(flow1.bands[1].from, 350);
    EXPECT_EQ(flow1.bands[1].to, 450);
    // Route 2 has the fire but no train.
    ASSERT_EQ(flow2.bands.size(), 1u);
    EXPECT_EQ(flow2.bands[0].kind, PlotBand::Kind::Fire);

    // The portal at the route's start, the shaft at its segment's middle.
    ASSERT_EQ(flow1.places.size(), 2u);
    // The portal is placed at the route's start with segment 7's title, and the shaft of segment 8
    // at its middle, 400. Segment 9, on no route, gets no place.
    EXPECT_EQ(flow1.places[0].x, 100);
    EXPECT_EQ(flow1.places[0].label, "WEST PORTAL TO STATION");
    EXPECT_EQ(flow1.places[1].x, 400);
    EXPECT_EQ(flow1.places[1].label, "STATION VENT SHAFT");
}

TEST(RouteProfiles, NoBandsWithoutTrainsOrWhenTheFireIsOutAndNothingWithoutStationing) {
    // bands is the count expected on the first plot. The train appears only at time 10, and the
    // fire only between 5 and 15, so times 0 and 20 show neither.
    struct Case {
        const char* what;
        bool trains, fire;
        double time;
        std::size_t bands;
    };
    for (const Case& c : {Case{"neither", false, false, 10, 0}, Case{"fire out at 20", true, true, 20, 0},
                          Case{"fire not yet at 0", true, true, 0, 0}, Case{"train only", true, false, 10, 1}}) {
        SCOPED_TRACE(c.what);
        const SmallRun run = small_run(c.trains, c.fire);
        const PlotSet set = route_profile_plots(run.data, run.meta, c.time);
        // Bands change, but all six profiles are drawn in every case.
        ASSERT_EQ(set.plots.size(), 6u);
        EXPECT_EQ(set.plots[0].bands.size(), c.bands);
    }
    SmallRun bare = small_run();
    bare.meta.erase("form_8f_segment");
    // Without the stationing table no profile can be placed, and the result is simply empty.
    EXPECT_TRUE(route_profile_plots(bare.data, bare.meta, 10).plots.empty());
}

TEST(RouteProfiles, LengthsOfConvertedRunsAreInTheTablesUnit) {
    // The form tables stay in the file's unit (feet); the tables are in metres.
    const SmallRun run = small_run(true, false, false, "SI from IP");
    const PlotSet set = route_profile_plots(run.data, run.meta, 10);
    const Plot& flow = *find_plot(set, "route-1-airflow-10s");
    EXPECT_EQ(flow.x_title, "Chainage (m)");
    ASSERT_EQ(flow.series[0].x.size(), 4u);
    EXPECT_DOUBLE_EQ(flow.series[0].x[0], 100 * 0.3048);
    EXPECT_DOUBLE_EQ(flow.series[0].x[3], 450 * 0.3048);
    // The train's front is already in metres; its length is converted.
    EXPECT_DOUBLE_EQ(flow.bands[0].from, 300 - 50 * 0.3048);

    const SmallRun ip = small_run(true, false, false, "IP");
    EXPECT_EQ(find_plot(route_profile_plots(ip.data, ip.meta, 10), "route-1-airflow-10s")->x_title, "Chainage (ft)");
}

TEST(TimeHistories, ALinePerSegmentOrSubSegmentWithEventsAndMissingSegmentsNamed) {
    const SmallRun run = small_run();
    // Plots follow the order asked for: the repeated 8 is drawn once, and 99 gets a warning
    // instead of plots.
    const PlotSet set = time_history_plots(run.data, run.meta, {8, 7, 99, 8});
    EXPECT_EQ(names_of(set),
              (std::vector<std::string>{"segment-8-airflow", "segment-8-velocity", "segment-8-temperature",
                                        "segment-7-airflow", "segment-7-velocity", "segment-7-temperature"}));
    ASSERT_EQ(set.warnings.size(), 1u);
    EXPECT_EQ(set.warnings[0], "[run.OUT] Segment 99 of 'plot_segments' is not in the results: it has no plots.");

    const Plot& flow = *find_plot(set, "segment-7-airflow");
    ASSERT_EQ(flow.series.size(), 1u);
    EXPECT_EQ(flow.series[0].x, (std::vector<double>{0, 10, 20}));
    // Segment 7's airflow at times 0, 10 and 20 is t + 7.
    EXPECT_EQ(flow.series[0].y, (std::vector<double>{7, 17, 27}));
    EXPECT_EQ(flow.x_title, "Time (s)");
    EXPECT_EQ(flow.y_title, "Airflow (m^3/s)");

    const Plot& temp = *find_plot(set, "segment-7-temperature");
    // The temperature plot has one series per sub-segment; segment 7 has two.
    ASSERT_EQ(temp.series.size(), 2u);
    EXPECT_EQ(temp.series[1].name, "Sub-segment 2");
    EXPECT_EQ(temp.series[1].y, (std::vector<double>{7.2, 17.2, 27.2}));

    // Events inside the run's times; the fan's switch-off at 9999 is not.
    ASSERT_EQ(flow.markers.size(), 3u);
    EXPECT_EQ(flow.markers[0].x, 5);
    EXPECT_EQ(flow.markers[0].label, "Fire starts (8)");
    EXPECT_EQ(flow.markers[1].x, 10);
    EXPECT_EQ(flow.markers[1].label, "Fan 9 on");
    EXPECT_EQ(flow.markers[2].x, 15);
    EXPECT_EQ(flow.markers[2].label, "Fire ends (8)");
}

TEST(TimeHistories, DefaultSegmentsAreTheFireElseTheFansAndAnEmptyListDrawsNone) {
    struct Case {
        const char* what;
        bool fire, fans;
        std::vector<std::int64_t> segments;
    };
    // The fire's segment comes first, then the fans' segments, then nothing. plot_segments with
    // empty settings falls back to these defaults.
    for (const Case& c : {Case{"fire and fans", true, true, {8}}, Case{"fans only", false, true, {9}},
                          Case{"neither", false, false, {}}}) {
        SCOPED_TRACE(c.what);
        const SmallRun run = small_run(true, c.fire, c.fans);
        EXPECT_EQ(default_plot_segments(run.meta), c.segments);
        EXPECT_EQ(plot_segments(Settings{}, run.meta), c.segments);
    }
    const SmallRun run = small_run();
    Settings settings;
    // An explicit empty list overrides the defaults and draws nothing.
    settings.set("plot_segments", Value(List{}));
    EXPECT_TRUE(plot_segments(settings, run.meta).empty());
    EXPECT_TRUE(time_history_plots(run.data, run.meta, {}).plots.empty());
    // The list must hold integers; the text "8" raises invalid_argument.
    settings.set("plot_segments", Value(List{Value(7), Value("8")}));
    EXPECT_THROW(plot_segments(settings, run.meta), std::invalid_argument);
}

TEST(Overlays, ALinePerRunTheHottestSubSegmentAndRunsInOtherUnitsLeftOut) {
    // Run c is in IP while a and b are in SI, so c is left out with a warning. Run b has its flows
    // doubled and its temperatures raised by 100.
    SmallRun a = small_run(), b = small_run(), c = small_run(true, true, true, "IP");
    b.data.set("SSA", ssa_table(2));
    b.data.set("SST", sst_table(100));
    const PlotSet set =
        overlay_plots({{"a", &a.data, &a.meta}, {"b", &b.data, &b.meta}, {"c", &c.data, &c.meta}}, {7, 42});
    EXPECT_EQ(names_of(set),
              (std::vector<std::string>{"segment-7-airflow", "segment-7-velocity", "segment-7-temperature"}));
    const Plot& flow = *find_plot(set, "segment-7-airflow");
    ASSERT_EQ(flow.series.size(), 2u);
    EXPECT_EQ(flow.series[0].name, "a");
    EXPECT_EQ(flow.series[1].name, "b");
    EXPECT_EQ(flow.series[1].y, (std::vector<double>{14, 34, 54}));
    // Sub-segment 2 is the hotter one of segment 7.
    EXPECT_EQ(find_plot(set, "segment-7-temperature")->series[1].y, (std::vector<double>{107.2, 117.2, 127.2}));
    // The second warning is for segment 42, which no run has; segment 7 is the only one drawn.
    ASSERT_EQ(set.warnings.size(), 2u);
    EXPECT_NE(set.warnings[0].find("[c]"), std::string::npos);
    EXPECT_NE(set.warnings[0].find("left out"), std::string::npos);
    EXPECT_NE(set.warnings[1].find("Segment 42"), std::string::npos);
}

// ---- The files ---------------------------------------------------------------------------

std::string read_all(const std::filesystem::path& p) {
    // Binary mode, so PNG and PDF bytes are read unchanged on every platform.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The points of every drawn line of an SVG (paths outside the glyph
// definitions made only of moves and straight lines).
std::vector<std::vector<std::pair<double, double>>> svg_lines(const std::filesystem::path& file) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(file.c_str())) << file;
    std::vector<std::vector<std::pair<double, double>>> out;
    for (const pugi::xpath_node& node :
         doc.select_nodes("//*[local-name()='path'][not(ancestor::*[local-name()='defs'])]")) {
        std::istringstream d(node.node().attribute("d").value());
        std::vector<std::pair<double, double>> points;
        std::string op;
        bool straight = true;
        // This expects space-separated tokens, as in "M x y L x y". Any other command, or a letter
        // joined to its number, marks the path as not straight, and it is skipped.
        while (d >> op) {
            if (op != "M" && op != "L") {
                straight = false;
                break;
            }
            double x = 0, y = 0;
            d >> x >> y;
            points.emplace_back(x, y);
        }
        if (straight) out.push_back(std::move(points));
    }
    return out;
}

// True when `drawn` is the image of `values` under one map a * v + b with
// a != 0: the line shows exactly these values, in order.
bool same_shape(const std::vector<double>& values, const std::vector<double>& drawn, double tolerance) {
    // Two points are needed to fix a and b; both come from the first and last points. Equal end
    // values give a non-finite a and reject the line.
    if (values.size() != drawn.size() || values.size() < 2) return false;
    // A negative a is allowed, which the y values need because SVG's y grows downward; for
    // example, values 0 to 180 drawn from 50 to 590 give a = 3 and b = 50.
    const double a = (drawn.back() - drawn.front()) / (values.back() - values.front());
    if (!std::isfinite(a) || a == 0) return false;
    const double b = drawn.front() - a * values.front();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::fabs(a * values[i] + b - drawn[i]) > tolerance) return false;
    return true;
}

// The uneven y values of both signs, with first and last values that differ, let same_shape pick
// out only the real data line. A marker, a band and a place are added so that they too are drawn.
Plot distinctive_plot() {
    Plot p;
    p.name = "segment-5-airflow";
    p.title = "Segment 5: Airflow #1";
    p.x_title = "Time (s)";
    p.y_title = "Airflow (m^3/s)";
    p.series.push_back({"Segment 5", {0, 30, 60, 90, 120, 150, 180}, {3.0, -1.5, 8.25, 2.0, 12.5, 7.0, -4.0}});
    p.markers.push_back({45, "Fire starts (5)"});
    p.bands.push_back({PlotBand::Kind::Fire, 100, 130, "Fire"});
    p.places.push_back({0, "Portal"});
    return p;
}

TEST(PlotFiles, APdfPagePerPlotAndValidPicturesThatDrawTheTablesValues) {
    TempDir dir;
    Plot second = distinctive_plot();
    second.name = "route-1-temperature-900s";
    second.series.push_back({"Two", {0, 180}, {1, 2}});
    const PlotFiles files = write_plots({distinctive_plot(), second}, dir / "run-plots.pdf", dir / "run-plots");

    const std::string pdf = read_all(dir / "run-plots.pdf");
    ASSERT_TRUE(pdf.starts_with("%PDF-"));
    std::size_t pages = 0;
    // Every "/Type /Page" is counted except "/Type /Pages", the 12 characters of the page tree
    // node, leaving one per plot.
    for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1))
        if (pdf.compare(at, 12, "/Type /Pages") != 0) ++pages;
    EXPECT_EQ(pages, 2u);

    // Each plot gives an SVG then a PNG in the folder, named after Plot::name, in the plots'
    // order.
    EXPECT_EQ(files.pictures,
              (std::vector<std::filesystem::path>{
                  dir / "run-plots/segment-5-airflow.svg", dir / "run-plots/segment-5-airflow.png",
                  dir / "run-plots/route-1-temperature-900s.svg", dir / "run-plots/route-1-temperature-900s.png"}));
    for (const auto& p : files.pictures) {
        const std::string bytes = read_all(p);
        if (p.extension() == ".png") {
            // 33 bytes cover the 8-byte signature and the whole IHDR chunk (length, type, 13 data
            // bytes, CRC); width and height follow the type at offsets 16 and 20.
            ASSERT_GT(bytes.size(), 33u) << p;
            EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << p;
            auto be32 = [&](std::size_t at) {
                return (static_cast<unsigned char>(bytes[at]) << 24) |
                       (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                       (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
            };
            EXPECT_EQ(bytes.substr(12, 4), "IHDR");
            EXPECT_EQ(be32(16), 1200u);
            EXPECT_EQ(be32(20), 750u);
            // The file must end with the IEND chunk and its fixed CRC, so it was not cut short.
            EXPECT_TRUE(std::string_view(bytes).ends_with(std::string("IEND\xAE\x42\x60\x82", 8))) << p;
        }
    }

    // The data line of the first plot: its points are the table's values
    // under the axes' scales (x to the right, y upwards on the page).
    const Plot plot = distinctive_plot();
    bool found = false;
    for (const auto& line : svg_lines(dir / "run-plots/segment-5-airflow.svg")) {
        std::vector<double> xs, ys;
        for (auto [x, y] : line) {
            xs.push_back(x);
            ys.push_back(y);
        }
        // A tolerance of 0.05 SVG units absorbs the rounding of the coordinates written out.
        if (same_shape(plot.series[0].x, xs, 0.05) && same_shape(plot.series[0].y, ys, 0.05)) found = true;
    }
    EXPECT_TRUE(found) << "no line of the SVG draws the series' values";
}

TEST(PlotFiles, PicturesOfAnEarlierRunAreReplacedOrRemovedAndOtherFilesStay) {
    TempDir dir;
    std::filesystem::create_directories(dir / "run-plots");
    test::write_file(dir / "run-plots/route-1-airflow-300s.svg", "old");
    test::write_file(dir / "run-plots/segment-5-airflow.png", "old");
    test::write_file(dir / "run-plots/notes.txt", "mine");
    const PlotFiles files = write_plots({distinctive_plot()}, dir / "run-plots.pdf", dir / "run-plots");
    // Only the stale picture whose name no plot uses is removed and reported; the PNG of a current
    // plot is overwritten instead.
    EXPECT_EQ(files.removed, (std::vector<std::filesystem::path>{dir / "run-plots/route-1-airflow-300s.svg"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "run-plots/route-1-airflow-300s.svg"));
    EXPECT_NE(read_all(dir / "run-plots/segment-5-airflow.png"), "old");
    // Files that are not pictures of the plots stay as they are.
    EXPECT_EQ(read_all(dir / "run-plots/notes.txt"), "mine");

    // A file where the folder should be.
    TempDir other;
    test::write_file(other / "run-plots", "a file");
    // A regular file where the pictures' folder should be is reported as PlotError.
    EXPECT_THROW(write_plots({distinctive_plot()}, other / "run-plots.pdf", other / "run-plots"), PlotError);
}

TEST(PlotFiles, ManyPlotsAreAllDrawnAndAFailureOfAnyOneIsReported) {
    // Enough plots that the pictures are shared out (with two processors or
    // more); the failing plot is the last, the first or in the middle.
    for (std::size_t bad : {std::size_t{7}, std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(bad);
        TempDir dir;
        std::vector<Plot> plots(8, distinctive_plot());
        // Names must differ, or the eight plots would write the same picture files.
        for (std::size_t i = 0; i < plots.size(); ++i) plots[i].name += "-" + std::to_string(i);
        const PlotFiles files = write_plots(plots, dir / "run-plots.pdf", dir / "run-plots");
        ASSERT_EQ(files.pictures.size(), 16u);
        for (const auto& p : files.pictures) {
            const std::string bytes = read_all(p);
            EXPECT_TRUE(p.extension() == ".svg"
                            ? bytes.find("</svg>") != std::string::npos
                            : std::string_view(bytes).ends_with(std::string("IEND\xAE\x42\x60\x82", 8)))
                << p;
        }

        // A picture that cannot be written: its folder does not exist.
        plots[bad].name = "no-such-folder/" + plots[bad].name;
        test::write_file(dir / "run-plots.pdf", "earlier");
        try {
            write_plots(plots, dir / "run-plots.pdf", dir / "run-plots");
            ADD_FAILURE() << "a picture that cannot be written was not reported";
        } catch (const PlotError& e) {
            EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << "[" << e.what() << "]";
        }
        // The PDF from before survives, so a failure of any one picture leaves the earlier PDF in
        // place.
        EXPECT_EQ(read_all(dir / "run-plots.pdf"), "earlier");
        // No name holding ".kvtmp-", the temporaries' marker, may remain anywhere in the folder.
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(f.path().filename().string().find(".kvtmp-"), std::string::npos) << f.path();
    }
}

TEST(PlotFiles, AFullDiskFailsTheStepAndLeavesNoHalfFile) {
    // 96 KiB cannot hold six plots. The error must name a path on that disk, and no PDF, temporary
    // file or cut-off PNG may stay.
    KV_ON_SMALL_DISK(96 * 1024, [](const std::filesystem::path& disk) -> std::string {
        std::vector<Plot> plots(6, distinctive_plot());
        for (std::size_t i = 0; i < plots.size(); ++i) plots[i].name += "-" + std::to_string(i);
        try {
            write_plots(plots, disk / "run-plots.pdf", disk / "run-plots");
            return "the plots were reported written on a full disk";
        } catch (const PlotError& e) {
            if (std::string(e.what()).find(disk.string()) == std::string::npos)
                return std::string("the error does not name the file: ") + e.what();
        }
        if (std::filesystem::exists(disk / "run-plots.pdf")) return "a PDF was left";
        for (const auto& f : std::filesystem::recursive_directory_iterator(disk)) {
            if (f.path().filename().string().find(".kvtmp-") != std::string::npos)
                return "a temporary file was left: " + f.path().string();
            if (f.is_regular_file() && f.path().extension() == ".png") {
                const std::string bytes = read_all(f.path());
                if (!std::string_view(bytes).ends_with(std::string("IEND\xAE\x42\x60\x82", 8)))
                    return "a cut-off picture was left: " + f.path().string();
            }
        }
        return "";
    });
}

// ---- The whole step ------------------------------------------------------------------------

TEST(PlotsStep, AConsoleRunOnARealFireRunDrawsRoutesAndTheFireSegment) {
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    // The copy sits in its own folder, so the run's products are written beside it.
    std::filesystem::copy_file(shared / "ses-output/ses41/SES-043-fire-3.PRN", dir / "fire.PRN");
    // The run is done twice, without and with an output conversion; both write to the same "fire"
    // names.
    for (const char* conversion : {"", "IP_TO_SI"}) {
        SCOPED_TRACE(conversion);
        Settings settings;
        settings.set("file_type", Value("output_file"));
        settings.set("ses_output_str", Value(List{Value((dir / "fire.PRN").string())}));
        settings.set("output", Value(List{Value("Plots")}));
        settings.set("simtime", Value(-1));
        settings.set("output_conversion", Value(conversion));
        // The step must add no errors to the shared status counts.
        const int errors = status_counts().errors;
        single_sim(settings, nullptr);
        EXPECT_EQ(status_counts().errors, errors);
        // Converted results are named like the other products of the run.
        const std::string stem = "fire";
        EXPECT_TRUE(std::filesystem::exists(dir / (stem + "-plots.pdf")));
        for (const char* name : {"segment-106-temperature.svg", "segment-106-airflow.png"})
            EXPECT_TRUE(std::filesystem::exists(dir / (stem + "-plots") / name)) << name;
    }
    // Every route's three profiles at the last time, and the fire segment's
    // three histories.
    std::size_t svgs = 0, route_svgs = 0;
    // After both runs, the three non-route pictures are segment 106's histories, and route
    // pictures come in threes, one set per route.
    for (const auto& f : std::filesystem::directory_iterator(dir / "fire-plots"))
        if (f.path().extension() == ".svg") {
            ++svgs;
            if (f.path().filename().string().starts_with("route-")) ++route_svgs;
        }
    EXPECT_EQ(svgs - route_svgs, 3u);
    EXPECT_GE(route_svgs, 3u);
    EXPECT_EQ(route_svgs % 3, 0u);
}

}  // namespace
}  // namespace kv
