// The comparison of two runs: the figures of each pair of tables, and the
// workbook read back with openpyxl.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_compare.h"
#include "KV_compare_detail.h"
#include "KV_file_tools.h"
#include "KV_parser.h"
#include "reports_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::cell;
using test::LinesSink;
using test::TempDir;
using test::value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Problems = std::vector<std::pair<std::size_t, Severity>>;

// A cell reference from a column counted from 1 and a row.
std::string ref(std::size_t column, std::size_t row) {
    std::string letters;
    for (std::size_t c = column; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters + std::to_string(row);
}

// Saves a run's tables as the results file of `output_file` (its folder and
// stem with .h5) and returns the results file's path.
fs::path save_run(const fs::path& output_file, const Data& data, const char* ses_version = "SI") {
    Meta meta;
    meta.set("file_path", Fact(Value(output_file.string())));
    meta.set("file_time", Fact(Value("2024-05-01, 10:20:30")));
    meta.set("ses_version", Fact(Value(ses_version)));
    EXPECT_TRUE(save_h5_file(data, meta, nullptr));
    return get_file_path_with_suffix(output_file, ".h5");
}

Settings compare_settings(const fs::path& base, const fs::path& second) {
    Settings s;
    s.set("ses_output_str", Value(List{Value(base.string()), Value(second.string())}));
    s.set("output", Value(List{Value("Compare")}));
    return s;
}

Table ssa(std::vector<double> time, std::vector<std::int64_t> segment, std::vector<double> airflow,
          std::vector<double> velocity) {
    const std::size_t n = time.size();
    Table t("SSA");
    t.add_level(Column::reals("Time", std::move(time)));
    Column seg = Column::ints("Segment", std::move(segment));
    seg.narrow_integers();
    t.add_level(std::move(seg));
    t.add_column(Column::texts("ID", std::vector<std::string>(n, "an id")));
    t.add_column(Column::texts("Title", std::vector<std::string>(n, "PORTAL")));
    t.add_column(Column::reals("Airflow", std::move(airflow)));
    t.add_column(Column::reals("Air_Velocity", std::move(velocity)));
    return t;
}

Data runs_of(std::vector<Table> tables) {
    Data d;
    for (Table& t : tables) {
        const std::string code = t.name();
        d.set(code, std::move(t));
    }
    return d;
}

// Checks the cells of one row against expected values (null: an empty cell).
void expect_row(const json& sheet, std::size_t row, std::size_t first_column, const std::vector<json>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string r = ref(first_column + i, row);
        EXPECT_EQ(value(sheet, r), values[i]) << r;
    }
}

