// The results workbook, read back with openpyxl.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_Excel_R01.h"
#include "KV_Excel_R01_detail.h"
#include "KV_file_tools.h"
#include "KV_table.h"
#include "reports_test_support.h"

namespace kv {
namespace {

using nlohmann::json;
using test::cell;
using test::LinesSink;
using test::TempDir;
using test::value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Meta meta_for(const std::filesystem::path& output_file, const char* ses_version = "SI",
              const char* file_time = "2024-05-01, 10:20:30") {
    Meta meta;
    meta.set("file_path", Fact(Value(output_file.string())));
    if (file_time) meta.set("file_time", Fact(Value(file_time)));
    if (ses_version) meta.set("ses_version", Fact(Value(ses_version)));
    return meta;
}

// A sub-segment table: index Time, Segment, Sub and ten value columns, one
// of them without a unit, with texts that look like a formula and a number,
// a broken UTF-8 text, a missing value and an infinity.
Table sst_table() {
    Table t("SST");
    t.add_level(Column::reals("Time", {0.0, 0.0, 10.5}));
    t.add_level(Column::ints("Segment", {1, 1, 2}));
    t.add_level(Column::ints("Sub", {1, 2, 1}));
    t.add_column(Column::texts("ID", {"=SUM(A1)", "1E5", "bad\xff"}));
    t.add_column(Column::reals("Air_Temp", {21.5, 22.25, kNaN}));
    t.add_column(Column::reals("Humidity", {0.0123, 0.0124, 0.0125}));
    t.add_column(Column::reals("Sensible", {1, 2, 3}));
    t.add_column(Column::reals("Latent", {4, 5, 6}));
    t.add_column(Column::reals("Wall_Temp", {7, 8, 9}));
    t.add_column(Column::reals("Convection_to_Wall", {10, 11, 12}));
    t.add_column(Column::reals("Radiation_to_Wall", {13, 14, kInf}));
    t.add_column(Column::ints("Mystery_Count", {7, 8, 9}));
    t.add_column(Column::reals("Actual_Airflow_KV", {100.5, 101.5, 102.5}));
    return t;
}

Table ssa_table() {
    Table t("SSA");
    t.add_level(Column::reals("Time", {0.0, 0.0}));
    t.add_level(Column::ints("Segment", {1, 2}));
    t.add_column(Column::texts("ID", {"0.0_1", "0.0_2"}));
    t.add_column(Column::texts("Title", {"PORTAL", ""}, {0, 1}));
    t.add_column(Column::reals("Airflow", {55.5, -12.25}));
    t.add_column(Column::reals("Air_Velocity", {1.5, -0.5}));
    return t;
}

// Five rows sit above the data on every sheet: four title rows and the header row. That is why the
// first data row is 6, and why this three-row table ends at max_row 8.
TEST(ResultsWorkbook, LaysOutEverySheetCellForCellAndReplacesTheOldWorkbook) {
    TempDir dir;
    // A file that is not a workbook already has the target name. It must be replaced, and the
    // directory must afterwards hold that single file.
    test::write_file(dir / "run01.xlsx", "an older workbook");
    Data data;
    data.set("SST", sst_table());  // not the reader's order: the map's order is kept
    data.set("SSA", ssa_table());
    Meta meta = meta_for(dir / "run01.OUT");
    Settings settings;
    LinesSink gui;

    // The workbook takes its name from the file_path fact. The extension of run01.OUT is swapped
    // for .xlsx and the file is written in the same directory.
    create_excel(settings, data, meta, &gui);

    // These progress lines give only the file name, not the full path.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Creating Excel file run01.xlsx", "Created Excel file run01.xlsx"}));
    EXPECT_TRUE(gui.problems.empty());
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"run01.xlsx"});  // no temporary file left

