// The mean, maximum and minimum over several runs: the workbooks read back
// with openpyxl, the results files loaded again.
#ifdef _WIN32
#include <windows.h>
#endif
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_average.h"
#include "KV_average_detail.h"
#include "KV_file_tools.h"
#include "KV_parser.h"
#include "reports_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LinesSink;
using test::TempDir;
using test::value;

// Quiet NaN marks a missing real. Air_Velocity at (100, 5) is NaN in both runs of the first case,
// so every kind leaves cell F6 empty instead of averaging to a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The SSA table of a run: Time and Segment, the texts ID and Title (an
// empty text is a missing title), Airflow and Velocity.
Table ssa(std::vector<double> time, std::vector<std::int16_t> seg, std::vector<std::string> id,
          std::vector<std::string> title, std::vector<double> airflow, std::vector<double> velocity) {
    // One flag per title, set to 1 where the text is empty. Texts() takes these flags as the
    // missing marks, so {"PORTAL", ""} gives {0, 1}, and the second title later reads back as
    // missing.
    std::vector<std::uint8_t> untitled;
    for (const auto& t : title) untitled.push_back(t.empty() ? 1 : 0);
    // Time and Segment are added as levels, so together they form the row index. The average
    // matches rows across runs by this index: (100, 5) in both runs is one position.
    Table t("SSA");
    t.add_level(Column::reals("Time", std::move(time)));
    t.add_level(Column("Segment", std::move(seg)));
    t.add_column(Column::texts("ID", std::move(id)));
    t.add_column(Column::texts("Title", std::move(title), std::move(untitled)));
    t.add_column(Column::reals("Airflow", std::move(airflow)));
    t.add_column(Column::reals("Air_Velocity", std::move(velocity)));
    return t;
}

// The TRA table of a run with one train and a whole-number column.
Table tra(std::int8_t route, double speed) {
    // A single row at Time 100 for train 1. Route_Number is int8 so that the results files show
    // the kinds apart: Max and Min keep it whole, while the mean of 1 and 2 becomes the real 1.5.
    Table t("TRA");
    t.add_level(Column::reals("Time", {100.0}));
    t.add_level(Column("Train_Number", std::vector<std::int8_t>{1}));
    t.add_column(Column("Route_Number", std::vector<std::int8_t>{route}));
    t.add_column(Column::reals("Speed", {speed}));
    return t;
}

// Saves a run's results file beside `output` (the output file it would
// have been read from).
void save_run(const fs::path& output, Data data, const std::string& file_time, const std::string& units = "SI") {
    // The results file is saved beside file_path with an .h5 extension. The tests rely on this
    // when they pass dir / "hw01.h5" for a run saved from dir / "hw01.OUT". ses_version carries
    // the unit text that the average compares between runs.
    Meta meta;
    meta.set("file_path", Fact(Value(output.string())));
    meta.set("file_time", Fact(Value(file_time)));
    meta.set("ses_version", Fact(Value(units)));
    // ASSERT_TRUE in a void helper returns only from this helper. The calling test goes on and
    // fails later at its own checks.
    ASSERT_TRUE(save_h5_file(data, meta, nullptr));
}

// Each table is stored under its own name as its code. Default-constructed Tables are blank and
// skipped, so callers pass one to three tables.
Data runs_tables(Table a, Table b = Table(), Table c = Table()) {
    Data d;
    for (Table* t : {&a, &b, &c}) {
        if (t->blank()) continue;
        const std::string code = t->name();
        d.set(code, std::move(*t));
    }
    return d;
}

// An SSP table with one row.
Table ssp(double change) {
    // A one-row SSP table. Only the first run of the first case has it, which shows that a table
    // the later runs lack is still averaged, over the runs that have it.
    Table t("SSP");
    t.add_level(Column::reals("Time", {100.0}));
    t.add_level(Column("Section", std::vector<std::int16_t>{1}));
    t.add_column(Column::reals("Pressure_Change", {change}));
    return t;
}

// The files go to ses_output_str in the given order, and the first entry names the products.
// "Average" is always requested. "H5_file" adds the three results files; without it only the
// workbooks are written.
Settings settings_for(const std::vector<fs::path>& files, bool h5 = true) {
    List list;
    for (const auto& f : files) list.emplace_back(f.string());
    List output{Value("Average")};
    if (h5) output.emplace_back("H5_file");
    Settings s;
    s.set("file_type", Value("H5_file"));
    s.set("ses_output_str", Value(std::move(list)));
    s.set("output", Value(std::move(output)));
    return s;
}

