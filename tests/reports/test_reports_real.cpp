// Both workbooks of a real SES output file with trains and routes, read back
// with openpyxl.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "KV_Excel_R01.h"
#include "KV_parser.h"
#include "KV_route.h"
#include "reports_test_support.h"

namespace kv {
namespace {

using nlohmann::json;
using test::LinesSink;
using test::TempDir;
using test::value;

// This turns a zero-based column into letters in bijective base 26. For column 27, c is 28: 27 %
// 26 gives 'B', then c becomes 1 and 0 % 26 gives 'A', so the result is "AB".
std::string cell_ref(std::size_t col, std::size_t row) {
    std::string letters;
    for (std::size_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters + std::to_string(row);
}

// The whole header row and the first and last data rows of a sheet against
// the table.
void expect_sheet_holds(const json& sheet, const Table& t) {
    SCOPED_TRACE(t.name());
    ASSERT_FALSE(sheet.is_null());
    // Five rows sit above the data, so the last row is 5 plus the row count.
    EXPECT_EQ(sheet["max_row"], 5 + t.rows());
    std::vector<const Column*> cols;
    for (const auto& c : t.index()) cols.push_back(&c);
    for (const auto& c : t.columns()) cols.push_back(&c);
    for (std::size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ(value(sheet, cell_ref(c, 5)), cols[c]->name());
        // Only the first and last data rows are compared, alongside every header cell.
        for (std::size_t r : {std::size_t{0}, t.rows() - 1}) {
            json v = value(sheet, cell_ref(c, 6 + r));
            std::string where = cell_ref(c, 6 + r);
            // A missing value must be an empty cell, a text must match exactly, and any number
            // must equal the table's real exactly.
            if (cols[c]->is_missing(r))
                EXPECT_TRUE(v.is_null()) << where;
            else if (cols[c]->is_text())
                EXPECT_EQ(v, std::string(cols[c]->text(r))) << where;
            else  // numbers come back to the last bit
                EXPECT_EQ(v.get<double>(), cols[c]->real(r)) << where;
        }
    }
}

class RealOutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped when the shared output files are not available.
        KV_SHARED_DATA_OR_SKIP(shared);
        // The output file is copied into a temporary directory, so the workbooks are written next
        // to the copy and removed with it.
        output_ = dir_ / "normal-41.PRN";
        std::filesystem::copy_file(shared / "ses-output/openses/normal-41.PRN", output_);
    }
    TempDir dir_;
    std::filesystem::path output_;
};

TEST_F(RealOutputFile, ResultsWorkbookHoldsEveryTable) {
    Results r = parse_file(output_);
    Settings settings;
    LinesSink gui;
    create_excel(settings, r.data, r.meta, &gui);
    ASSERT_EQ(gui.lines.back(), "Created Excel file normal-41.xlsx");

    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir_ / "normal-41.xlsx", 5);
    std::vector<std::string> codes;
    // The sheets follow the order in which Data iterates its tables.
    for (const auto& [code, t] : r.data) codes.push_back(code);
    EXPECT_EQ(test::sheet_names(wb), codes);
    for (const auto& [code, t] : r.data) expect_sheet_holds(test::sheet(wb, code), t);

    json sst = test::sheet(wb, "SST");
    EXPECT_EQ(value(sst, "B1"), "normal-41.PRN");
    EXPECT_EQ(value(sst, "B4"), "IP");
    EXPECT_EQ(value(sst, "E5"), "Air_Temp");
    EXPECT_EQ(value(sst, "E4"), "\u00b0F");
    EXPECT_EQ(value(test::sheet(wb, "SSA"), "D6"), "WEST PORTAL TO 1100 FT - ROUTE 1");
}

TEST_F(RealOutputFile, RouteWorkbookPlacesSubsegmentsAlongEachRoute) {
    // Each pass reads the same file as printed and then converted from IP to SI.
    for (const char* conversion : {"", "IP_TO_SI"}) {
        SCOPED_TRACE(conversion);
        Results r = parse_file(output_, nullptr, conversion);
        Settings settings;
        LinesSink gui;
        create_route_excel(settings, r.data, r.meta, &gui);
        ASSERT_EQ(gui.lines.back(), "Created Excel file normal-41-Routes.xlsx");

        KV_SKIP_WITHOUT_OPENPYXL();
        json wb = test::read_workbook(dir_ / "normal-41-Routes.xlsx", 5);
        EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SST-RT1", "SST-RT2", "ST-RT1", "ST-RT2", "SA-RT1",
                                                                   "SA-RT2", "HSA-RT1", "HSA-RT2"}));
        // The route tables are rebuilt here to compare every sheet against the table it came from.
        Data routes = create_route_data(r.data, r.meta);
        for (const auto& [name, t] : routes) expect_sheet_holds(test::sheet(wb, name), t);

        // Route 1 enters segment 1 at 1000 ft and leaves it at 1100 ft (one
        // sub-segment); route 2 runs backward through segment 14 from
        // 1000 ft to 1300 ft (two sub-segments).
        const bool si = std::string(conversion) == "IP_TO_SI";
        json rt1 = test::sheet(wb, "SST-RT1");
        // B6 is the sub-segment midpoint along the route. For route 1 that is 1050 ft, and 1050 ×
        // 0.3048 = 320.04 shows as 320.0. Route 2's sub-segments run from 1000 to 1150 and 1150 to
        // 1300 ft, with midpoints 1075 and 1225 ft (327.7 and 373.4 m). Because the route runs
        // backward, sub-segment 2 comes first.
        EXPECT_EQ(value(rt1, "B6"), si ? 320.0 : 1050.0);
        EXPECT_EQ(value(rt1, "C6"), 1);
        json rt2 = test::sheet(wb, "SST-RT2");
        EXPECT_EQ(value(rt2, "B6"), si ? 327.7 : 1075.0);
        EXPECT_EQ(value(rt2, "C6"), 14);
        EXPECT_EQ(value(rt2, "D6"), 2);
        EXPECT_EQ(value(rt2, "B7"), si ? 373.4 : 1225.0);
        EXPECT_EQ(value(rt2, "D7"), 1);
        EXPECT_EQ(value(rt2, "B4"), si ? "SI from IP" : "IP");
        // A converted run gets the "SI from IP" label and its own header fill.
        EXPECT_EQ(test::cell(rt2, "A5")["fill"], si ? "4BACC6" : "F07F09");
    }
}