    // The checks above need only the file system. The checks below read the workbook back, so they
    // are skipped when openpyxl is unavailable.
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "run01.xlsx");
    // The sheets follow the order in which the tables were put into Data, SST before SSA.
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SST", "SSA"}));
    json sst = test::sheet(wb, "SST");
    ASSERT_FALSE(sst.is_null());

    // Title rows: labels bold; the values bold through the index column format.
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"File Name:", "run01.OUT"},
        {"File Time:", "2024-05-01, 10:20:30"},
        {"Data:", "Second-by-second Thermodynamic data (SST)"},
        {"Units:", "SI"}};
    // Rows 1 to 4 hold a label in column A and a value in column B. The values are the file name
    // without its directory, the file time, the long name for the sheet and the unit system.
    for (std::size_t i = 0; i < titles.size(); ++i) {
        std::string r = std::to_string(i + 1);
        EXPECT_EQ(value(sst, "A" + r), titles[i].first);
        EXPECT_EQ(value(sst, "B" + r), titles[i].second);
        EXPECT_EQ(cell(sst, "A" + r)["bold"], true) << "A" << r;
        EXPECT_EQ(cell(sst, "B" + r)["bold"], true) << "B" << r;
    }
    // Column A's own format is bold, which is what makes the title values in B… no, the index
    // column format, bold, is set on column A as a whole.
    EXPECT_EQ(sst["col_bold"]["A"], true);

    // Unit row: above value columns with a unit only, centred.
    const std::vector<std::pair<std::string, json>> units = {
        {"C4", nullptr},   {"D4", nullptr}, {"E4", "\u00b0C"}, {"F4", "kg/kg"}, {"G4", "W"},    {"H4", "W"},
        {"I4", "\u00b0C"}, {"J4", "W"},     {"K4", "W"},       {"L4", nullptr}, {"M4", "m^3/s"}};
    // Row 4 holds both the "Units:" title and the per-column units. Index column C and the text
    // column D get no unit, and neither does Mystery_Count in L. Every real value column shows its
    // unit.
    for (const auto& [ref, unit] : units) EXPECT_EQ(value(sst, ref), unit) << ref;
    EXPECT_EQ(cell(sst, "E4")["h"], "center");

    // Header row: index names then value names, all bold on the fill, which
    // also runs across the row as the row's format.
    const std::vector<std::string> header = {"Time",
                                             "Segment",
                                             "Sub",
                                             "ID",
                                             "Air_Temp",
                                             "Humidity",
                                             "Sensible",
                                             "Latent",
                                             "Wall_Temp",
                                             "Convection_to_Wall",
                                             "Radiation_to_Wall",
                                             "Mystery_Count",
                                             "Actual_Airflow_KV"};
    for (std::size_t c = 0; c < header.size(); ++c) {
        // The column letter is built as 'A' plus the index. That only works while there are fewer
        // than 27 columns; this table has 13.
        std::string ref = std::string(1, static_cast<char>('A' + c)) + "5";
        EXPECT_EQ(value(sst, ref), header[c]) << ref;
        EXPECT_EQ(cell(sst, ref)["bold"], true) << ref;
        EXPECT_EQ(cell(sst, ref)["fill"], "F07F09") << ref;
    }
    EXPECT_EQ(sst["row_fill"]["5"], "F07F09");
    // The filter spans the header across all 13 columns. The freeze sits at D6, below row 5 and
    // right of the three index columns A to C.
    EXPECT_EQ(sst["filter"], "A5:M5");
    EXPECT_EQ(sst["freeze"], "D6");
    EXPECT_EQ(sst["max_row"], 8);

    // Index values on every row, each in the bordered, centred, top-aligned bold cell.
    EXPECT_EQ(value(sst, "A6"), 0);
    // The second row repeats Time 0 and Segment 1 and differs only by Sub 2. Every index cell is
    // still filled, not left blank where it repeats the row above.
    EXPECT_EQ(value(sst, "B7"), 1);
    EXPECT_EQ(value(sst, "C7"), 2);
    EXPECT_EQ(value(sst, "A8"), 10.5);
    EXPECT_EQ(value(sst, "B8"), 2);
    json index_cell = cell(sst, "B7");
    EXPECT_EQ(index_cell["bold"], true);
    EXPECT_EQ(index_cell["h"], "center");
    EXPECT_EQ(index_cell["vt"], "top");
    EXPECT_EQ(index_cell["border"], json::array({"thin", "thin", "thin", "thin"}));

    // Values: texts stay texts, numbers are numbers in the default format.
    EXPECT_EQ(value(sst, "D6"), "=SUM(A1)");
    // The openpyxl type "s" means a string cell. A formula-like text and a numeric-looking text
    // therefore stay texts rather than becoming a formula or the number 100000.
    EXPECT_EQ(cell(sst, "D6")["t"], "s");
    EXPECT_EQ(value(sst, "D7"), "1E5");
    EXPECT_EQ(cell(sst, "D7")["t"], "s");
    // The invalid byte 0xff in the source text comes back as the replacement character U+FFFD.
    EXPECT_EQ(value(sst, "D8"), "bad\ufffd");
    EXPECT_EQ(value(sst, "E6"), 21.5);
    EXPECT_EQ(cell(sst, "E6")["t"], "n");
    // Value cells are not bold, unlike the index cells.
    EXPECT_EQ(cell(sst, "E6")["bold"], false);
    EXPECT_EQ(value(sst, "F7"), 0.0124);
    EXPECT_EQ(value(sst, "E8"), nullptr);  // missing
    // Infinity cannot be a number cell, so it is written as the text "inf". A NaN, by contrast, is
    // an empty cell.
    EXPECT_EQ(value(sst, "K8"), "inf");
    EXPECT_EQ(value(sst, "L8"), 9);
    EXPECT_EQ(value(sst, "M8"), 102.5);

    // Second sheet: two index levels, no unit above the text columns.
    json ssa = test::sheet(wb, "SSA");
    // SSA has two index levels, Time and Segment. Its text columns ID and Title sit in C and D
    // with no unit, the filter spans A to F, and the freeze is at C6.
    EXPECT_EQ(value(ssa, "B3"), "Second-by-second Aerodynamic Data (SSA)");
    EXPECT_EQ(value(ssa, "C4"), nullptr);
    EXPECT_EQ(value(ssa, "D4"), nullptr);
    EXPECT_EQ(value(ssa, "E4"), "m^3/s");
    EXPECT_EQ(value(ssa, "F4"), "m/s");
    EXPECT_EQ(ssa["filter"], "A5:F5");
    EXPECT_EQ(ssa["freeze"], "C6");
    EXPECT_EQ(value(ssa, "D6"), "PORTAL");
    // The second Title is flagged missing in ssa_table, so D7 has no value.
    EXPECT_EQ(value(ssa, "D7"), nullptr);
    EXPECT_EQ(value(ssa, "E7"), -12.25);

    // The document properties are set too, with the title taken from the file name in file_path.
    EXPECT_EQ(wb["properties"]["title"], "run01.OUT");
    EXPECT_EQ(wb["properties"]["subject"], "SES Output in Kelvane Format");
    EXPECT_EQ(wb["properties"]["author"], "Kelvane 5K");
    EXPECT_EQ(wb["properties"]["comments"], "Created by Kelvane 5K");
}