// Six names: Max, Mean, Min, each with .h5 then .xlsx. That order is already ascending, but the
// callers still sort after adding the input files.
std::vector<std::string> kind_files(const std::string& stem_part) {
    std::vector<std::string> out;
    for (const char* kind : {"Max", "Mean", "Min"})
        for (const char* ext : {".h5", ".xlsx"}) out.push_back(std::string(kind) + " of " + stem_part + ext);
    return out;
}

// Takes its argument by value and sorts that copy. Expected file lists are built with it before
// comparing them with files_in.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The expected status lines of an average that writes every kind.
std::vector<std::string> written_lines(const std::string& stem_part) {
    // Mean, Max, Min is the order the kinds are written in. Each workbook gives a Creating line
    // and a Created line, while the results files add no line when they succeed.
    std::vector<std::string> lines;
    for (const char* kind : {"Mean", "Max", "Min"}) {
        lines.push_back(std::string("Creating Excel file ") + kind + " of " + stem_part + ".xlsx");
        lines.push_back(std::string("Created Excel file ") + kind + " of " + stem_part + ".xlsx");
    }
    return lines;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares bit patterns. EXPECT_EQ would also accept -0.0 as equal to 0.0; this check demands
// exactly the +0.0 that 0 / 3 gives.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Average, TwoRunsGiveMeanMaxAndMinWorkbooksAndResultsFiles) {
    TempDir dir;
    // (100, 5) in both runs; (100, 7) only in the second; (105, 5) only in
    // the first. Air_Velocity at (100, 5) is missing in both. SSP only in
    // the first run.
    save_run(dir / "hw01.OUT",
             runs_tables(ssa({100, 105}, {5, 5}, {"100.0_5", "105.0_5"}, {"PORTAL", ""}, {10, 1.5}, {kNaN, 2}),
                         tra(1, 30.0), ssp(-2.5)),
             "2024-05-01, 10:00:00");
    // The second run has a later file_time and the units "SI from IP". The products carry the last
    // run's facts, which B2 and B4 check.
    save_run(dir / "hw02.OUT",
             runs_tables(ssa({100, 100}, {5, 7}, {"other", "100.0_7"}, {"OTHER", "SHAFT"}, {20, 4}, {kNaN, 6}),
                         tra(2, 35.0)),
             "2024-05-02, 11:00:00", "SI from IP");

    Settings settings = settings_for({dir / "hw01.h5", dir / "hw02.h5"});
    LinesSink gui;
    average_outputs(settings, &gui);

    // A header with the run count, one Parsed line per run in list order, then the six workbook
    // lines. "hw01 and 1 others" is the first entry's stem and the number of the remaining
    // entries, 2 - 1.
    EXPECT_EQ(gui.lines, concat({"Finding mean, max, and min of 2 output files.", "Parsed hw01.h5, 1 of 2 output files",
                                 "Parsed hw02.h5, 2 of 2 output files"},
                                written_lines("hw01 and 1 others")));
    // Only the two inputs and the six products are in the folder, so nothing temporary stays.
    EXPECT_EQ(test::files_in(dir.path()), sorted(concat({"hw01.h5", "hw02.h5"}, kind_files("hw01 and 1 others"))));

    // Listed Mean, Max, Min to match kinds[] and want[] by index k.
    const std::vector<fs::path> books = {dir / "Mean of hw01 and 1 others.xlsx", dir / "Max of hw01 and 1 others.xlsx",
                                         dir / "Min of hw01 and 1 others.xlsx"};
    // The checks below read the workbooks with openpyxl; the checks above need only the file
    // system.
    KV_SKIP_WITHOUT_OPENPYXL();
    const json all = test::read_workbooks(books);
    // Per kind: Airflow at (100, 5), (100, 7), (105, 5); Speed.
    const struct {
        double airflow[3];
        double speed;
        // -1 means the mean's real 1.5 is expected. Otherwise it is the whole Route_Number that
        // Max (2) or Min (1) keeps.
        int route_whole;
    } want[] = {{{15, 4, 1.5}, 32.5, -1}, {{20, 4, 1.5}, 35, 2}, {{10, 4, 1.5}, 30, 1}};
    const char* kinds[] = {"Mean", "Max", "Min"};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(kinds[k]);
        const json wb = all[books[k].string()];
        // Sheets come in ascending code order. SSP is there although only the first run has it.
        EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SSA", "SSP", "TRA"}));
        EXPECT_EQ(value(test::sheet(wb, "SSP"), "C6"), -2.5);  // averaged over the one run that has it
        const json s = test::sheet(wb, "SSA");
        // Row 1 to row 4 hold the facts: B1 is the kind's results file name, B2 the last run's
        // file_time, B4 its units.
        EXPECT_EQ(value(s, "B1"), std::string(kinds[k]) + " of hw01 and 1 others.h5");
        EXPECT_EQ(value(s, "B2"), "2024-05-02, 11:00:00");  // the last run's facts
        EXPECT_EQ(value(s, "B4"), "SI from IP");
        const char* header[] = {"Time", "Segment", "ID", "Title", "Airflow", "Air_Velocity"};
        // 'A' + c gives the letters A to F for the six header cells of row 5.
        for (int c = 0; c < 6; ++c) EXPECT_EQ(value(s, std::string(1, char('A' + c)) + "5"), header[c]);
        // The header is at row 5 and the union of positions is (100, 5), (100, 7), (105, 5), so
        // the last row is 5 + 3 = 8.
        EXPECT_EQ(s["max_row"], 8);
        // Rows in ascending index order; the first run's texts.
        EXPECT_EQ(value(s, "A6"), 100);
        EXPECT_EQ(value(s, "B6"), 5);
        // The first run's ID, not the second run's "other" at the same position: texts are taken
        // from the first run alone.
        EXPECT_EQ(value(s, "C6"), "100.0_5");
        EXPECT_EQ(value(s, "D6"), "PORTAL");
        EXPECT_EQ(value(s, "E6"), want[k].airflow[0]);
        EXPECT_TRUE(value(s, "F6").is_null());  // missing in every run
        // A position of the second run only: its values, no texts.
        EXPECT_EQ(value(s, "B7"), 7);
        EXPECT_TRUE(value(s, "C7").is_null());
        EXPECT_TRUE(value(s, "D7").is_null());
        EXPECT_EQ(value(s, "E7"), want[k].airflow[1]);
        EXPECT_EQ(value(s, "F7"), 6);
        // A position of the first run only.
        EXPECT_EQ(value(s, "A8"), 105);
        EXPECT_EQ(value(s, "C8"), "105.0_5");
        // The first run's empty title was marked missing, so the cell stays empty.
        EXPECT_TRUE(value(s, "D8").is_null());
        EXPECT_EQ(value(s, "E8"), want[k].airflow[2]);
        EXPECT_EQ(value(s, "F8"), 2);

        const json t = test::sheet(wb, "TRA");
        // Column C after the two levels Time and Train_Number.
        EXPECT_EQ(value(t, "C5"), "Route_Number");
        EXPECT_EQ(value(t, "D6"), want[k].speed);

        // The results file of the kind: the same tables; the whole-number
        // column stays whole in Max and Min and becomes real in the mean.
        const Results r = read_h5_file(dir / (std::string(kinds[k]) + " of hw01 and 1 others.h5"));
        EXPECT_EQ(meta_text(r.meta, "ses_version"), "SI from IP");
        EXPECT_EQ(meta_text(r.meta, "file_time"), "2024-05-02, 11:00:00");
        // Route_Number shows whether the whole-number type survives each kind.
        const Column& route = r.data.get("TRA")->column("Route_Number");
        if (want[k].route_whole < 0) {
            EXPECT_EQ(route.dtype(), DType::Real);
            EXPECT_EQ(route.real(0), 1.5);
        } else {
            EXPECT_EQ(route.dtype(), DType::Int8);
            EXPECT_EQ(route.integer(0), want[k].route_whole);
        }
        const Table& s_h5 = *r.data.get("SSA");
        // Column names leave out the index levels, so the list starts with ID.
        EXPECT_EQ(s_h5.column_names(), (std::vector<std::string>{"ID", "Title", "Airflow", "Air_Velocity"}));
        EXPECT_EQ(s_h5.column("Airflow").real(0), want[k].airflow[0]);
        // Row 1 in ascending index order is (100, 7). Its title is missing because the first run
        // has no text there.
        EXPECT_TRUE(s_h5.column("Title").is_missing(1));
    }
}