// Two runs of SSA: the second moves the first segment's airflow, has
// airflow 2 where the base has 0, and a later print (time 20) that the base
// lacks. Every block, label and text at its cell.
TEST(ComparisonWorkbook, LaysOutTheSummariesAndTheFourBlocksAtTheirCells) {
    TempDir dir;
    const fs::path base =
        save_run(dir / "base.OUT", runs_of({ssa({0, 0, 10, 10}, {1, 2, 1, 2}, {10, 0, 4, 5}, {1, 2, 0, 0})}));
    const fs::path second = save_run(
        dir / "run2.OUT", runs_of({ssa({0, 0, 10, 10, 20}, {1, 2, 1, 2, 1}, {12, 2, 4, 5, 7}, {1, 2, 0, 0, 3})}));
    test::write_file(dir / "base_to_run2.xlsx", "the previous comparison");
    Settings settings = compare_settings(base, second);
    LinesSink gui;

    compare_outputs(settings, &gui);

    const fs::path book = dir / "base_to_run2.xlsx";
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Comparing base.out and run2.out.", "Created " + book.string()}));
    EXPECT_TRUE(gui.problems.empty());
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"base.h5", "base_to_run2.xlsx", "run2.h5"}));

    KV_SKIP_WITHOUT_OPENPYXL();
    const json wb = test::read_workbook(book);
    EXPECT_EQ(test::sheet_names(wb), std::vector<std::string>{"SSA"});
    const json s = test::sheet(wb, "SSA");
    // L = 2 index levels, C = 2 value columns (ID and Title are gone), S = B = 2:
    // percent error from A, difference from F (D = L+C+2 = 6), second run
    // from K (E = D+L+C+1 = 11), base from P (F = E+L+S+1 = 16).
    EXPECT_EQ(value(s, "A1"), "Kelvane Sheet: SSA");
    EXPECT_EQ(cell(s, "A1")["bold"], true);
    EXPECT_EQ(value(s, "A2"), "Summary");
    EXPECT_EQ(cell(s, "A2")["underline"], "single");
    EXPECT_EQ(value(s, "A13"), "Data");
    EXPECT_EQ(cell(s, "A13")["underline"], "single");
    const std::string pe_text = "Percent Error = Absolute value of [(Difference) / (base.out)]";
    const std::string diff_text = "Difference = (run2.out) - (base.out)";
    for (const auto& [r, text] : std::vector<std::pair<std::string, std::string>>{{"B3", pe_text},
                                                                                  {"G3", diff_text},
                                                                                  {"A14", pe_text},
                                                                                  {"G14", diff_text},
                                                                                  {"L14", "run2.out"},
                                                                                  {"Q14", "base.out"}}) {
        EXPECT_EQ(value(s, r), text) << r;
        EXPECT_EQ(cell(s, r)["bold"], false) << r;
    }
    EXPECT_EQ(value(s, "A3"), nullptr);
    EXPECT_EQ(value(s, "F3"), nullptr);

    // The statistics: names over the values in row 4, labels boxed in the
    // last index column of each block, no index name above them.
    expect_row(s, 4, 1, {nullptr, nullptr, "Airflow", "Air_Velocity"});
    expect_row(s, 4, 6, {nullptr, nullptr, "Airflow", "Air_Velocity"});
    const std::vector<std::string> labels = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
    // Percent error of Airflow: 0.2, inf, 0, 0; of Air_Velocity 0, 0 (0/0 left out).
    const std::vector<json> pe_airflow = {4, "inf", nullptr, 0, 0, 0.1, "inf", "inf"};
    const std::vector<json> pe_velocity = {2, 0, 0, 0, 0, 0, 0, 0};
    // Difference of Airflow: 2, 2, 0, 0; of Air_Velocity 0, 0, 0, 0.
    const std::vector<json> diff_airflow = {4, 1, std::sqrt(4.0 / 3.0), 0, 0, 1, 2, 2};
    const std::vector<json> diff_velocity = {4, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        expect_row(s, 5 + i, 2, {labels[i], pe_airflow[i], pe_velocity[i]});
        expect_row(s, 5 + i, 7, {labels[i], diff_airflow[i], diff_velocity[i]});
    }
    for (const std::string r : {"C4", "H4", "B5", "B12", "G5", "G12"}) {
        EXPECT_EQ(cell(s, r)["bold"], true) << r;
        EXPECT_EQ(cell(s, r)["h"], "center") << r;
        EXPECT_EQ(cell(s, r)["border"], json::array({"thin", "thin", "thin", "thin"})) << r;
    }
    EXPECT_EQ(cell(s, "C5")["t"], "n");
    EXPECT_EQ(cell(s, "C6")["t"], "s");  // "inf" is a text
    EXPECT_EQ(cell(s, "C5")["bold"], false);

    // The header row of the four blocks, and their rows: the union of both
    // runs in the percent error and difference, each run's own rows in its block.
    const std::vector<json> header = {"Time", "Segment", "Airflow", "Air_Velocity", nullptr};
    for (std::size_t first : {1, 6, 11, 16}) expect_row(s, 15, first, header);
    const std::vector<std::vector<json>> rows = {
        // percent error            gap      difference                 gap      second run          gap  base
        {0, 1, 0.2, 0, nullptr, 0, 1, 2, 0, nullptr, 0, 1, 12, 1, nullptr, 0, 1, 10, 1},
        {0, 2, "inf", 0, nullptr, 0, 2, 2, 0, nullptr, 0, 2, 2, 2, nullptr, 0, 2, 0, 2},
        {10, 1, 0, nullptr, nullptr, 10, 1, 0, 0, nullptr, 10, 1, 4, 0, nullptr, 10, 1, 4, 0},
        {10, 2, 0, nullptr, nullptr, 10, 2, 0, 0, nullptr, 10, 2, 5, 0, nullptr, 10, 2, 5, 0},
        {20, 1, nullptr, nullptr, nullptr, 20, 1, nullptr, nullptr, nullptr, 20, 1, 7, 3, nullptr, nullptr, nullptr,
         nullptr, nullptr},
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(16 + r));
        expect_row(s, 16 + r, 1, rows[r]);
    }
    for (const std::string r : {"A15", "D15", "A16", "B20", "F20", "K20", "L16", "P19", "Q16"}) {
        EXPECT_EQ(cell(s, r)["bold"], true) << r;
        EXPECT_EQ(cell(s, r)["border"], json::array({"thin", "thin", "thin", "thin"})) << r;
        EXPECT_EQ(cell(s, r)["h"], "center") << r;
    }
    EXPECT_EQ(cell(s, "C16")["bold"], false);
    EXPECT_EQ(cell(s, "P20"), nullptr);  // the base has no fifth row: no boxed empty cells either
    EXPECT_EQ(s["freeze"], "D16");
    EXPECT_EQ(s["max_row"], 20);
    EXPECT_EQ(s["max_col"], 19);

    EXPECT_EQ(wb["properties"]["title"], "base_to_run2");
    EXPECT_EQ(wb["properties"]["subject"], nullptr);
    EXPECT_EQ(wb["properties"]["comments"], nullptr);
}

