// The segment summary over several results files, read back with openpyxl.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_parser.h"
#include "KV_simtime.h"
#include "KV_summary.h"
#include "KV_table.h"
#include "reports_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::cell;
using test::LinesSink;
using test::TempDir;
using test::value;

// Stands for a missing real value in fixture columns.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Results of small runs -------------------------------------------------------

// The values of the fixture tables: each tells its time, its key and its
// column apart, so a cell from the wrong row or time shows.
double airflow(double t, int seg) { return seg + t / 1000; }
// Negative and decreasing with time, so a swapped or mis-signed column shows.
double velocity(double t, int seg) { return -seg / 10.0 - t / 1000; }
double pressure(double t, int section) { return section * 0.5 + t; }
double max_airflow(double t, int seg) { return seg * 2 + t / 100; }
double air_temp(double t, int seg, int sub) { return 20 + seg / 100.0 + sub / 10.0 + t / 1000; }
double dry_bulb(double t, int seg, int sub) { return 30 + seg / 100.0 + sub / 10.0 + t / 1000; }
double wall_temp(double t, int seg, int sub) { return 10 + seg / 100.0 + sub / 10.0 + t / 1000; }
// Location 100.25 per train number plus the time, so the time chosen for TRA shows in the value.
double location(double t, int train) { return train * 100.25 + t; }

// Time outer, keys inner, as the reader sorts its tables.
template <class Fill>
Table keyed_table(const std::string& name, const std::vector<double>& times, const std::string& level,
                  const std::vector<int>& keys, Fill fill) {
    // Repeats every key under each time; `fill` gets the expanded time and int16 key vectors to
    // build value columns row by row in the same order.
    Table t(name);
    std::vector<double> time;
    std::vector<std::int16_t> key;
    for (double x : times)
        for (int k : keys) {
            time.push_back(x);
            key.push_back(static_cast<std::int16_t>(k));
        }
    t.add_level(Column::reals("Time", time));
    // The key level is built from int16 values, as the results reader stores segment and section
    // numbers.
    t.add_level(Column(level, key));
    fill(t, time, key);
    return t;
}

// IDs join the time text and the segment, as "300.0_101"; even segments get no title, which the
// sheets show as an empty cell.
Table ssa(const std::vector<double>& times, const std::vector<int>& segs) {
    return keyed_table("SSA", times, "Segment", segs, [](Table& t, const auto& time, const auto& seg) {
        std::vector<std::string> id, title;
        std::vector<std::uint8_t> untitled;
        std::vector<double> flow, vel;
        for (std::size_t i = 0; i < time.size(); ++i) {
            id.push_back(simtime_text(time[i]) + "_" + std::to_string(seg[i]));
            untitled.push_back(seg[i] % 2 == 0);
            title.push_back(untitled.back() ? "" : "Tunnel " + std::to_string(seg[i]));
            flow.push_back(airflow(time[i], seg[i]));
            vel.push_back(velocity(time[i], seg[i]));
        }
        t.add_column(Column::texts("ID", id));
        // The third argument marks which titles are missing, so an even segment's title reads as
        // null rather than as an empty text.
        t.add_column(Column::texts("Title", title, untitled));
        t.add_column(Column::reals("Airflow", flow));
        t.add_column(Column::reals("Air_Velocity", vel));
    });
}

Table ssp(const std::vector<double>& times, const std::vector<int>& sections) {
    return keyed_table("SSP", times, "Section", sections, [](Table& t, const auto& time, const auto& sec) {
        std::vector<double> p;
        for (std::size_t i = 0; i < time.size(); ++i) p.push_back(pressure(time[i], sec[i]));
        t.add_column(Column::reals("Pressure_Change", p));
    });
}

Table sa(const std::vector<double>& times, const std::vector<int>& segs) {
    return keyed_table("SA", times, "Segment", segs, [](Table& t, const auto& time, const auto& seg) {
        std::vector<double> m, mt;
        for (std::size_t i = 0; i < time.size(); ++i) {
            m.push_back(max_airflow(time[i], seg[i]));
            // The time of the maximum is one second before the row's time: 299 at 300 s.
            mt.push_back(time[i] - 1);
        }
        t.add_column(Column::reals("Max_Airflow", m));
        t.add_column(Column::reals("Max_Airflow_Time", mt));
    });
}

Table tra(const std::vector<double>& times, const std::vector<int>& trains) {
    return keyed_table("TRA", times, "Train_Number", trains, [](Table& t, const auto& time, const auto& train) {
        std::vector<std::int8_t> route;
        std::vector<double> loc;
        for (std::size_t i = 0; i < time.size(); ++i) {
            // Route number is train % 3 + 1, so train 7 is on route 2 and trains 1 and 2 are on
            // routes 2 and 3.
            route.push_back(static_cast<std::int8_t>(train[i] % 3 + 1));
            loc.push_back(location(time[i], train[i]));
        }
        t.add_column(Column("Route_Number", route));
        t.add_column(Column::reals("Location", loc));
    });
}

struct SubSegment {
    int seg, sub;
};

// A sub-segment table, with the zone level of the heat sink analysis when
// `zone` is given.
Table sub_table(const std::string& name, const std::vector<double>& times, const std::vector<SubSegment>& subs,
                const std::string& col, double (*f)(double, int, int), bool zone = false) {
    Table t(name);
    std::vector<double> time, v;
    std::vector<std::int8_t> zn, sub;
    std::vector<std::int16_t> seg;
    std::vector<std::string> id;
    for (double x : times)
        for (const auto& s : subs) {
            time.push_back(x);
            zn.push_back(static_cast<std::int8_t>(s.seg % 2 + 1));
            seg.push_back(static_cast<std::int16_t>(s.seg));
            sub.push_back(static_cast<std::int8_t>(s.sub));
            id.push_back(simtime_text(x) + "_" + std::to_string(s.seg) + "_" + std::to_string(s.sub));
            v.push_back(f(x, s.seg, s.sub));
        }
    t.add_level(Column::reals("Time", time));
    // The ZN level sits between Time and Segment, as the summary expects of the heat sink
    // analysis.
    if (zone) t.add_level(Column("ZN", zn));
    t.add_level(Column("Segment", seg));
    t.add_level(Column("Sub", sub));
    // Only SST gets an ID column; the other sub-segment tables bring just their value column.
    if (name == "SST") t.add_column(Column::texts("ID", id));
    t.add_column(Column::reals(col, v));
    return t;
}