TEST(ResultsWorkbook, UnitsAndHeaderColourFollowTheUnitSystem) {
    struct Case {
        const char* ses_version;  // nullptr: the fact is absent
        const char* b4;
        const char* airflow_unit;
        const char* temp_unit;
        const char* fill;
    };
    // The header fill is the same for plain SI, plain IP, an absent unit system and an
    // unrecognised one. Only the two converted systems each get their own fill. Units follow IP
    // only for "IP" and "IP from SI"; every other text, unknown ones included, gets SI units.
    const std::vector<Case> cases = {
        {"SI", "SI", "m^3/s", "\u00b0C", "F07F09"},
        {"IP", "IP", "kcfm", "\u00b0F", "F07F09"},
        {"SI from IP", "SI from IP", "m^3/s", "\u00b0C", "4BACC6"},
        {"IP from SI", "IP from SI", "kcfm", "\u00b0F", "8064A2"},
        {nullptr, "unknown", "m^3/s", "\u00b0C", "F07F09"},
        {"VERSION 9", "VERSION 9", "m^3/s", "\u00b0C", "F07F09"},
    };
    TempDir dir;
    std::vector<std::filesystem::path> books;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets its own subdirectory, because every case writes a workbook named
        // run01.xlsx.
        std::filesystem::create_directory(dir / std::to_string(i));
        // With two index levels, C is the airflow column and D the temperature column, so C4 and
        // D4 show the units of the two systems.
        Table t("SA");
        t.add_level(Column::reals("Time", {100.0}));
        t.add_level(Column::ints("Segment", {3}));
        t.add_column(Column::reals("Max_Airflow", {1.0}));
        t.add_column(Column::reals("Max_Dry_Bulb", {2.0}));
        Data data;
        data.set("SA", std::move(t));
        // The case without a unit system also has no file time.
        Meta meta = meta_for(dir / std::to_string(i) / "run01.OUT", cases[i].ses_version,
                             cases[i].ses_version ? "2024-05-01, 10:20:30" : nullptr);
        Settings settings;
        LinesSink gui;
        create_excel(settings, data, meta, &gui);
        books.push_back(dir / std::to_string(i) / "run01.xlsx");
    }
    KV_SKIP_WITHOUT_OPENPYXL();
    // All workbooks are read in one call. The result is keyed by each path's string, as the
    // lookups below use.
    json all = test::read_workbooks(books);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].b4);
        json sa = test::sheet(all[books[i].string()], "SA");
        EXPECT_EQ(value(sa, "B4"), cases[i].b4);
        EXPECT_EQ(value(sa, "C4"), cases[i].airflow_unit);
        EXPECT_EQ(value(sa, "D4"), cases[i].temp_unit);
        EXPECT_EQ(cell(sa, "A5")["fill"], cases[i].fill);
        EXPECT_EQ(cell(sa, "D5")["fill"], cases[i].fill);
        // A missing file_time fact shows as "unknown" in B2, just as a missing unit system does in
        // B4.
        EXPECT_EQ(value(sa, "B2"), cases[i].ses_version ? "2024-05-01, 10:20:30" : "unknown");
    }
}