// Identical runs of a three-level table: every difference 0, every percent
// error 0 but where the base is 0; the summaries move right with the index.
TEST(ComparisonWorkbook, IdenticalRunsOfAThreeLevelTableGiveZeros) {
    TempDir dir;
    Table sst("SST");
    sst.add_level(Column::reals("Time", {0, 0, 0}));
    sst.add_level(Column::ints("Segment", {1, 1, 2}));
    sst.add_level(Column::ints("Sub", {1, 2, 1}));
    sst.add_column(Column::texts("ID", {"a", "b", "c"}));
    sst.add_column(Column::reals("Air_Temp", {20.5, 0, 21}));
    sst.add_column(Column::reals("Humidity", {0.01, 0.02, 0}));
    const Data data = runs_of({ssa({0}, {1}, {1}, {1}), sst});
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const fs::path base = save_run(dir / "a" / "same.OUT", data);
    const fs::path second = save_run(dir / "b" / "same.OUT", data);
    Settings settings = compare_settings(base, second);
    LinesSink gui;

    compare_outputs(settings, &gui);

    const fs::path book = dir / "a" / "same_to_same.xlsx";
    ASSERT_EQ(gui.lines.back(), "Created " + book.string());
    KV_SKIP_WITHOUT_OPENPYXL();
    const json wb = test::read_workbook(book);
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SSA", "SST"}));
    const json s = test::sheet(wb, "SST");
    // L = 3, C = 2: percent error A to E, difference from G (D = 7), second
    // run from M (E = 13), base from S (F = 19).
    EXPECT_EQ(value(s, "C3"), "Percent Error = Absolute value of [(Difference) / (same.out)]");
    EXPECT_EQ(value(s, "H3"), "Difference = (same.out) - (same.out)");
    EXPECT_EQ(value(s, "H14"), "Difference = (same.out) - (same.out)");
    EXPECT_EQ(value(s, "N14"), "same.out");
    EXPECT_EQ(value(s, "T14"), "same.out");
    expect_row(s, 4, 3, {nullptr, "Air_Temp", "Humidity"});
    expect_row(s, 4, 9, {nullptr, "Air_Temp", "Humidity"});
    expect_row(s, 5, 3, {"count", 2, 2});  // the 0/0 cells are left out
    expect_row(s, 5, 9, {"count", 3, 3});
    expect_row(s, 12, 3, {"max", 0, 0});
    expect_row(s, 12, 9, {"max", 0, 0});
    EXPECT_EQ(value(s, "A5"), nullptr);
    EXPECT_EQ(value(s, "B5"), nullptr);
    expect_row(s, 15, 1,
               {"Time", "Segment", "Sub", "Air_Temp", "Humidity", nullptr, "Time", "Segment", "Sub", "Air_Temp",
                "Humidity", nullptr, "Time"});
    expect_row(s, 16, 1, {0, 1, 1, 0, 0, nullptr, 0, 1, 1, 0, 0, nullptr, 0, 1, 1, 20.5, 0.01});
    expect_row(s, 17, 1, {0, 1, 2, nullptr, 0, nullptr, 0, 1, 2, 0, 0, nullptr, 0, 1, 2, 0, 0.02});
    expect_row(s, 18, 1, {0, 2, 1, 0, nullptr, nullptr, 0, 2, 1, 0, 0, nullptr, 0, 2, 1, 21, 0});
    expect_row(s, 18, 19, {0, 2, 1, 21, 0});
    EXPECT_EQ(s["freeze"], "E16");
    EXPECT_EQ(test::sheet(wb, "SSA")["freeze"], "D16");
}

// Runs whose tables differ: the structure error, the codes of each side,
// and no workbook.
TEST(ComparisonWorkbook, RunsWithDifferentTablesAreNotCompared) {
    const auto table = [](const std::string& code) {
        Table t(code);
        t.add_level(Column::reals("Time", {0}));
        t.add_level(Column::ints("Section", {1}));
        t.add_column(Column::reals("Value", {1}));
        return t;
    };
    struct Case {
        std::vector<std::string> base, second;
        std::string only;  // the codes line, with {B} and {S} for the two results files
    };
    const std::vector<Case> cases = {
        {{"SSP", "TES"}, {}, "Tables only in {B}: SSP, TES."},
        {{"SSP"}, {"SST"}, "Tables only in {B}: SSP; only in {S}: SST."},  // as many tables, other codes
        {{}, {"TRA"}, "Tables only in {S}: TRA."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.only);
        TempDir dir;
        std::vector<Table> b{ssa({0}, {1}, {1}, {1})}, s{ssa({0}, {1}, {1}, {1})};
        for (const auto& code : c.base) b.push_back(table(code));
        for (const auto& code : c.second) s.push_back(table(code));
        const fs::path base = save_run(dir / "base.OUT", runs_of(b));
        const fs::path second = save_run(dir / "run2.OUT", runs_of(s));
        Settings settings = compare_settings(base, second);
        LinesSink gui;

        compare_outputs(settings, &gui);

        std::string expected = c.only;
        for (const auto& [mark, path] : {std::pair{"{B}", base.string()}, std::pair{"{S}", second.string()}})
            if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, 3, path);
        EXPECT_EQ(
            gui.lines,
            (std::vector<std::string>{
                "Error in Comparing two output files! base.out and run2.out have different structures.", expected}));
        EXPECT_EQ(gui.problems, (Problems{{0, Severity::Error}, {1, Severity::Error}}));
        EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"base.h5", "run2.h5"}));
    }
}