// A heat-source table with one source per segment, all sub 1; the summary takes the segment of its
// first row as the fire.
Table form4(const std::vector<int>& segs) {
    Table t("form4_df");
    std::vector<std::int16_t> seg(segs.begin(), segs.end());
    t.add_level(Column("Segment", seg));
    t.add_level(Column("Sub", std::vector<std::int8_t>(segs.size(), 1)));
    t.add_column(Column::reals("sensible_heat_rate", std::vector<double>(segs.size(), 5e6)));
    return t;
}

// One run to save: its tables, its heat sources if any, and the version text shown under
// Conversion.
struct SmallRun {
    Data data;
    std::optional<Table> fire_sources;
    std::string ses_version = "SI";
};

// Saves the run's results file as <dir>/<stem>.h5 and returns the path the
// settings name it by (the output file's, as the batch gives it).
fs::path save_run(const fs::path& dir, const std::string& stem, const SmallRun& run) {
    // The meta names the output file as <stem>.OUT; save_h5_file writes the results beside it as
    // <stem>.h5, which the summary later finds from the .OUT path.
    Meta meta;
    meta.set("file_path", Fact(Value((dir / (stem + ".OUT")).string())));
    meta.set("file_time", Fact(Value("2024-05-01, 10:20:30")));
    meta.set("ses_version", Fact(Value(run.ses_version)));
    if (run.fire_sources) meta.set("form4_df", Fact(*run.fire_sources));
    EXPECT_TRUE(save_h5_file(run.data, meta, nullptr));
    return dir / (stem + ".OUT");
}

// A run with every table the summary reads, at times 0 and 300 s.
SmallRun full_run() {
    // SA has only the last time; ST lacks segment 103, and HSA lacks 101 but has sub-segment
    // 103/3, so the sub-segment sheet must merge rows that only some tables have.
    SmallRun r;
    const std::vector<double> times = {0.0, 300.0};
    const std::vector<int> segs = {101, 102, 103};
    r.data.set("SSA", ssa(times, segs));
    r.data.set("SSP", ssp(times, segs));
    r.data.set("SA", sa({300.0}, segs));
    r.data.set("TRA", tra(times, {1, 2}));
    r.data.set("SST",
               sub_table("SST", times, {{101, 1}, {101, 2}, {102, 1}, {103, 1}, {103, 2}}, "Air_Temp", air_temp));
    r.data.set("ST", sub_table("ST", {300.0}, {{101, 1}, {101, 2}, {102, 1}}, "Max_Dry_Bulb", dry_bulb));
    // The heat sink analysis also knows sub-segment 3 of segment 103.
    r.data.set("HSA", sub_table("HSA", {300.0}, {{103, 1}, {103, 3}, {102, 1}}, "Morning_Wall_Temp", wall_temp, true));
    return r;
}

// Leaving `segments` empty omits segments_2_lookup, which with `fire` false leaves the summary
// nothing to do; sim_time is set only when given.
Settings settings_for(const std::vector<fs::path>& files, std::optional<std::vector<int>> segments, bool fire = false,
                      std::optional<double> sim_time = std::nullopt) {
    List paths;
    for (const auto& f : files) paths.emplace_back(f.string());
    Settings s;
    s.set("file_type", Value("H5_file"));
    s.set("ses_output_str", Value(paths));
    s.set("output", Value(List{Value("Summary")}));
    if (segments) {
        List segs;
        for (int x : *segments) segs.emplace_back(x);
        s.set("segments_2_lookup", Value(segs));
    }
    s.set("lookup_fire_data", Value(fire));
    if (sim_time) s.set("sim_time", Value(*sim_time));
    return s;
}