TEST(ResultsWorkbook, LongNamesComeFromTheFirstThreeCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SSA", "Second-by-second Aerodynamic Data (SSA)"},
        {"SSP", "Second-by-second Section Preassure Change Data (SSP)"},
        {"SST-RT1", "Second-by-second Thermodynamic data (SST)"},
        {"SA", "Summary of Aerodynamic Data (SA)"},
        {"SA-RT2", "Summary of Aerodynamic Data (SA)"},
        {"ST-RT12", "Summary of Thermodynamic Data (ST)"},
        {"HSA-RT1", "Heat Sink Analysis (for uncontrolled zones) (HSA)"},
        {"ECS", "Environmental Control System Load Estimates (ECS)"},
        {"XYZ", "XYZ"},  // a table without a long name shows its own name
    };
    // A route suffix such as "-RT2" leaves the long name unchanged. "SA-RT2" and "SA" give the
    // same text, and so do "SST-RT1" and "SST".
    for (const auto& [name, long_name] : cases) EXPECT_EQ(detail::sheet_long_name(name), long_name) << name;
}

TEST(ResultsWorkbook, RefusedTargetStopsBeforeAnyWork) {
    TempDir dir;
    Data data;
    data.set("SSA", ssa_table());
    // The output file's directory does not exist, so the target cannot be written.
    Meta meta = meta_for(dir / "missing" / "run01.OUT");
    Settings settings;
    LinesSink gui;

    create_excel(settings, data, meta, &gui);

    // There is no "Creating" line. The directory check runs before anything is built, and both
    // lines give full paths.
    EXPECT_EQ(gui.lines,
              (std::vector<std::string>{"Error: Directory " + (dir / "missing").string() + " does not exist.",
                                        "The file " + (dir / "missing" / "run01.xlsx").string() +
                                            " cannot be written. Try closing the file."}));
    // Nothing is created, not even the missing directory.
    EXPECT_TRUE(test::files_in(dir.path()).empty());
}

TEST(ResultsWorkbook, ResultsWithoutAFilePathCannotBeNamed) {
    Data data;
    data.set("SSA", ssa_table());
    Meta meta;
    Settings settings;
    LinesSink gui;
    // The workbook name is derived from file_path, so without that fact the call throws StoreError
    // before it logs anything.
    EXPECT_THROW(create_excel(settings, data, meta, &gui), StoreError);
    EXPECT_TRUE(gui.lines.empty());
}