TEST(ComparisonWorkbook, NameJoinsTheStemsCutTo250CharactersInTheFirstRunsFolder) {
    const std::string e_acute = "\xc3\xa9";  // two bytes, one character
    std::string accented;
    for (int i = 0; i < 249; ++i) accented += e_acute;
    struct Case {
        std::string base, second, name;
    };
    const std::vector<Case> cases = {
        {"base", "run2", "base_to_run2"},
        {std::string(200, 'b'), std::string(46, 's'), std::string(200, 'b') + "_to_" + std::string(46, 's')},
        {std::string(200, 'b'), std::string(47, 's'), std::string(200, 'b') + "_to_" + std::string(46, 's')},
        {accented, "x", accented + "_"},  // cut after 250 characters, not 250 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(detail::comparison_name(c.base, c.second), c.name) << c.base.size();

    // The whole way: the base in one folder, the second run in another.
    TempDir dir;
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    const std::string base_stem(200, 'b'), second_stem(100, 's');
    const Data data = runs_of({ssa({0}, {1}, {1}, {1})});
    const fs::path base = save_run(dir / "one" / (base_stem + ".OUT"), data);
    const fs::path second = save_run(dir / "two" / (second_stem + ".OUT"), data);
    Settings settings = compare_settings(base, second);
    LinesSink gui;

    compare_outputs(settings, &gui);

    const std::string name = base_stem + "_to_" + std::string(46, 's');
    ASSERT_EQ(name.size(), 250u);
    const fs::path book = dir / "one" / (name + ".xlsx");
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Comparing " + base_stem + ".out and " + second_stem + ".out.",
                                                   "Created " + book.string()}));
    EXPECT_EQ(test::files_in(dir / "one"), (std::vector<std::string>{base_stem + ".h5", name + ".xlsx"}));
    KV_SKIP_WITHOUT_OPENPYXL();
    EXPECT_EQ(test::read_workbook(book)["properties"]["title"], name);
}

// Whole-number columns (the summaries' loads) subtract exactly, past the
// 2^53 where reals lose the last digit.
TEST(ComparisonFigures, WholeNumbersSubtractExactly) {
    const std::int64_t big = 9007199254740993LL;  // 2^53 + 1: no real holds it
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    const auto ecs = [](std::vector<double> time, std::vector<std::int64_t> load) {
        Table t("ECS");
        t.add_level(Column::reals("Time", std::move(time)));
        t.add_level(Column::ints("Segment", std::vector<std::int64_t>(t.rows(), 101)));
        t.add_column(Column::ints("EC_Requirement_Total", std::move(load)));
        return t;
    };

    // Every row matched: the difference stays whole.
    detail::TableComparison same =
        detail::compare_tables(ecs({0, 1, 2}, {big, 0, -5}), ecs({0, 1, 2}, {big + 2, 2, -5}));
    const Column& d = same.difference.column("EC_Requirement_Total");
    ASSERT_TRUE(d.is_integer());
    EXPECT_EQ(d.integer(0), 2);
    EXPECT_EQ(d.integer(1), 2);
    EXPECT_EQ(d.integer(2), 0);
    const Column& pe = same.percent_error.column("EC_Requirement_Total");
    EXPECT_EQ(pe.real(0), 2.0 / static_cast<double>(big));
    EXPECT_EQ(pe.real(1), kInf);
    EXPECT_EQ(pe.real(2), 0.0);

    // A difference past 64 bits, and a row the base lacks: reals, each the
    // exact difference rounded once.
    detail::TableComparison wide = detail::compare_tables(ecs({0, 1}, {lo, big}), ecs({0, 1, 2}, {hi, 1, 7}));
    const Column& w = wide.difference.column("EC_Requirement_Total");
    ASSERT_TRUE(w.is_real());
    EXPECT_EQ(w.real(0), 18446744073709551615.0);
    EXPECT_EQ(w.real(1), -9007199254740992.0);  // 1 - (2^53 + 1), exactly
    EXPECT_TRUE(std::isnan(w.real(2)));
    EXPECT_TRUE(std::isnan(wide.percent_error.column("EC_Requirement_Total").real(2)));
    EXPECT_EQ(wide.difference_summary[0].count, 2);

    // And in the workbook: the difference to the last digit, though a cell,
    // which holds a real, cannot show the runs' own values past 2^53.
    TempDir dir;
    Data base = runs_of({ssa({0}, {1}, {1}, {1}), ecs({0, 1, 2}, {big, 0, -5})});
    Data second = runs_of({ssa({0}, {1}, {1}, {1}), ecs({0, 1, 2}, {big + 2, 2, -5})});
    Settings settings = compare_settings(save_run(dir / "base.OUT", base), save_run(dir / "run2.OUT", second));
    LinesSink gui;
    compare_outputs(settings, &gui);
    KV_SKIP_WITHOUT_OPENPYXL();
    const json s = test::sheet(test::read_workbook(dir / "base_to_run2.xlsx"), "ECS");
    // L = 2, C = 1: difference from E, second run from I, base from M.
    expect_row(s, 16, 5,
               {0, 101, 2, nullptr, 0, 101, static_cast<double>(big + 2), nullptr, 0, 101, static_cast<double>(big)});
    EXPECT_EQ(cell(s, "G16")["t"], "n");
    expect_row(s, 17, 3, {"inf", nullptr, 1, 101, 2});
}