// Turns a 0-based column index into sheet letters in bijective base 26: 0 is A, 25 is Z, and 26
// gives c = 27, first 'A' from (27 - 1) % 26 = 0, then c = 1, giving "AA".
std::string col_ref(std::size_t col) {
    std::string letters;
    for (std::size_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters;
}

// The values of one sheet row (1-based), columns A to the sheet's last.
std::vector<json> row_of(const json& sheet, int row) {
    std::vector<json> out;
    if (sheet.is_null()) return out;
    for (std::size_t c = 0; c < sheet["max_col"].get<std::size_t>(); ++c)
        out.push_back(value(sheet, col_ref(c) + std::to_string(row)));
    return out;
}

// The values of one column below the header.
std::vector<json> column_of(const json& sheet, const std::string& letters) {
    std::vector<json> out;
    if (sheet.is_null()) return out;
    for (int r = 2; r <= sheet["max_row"].get<int>(); ++r) out.push_back(value(sheet, letters + std::to_string(r)));
    return out;
}

// Builds JSON strings to compare with cells read back.
std::vector<json> texts(std::initializer_list<const char*> v) {
    std::vector<json> out;
    for (const char* s : v) out.emplace_back(s);
    return out;
}

// ---- The workbook -----------------------------------------------------------------

TEST(SegmentSummary, TwoRunsGiveOneRowPerRunAndSegmentOnEverySheet) {
    TempDir dir;
    SmallRun second = full_run();
    // Without SA, run02's Segments rows leave Max_Airflow and Max_Airflow_Time empty.
    second.data.erase("SA");  // its Segments rows have no summary columns
    // Run02 has a third train, number 7, which must appear although no segment asks for it.
    second.data.set("TRA", tra({0.0, 300.0}, {1, 2, 7}));
    second.ses_version = "IP from SI";
    const fs::path run01 = save_run(dir.path(), "run01", full_run());
    const fs::path run02 = save_run(dir.path(), "run02", second);
    // Asked out of order: rows come in the tables' order.
    Settings settings = settings_for({run01, run02}, std::vector<int>{103, 101});
    LinesSink gui;

    // Returns the workbook's path when it writes one.
    const std::optional<fs::path> written = create_excel_summary(settings, &gui);

    const fs::path workbook = dir / "Summary.xlsx";
    ASSERT_EQ(written, workbook);
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Creating Summary file", "Summary saved to " + workbook.string()}));
    EXPECT_TRUE(gui.problems.empty());
    // Only the workbook and the two results files remain: no temporary file is left.
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"Summary.xlsx", "run01.h5", "run02.h5"}));

    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(workbook);
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"Segments", "Sub_Segments", "Train", "Files_info"}));
    EXPECT_EQ(wb["properties"], json({{"title", "Summary"},
                                      {"subject", "Summary of SES Outputs"},
                                      {"author", "Kelvane 5K"},
                                      {"comments", "Created by Kelvane 5K"}}));

    json seg = test::sheet(wb, "Segments");
    const std::vector<json> seg_header = texts({"File_Name", "Segment", "File_Name_Segment", "ID", "Title", "Airflow",
                                                "Air_Velocity", "Pressure_Change", "Max_Airflow", "Max_Airflow_Time"});
    EXPECT_EQ(row_of(seg, 1), seg_header);
    // A header row and two runs by two segments.
    EXPECT_EQ(seg["max_row"], 5);
    EXPECT_EQ(row_of(seg, 2),
              (std::vector<json>{"run01", 101, "run01_101", "300.0_101", "Tunnel 101", airflow(300, 101),
                                 velocity(300, 101), pressure(300, 101), max_airflow(300, 101), 299}));
    EXPECT_EQ(row_of(seg, 3),
              (std::vector<json>{"run01", 103, "run01_103", "300.0_103", "Tunnel 103", airflow(300, 103),
                                 velocity(300, 103), pressure(300, 103), max_airflow(300, 103), 299}));
    EXPECT_EQ(row_of(seg, 5),
              (std::vector<json>{"run02", 103, "run02_103", "300.0_103", "Tunnel 103", airflow(300, 103),
                                 velocity(300, 103), pressure(300, 103), nullptr, nullptr}));
    // Column C joins the file name and the segment into one key per row.
    EXPECT_EQ(column_of(seg, "C"), texts({"run01_101", "run01_103", "run02_101", "run02_103"}));

    // The header: bold on the fill, a filter over it, no frozen panes; the
    // cells below are plain.
    for (const json& sheet : wb["sheets"]) {
        SCOPED_TRACE(sheet["name"].get<std::string>());
        const std::size_t cols = sheet["max_col"];
        for (std::size_t c = 0; c < cols; ++c) {
            const json head = cell(sheet, col_ref(c) + "1");
            EXPECT_EQ(head["bold"], true) << col_ref(c);
            EXPECT_EQ(head["fill"], "F07F09") << col_ref(c);
            const json below = cell(sheet, col_ref(c) + "2");
            if (!below.is_null()) {
                EXPECT_EQ(below["bold"], false) << col_ref(c);
                EXPECT_EQ(below["fill"], nullptr) << col_ref(c);
            }
        }
        // The filter spans the header row from A to the last column.
        EXPECT_EQ(sheet["filter"], "A1:" + col_ref(cols - 1) + "1");
        EXPECT_EQ(sheet["freeze"], nullptr);
        EXPECT_EQ(sheet["col_width"].size(), cols);  // every column sized
    }

    // Every sub-segment of 101 and 103 in SST's order, then the one that only
    // the heat sink analysis has; ST and HSA values beside SST's where they
    // have the sub-segment.
    json sub = test::sheet(wb, "Sub_Segments");
    EXPECT_EQ(row_of(sub, 1), texts({"File_Name", "Segment", "Sub", "File_Name_Segment_Sub", "ID", "Air_Temp",
                                     "Max_Dry_Bulb", "Morning_Wall_Temp"}));
    // SST's sub-segments of 101 and 103 come first, then 103/3, which only HSA has.
    EXPECT_EQ(column_of(sub, "D"), texts({"run01_101_1", "run01_101_2", "run01_103_1", "run01_103_2", "run01_103_3",
                                          "run02_101_1", "run02_101_2", "run02_103_1", "run02_103_2", "run02_103_3"}));
    EXPECT_EQ(row_of(sub, 3), (std::vector<json>{"run01", 101, 2, "run01_101_2", "300.0_101_2", air_temp(300, 101, 2),
                                                 dry_bulb(300, 101, 2), nullptr}));
    EXPECT_EQ(row_of(sub, 4), (std::vector<json>{"run01", 103, 1, "run01_103_1", "300.0_103_1", air_temp(300, 103, 1),
                                                 nullptr, wall_temp(300, 103, 1)}));
    EXPECT_EQ(row_of(sub, 6),
              (std::vector<json>{"run01", 103, 3, "run01_103_3", nullptr, nullptr, nullptr, wall_temp(300, 103, 3)}));

    // All trains at the last time, whatever the segments.
    json train = test::sheet(wb, "Train");
    EXPECT_EQ(row_of(train, 1),
              texts({"File_Name", "Train_Number", "File_Name_Train_Number", "Route_Number", "Location"}));
    EXPECT_EQ(column_of(train, "C"), texts({"run01_1", "run01_2", "run02_1", "run02_2", "run02_7"}));
    // Train 7 is on route 7 % 3 + 1 = 2, at its location at 300 s.
    EXPECT_EQ(row_of(train, 6), (std::vector<json>{"run02", 7, "run02_7", 2, location(300, 7)}));

    json files = test::sheet(wb, "Files_info");
    EXPECT_EQ(row_of(files, 1), texts({"File_Name", "File_Time", "File_Path", "Conversion"}));
    // Files_info lists each run's file time, path and version in the order the runs were given.
    EXPECT_EQ(row_of(files, 2),
              (std::vector<json>{"run01", "2024-05-01, 10:20:30", (dir / "run01.out").string(), "SI"}));
    EXPECT_EQ(row_of(files, 3),
              (std::vector<json>{"run02", "2024-05-01, 10:20:30", (dir / "run02.out").string(), "IP from SI"}));
    EXPECT_EQ(files["max_row"], 3);
}