TEST(Average, ResultsAreNamedAfterTheFirstEntryInItsFolder) {
    // Each case sets up its own runs in a fresh folder. stem_part names the six products, and
    // shown is the name the Mean workbook writes into B1 and into its title.
    struct Case {
        const char* what;
        std::vector<std::string> entries;  // relative to the test folder
        std::string folder;                // where the results go
        std::string stem_part;
        std::string shown;      // B1 of the Mean workbook
        std::string file_time;  // of the last run
    };
    // In the second case hw03 comes first, so it names the products although hw01 sorts first.
    // file_time is hw01's because hw01 is the last run read. In the third case the products go to
    // the first entry's folder and B1 keeps its .OUT extension.
    const Case cases[] = {
        {"one file", {"hw01.h5"}, "", "hw01 and 0 others", "Mean of hw01 and 0 others.h5", "time of hw01"},
        {"the first entry names them, whatever the order",
         {"hw03.h5", "hw01.h5"},
         "",
         "hw03 and 1 others",
         "Mean of hw03 and 1 others.h5",
         "time of hw01"},
        {"entries named by their output files, in two folders",
         {"runs/hw01.OUT", "more/hw02.OUT"},
         "runs",
         "hw01 and 1 others",
         "Mean of hw01 and 1 others.OUT",
         "time of hw02"},
        {"an upper-case extension",
         {"hw01.H5", "hw02.h5"},
         "",
         "hw01 and 1 others",
         "Mean of hw01 and 1 others.H5",
         "time of hw02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<fs::path> entries;
        // Parent folders are created for entries in subfolders. Each run's file_time is "time of"
        // its stem, so B2 shows which run came last.
        for (const auto& e : c.entries) {
            const fs::path p = dir / e;
            fs::create_directories(p.parent_path());
            save_run(p, runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1})), "time of " + p.stem().string());
            // An entry named with an upper-case extension is the file itself.
            if (p.extension() == ".H5") fs::rename(fs::path(p).replace_extension(".h5"), p);
            entries.push_back(p);
        }
        Settings settings = settings_for(entries);
        LinesSink gui;
        average_outputs(settings, &gui);
        // The products go to the first entry's folder, or to the test folder when the case names
        // none.
        const fs::path out = c.folder.empty() ? dir.path() : dir / c.folder;
        // Only the last six lines are compared, since the number of Parsed lines before them
        // depends on the case.
        EXPECT_EQ(std::vector<std::string>(gui.lines.end() - 6, gui.lines.end()), written_lines(c.stem_part));
        for (const auto& f : kind_files(c.stem_part)) EXPECT_TRUE(fs::is_regular_file(out / f)) << f;

        KV_SKIP_WITHOUT_OPENPYXL();
        const json wb = test::read_workbook(out / ("Mean of " + c.stem_part + ".xlsx"));
        const json s = test::sheet(wb, "SSA");
        EXPECT_EQ(value(s, "B1"), c.shown);
        EXPECT_EQ(value(s, "B2"), c.file_time);
        // Every run has Airflow 10 at its only position, so the mean is 10 in every case.
        EXPECT_EQ(value(s, "E6"), 10);
        EXPECT_EQ(wb["properties"]["title"], c.shown);
    }
}