// Columns are matched by name: the same columns in another order, or other
// columns, give the union in ascending order; a column one table lacks is
// missing throughout.
TEST(ComparisonFigures, ColumnsAreMatchedByName) {
    const auto table = [](std::vector<std::string> names) {
        Table t("ST");
        t.add_level(Column::reals("Time", {0, 1}));
        t.add_level(Column::ints("Segment", {1, 1}));
        t.add_level(Column::ints("Sub", {1, 1}));
        double v = 1;
        for (auto& n : names) {
            t.add_column(Column::reals(n, {v, v + 1}));
            v += 10;
        }
        return t;
    };
    struct Case {
        std::vector<std::string> base, second, columns;
    };
    const std::vector<Case> cases = {
        {{"Zeta", "Alpha"}, {"Zeta", "Alpha"}, {"Zeta", "Alpha"}},
        {{"Zeta", "Alpha"}, {"Alpha", "Zeta"}, {"Alpha", "Zeta"}},
        {{"Zeta", "Beta"}, {"Alpha", "Beta"}, {"Alpha", "Beta", "Zeta"}},
    };
    for (const Case& c : cases) {
        const detail::TableComparison p = detail::compare_tables(table(c.base), table(c.second));
        EXPECT_EQ(p.difference.column_names(), c.columns);
        EXPECT_EQ(p.percent_error.column_names(), c.columns);
        ASSERT_EQ(p.difference_summary.size(), c.columns.size());
    }
    const detail::TableComparison p = detail::compare_tables(table({"Zeta", "Beta"}), table({"Alpha", "Beta"}));
    // Beta is the second column on both sides: 11, 12 each.
    EXPECT_EQ(p.difference.column("Beta").real(1), 0);
    for (const char* only : {"Alpha", "Zeta"}) {
        EXPECT_TRUE(std::isnan(p.difference.column(only).real(0))) << only;
        EXPECT_TRUE(std::isnan(p.percent_error.column(only).real(1))) << only;
    }
    EXPECT_EQ(p.difference_summary[0].count, 0);
    EXPECT_TRUE(std::isnan(p.difference_summary[0].mean));
}

// Runs in different units are compared, with a warning that names both
// files; a converted run counts as being in the units it was converted to.
TEST(ComparisonWorkbook, RunsInDifferentUnitsAreComparedWithAWarning) {
    struct Case {
        const char* base;
        const char* second;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"IP", "SI", true}, {"SI from IP", "IP", true}, {"SI from IP", "SI", false}, {"IP from SI", "IP", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " against " + c.second);
        TempDir dir;
        const Data data = runs_of({ssa({0}, {1}, {1}, {1})});
        const fs::path base = save_run(dir / "base.OUT", data, c.base);
        const fs::path second = save_run(dir / "run2.OUT", data, c.second);
        Settings settings = compare_settings(base, second);
        LinesSink gui;

        compare_outputs(settings, &gui);

        std::vector<std::string> expected = {"Comparing base.out and run2.out."};
        if (c.warned)
            expected.push_back("The two runs are in different units: " + base.string() + " is " + c.base + " and " +
                               second.string() + " is " + c.second +
                               ", so their differences mix units. Read one of the output files again converted to "
                               "the other's units.");
        expected.push_back("Created " + (dir / "base_to_run2.xlsx").string());
        EXPECT_EQ(gui.lines, expected);
        EXPECT_EQ(gui.problems, (c.warned ? Problems{{1, Severity::Warning}} : Problems{}));
    }
}