TEST(SegmentSummary, ColumnWidthsFitTheLongestValueOrName) {
    TempDir dir;
    SmallRun r;
    Table a = ssa({300.0}, {7, 101});
    // Whole reals keep their ".0"; missing values count nothing.
    a.column("Airflow").values<double>() = {100.0, kNaN};
    a.column("Air_Velocity").values<double>() = {-12.5, 0.30000000000000004};
    // The width counts characters, not bytes: 23 characters give 25.
    a.column("Title").text_data().values[1] = "D\xC3\xBCsseldorf Hauptbahnhof";  // 23 characters in 24 bytes
    a.column("Title").text_data().missing[1] = 0;
    r.data.set("SSA", a);
    // SSP's only section, 99, is not requested, so it adds no rows or columns.
    r.data.set("SSP", ssp({300.0}, {99}));  // asked for nothing it has
    r.data.set("TRA", tra({300.0}, {1}));
    const fs::path run = save_run(dir.path(), "a_long_run_name", r);
    Settings settings = settings_for({run}, std::vector<int>{7, 101});
    LinesSink gui;
    ASSERT_TRUE(create_excel_summary(settings, &gui));

    KV_SKIP_WITHOUT_OPENPYXL();
    json seg = test::sheet(test::read_workbook(dir / "Summary.xlsx"), "Segments");
    // Each width is the length of the longest text plus 2: "a_long_run_name" has 15 characters,
    // giving 17, and "Segment" has 7, giving 9.
    const json expected = {
        {"A", 17.0},  // "a_long_run_name"
        {"B", 9.0},   // "Segment" (7 and 101 are shorter)
        {"C", 21.0},  // "a_long_run_name_101"
        {"D", 11.0},  // "300.0_101"
        {"E", 25.0},  // the title, counted in characters
        {"F", 9.0},   // "Airflow" is longer than "100.0"
        {"G", 21.0},  // "0.30000000000000004"
    };
    EXPECT_EQ(seg["col_width"], expected);

    // Files_info is sized the same way.
    json files = test::sheet(test::read_workbook(dir / "Summary.xlsx"), "Files_info");
    // The path column fits the full path text plus 2.
    EXPECT_EQ(files["col_width"]["C"], static_cast<double>((dir / "a_long_run_name.out").string().size() + 2));
    EXPECT_EQ(files["col_width"]["D"], 12.0);  // "Conversion"
}

TEST(SegmentSummary, WidthTextsOfEveryKindOfValue) {
    // width_text prints integers as they are, reals in their shortest form with ".0" on whole
    // numbers, and missing values as empty text.
    Column ints("n", std::vector<std::int16_t>{101, -3});
    Column reals =
        Column::reals("r", {100.0, 12.5, 0.5, kNaN, 1e-5, -0.0, 1e16, -std::numeric_limits<double>::infinity()});
    // The second text is marked missing and counts as empty.
    Column words = Column::texts("t", {"Portal", ""}, {0, 1});
    struct Case {
        const Column* column;
        std::size_t row;
        const char* text;
    };
    const Case cases[] = {
        {&ints, 0, "101"},    {&ints, 1, "-3"},    {&reals, 0, "100.0"},  {&reals, 1, "12.5"},
        {&reals, 2, "0.5"},   {&reals, 3, ""},     {&reals, 4, "1e-05"},  {&reals, 5, "-0.0"},
        {&reals, 6, "1e+16"}, {&reals, 7, "-inf"}, {&words, 0, "Portal"}, {&words, 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::width_text(*c.column, c.row), c.text) << c.column->name() << c.row;

    // A text longer than a column can be wide gives the widest column.
    Table t("Segments");
    // A 300-character text would need a width of 302, but the width is capped at 255.
    t.add_column(Column::texts("Title", {std::string(300, 'x')}));
    // A column of only missing values is as wide as its name, "Airflow", plus 2.
    t.add_column(Column::reals("Airflow", {kNaN}));
    XlsxSheet sheet;
    auto_adjust_column_widths(sheet, t);
    ASSERT_EQ(sheet.column_formats.size(), 2u);
    EXPECT_EQ(sheet.column_formats[0].width, 255.0);
    EXPECT_EQ(sheet.column_formats[1].width, 9.0);
    // Each column format names its column by 0-based index.
    EXPECT_EQ(sheet.column_formats[1].first, 1u);
}

// summary_sheet_table moves every index level into the columns and adds a key joining them with
// "_", named by joining the level names the same way.
TEST(SegmentSummary, JoinedKeyWritesWholeNumbersWithoutADecimalPart) {
    Table t("Sub_Segments");
    t.add_level(Column::texts("File_Name", {"run01", "run01"}));
    // A real 101.0 is written as "101" in the key, while 2.5 keeps its fraction.
    t.add_level(Column::reals("Segment", {101.0, 2.5}));  // a level that became real
    t.add_level(Column("Sub", std::vector<std::int8_t>{2, 1}));
    t.add_column(Column::reals("Air_Temp", {1, 2}));
    Table sheet = detail::summary_sheet_table(t);
    EXPECT_EQ(sheet.column_names(),
              (std::vector<std::string>{"File_Name", "Segment", "Sub", "File_Name_Segment_Sub", "Air_Temp"}));
    EXPECT_TRUE(sheet.index().empty());
    EXPECT_EQ(sheet.column("File_Name_Segment_Sub").text(0), "run01_101_2");
    EXPECT_EQ(sheet.column("File_Name_Segment_Sub").text(1), "run01_2.5_1");
}

// ---- Which rows -----------------------------------------------------------------------

TEST(SegmentSummary, AnEmptySegmentListStillGivesTheTrainsAndFilesInfo) {
    TempDir dir;
    const fs::path run = save_run(dir.path(), "run01", full_run());
    Settings settings = settings_for({run}, std::vector<int>{});
    LinesSink gui;

    ASSERT_TRUE(create_excel_summary(settings, &gui));

    const fs::path workbook = dir / "Summary.xlsx";
    // Lines for SSA, SSP and SA are indented by two spaces; those for SST, ST and HSA are not.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Creating Summary file", "  No requested segments found in SSA",
                             "  No requested segments found in SSP", "  No requested segments found in SA",
                             "No requested segments found in SST", "No requested segments found in ST",
                             "No requested segments found in HSA", "Summary saved to " + workbook.string()}));
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(workbook);
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"Train", "Files_info"}));
    EXPECT_EQ(column_of(test::sheet(wb, "Train"), "C"), texts({"run01_1", "run01_2"}));
    EXPECT_EQ(column_of(test::sheet(wb, "Train"), "E"), (std::vector<json>{location(300, 1), location(300, 2)}));
}

// With no segment list and the fire lookup off or unset, nothing is written and the call returns
// no path.
TEST(SegmentSummary, WithoutSegmentsOrFireLookupNothingIsWritten) {
    TempDir dir;
    const fs::path run = save_run(dir.path(), "run01", full_run());
    struct Case {
        const char* what;
        bool with_fire_key;
        bool fire;
    };
    for (const Case c : {Case{"no fire key", false, false}, Case{"fire lookup off", true, false}}) {
        SCOPED_TRACE(c.what);
        Settings settings = settings_for({run}, std::nullopt, c.fire);
        if (!c.with_fire_key) settings.erase("lookup_fire_data");
        LinesSink gui;
        EXPECT_EQ(create_excel_summary(settings, &gui), std::nullopt);
        EXPECT_EQ(gui.lines, std::vector<std::string>{"No summary options provided."});
        EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"run01.h5"});
    }
    // An empty segment list counts as an option, while an absent one does not.
    EXPECT_FALSE(valid_summary_option(settings_for({run}, std::nullopt, false)));
    EXPECT_TRUE(valid_summary_option(settings_for({run}, std::nullopt, true)));
    EXPECT_TRUE(valid_summary_option(settings_for({run}, std::vector<int>{}, false)));
}