TEST(Average, MeanAddsTheRunsOneAfterTheOtherInTheirOrder) {
    // 1e16 + 0.5 rounds back to 1e16: added in run order the mean is 0; a
    // compensated or reordered sum would give 0.5 / 3.
    TempDir dir;
    std::vector<fs::path> entries;
    // Near 1e16 doubles are 2 apart, so 1e16 + 0.5 rounds back to 1e16. The running sum becomes
    // 1e16, 1e16, 0, and 0 / 3 is +0.0.
    const double values[] = {1e16, 0.5, -1e16};
    for (int i = 0; i < 3; ++i) {
        const fs::path p = dir / ("hw0" + std::to_string(i + 1) + ".OUT");
        save_run(p, runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {values[i]}, {1})), "t");
        // The entries name the saved results files, hw01.h5 to hw03.h5, and the first of them
        // names the mean.
        entries.push_back(fs::path(p).replace_extension(".h5"));
    }
    Settings settings = settings_for(entries);
    LinesSink gui;
    average_outputs(settings, &gui);
    const Results mean = read_h5_file(dir / "Mean of hw01 and 2 others.h5");
    EXPECT_TRUE(same_bits(mean.data.get("SSA")->column("Airflow").real(0), 0.0))
        << mean.data.get("SSA")->column("Airflow").real(0);
    KV_SKIP_WITHOUT_OPENPYXL();
    const json s = test::sheet(test::read_workbook(dir / "Mean of hw01 and 2 others.xlsx"), "SSA");
    EXPECT_EQ(value(s, "E6"), 0);
}