// What the comparison cannot start on reaches the caller, before any line.
TEST(ComparisonWorkbook, FailuresBeforeComparingReachTheCaller) {
    TempDir dir;
    const fs::path base = save_run(dir / "base.OUT", runs_of({ssa({0}, {1}, {1}, {1})}));
    LinesSink gui;

    Settings one;
    one.set("ses_output_str", Value(List{Value(base.string())}));
    EXPECT_THROW(compare_outputs(one, &gui), std::invalid_argument);

    Settings missing = compare_settings(base, dir / "run2.h5");
    try {
        compare_outputs(missing, &gui);
        ADD_FAILURE() << "a missing results file was compared";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Neither " + (dir / "run2.h5").string() + " nor " + (dir / "run2.kv").string() + " found");
    }
    EXPECT_TRUE(gui.lines.empty());

    // Tables whose rows cannot be matched: the cause names both files.
    Table other("SSA");
    other.add_level(Column::reals("Time", {0}));
    other.add_column(Column::reals("Airflow", {1}));
    const fs::path second = save_run(dir / "run2.OUT", runs_of({other}));
    Settings mismatched = compare_settings(base, second);
    try {
        compare_outputs(mismatched, &gui);
        ADD_FAILURE() << "tables of different indexes were compared";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot compare table SSA of " + base.string() + " with table SSA of " +
                                             second.string() +
                                             ": cannot match the rows of SSA and SSA: their indexes differ (Time, "
                                             "Segment against Time)");
    }
    EXPECT_EQ(gui.lines, std::vector<std::string>{"Comparing base.out and run2.out."});
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"base.h5", "run2.h5"}));
}

// A pair compared in memory, for the tests of the workbook writer alone.
std::vector<detail::TableComparison> compared(const Table& base, const Table& second) {
    std::vector<Table> tables{base, second};
    remove_columns(tables);
    std::vector<detail::TableComparison> pairs;
    pairs.push_back(detail::compare_tables(tables[0], tables[1]));
    return pairs;
}

TEST(ComparisonWorkbook, FailedBuildKeepsTheOldWorkbookAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path book = dir / "base_to_run2.xlsx";
    test::write_file(book, "the previous comparison");
    // A column name longer than a cell holds cannot be written.
    Table t("SA");
    t.add_level(Column::reals("Time", {0}));
    t.add_level(Column::ints("Segment", {1}));
    t.add_column(Column::reals(std::string(40000, 'x'), {1}));
    LinesSink gui;

    EXPECT_FALSE(detail::write_comparison_workbook(book, compared(t, t), "base.out", "run2.out", &gui));

    ASSERT_EQ(gui.lines.size(), 2u);
    EXPECT_EQ(gui.lines[0],
              "CRITICAL ERROR! Constructing (not saving) Excel File base_to_run2.xlsx. Close the file if opened.");
    EXPECT_TRUE(gui.lines[1].starts_with("Comparison workbook " + book.string() + ": ")) << gui.lines[1];
    EXPECT_NE(gui.lines[1].find("sheet SA, cell C4"), std::string::npos) << gui.lines[1];
    EXPECT_EQ(gui.problems, (Problems{{0, Severity::Error}, {1, Severity::Error}}));
    EXPECT_EQ(test::read_file(book), "the previous comparison");
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"base_to_run2.xlsx"});
}