// Numbers match segments and sections alike; rows for the same number from different tables share
// one sheet row.
TEST(SegmentSummary, OnlyTheRequestedNumbersThatExistGiveRows) {
    TempDir dir;
    // Segment 4 is everywhere; 6 is only a pressure section; 2 nowhere.
    SmallRun r;
    r.data.set("SSA", ssa({10.0}, {1, 4, 8}));
    r.data.set("SSP", ssp({10.0}, {4, 6}));
    r.data.set("SA", sa({10.0}, {4, 8}));
    const fs::path run01 = save_run(dir.path(), "run01", r);

    struct Case {
        std::vector<int> requested;
        std::vector<json> keys;
    };
    const Case cases[] = {
        {{2, 4}, texts({"run01_4"})},
        {{2, 4, 6}, texts({"run01_4", "run01_6"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.size());
        Settings settings = settings_for({run01}, c.requested);
        LinesSink gui;
        ASSERT_TRUE(create_excel_summary(settings, &gui));
        // The workbook is read back on every pass, since each pass writes it again.
        KV_SKIP_WITHOUT_OPENPYXL();
        json seg = test::sheet(test::read_workbook(dir / "Summary.xlsx"), "Segments");
        EXPECT_EQ(column_of(seg, "C"), c.keys);
        EXPECT_EQ(row_of(seg, 2), (std::vector<json>{"run01", 4, "run01_4", "10.0_4", nullptr, airflow(10, 4),
                                                     velocity(10, 4), pressure(10, 4), max_airflow(10, 4), 9}));
        if (c.keys.size() == 2) {  // the section alone: only its pressure change
            // Section 6 is found only in SSP, so every other column of its row is empty.
            EXPECT_EQ(row_of(seg, 3), (std::vector<json>{"run01", 6, "run01_6", nullptr, nullptr, nullptr, nullptr,
                                                         pressure(10, 6), nullptr, nullptr}));
        }
    }
}

// Each table chooses its own time for the requested one; TRA and SST have the same times as SSA.
TEST(SegmentSummary, EachTableTakesItsOwnTime) {
    TempDir dir;
    SmallRun r;
    r.data.set("SSA", ssa({90.0, 110.0}, {101}));
    r.data.set("SA", sa({60.0, 150.0, 300.0}, {101}));
    r.data.set("TRA", tra({90.0, 110.0}, {1}));
    r.data.set("SST", sub_table("SST", {90.0, 110.0}, {{101, 1}}, "Air_Temp", air_temp));
    r.data.set("ST", sub_table("ST", {100.0, 150.0}, {{101, 1}}, "Max_Dry_Bulb", dry_bulb));
    const fs::path run = save_run(dir.path(), "run01", r);

    struct Case {
        std::optional<double> sim_time;
        double ssa_time, sa_time, st_time;
        std::vector<std::string> time_lines;  // in the order SSA, SA, TRA, SST, ST
    };
    const std::string using_ = "Could not find requested simulation time. Using ";
    // A time not in a table gives its next later time and a line naming it: 100 gives 110 in SSA
    // and 150 in SA, while ST has 100 itself; absent, -1 or past the end give each table's last
    // time silently.
    const Case cases[] = {
        {100.0, 110, 150, 100, {using_ + "110.0", using_ + "150.0", using_ + "110.0", using_ + "110.0"}},
        {std::nullopt, 110, 300, 150, {}},  // absent: the last time of each table
        {-1.0, 110, 300, 150, {}},
        {1000.0, 110, 300, 150, {}},
        {90.0, 90, 150, 100, {using_ + "150.0", using_ + "100.0"}},
    };
    for (const auto& c : cases) {
        // -2 labels the case with no sim_time.
        SCOPED_TRACE(c.sim_time.value_or(-2));
        Settings settings = settings_for({run}, std::vector<int>{101}, false, c.sim_time);
        LinesSink gui;
        ASSERT_TRUE(create_excel_summary(settings, &gui));
        std::vector<std::string> expected = {"Creating Summary file"};
        expected.insert(expected.end(), c.time_lines.begin(), c.time_lines.end());
        expected.push_back("Summary saved to " + (dir / "Summary.xlsx").string());
        EXPECT_EQ(gui.lines, expected);

        KV_SKIP_WITHOUT_OPENPYXL();
        json wb = test::read_workbook(dir / "Summary.xlsx");
        json seg = test::sheet(wb, "Segments");
        EXPECT_EQ(value(seg, "F2"), airflow(c.ssa_time, 101));
        // Without SSP, Max_Airflow moves to column H.
        EXPECT_EQ(value(seg, "H2"), max_airflow(c.sa_time, 101));
        EXPECT_EQ(value(test::sheet(wb, "Train"), "E2"), location(c.ssa_time, 1));
        json sub = test::sheet(wb, "Sub_Segments");
        EXPECT_EQ(value(sub, "F2"), air_temp(c.ssa_time, 101, 1));
        EXPECT_EQ(value(sub, "G2"), dry_bulb(c.st_time, 101, 1));
    }
}

TEST(SegmentSummary, TheFireRowComesFromTheFirstHeatSourceOfEachRun) {
    TempDir dir;
    SmallRun with_fire = full_run();
    // Segment 102 is the first source and so the fire; 101 is ignored.
    with_fire.fire_sources = form4({102, 101});  // the first source is the fire
    SmallRun fire_elsewhere = full_run();
    fire_elsewhere.fire_sources = form4({999});  // not in SSA
    const fs::path run01 = save_run(dir.path(), "run01", with_fire);
    const fs::path run02 = save_run(dir.path(), "run02", full_run());  // no heat sources
    const fs::path run03 = save_run(dir.path(), "run03", fire_elsewhere);
    const fs::path run04 = save_run(dir.path(), "run04", with_fire);

    // The fire lookup alone, and beside requested segments.
    for (const auto& segments : {std::optional<std::vector<int>>{}, std::optional<std::vector<int>>{{101}}}) {
        SCOPED_TRACE(segments ? "with segments" : "fire only");
        Settings settings = settings_for({run01, run02, run03, run04}, segments, true);
        LinesSink gui;
        ASSERT_TRUE(create_excel_summary(settings, &gui));
        KV_SKIP_WITHOUT_OPENPYXL();
        json wb = test::read_workbook(dir / "Summary.xlsx");
        const std::vector<std::string> sheets =
            segments ? std::vector<std::string>{"Segments", "Fire", "Sub_Segments", "Train", "Files_info"}
                     : std::vector<std::string>{"Fire", "Train", "Files_info"};
        // The Fire sheet comes after Segments and before Sub_Segments; without segments, only
        // Fire, Train and Files_info are written.
        EXPECT_EQ(test::sheet_names(wb), sheets);
        json fire = test::sheet(wb, "Fire");
        EXPECT_EQ(row_of(fire, 1),
                  texts({"File_Name", "Segment", "File_Name_Segment", "ID", "Title", "Airflow", "Air_Velocity"}));
        // A header and the rows of run01 and run04; run02 has no heat sources and run03's fire
        // segment is not in SSA.
        EXPECT_EQ(fire["max_row"], 3);
        // Segment 102 is even, so its title is empty.
        EXPECT_EQ(row_of(fire, 2), (std::vector<json>{"run01", 102, "run01_102", "300.0_102", nullptr,
                                                      airflow(300, 102), velocity(300, 102)}));
        EXPECT_EQ(value(fire, "C3"), "run04_102");
    }
}

// ---- Failures ------------------------------------------------------------------------

TEST(SegmentSummary, AMissingOrDamagedResultsFileIsReportedAndLeftOutEverywhere) {
    TempDir dir;
    const fs::path run01 = save_run(dir.path(), "run01", full_run());
    const fs::path run03 = save_run(dir.path(), "run03", full_run());
    const fs::path missing = dir / "run02.OUT";
    test::write_file(dir / "bad.h5", "not an HDF5 file");
    Settings settings = settings_for({run01, missing, dir / "bad.h5", run03}, std::vector<int>{101, 103});
    LinesSink gui;

    ASSERT_TRUE(create_excel_summary(settings, &gui));

    // The first and last lines are the usual start and save lines; the two in between report the
    // bad files.
    ASSERT_EQ(gui.lines.size(), 4u);
    EXPECT_EQ(gui.lines[1], "Error processing file " + missing.string() + ": Neither " + (dir / "run02.h5").string() +
                                " nor " + (dir / "run02.kv").string() + " found");
    EXPECT_TRUE(
        gui.lines[2].starts_with("Error processing file " + (dir / "bad.h5").string() + ": Failed to read H5 file: "))
        << gui.lines[2];
    // Each problem pairs a GUI line index with its severity.
    EXPECT_EQ(gui.problems,
              (std::vector<std::pair<std::size_t, Severity>>{{1, Severity::Error}, {2, Severity::Error}}));

    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "Summary.xlsx");
    for (const char* name : {"Segments", "Sub_Segments", "Train", "Files_info"}) {
        SCOPED_TRACE(name);
        const std::vector<json> names = column_of(test::sheet(wb, name), "A");
        ASSERT_FALSE(names.empty());
        // Sheet rows only ever come from the two runs that loaded.
        for (const json& n : names) EXPECT_TRUE(n == "run01" || n == "run03") << n;
    }
    EXPECT_EQ(column_of(test::sheet(wb, "Files_info"), "A"), texts({"run01", "run03"}));
}

TEST(SegmentSummary, AFailingTableIsReportedAndTheOthersStillCount) {
    TempDir dir;
    SmallRun r = full_run();
    // A summary table keyed by something else than segments, and a heat sink
    // analysis without zones.
    Table odd_sa = sa({300.0}, {101});
    odd_sa.level("Segment").rename("Zone");
    r.data.set("SA", odd_sa);
    r.data.set("HSA", sub_table("HSA", {300.0}, {{101, 1}}, "Morning_Wall_Temp", wall_temp, false));
    const fs::path run = save_run(dir.path(), "run01", r);
    Settings settings = settings_for({run}, std::vector<int>{101});
    LinesSink gui;

    ASSERT_TRUE(create_excel_summary(settings, &gui));

    EXPECT_EQ(gui.lines,
              (std::vector<std::string>{"Creating Summary file",
                                        "  Error processing data from SA: table SA has no index level 'Segment'",
                                        "Table SA of the results of " + run.string() + " is left out of the summary.",
                                        "  Error processing data from HSA: table HSA has no index level 'ZN'",
                                        "Table HSA of the results of " + run.string() + " is left out of the summary.",
                                        "Summary saved to " + (dir / "Summary.xlsx").string()}));
    // The fixed lines count as errors; the notes only say where.
    EXPECT_EQ(gui.problems,
              (std::vector<std::pair<std::size_t, Severity>>{{1, Severity::Error}, {3, Severity::Error}}));
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "Summary.xlsx");
    // With SA left out, Max_Airflow and Max_Airflow_Time are missing from the header.
    EXPECT_EQ(row_of(test::sheet(wb, "Segments"), 1), texts({"File_Name", "Segment", "File_Name_Segment", "ID", "Title",
                                                             "Airflow", "Air_Velocity", "Pressure_Change"}));
    EXPECT_EQ(column_of(test::sheet(wb, "Files_info"), "A"), texts({"run01"}));
}