TEST(Average, FailuresEndTheAverageBeforeAnythingIsWritten) {
    // Kind says which of the two exception types a case expects. The message and lines take the
    // folder because the texts contain its paths.
    enum class Kind { Average, Store };
    struct Case {
        const char* what;
        std::function<std::vector<fs::path>(const fs::path&)> setup;  // the entries
        Kind kind;
        std::function<std::string(const fs::path&)> message;
        std::function<std::vector<std::string>(const fs::path&)> lines;
    };
    // The first run has SSA and TRA. The second run's data comes from the case, and the entries
    // are the two .h5 files.
    auto two_runs = [](const fs::path& dir, Data second) {
        save_run(dir / "hw01.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1}), tra(1, 3)), "t");
        save_run(dir / "hw02.OUT", std::move(second), "t");
        return std::vector<fs::path>{dir / "hw01.h5", dir / "hw02.h5"};
    };
    // The lines before a failure on the second run: the second run never gets its Parsed line.
    auto head = [](const fs::path&) {
        return std::vector<std::string>{"Finding mean, max, and min of 2 output files.",
                                        "Parsed hw01.h5, 1 of 2 output files"};
    };
    const Case cases[] = {
        {"no files", [](const fs::path&) { return std::vector<fs::path>{}; }, Kind::Average,
         [](const fs::path&) {
             // An empty list fails with AverageError after the header line announcing 0 files.
             return std::string("There are no results files to average: the list of files (ses_output_str) is empty.");
         },
         [](const fs::path&) { return std::vector<std::string>{"Finding mean, max, and min of 0 output files."}; }},
        {"a missing results file",
         [](const fs::path& dir) {
             save_run(dir / "hw01.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1})), "t");
             // hw09.OUT has no results file. The StoreError names both candidates, .h5 and .kv of
             // the entry's stem, and the stop line shows the entry as it was given.
             return std::vector<fs::path>{dir / "hw01.h5", dir / "hw09.OUT"};
         },
         Kind::Store,
         [](const fs::path& dir) {
             return "Neither " + (dir / "hw09.h5").string() + " nor " + (dir / "hw09.kv").string() + " found";
         },
         [&](const fs::path& dir) {
             return concat(head(dir),
                           {"The average stopped at results file 2 of 2, " + (dir / "hw09.OUT").string() + "."});
         }},
        {"a table the first run lacks",
         [&](const fs::path& dir) {
             // Extra table in the second run: a table the first run lacks ends the average,
             // although one the later runs lack does not.
             Table tes("TES");
             tes.add_level(Column::reals("Time", {1800.0}));
             tes.add_level(Column::ints("Energy_Sector", {1}));
             tes.add_column(Column::reals("From_Third_Rail", {1.0}));
             Data d = runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1}), tra(1, 3));
             d.set("TES", std::move(tes));
             return two_runs(dir, std::move(d));
         },
         Kind::Average,
         [](const fs::path& dir) {
             return "Cannot average " + (dir / "hw02.h5").string() + " with the first results file " +
                    (dir / "hw01.h5").string() +
                    ": it has a table TES that the first run lacks. Average runs of one model, whose results files "
                    "hold the same tables.";
         },
         head},
        {"a table indexed otherwise",
         [&](const fs::path& dir) {
             // Same code TRA, but the second level is Train instead of Train_Number, so the index
             // levels differ.
             Table other("TRA");
             other.add_level(Column::reals("Time", {100.0}));
             other.add_level(Column::ints("Train", {1}));
             other.add_column(Column::reals("Speed", {3}));
             return two_runs(dir, runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1}), std::move(other)));
         },
         Kind::Average,
         [](const fs::path& dir) {
             return "Cannot average table TRA of " + (dir / "hw02.h5").string() +
                    " with that of the first results file " + (dir / "hw01.h5").string() +
                    ": table TRA has the index levels Time, Train where the first table has Time, Train_Number.";
         },
         head},
        {"texts where the first run has numbers",
         [&](const fs::path& dir) {
             // Speed is removed and then added back as texts, so only its type differs from the
             // first run's column.
             Table texts = tra(1, 3);
             texts.remove_column("Speed");
             texts.add_column(Column::texts("Speed", {"fast"}));
             return two_runs(dir, runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1}), std::move(texts)));
         },
         Kind::Average,
         [](const fs::path& dir) {
             return "Cannot average table TRA of " + (dir / "hw02.h5").string() +
                    " with that of the first results file " + (dir / "hw01.h5").string() +
                    ": column 'Speed' holds texts in one table and numbers in another.";
         },
         head},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<fs::path> entries = c.setup(dir.path());
        // The folder is listed after the setup, so the comparison afterwards shows that the
        // failure left no product, not even a partial one.
        const std::vector<std::string> before = test::files_in(dir.path());
        Settings settings = settings_for(entries);
        LinesSink gui;
        try {
            average_outputs(settings, &gui);
            // Reached only when no exception is thrown. Exceptions of other types escape the try
            // and fail the test.
            ADD_FAILURE() << "no exception";
        } catch (const AverageError& e) {
            EXPECT_EQ(c.kind, Kind::Average);
            EXPECT_EQ(e.what(), c.message(dir.path()));
        } catch (const StoreError& e) {
            EXPECT_EQ(c.kind, Kind::Store);
            EXPECT_EQ(e.what(), c.message(dir.path()));
        }
        // The lines must stop exactly at the failure, with no Creating line.
        EXPECT_EQ(gui.lines, c.lines(dir.path()));
        EXPECT_EQ(test::files_in(dir.path()), before);
    }
}