TEST(ComparisonWorkbook, FullDiskKeepsTheOldWorkbookAndLeavesNoTemporaryFile) {
    KV_ON_SMALL_DISK(256 * 1024, [](const fs::path& disk) -> std::string {
        const fs::path book = disk / "base_to_run2.xlsx";
        test::write_file(book, "the previous comparison");
        // Random reals: their digits do not compress to fit.
        std::mt19937_64 rng(7);
        const std::size_t rows = 20'000;
        std::vector<double> time(rows), a(rows), b(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            time[i] = static_cast<double>(i);
            a[i] = static_cast<double>(rng() % 1'000'000'000) / 7.0;
            b[i] = static_cast<double>(rng() % 1'000'000'000) / 7.0;
        }
        Table base("SSP"), second("SSP");
        for (Table* t : {&base, &second}) {
            t->add_level(Column::reals("Time", time));
            t->add_level(Column::ints("Section", std::vector<std::int64_t>(rows, 1)));
        }
        base.add_column(Column::reals("Pressure_Change", a));
        second.add_column(Column::reals("Pressure_Change", b));
        LinesSink gui;

        const bool written =
            detail::write_comparison_workbook(book, compared(base, second), "base.out", "run2.out", &gui);

        std::string problems;
        if (written) problems += "the workbook counted as written; ";
        const bool lines_ok =
            gui.lines.size() == 2 &&
            gui.lines[0] == "Error writing " + book.string() + ". Try closing file and trying again." &&
            gui.lines[1].starts_with("Comparison workbook " + book.string() + ": ") &&
            gui.lines[1].ends_with("No space left on device");
        if (!lines_ok) {
            problems += "the lines were:";
            for (const auto& l : gui.lines) problems += " [" + l + "]";
            problems += "; ";
        }
        if (gui.problems != Problems{{0, Severity::Error}, {1, Severity::Error}})
            problems += "the failure was not counted as an error; ";
        if (test::read_file(book) != "the previous comparison") problems += "the old workbook changed; ";
        if (test::files_in(disk) != std::vector<std::string>{"base_to_run2.xlsx"})
            problems += "a temporary file stayed; ";
        return problems;
    });
}

// A target that is not a file: the write check stops the comparison before
// any work; and should it become one after the check, the write fails and
// leaves it alone.
TEST(ComparisonWorkbook, TargetThatCannotBeReplacedIsLeftAsItWas) {
    TempDir dir;
    const Data data = runs_of({ssa({0}, {1}, {1}, {1})});
    Settings settings = compare_settings(save_run(dir / "base.OUT", data), save_run(dir / "run2.OUT", data));
    const fs::path book = dir / "base_to_run2.xlsx";
    fs::create_directories(book / "kept");
    LinesSink gui;

    compare_outputs(settings, &gui);

    ASSERT_EQ(gui.lines.size(), 2u);
    EXPECT_EQ(gui.lines[0], "Comparing base.out and run2.out.");
    EXPECT_TRUE(gui.lines[1].starts_with("Error: Cannot access " + book.string() + ". ")) << gui.lines[1];
    EXPECT_EQ(gui.problems, (Problems{{1, Severity::Error}}));

    LinesSink late;
    const Table t = ssa({0}, {1}, {1}, {1});
    EXPECT_FALSE(detail::write_comparison_workbook(book, compared(t, t), "base.out", "run2.out", &late));
    ASSERT_EQ(late.lines.size(), 2u);
    EXPECT_EQ(late.lines[0], "Error writing " + book.string() + ". Try closing file and trying again.");
    EXPECT_TRUE(late.lines[1].starts_with("Comparison workbook " + book.string() + ": ")) << late.lines[1];
    EXPECT_TRUE(fs::is_directory(book / "kept"));
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"base.h5", "base_to_run2.xlsx", "run2.h5"}));
}

// A pair with more rows than a sheet holds continues on further sheets, each
// with the whole pair's statistics and the next rows of every block.
TEST(ComparisonWorkbook, PairLongerThanASheetContinuesOnFurtherSheets) {
    TempDir dir;
    const fs::path book = dir / "base_to_run2.xlsx";
    const Table base = ssa({0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0});
    const Table second =
        ssa({0, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1, 1}, {2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0});
    LinesSink gui;
    detail::CompareOptions options;
    options.max_sheet_rows = 18;  // three data rows a sheet

    ASSERT_TRUE(detail::write_comparison_workbook(book, compared(base, second), "base.out", "run2.out", &gui, options));

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Table SSA of the comparison has 7 rows, more than one Excel sheet holds: it continues "
                             "over 3 sheets, SSA to SSA (3), each with the statistics of the whole table.",
                             "Created " + book.string()}));
    KV_SKIP_WITHOUT_OPENPYXL();
    const json wb = test::read_workbook(book);
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SSA", "SSA (2)", "SSA (3)"}));
    const std::vector<std::vector<double>> times = {{0, 1, 2}, {3, 4, 5}, {6}};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string name = k == 0 ? "SSA" : "SSA (" + std::to_string(k + 1) + ")";
        SCOPED_TRACE(name);
        const json s = test::sheet(wb, name);
        EXPECT_EQ(value(s, "A1"), "Kelvane Sheet: " + name);
        expect_row(s, 5, 7, {"count", 5, 5});
        expect_row(s, 6, 7, {"mean", 1, 0});
        EXPECT_EQ(value(s, "G14"), "Difference = (run2.out) - (base.out)");
        EXPECT_EQ(value(s, "F15"), "Time");
        EXPECT_EQ(s["freeze"], "D16");
        EXPECT_EQ(s["max_row"], 15 + times[k].size());
        for (std::size_t i = 0; i < times[k].size(); ++i) {
            const double t = times[k][i];
            const bool in_base = t < 5;
            expect_row(s, 16 + i, 6,
                       {t, 1, in_base ? json(1) : json(nullptr), in_base ? json(0) : json(nullptr), nullptr, t, 1,
                        t + 2, 0, nullptr, in_base ? json(t) : json(nullptr), in_base ? json(1) : json(nullptr),
                        in_base ? json(t + 1) : json(nullptr)});
        }
    }
}