TEST(SegmentSummary, TheWorkbookIsAlwaysSummaryBesideTheFirstRunAndReplacesAnEarlierOne) {
    TempDir first, other;
    test::write_file(first / "Summary.xlsx", "an earlier summary");
    const fs::path run01 = save_run(first.path(), "run01", full_run());
    const fs::path run02 = save_run(other.path(), "run02", full_run());
    Settings settings = settings_for({run01, run02}, std::vector<int>{101});
    LinesSink gui;

    // The workbook goes beside the first run, whichever folders the other runs are in, and
    // replaces the earlier file there.
    EXPECT_EQ(create_excel_summary(settings, &gui), first / "Summary.xlsx");

    EXPECT_EQ(test::files_in(first.path()), (std::vector<std::string>{"Summary.xlsx", "run01.h5"}));
    EXPECT_EQ(test::files_in(other.path()), std::vector<std::string>{"run02.h5"});
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(first / "Summary.xlsx");
    EXPECT_EQ(column_of(test::sheet(wb, "Segments"), "C"), texts({"run01_101", "run02_101"}));
}

TEST(SegmentSummary, NoRowsAtAllWritesNothingAndLeavesAnEarlierWorkbook) {
    TempDir dir;
    test::write_file(dir / "Summary.xlsx", "an earlier summary");
    SmallRun r;
    r.data.set("SSA", ssa({10.0}, {1}));
    const fs::path run = save_run(dir.path(), "run01", r);
    Settings settings = settings_for({run}, std::vector<int>{5});
    LinesSink gui;

    // No rows in any sheet gives no path, and the earlier workbook is kept unchanged.
    EXPECT_EQ(create_excel_summary(settings, &gui), std::nullopt);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Creating Summary file", "  No requested segments found in SSA"}));
    EXPECT_EQ(test::read_file(dir / "Summary.xlsx"), "an earlier summary");
}