TEST(Average, ProductsThatCannotBeWrittenAreReportedAndTheNextKindFollows) {
    TempDir dir;
    save_run(dir / "hw01.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1})), "t");
    save_run(dir / "hw02.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1})), "t");
    // Folders stand where the Max workbook and the Mean results file go.
    const fs::path max_book = dir / "Max of hw01 and 1 others.xlsx";
    const fs::path mean_h5 = dir / "Mean of hw01 and 1 others.h5";
    // Folders at these paths make the Max workbook and the Mean results file unwritable while the
    // other four products can be written.
    fs::create_directory(max_book);
    fs::create_directory(mean_h5);

    Settings settings = settings_for({dir / "hw01.h5", dir / "hw02.h5"});
    LinesSink gui;
    std::ostringstream console;
    // Captures the console so the results file's own message can be checked. It is set back to
    // nullptr once the average returns, before the local stream is destroyed.
    set_console_stream(&console);
    EXPECT_NO_THROW(average_outputs(settings, &gui));
    set_console_stream(nullptr);

    // The Mean results-file failure is reported and Max follows. The Max workbook reports two
    // lines, the Max results file is written without a line, and Min writes both products.
    const std::vector<std::string> want = {
        "Finding mean, max, and min of 2 output files.",
        "Parsed hw01.h5, 1 of 2 output files",
        "Parsed hw02.h5, 2 of 2 output files",
        "Creating Excel file Mean of hw01 and 1 others.xlsx",
        "Created Excel file Mean of hw01 and 1 others.xlsx",
        "The results file " + mean_h5.string() +
            " was not written: the file or its folder cannot be written now. Close the file in any program that has "
            "it open and check that the folder can be written, then run the average again.",
        "Error: Cannot access " + max_book.string() + ". [Errno 21] Is a directory: '" + max_book.string() + "'",
        "The file " + max_book.string() + " cannot be written. Try closing the file.",
        "Creating Excel file Min of hw01 and 1 others.xlsx",
        "Created Excel file Min of hw01 and 1 others.xlsx",
    };
    EXPECT_EQ(gui.lines, want);
    // The results file's own check goes to the console.
    EXPECT_NE(console.str().find("Error: Cannot access " + mean_h5.string()), std::string::npos) << console.str();
    // The folders standing in the way are left as they were.
    EXPECT_TRUE(fs::is_directory(max_book));
    EXPECT_TRUE(fs::is_directory(mean_h5));
    for (const char* f : {"Mean of hw01 and 1 others.xlsx", "Max of hw01 and 1 others.h5",
                          "Min of hw01 and 1 others.xlsx", "Min of hw01 and 1 others.h5"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    // The Max results file still holds max(10, 20) = 20.
    EXPECT_EQ(read_h5_file(dir / "Max of hw01 and 1 others.h5").data.get("SSA")->column("Airflow").real(0), 20.0);
}

TEST(Average, AFailedResultsFileSaveEndsTheAverage) {
    TempDir dir;
    save_run(dir / "hw01.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1})), "t");
    save_run(dir / "hw02.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1})), "t");
    // A Mean results file that the check lets through but the save cannot
    // replace. POSIX: a link into a folder that does not exist (the save
    // writes where the link leads). Windows, where links need privileges: a
    // file that another program holds open without letting it be replaced
    // (the check only opens it for writing).
    const fs::path mean_h5 = dir / "Mean of hw01 and 1 others.h5";
#ifdef _WIN32
    // FILE_SHARE_WRITE lets the check open the file for writing. Leaving out FILE_SHARE_DELETE
    // keeps it from being replaced while the handle lives, and the destructor closes the handle at
    // the end of the test.
    test::write_file(mean_h5, "an earlier mean");
    struct Held {
        HANDLE h;
        ~Held() { ::CloseHandle(h); }
    } held{::CreateFileW(mean_h5.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(held.h, INVALID_HANDLE_VALUE) << "cannot hold " << mean_h5.string() << " open";
#else
    // The link points into the folder "gone", which is never created.
    fs::create_symlink(dir / "gone" / "mean.h5", mean_h5);
#endif

    Settings settings = settings_for({dir / "hw01.h5", dir / "hw02.h5"});
    LinesSink gui;
    try {
        average_outputs(settings, &gui);
        ADD_FAILURE() << "no exception";
    } catch (const StoreError& e) {
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to save H5 file to " + mean_h5.string() + ": ", 0), 0u)
            << e.what();
    }
    // The Mean workbook was the last product written, so the failed results-file save stopped Max
    // and Min.
    EXPECT_EQ(gui.lines.back(), "Created Excel file Mean of hw01 and 1 others.xlsx");
    // Mean of … .h5 is the link or the held file, left in place.
    EXPECT_EQ(test::files_in(dir.path()),
              (std::vector<std::string>{"Mean of hw01 and 1 others.h5", "Mean of hw01 and 1 others.xlsx", "hw01.h5",
                                        "hw02.h5"}));
#ifdef _WIN32
    EXPECT_EQ(test::read_file(mean_h5), "an earlier mean");
#endif
}

TEST(Average, RunsInOtherUnitsAreAveragedWithAWarning) {
    TempDir dir;
    save_run(dir / "hw01.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {10}, {1})), "t", "SI");
    save_run(dir / "hw02.OUT", runs_tables(ssa({100}, {5}, {"id"}, {"T"}, {20}, {1})), "t", "IP");
    // h5 is false, so only the three workbooks are expected.
    Settings settings = settings_for({dir / "hw01.h5", dir / "hw02.h5"}, /*h5=*/false);
    LinesSink gui;
    average_outputs(settings, &gui);
    // At least four lines are required before lines[2] is read.
    ASSERT_GE(gui.lines.size(), 4u);
    // The third line, after the header and the first run's Parsed line: the second run's units
    // differ from the first run's.
    EXPECT_EQ(gui.lines[2], (dir / "hw02.h5").string() + " holds results in IP units, the first results file " +
                                (dir / "hw01.h5").string() +
                                " in SI units: their values are averaged as they are. Convert the runs to one unit "
                                "system first.");
    // A single warning, and the average still writes all three workbooks.
    ASSERT_EQ(gui.problems.size(), 1u);
    EXPECT_EQ(gui.problems[0].second, Severity::Warning);
    // Without "H5_file", workbooks only.
    EXPECT_EQ(test::files_in(dir.path()),
              (std::vector<std::string>{"Max of hw01 and 1 others.xlsx", "Mean of hw01 and 1 others.xlsx",
                                        "Min of hw01 and 1 others.xlsx", "hw01.h5", "hw02.h5"}));
}

// Two real runs of one model (the same input run by two builds of SES),
// read, saved as results files and averaged.
TEST(Average, RealRunsOfOneModel) {
    KV_SHARED_DATA_OR_SKIP(shared);
    TempDir dir;
    // The copies are named hw01 and hw02, so the products are named "hw01 and 1 others".
    fs::copy_file(shared / "ses-output/openses/normal-41.PRN", dir / "hw01.PRN");
    fs::copy_file(shared / "ses-output/openses/normal-41GF.OUT", dir / "hw02.OUT");
    std::vector<Results> runs;
    for (const char* name : {"hw01.PRN", "hw02.OUT"}) {
        runs.push_back(parse_file(dir / name));
        // Each run is saved beside its copy, as the entries hw01.h5 and hw02.h5 require.
        ASSERT_TRUE(save_h5_file(runs.back().data, runs.back().meta, nullptr));
    }
    // Make the second run differ, as a staggered headway would.
    Table& ssa2 = *runs[1].data.get("SSA");
    // Every Airflow of the second run is raised by 1.25 in memory and saved again over its results
    // file, so that Max, Min and Mean differ.
    for (double& v : ssa2.column("Airflow").values<double>()) v += 1.25;
    ASSERT_TRUE(save_h5_file(runs[1].data, runs[1].meta, nullptr));

    Settings settings = settings_for({dir / "hw01.h5", dir / "hw02.h5"});
    LinesSink gui;
    average_outputs(settings, &gui);
    // The Min Created line comes last, so every kind was written.
    ASSERT_EQ(gui.lines.back(), "Created Excel file Min of hw01 and 1 others.xlsx");

    const Results mean = read_h5_file(dir / "Mean of hw01 and 1 others.h5");
    const Results max = read_h5_file(dir / "Max of hw01 and 1 others.h5");
    const Results min = read_h5_file(dir / "Min of hw01 and 1 others.h5");
    std::vector<std::string> codes;
    for (const auto& [code, t] : runs[0].data) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    std::vector<std::string> got;
    for (const auto& [code, t] : mean.data) got.push_back(code);
    // The mean's codes, in the order its data iterates, must equal the first run's codes sorted.
    EXPECT_EQ(got, codes);

    // A few positions of SSA and SST against the two runs' tables.
    for (const char* code : {"SSA", "SST"}) {
        SCOPED_TRACE(code);
        const Table& a = *runs[0].data.get(code);
        const Table& b = *runs[1].data.get(code);
        const Table& m = *mean.data.get(code);
        ASSERT_EQ(m.rows(), a.rows());  // the same positions in both runs
        ASSERT_EQ(m.rows(), b.rows());
        EXPECT_EQ(m.column_names().front(), "ID");
        const std::string col = std::string(code) == "SSA" ? "Airflow" : "Air_Temp";
        // The first, middle and last rows. Both runs have the same positions, so row r is the same
        // position in a, b and m.
        for (std::size_t r : {std::size_t{0}, a.rows() / 2, a.rows() - 1}) {
            EXPECT_EQ(m.level("Time").real(r), a.level("Time").real(r));
            EXPECT_EQ(m.column("ID").text(r), a.column("ID").text(r));
            const double x = a.column(col).real(r), y = b.column(col).real(r);
            // For two runs the mean is x + y divided by 2, so exact equality holds.
            EXPECT_EQ(m.column(col).real(r), (x + y) / 2) << "row " << r;
            EXPECT_EQ(max.data.get(code)->column(col).real(r), std::max(x, y)) << "row " << r;
            EXPECT_EQ(min.data.get(code)->column(col).real(r), std::min(x, y)) << "row " << r;
        }
    }
    // The mean carries the last run's file_time.
    EXPECT_EQ(meta_text(mean.meta, "file_time"), meta_text(runs[1].meta, "file_time"));

    // The workbook shows the same numbers.
    KV_SKIP_WITHOUT_OPENPYXL();
    const json s = test::sheet(test::read_workbook(dir / "Mean of hw01 and 1 others.xlsx", 6), "SSA");
    const Table& m = *mean.data.get("SSA");
    EXPECT_EQ(value(s, "B1"), "Mean of hw01 and 1 others.h5");
    EXPECT_EQ(value(s, "E5"), "Airflow");
    EXPECT_EQ(value(s, "E6").get<double>(), m.column("Airflow").real(0));
    // Column C is ID, the first column after Time and Segment.
    EXPECT_EQ(value(s, "C6"), std::string(m.column("ID").text(0)));
}

}  // namespace
}  // namespace kv