// An aerodynamic-only run (no temperatures printed, so no SST) with one
// route through segments 101 (0 to 1000 ft), 102, 103 and 104 (2000 to
// 3000 ft); one more segment lies off the route.
TEST(RealOutputFileWithoutTemperatures, RouteWorkbookPlacesSegmentsAlongTheRoute) {
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    const std::filesystem::path output = dir / "jet-fans.PRN";
    std::filesystem::copy_file(shared / "ses-output/ses41/SES-oddity-jet-fans-1.PRN", output);
    for (const char* conversion : {"", "IP_TO_SI"}) {
        SCOPED_TRACE(conversion);
        Results r = parse_file(output, nullptr, conversion);
        ASSERT_EQ(r.data.get("SST"), nullptr) << "the run has no temperatures";
        Settings settings;
        LinesSink gui;
        create_route_excel(settings, r.data, r.meta, &gui);
        ASSERT_EQ(gui.lines.back(), "Created Excel file jet-fans-Routes.xlsx");

        KV_SKIP_WITHOUT_OPENPYXL();
        json wb = test::read_workbook(dir / "jet-fans-Routes.xlsx", 5);
        EXPECT_EQ(test::sheet_names(wb), std::vector<std::string>{"SSA-RT1"});
        Data routes = create_route_data(r.data, r.meta);
        for (const auto& [name, t] : routes) expect_sheet_holds(test::sheet(wb, name), t);

        const bool si = std::string(conversion) == "IP_TO_SI";
        json rt1 = test::sheet(wb, "SSA-RT1");
        // Every SSA row of the four route segments, and no other.
        const Table& ssa = *r.data.get("SSA");
        // Every SSA row of segments 101 to 104 is counted, so the route sheet's row count can be
        // checked against it.
        std::size_t on_route = 0;
        for (std::size_t row = 0; row < ssa.rows(); ++row) {
            const double segment = ssa.level("Segment").real(row);
            if (segment >= 101 && segment <= 104) ++on_route;
        }
        // Some rows lie off the route, so the sheet must hold fewer rows than SSA.
        EXPECT_LT(on_route, ssa.rows());
        EXPECT_EQ(rt1["max_row"], 5 + on_route);
        // The midpoints of the four segments are 500, 1250, 1750 and 2500 ft. Each converts
        // exactly: for example 500 × 0.3048 = 152.4 m.
        for (const auto& [ref, ft, m] : {std::tuple{"B6", 500.0, 152.4}, std::tuple{"B7", 1250.0, 381.0},
                                         std::tuple{"B8", 1750.0, 533.4}, std::tuple{"B9", 2500.0, 762.0}})
            EXPECT_EQ(value(rt1, ref), si ? m : ft) << ref;
        EXPECT_EQ(value(rt1, "C6"), 101);
        EXPECT_EQ(value(rt1, "C9"), 104);
        EXPECT_EQ(value(rt1, "F5"), "Airflow");
        EXPECT_EQ(value(rt1, "F4"), si ? "m^3/s" : "kcfm");
    }
}

TEST(RealOutputFileWithoutTrains, RouteWorkbookIsSkipped) {
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    std::filesystem::copy_file(shared / "ses-output/ses41/SES-056-no-routes.PRN", dir / "no-routes.PRN");
    Results r = parse_file(dir / "no-routes.PRN");
    Settings settings;
    LinesSink gui;
    // With no trains in the file, the route workbook is skipped with an INFO line and no file is
    // written.
    create_route_excel(settings, r.data, r.meta, &gui);
    EXPECT_EQ(gui.lines, std::vector<std::string>{
                             "INFO: Route Data is skipped because trains are not operating in the output file."});
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"no-routes.PRN"});
}

}  // namespace
}  // namespace kv