TEST(SegmentSummary, ATargetThatCannotBeWrittenStopsBeforeAnyLoading) {
    TempDir dir;
    const fs::path run = dir / "no such folder" / "run01.OUT";
    Settings settings = settings_for({run}, std::vector<int>{101});
    LinesSink gui;

    EXPECT_EQ(create_excel_summary(settings, &gui), std::nullopt);

    const fs::path workbook = dir / "no such folder" / "Summary.xlsx";
    // The check of the target comes before the "Creating Summary file" line, so no run is loaded.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Error: Directory " + (dir / "no such folder").string() + " does not exist.",
                             "The file " + workbook.string() + " cannot be written. Try closing the file."}));
}

TEST(SegmentSummary, SettingsOfTheWrongKindAreRefusedWithTheirName) {
    TempDir dir;
    const fs::path run = save_run(dir.path(), "run01", full_run());
    struct Case {
        const char* key;
        Value value;
        const char* message;
    };
    // Each setting of the wrong kind raises invalid_argument, and the message quotes the setting's
    // name and value.
    const Case cases[] = {
        {"segments_2_lookup", Value(List{Value(101), Value("102")}),
         "The setting 'segments_2_lookup' must be a list of segment numbers, e.g. [101, 102]; it is [101, '102']."},
        {"sim_time", Value("last"),
         "The setting 'sim_time' must be a simulation time in seconds, or -1 for the last time; it is 'last'."},
        {"ses_output_str", Value(List{}), "The setting 'ses_output_str' names no results file to summarise."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Settings settings = settings_for({run}, std::vector<int>{101});
        settings.set(c.key, c.value);
        LinesSink gui;
        try {
            create_excel_summary(settings, &gui);
            ADD_FAILURE() << "no failure";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Whole numbers given as reals are segment numbers too.
    Settings settings = settings_for({run}, std::nullopt);
    // A real that is a whole number is taken as the segment number 101.
    settings.set("segments_2_lookup", Value(List{Value(101.0)}));
    LinesSink gui;
    ASSERT_TRUE(create_excel_summary(settings, &gui));
    KV_SKIP_WITHOUT_OPENPYXL();
    EXPECT_EQ(column_of(test::sheet(test::read_workbook(dir / "Summary.xlsx"), "Segments"), "C"), texts({"run01_101"}));
}

// A value that no cell can hold makes the write fail part way.
TEST(SegmentSummary, AFailedWriteReachesTheCallerAndKeepsTheEarlierWorkbook) {
    TempDir dir;
    test::write_file(dir / "Summary.xlsx", "an earlier summary");
    SmallRun r = full_run();
    Table a = *r.data.get("SSA");
    // The last SSA row is segment 103 at 300 s, since times are outermost; in the sheet it is the
    // Title cell of row 3.
    a.column("Title").text_data().values.back() = std::string(40000, 'T');  // segment 103 at 300 s
    a.column("Title").text_data().missing.back() = 0;
    r.data.set("SSA", a);
    const fs::path run = save_run(dir.path(), "run01", r);
    Settings settings = settings_for({run}, std::vector<int>{101, 103});
    LinesSink gui;

    try {
        create_excel_summary(settings, &gui);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The limit of 32767 characters is the most an Excel cell holds, and the message names the
        // sheet and the cell.
        EXPECT_EQ(std::string(e.what()),
                  "Summary workbook " + (dir / "Summary.xlsx").string() +
                      " not written: sheet Segments, cell E3: a text of 40000 characters is longer than the 32767 a "
                      "cell holds; an earlier file of that name is left as it was");
    }
    EXPECT_EQ(gui.lines, std::vector<std::string>{"Creating Summary file"});
    EXPECT_EQ(test::read_file(dir / "Summary.xlsx"), "an earlier summary");
    // No temporary file is left beside the earlier workbook.
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"Summary.xlsx", "run01.h5"}));
}

TEST(SegmentSummary, AFullDiskReachesTheCallerAndKeepsTheEarlierWorkbook) {
    // The lambda collects each unmet expectation into the text it returns.
    KV_ON_SMALL_DISK(512 * 1024, [](const fs::path& disk) -> std::string {
        test::write_file(disk / "Summary.xlsx", "an earlier summary");
        const fs::path run = save_run(disk, "run01", full_run());
        // Fill what is left of the disk.
        {
            std::FILE* f = std::fopen(utf8_of(disk / "filler").c_str(), "wb");
            if (!f) return "cannot make the filler file";
            const std::string block(4096, 'x');
            // Writes 4096-byte blocks until one falls short, which leaves the disk full.
            while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
            }
            std::fclose(f);
        }
        Settings settings = settings_for({run}, std::vector<int>{101});
        LinesSink gui;
        std::string problems;
        try {
            create_excel_summary(settings, &gui);
            problems += "no failure; ";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            const std::string workbook = (disk / "Summary.xlsx").string();
            // The failure must name the workbook and carry the system's message for a full disk.
            if (!what.starts_with("Summary workbook " + workbook + " not written: cannot write " + workbook + ": ") ||
                what.find("No space left on device") == std::string::npos)
                problems += "the failure said: " + what + "; ";
        }
        if (test::read_file(disk / "Summary.xlsx") != "an earlier summary") problems += "the old workbook changed; ";
        // Only the earlier workbook, the filler and the results file may remain.
        if (test::files_in(disk) != std::vector<std::string>{"Summary.xlsx", "filler", "run01.h5"})
            problems += "a temporary file stayed; ";
        return problems;
    });
}

// ---- Real runs -----------------------------------------------------------------------

// The sheet row (1-based) of every joined key.
std::map<std::string, int> rows_by_key(const json& sheet, const std::string& key_column) {
    std::map<std::string, int> rows;
    if (sheet.is_null()) return rows;
    for (int r = 2; r <= sheet["max_row"].get<int>(); ++r) {
        const json k = value(sheet, key_column + std::to_string(r));
        if (k.is_string()) rows[k.get<std::string>()] = r;
    }
    return rows;
}