// Two real runs of one model, an SES 4.1 print and an OpenSES build's
// output, saved as results files: cells of the workbook against the tables.
TEST(ComparisonWorkbook, RealRunsOfOneModel) {
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    Results base = parse_file(shared / "ses-output/openses/normal-41.PRN");
    Results second = parse_file(shared / "ses-output/openses/normal-41GF.OUT");
    for (auto* r : {&base, &second}) {
        const std::string name = fs::path(*meta_text(r->meta, "file_path")).filename().string();
        r->meta.set("file_path", Fact(Value((dir / name).string())));
        ASSERT_TRUE(save_h5_file(r->data, r->meta, nullptr));
    }
    Settings settings = compare_settings(dir / "normal-41.h5", dir / "normal-41GF.h5");
    LinesSink gui;

    compare_outputs(settings, &gui);

    const fs::path book = dir / "normal-41_to_normal-41GF.xlsx";
    ASSERT_EQ(gui.lines,
              (std::vector<std::string>{"Comparing normal-41.out and normal-41GF.out.", "Created " + book.string()}));
    KV_SKIP_WITHOUT_OPENPYXL();
    const json wb = test::read_workbook(book, 15);
    std::vector<std::string> codes;
    for (const auto& [code, t] : base.data) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(test::sheet_names(wb), codes);

    // SST: index Time, Segment, Sub; the text column ID is left out.
    const Table& b = *base.data.get("SST");
    const Table& s = *second.data.get("SST");
    ASSERT_EQ(b.index_names(), (std::vector<std::string>{"Time", "Segment", "Sub"}));
    const json sheet = test::sheet(wb, "SST");
    ASSERT_FALSE(sheet.is_null());
    std::vector<std::string> numbers;
    for (const Column& c : b.columns())
        if (!c.is_text()) numbers.push_back(c.name());
    ASSERT_EQ(s.column_names(), b.column_names());  // so C = S = B
    const std::size_t L = 3, C = numbers.size();
    const std::size_t D = L + C + 2, E = D + L + C + 1, F = E + L + C + 1;
    EXPECT_EQ(value(sheet, ref(L + 1, 15)), numbers.front());
    EXPECT_EQ(value(sheet, ref(F + L + C - 1, 15)), numbers.back());
    EXPECT_EQ(value(sheet, ref(E + 1, 14)), "normal-41GF.out");
    EXPECT_EQ(value(sheet, ref(F + 1, 14)), "normal-41.out");

    // The first and last rows of the base block are the base table's, and
    // so are the second run's; the difference of Air_Temp on the first row is
    // that of the two runs' rows with the smallest index.
    const std::size_t temp =
        static_cast<std::size_t>(std::find(numbers.begin(), numbers.end(), "Air_Temp") - numbers.begin());
    ASSERT_LT(temp, C);
    for (const auto& [first, t] : {std::pair{F, &b}, std::pair{E, &s}}) {
        const std::size_t last = t->rows() - 1;
        for (std::size_t k = 0; k < L; ++k) {
            EXPECT_EQ(value(sheet, ref(first + k, 16)).get<double>(), t->index()[k].real(0));
            EXPECT_EQ(value(sheet, ref(first + k, 16 + last)).get<double>(), t->index()[k].real(last));
        }
        EXPECT_EQ(value(sheet, ref(first + L + temp, 16)).get<double>(), t->column("Air_Temp").real(0));
        EXPECT_EQ(value(sheet, ref(first + L + temp, 16 + last)).get<double>(), t->column("Air_Temp").real(last));
    }
    const RowAlignment rows = align_rows(b, s);
    ASSERT_NE(rows.left[0], kNoRow);
    ASSERT_NE(rows.right[0], kNoRow);
    for (std::size_t k = 0; k < L; ++k)
        EXPECT_EQ(value(sheet, ref(D + k, 16)).get<double>(), b.index()[k].real(rows.left[0]));
    const double base_temp = b.column("Air_Temp").real(rows.left[0]);
    const double second_temp = s.column("Air_Temp").real(rows.right[0]);
    EXPECT_EQ(value(sheet, ref(D + L + temp, 16)).get<double>(), second_temp - base_temp);
    // The count of the difference of Air_Temp: the rows that both runs have.
    std::size_t both = 0;
    for (std::size_t r = 0; r < rows.rows(); ++r)
        if (rows.left[r] != kNoRow && rows.right[r] != kNoRow) ++both;
    EXPECT_EQ(value(sheet, ref(D + L + temp, 5)), both);
}

}  // namespace
}  // namespace kv