TEST(ResultsWorkbook, FailedBuildLeavesTheExistingWorkbookAndNoTemporaryFile) {
    TempDir dir;
    test::write_file(dir / "run01.xlsx", "the previous workbook");
    // A text longer than a cell holds cannot be written.
    Table t = ssa_table();
    // 40,000 characters is more than the 32,767 a cell can hold. The build therefore fails in
    // memory, before the file is opened for writing.
    t.column("Title").text_data().values[0] = std::string(40000, 'x');
    // Row 0 must count as present so that the long text is written. It lands in D6, the cell the
    // error message names.
    t.column("Title").text_data().missing[0] = 0;
    Data data;
    data.set("SSA", std::move(t));
    Meta meta = meta_for(dir / "run01.OUT");
    Settings settings;
    LinesSink gui;

    create_excel(settings, data, meta, &gui);

    ASSERT_EQ(gui.lines.size(), 2u);
    EXPECT_EQ(gui.lines[0], "Creating Excel file run01.xlsx");
    EXPECT_TRUE(gui.lines[1].starts_with(
        "ERROR creating Excel file run01.xlsx in MEMORY before writing. Please report this unexpected error to "
        "Kelvane support ("))
        << gui.lines[1];
    EXPECT_NE(gui.lines[1].find("sheet SSA, cell D6"), std::string::npos) << gui.lines[1];
    EXPECT_EQ(gui.problems, (std::vector<std::pair<std::size_t, Severity>>{{1, Severity::Error}}));
    // The failed build does not touch the old workbook, and it leaves no partial or temporary file
    // next to it.
    EXPECT_EQ(test::read_file(dir / "run01.xlsx"), "the previous workbook");
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"run01.xlsx"});
}