// The sheet column (letters) of every header name.
std::map<std::string, std::string> columns_by_name(const json& sheet) {
    std::map<std::string, std::string> cols;
    if (sheet.is_null()) return cols;
    for (std::size_t c = 0; c < sheet["max_col"].get<std::size_t>(); ++c)
        cols[value(sheet, col_ref(c) + "1").get<std::string>()] = col_ref(c);
    return cols;
}

// Every value column of `rows` (the table's rows at one time, without Time)
// against the sheet row of each key.
void expect_rows_in_sheet(const json& sheet, const Table& rows, const std::string& stem, std::size_t key_levels) {
    SCOPED_TRACE(rows.name());
    const auto by_key = rows_by_key(sheet, col_ref(key_levels));
    const auto by_name = columns_by_name(sheet);
    ASSERT_GT(rows.rows(), 0u);
    for (std::size_t r = 0; r < rows.rows(); ++r) {
        std::string key = stem;
        for (const Column& level : rows.index()) key += "_" + std::to_string(level.integer(r));
        ASSERT_TRUE(by_key.contains(key)) << key;
        const std::string row = std::to_string(by_key.at(key));
        for (const Column& c : rows.columns()) {
            ASSERT_TRUE(by_name.contains(c.name())) << c.name();
            const json v = value(sheet, by_name.at(c.name()) + row);
            // Missing values must be empty cells, texts equal, and reals equal to the last bit.
            if (c.is_missing(r))
                EXPECT_TRUE(v.is_null()) << key << " " << c.name();
            else if (c.is_text())
                EXPECT_EQ(v, std::string(c.text(r))) << key << " " << c.name();
            else  // to the last bit
                EXPECT_EQ(v.get<double>(), c.real(r)) << key << " " << c.name();
        }
    }
}

// Keeps the rows at the table's last candidate time and drops the Time level.
Table at_last_time(const Table& t) {
    Table at = t.select_level("Time", candidate_times(t).back());
    at.remove_level("Time");
    return at;
}

// Three real runs: a fire (with its heat sources), a run with trains and
// summary prints, and one with section pressure changes.
TEST(SegmentSummary, RealRunsGiveTheirTablesRowsAtTheLastTime) {
    // Skipped when the shared data is not available.
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    const std::vector<fs::path> outputs = {shared / "ses-output/openses/inferno-41.PRN",
                                           shared / "ses-output/openses/normal-41.PRN",
                                           shared / "ses-output/ses41/SES-043-fire-3.PRN"};
    std::vector<fs::path> runs;
    std::vector<Results> parsed;
    for (const fs::path& output : outputs) {
        Results r = parse_file(output);
        // The results file goes to the test's folder, named after the output.
        r.meta.set("file_path", Fact(Value((dir / output.filename()).string())));
        ASSERT_TRUE(save_h5_file(r.data, r.meta, nullptr));
        runs.push_back(dir / output.filename());
        parsed.push_back(std::move(r));
    }
    // The first and last segments of each run, and the fire segments.
    std::vector<int> segments;
    for (const Results& r : parsed) {
        const Table ssa = at_last_time(*r.data.get("SSA"));
        // Takes the first and the last segment of SSA at the last time; numbers may repeat across
        // runs.
        for (std::size_t row : {std::size_t{0}, ssa.rows() - 1})
            segments.push_back(static_cast<int>(ssa.level("Segment").integer(row)));
    }
    Settings settings = settings_for(runs, segments, true);
    LinesSink gui;

    ASSERT_EQ(create_excel_summary(settings, &gui), dir / "Summary.xlsx");

    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "Summary.xlsx", 1);
    json seg = test::sheet(wb, "Segments");
    json sub = test::sheet(wb, "Sub_Segments");
    json train = test::sheet(wb, "Train");
    json fire = test::sheet(wb, "Fire");
    std::vector<double> wanted(segments.begin(), segments.end());
    std::sort(wanted.begin(), wanted.end());
    // Keeps the rows whose number at `level` is among the requested ones, searched in the sorted
    // `wanted`.
    const auto requested = [&](const Table& t, const char* level) {
        const Column& n = t.level(level);
        return t.filter([&](std::size_t r) { return std::binary_search(wanted.begin(), wanted.end(), n.real(r)); });
    };
    std::size_t fire_rows = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string stem = runs[i].stem().string();
        SCOPED_TRACE(stem);
        const Data& data = parsed[i].data;
        Table ssa = requested(at_last_time(*data.get("SSA")), "Segment");
        expect_rows_in_sheet(seg, ssa, stem, 2);
        if (const Table* t = data.get("SSP"))
            expect_rows_in_sheet(seg, requested(at_last_time(*t), "Section"), stem, 2);
        if (const Table* t = data.get("SA")) expect_rows_in_sheet(seg, requested(at_last_time(*t), "Segment"), stem, 2);
        if (const Table* t = data.get("SST"))
            expect_rows_in_sheet(sub, requested(at_last_time(*t), "Segment"), stem, 3);
        if (const Table* t = data.get("ST")) expect_rows_in_sheet(sub, requested(at_last_time(*t), "Segment"), stem, 3);
        if (const Table* t = data.get("TRA")) expect_rows_in_sheet(train, at_last_time(*t), stem, 2);
        if (const Table* form4 = meta_table(parsed[i].meta, "form4_df"); form4 && !form4->empty()) {
            const Table all = at_last_time(*data.get("SSA"));
            // The fire is the segment of the first heat source; a run whose fire segment SSA lacks
            // gives no Fire row.
            const double fire_segment = form4->level("Segment").real(0);
            Table row = all.filter([&](std::size_t r) { return all.level("Segment").real(r) == fire_segment; });
            if (!row.empty()) {
                expect_rows_in_sheet(fire, row, stem, 2);
                ++fire_rows;
            }
        }
    }
    EXPECT_GT(fire_rows, 0u);  // at least one of the fire runs
    // The Fire sheet has exactly one row for each run whose fire segment was found; a missing
    // sheet counts as none.
    EXPECT_EQ(fire.is_null() ? 0 : fire["max_row"].get<std::size_t>() - 1, fire_rows);
    EXPECT_EQ(column_of(test::sheet(wb, "Files_info"), "A"), texts({"inferno-41", "normal-41", "SES-043-fire-3"}));
    EXPECT_EQ(column_of(test::sheet(wb, "Files_info"), "D"), texts({"IP", "IP", "IP"}));
}

}  // namespace
}  // namespace kv