TEST(ResultsWorkbook, AFullDiskIsReportedAndKeepsTheOldWorkbook) {
    // The lambda runs against a file system of 256 KiB. Instead of asserting, it collects every
    // failed check into the returned text.
    KV_ON_SMALL_DISK(256 * 1024, [](const std::filesystem::path& disk) -> std::string {
        test::write_file(disk / "run01.xlsx", "the previous workbook");
        // Random reals: their digits do not compress to fit.
        std::mt19937_64 rng(5);
        const std::size_t rows = 60'000;
        std::vector<double> time(rows), airflow(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            time[i] = static_cast<double>(i);
            // Dividing by 7 gives each real many significant digits. Sixty thousand of them stay
            // well above 256 KiB after compression.
            airflow[i] = static_cast<double>(rng() % 1'000'000'000) / 7.0;
        }
        Table t("SSA");
        t.add_level(Column::reals("Time", time));
        t.add_column(Column::reals("Airflow", airflow));
        Data data;
        data.set("SSA", std::move(t));
        Meta meta = meta_for(disk / "run01.OUT");
        Settings settings;
        LinesSink gui;

        create_excel(settings, data, meta, &gui);

        std::string problems;
        const std::string workbook = (disk / "run01.xlsx").string();
        // The first line gives only the file name. The error line and the cause line give the full
        // path, and the cause line ends with the system's message for a full disk.
        const bool lines_ok = gui.lines.size() == 3 && gui.lines[0] == "Creating Excel file run01.xlsx" &&
                              gui.lines[1] == "Error writing " + workbook + ". Try closing file and trying again." &&
                              gui.lines[2].starts_with("Excel file " + workbook + ": ") &&
                              gui.lines[2].ends_with("No space left on device");
        if (!lines_ok) {
            problems += "the lines were:";
            for (const auto& l : gui.lines) problems += " [" + l + "]";
            problems += "; ";
        }
        // Both the error line and the cause line are counted as errors.
        if (gui.problems != std::vector<std::pair<std::size_t, Severity>>{{1, Severity::Error}, {2, Severity::Error}})
            problems += "the failure was not counted as an error; ";
        if (test::read_file(disk / "run01.xlsx") != "the previous workbook") problems += "the old workbook changed; ";
        if (test::files_in(disk) != std::vector<std::string>{"run01.xlsx"}) problems += "a temporary file stayed; ";
        return problems;
    });
}

TEST(ResultsWorkbook, SheetCountForLongTables) {
    using detail::kExcelMaxRows;
    // This is the workbook format's row limit of 2^20. All five rows above the data come out of
    // it.
    EXPECT_EQ(kExcelMaxRows, 1048576u);
    struct Case {
        std::size_t rows, max_rows, sheets;
    };
    // With max_rows 8, a sheet holds 8 − 5 = 3 data rows. So 3 rows fit on one sheet, 4 need 2
    // sheets, and 7 need 3 sheets (3 + 3 + 1). An empty table still gets one sheet. The full limit
    // leaves 1048576 − 5 = 1048571 rows per sheet, so 3000000 rows need 3 sheets.
    const std::vector<Case> cases = {
        {0, 8, 1},
        {3, 8, 1},
        {4, 8, 2},
        {7, 8, 3},
        {1048571, kExcelMaxRows, 1},  // the largest table one sheet holds under its five title rows
        {1048572, kExcelMaxRows, 2},
        {3000000, kExcelMaxRows, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::sheet_names_for("SST", c.rows, c.max_rows).size(), c.sheets) << c.rows << " rows";
    // Continuation sheets append " (n)" from 2 upward to the whole table name, route suffix
    // included.
    EXPECT_EQ(detail::sheet_names_for("SST-RT1", 3000000, kExcelMaxRows),
              (std::vector<std::string>{"SST-RT1", "SST-RT1 (2)", "SST-RT1 (3)"}));
}

TEST(ResultsWorkbook, TableLongerThanASheetContinuesOnFurtherSheets) {
    TempDir dir;
    const std::size_t n = 7;
    Table sst("SST");
    std::vector<double> time, temp;
    std::vector<std::int64_t> seg, sub;
    for (std::size_t i = 0; i < n; ++i) {
        time.push_back(static_cast<double>(i));
        seg.push_back(1);
        sub.push_back(static_cast<std::int64_t>(i) + 1);
        temp.push_back(20.0 + static_cast<double>(i));
    }
    sst.add_level(Column::reals("Time", time));
    sst.add_level(Column::ints("Segment", seg));
    sst.add_level(Column::ints("Sub", sub));
    sst.add_column(Column::reals("Air_Temp", temp));
    // With 3 rows under an 8-row limit, TRA fits on one sheet, so it produces no split message.
    Table tra("TRA");  // exactly fills one sheet
    tra.add_level(Column::reals("Time", {0, 1, 2}));
    tra.add_level(Column::ints("Train_Number", {1, 1, 1}));
    tra.add_column(Column::reals("Speed", {10, 20, 30}));
    Data data;
    data.set("SST", std::move(sst));
    data.set("TRA", std::move(tra));
    Meta meta = meta_for(dir / "run01.OUT");
    LinesSink gui;

    // Calling the writer directly lets the test pass a small row limit, which create_excel with
    // Settings does not take.
    detail::write_results_workbook(data, meta, &gui, detail::ExcelOptions{8});  // 3 data rows a sheet

    // Only the split table gets a message, and it comes between the start line and the end line.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Creating Excel file run01.xlsx",
                             "Table SST has 7 rows, more than one Excel sheet holds: it is split over 3 sheets, SST "
                             "to SST (3).",
                             "Created Excel file run01.xlsx"}));
    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / "run01.xlsx");
    EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SST", "SST (2)", "SST (3)", "TRA"}));
    const std::vector<std::pair<std::string, std::vector<double>>> parts = {
        {"SST", {0, 1, 2}}, {"SST (2)", {3, 4, 5}}, {"SST (3)", {6}}};
    // Every continuation sheet repeats the title rows, unit row, header, filter and freeze of the
    // first sheet, and carries on with the next rows.
    for (const auto& [name, times] : parts) {
        SCOPED_TRACE(name);
        json s = test::sheet(wb, name);
        EXPECT_EQ(value(s, "B1"), "run01.OUT");
        EXPECT_EQ(value(s, "B3"), "Second-by-second Thermodynamic data (SST)");
        EXPECT_EQ(value(s, "D4"), "\u00b0C");
        EXPECT_EQ(value(s, "A5"), "Time");
        EXPECT_EQ(value(s, "D5"), "Air_Temp");
        EXPECT_EQ(s["filter"], "A5:D5");
        EXPECT_EQ(s["freeze"], "D6");
        EXPECT_EQ(s["max_row"], 5 + times.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            std::string r = std::to_string(6 + i);
            EXPECT_EQ(value(s, "A" + r), times[i]);
            // Sub is i + 1 and Time is i in this table, so column C equals the time plus one.
            EXPECT_EQ(value(s, "C" + r), times[i] + 1);
            EXPECT_EQ(value(s, "D" + r), 20 + times[i]);
        }
    }
    EXPECT_EQ(test::sheet(wb, "TRA")["max_row"], 8);
}

}  // namespace
}  // namespace kv
