// Summary section readers: summary blocks on small fixtures and on real SES
// output files, and the summary tables built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_common.h"
#include "KV_parser_summary.h"
#include "KV_text.h"
#include "kv_test_support.h"

namespace kv {
namespace {

// The lines of a file as the reader sees them: decoded, line ends made LF,
// each line keeping its LF.
struct FileLines {
    // The members are filled in order: the cp1252 bytes are decoded to UTF-8 into text, line ends
    // in text are made LF, and only then is text split, so no line carries a CR.
    explicit FileLines(const std::filesystem::path& path) : text(cp1252_to_utf8(test::read_file(path))) {
        normalise_line_ends(text);
        lines = split_lines_keep_ends(text);
    }
    // Copying is deleted, and fixtures hold a FileLines through a unique_ptr, so each object keeps
    // one address for as long as it lives.
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;
    std::string text;
    Lines lines;
};

// Fixture names are taken relative to reader/summary/ in the test fixture tree.
std::unique_ptr<FileLines> fixture_lines(const std::string& name) {
    return std::make_unique<FileLines>(test::fixture("reader/summary/" + name));
}

// A summary block as the print scan cuts it: from a summary heading up to,
// not including, the line just before the next time line (or the last two
// lines of the file), with the print time current at the heading.
struct Block {
    std::string time;
    Lines lines;
};

// A time line sets the current print time and is not part of any block. A heading seen before the
// first time line is skipped. For each later heading, the block runs from the heading to the next
// time line, but leaves out the line just before that time line. The scan then resumes at that
// time line.
std::vector<Block> summary_blocks(const Lines& lines) {
    // The Time group captures the seconds with two decimals, and it becomes the block's time. A
    // line counts as a time line only when SECONDS and TRAIN follow later on it.
    static const Regex time(R"(TIME.\s+(?P<Time>\d+.\d{2}).+SECONDS.+TRAIN)");
    // The heading's own end time is not used here. The block carries the time of the last time
    // line, and sum_parser is left to take the time from the heading.
    static const Regex heading(R"(\s{31}SUMMARY OF SIMULATION FROM\s+\d+\.\d+\sTO\s+(?P<Time>\d+.\d{2})\sSECONDS)");
    std::vector<Block> blocks;
    std::string current;
    // One Match object is reused for every line; its groups are valid only until the next match
    // call with it.
    Match m(time);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (time.match(lines[i], m)) {
            current = std::string(m.group("Time"));
            continue;
        }
        // An empty current means no time line has been seen yet, so there is no print time to
        // attach to a block.
        if (current.empty() || !heading.match(lines[i])) continue;
        // The loop looks ahead for the next time line; next equals lines.size() when there is
        // none.
        std::size_t next = i + 1;
        while (next < lines.size() && !time.match(lines[next])) ++next;
        std::size_t end = next < lines.size() ? next - 1 : lines.size() - 2;
        blocks.push_back(
            {current, Lines(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end))});
        // The loop's ++i then lands on line next, so a following time line is still read and
        // updates current before any further heading.
        i = next - 1;
    }
    return blocks;
}

// The row of a table whose index starts with the given values, or rows().
std::size_t row_of(const Table& t, std::vector<double> key) {
    // The scan is linear and returns the first row whose leading index levels equal the key. A key
    // shorter than the index therefore matches the first row with that prefix.
    for (std::size_t r = 0; r < t.rows(); ++r) {
        bool same = true;
        // The doubles are compared exactly, which works for index values read from whole numbers
        // such as 360 or 103.
        for (std::size_t k = 0; k < key.size(); ++k) same = same && t.index()[k].real(r) == key[k];
        if (same) return r;
    }
    // rows() is the not-found marker, one past the last valid row.
    return t.rows();
}

// A missing row records a failure but does not stop the test. NaN is then returned, so the
// caller's EXPECT_DOUBLE_EQ fails too instead of reading a column out of range.
double value(const Table& t, std::vector<double> key, std::string_view column) {
    std::size_t r = row_of(t, key);
    EXPECT_LT(r, t.rows()) << "no row in " << t.name() << " for the given index";
    return r < t.rows() ? t.column(column).real(r) : std::nan("");
}

// Each row becomes the list of its index level values, in table order. Tests compare the result as
// a whole, which checks both which rows exist and their order.
std::vector<std::vector<double>> index_rows(const Table& t) {
    std::vector<std::vector<double>> out;
    for (std::size_t r = 0; r < t.rows(); ++r) {
        std::vector<double> row;
        for (const auto& level : t.index()) row.push_back(level.real(r));
        out.push_back(std::move(row));
    }
    return out;
}

// ---- Pattern tables ------------------------------------------------------------

TEST(SummaryPatterns, LongFieldNamesAreKept) {
    // The fields list keeps the long names as they are, and the sample line checks that the regex
    // groups can be looked up by those names.
    const auto& ve = detail::summary_pattern("V_E");
    EXPECT_EQ(ve.fields, (std::vector<std::string>{"Outflow_Velocity_Exceedance", "Segment",
                                                   "Percentage_of_Velocity_Exceedance"}));
    Match m(ve.re);
    // The sample line is long and mostly blank, and the percentage sits at the far right. The "3
    // -103" partition must give the segment alone, without the dash.
    ASSERT_TRUE(
        ve.re.match("   EXCEEDS  1000.0 FPM               3 -103                                                       "
                    "             "
                    "8.0\n",
                    m));
    // field returns the captured text, so the expected values are strings, not numbers.
    EXPECT_EQ(ve.field(m, "Percentage_of_Velocity_Exceedance"), "8.0");
    EXPECT_EQ(ve.field(m, "Segment"), "103");

    const auto& he = detail::summary_pattern("HE");
    EXPECT_EQ(he.fields,
              (std::vector<std::string>{"Environental_Control_System_Sensible", "Environental_Control_System_Latent"}));
    // Unknown table or pattern names raise std::out_of_range instead of returning an empty entry.
    EXPECT_EQ(detail::summary_table("SUMMARY_OF_SIMULATION").size(), 14u);
    EXPECT_THROW(detail::summary_table("NONE"), std::out_of_range);
    EXPECT_THROW(detail::summary_pattern("none"), std::out_of_range);
}

// ---- A whole summary on fixtures ----------------------------------------------------

class SummaryFixture : public ::testing::Test {
protected:
    // The file name is set before any parsing, so any ReaderError raised here would name
    // summary.OUT. Both fixtures feed the same collectors, which gives the tables two print
    // intervals.
    void SetUp() override {
        set_current_parse_file_name("summary.OUT");
        // The print time handed in differs from the headings' end times:
        // every record must carry the heading's time.
        sum_parser(first->lines, "355.00", collectors);
        sum_parser(second->lines, "445.00", collectors);
    }
    // The members are initialised when the fixture is constructed, so both files are loaded and
    // split before SetUp runs.
    std::unique_ptr<FileLines> first = fixture_lines("interval_360.txt");
    std::unique_ptr<FileLines> second = fixture_lines("interval_450.txt");
    SummaryCollectors collectors;
};

TEST_F(SummaryFixture, SegmentTableMergesEveryLineOfASegment) {
    // Building the tables empties the collectors, so each test in this fixture builds them once
    // from the freshly filled collectors.
    SummaryTables t = build_summary_tables(collectors, "IP");
    const Table& sa = t.SA;
    EXPECT_EQ(sa.name(), "SA");
    EXPECT_EQ(sa.index_names(), (std::vector<std::string>{"Time", "Segment"}));
    // Columns in order of first appearance in the file.
    EXPECT_EQ(sa.column_names(), (std::vector<std::string>{"Max_Airflow",
                                                           "Max_Airflow_Time",
                                                           "Min_Airflow",
                                                           "Min_Airflow_Time",
                                                           "Average_Positive_Airflow",
                                                           "Average_Negative_Airflow",
                                                           "Max_Velocity",
                                                           "Max_Velocity_Time",
                                                           "Min_Velocity",
                                                           "Min_Velocity_Time",
                                                           "Average_Velocity_Positive",
                                                           "Average_Velocity_Negative",
                                                           "Airflow_Direction_Positive",
                                                           "Airflow_Direction_Negative",
                                                           "Train_Propulsion_and_Braking_Heat",
                                                           "Train_Aux_and_Passenger_Sensible",
                                                           "Train_Aux_and_Passenger_Latent",
                                                           "Steady_State_Heat_Sensible",
                                                           "Steady_State_Heat_Latent",
                                                           "Unsteady_State_Heat_Sensible",
                                                           "Unsteady_State_Heat_Latent",
                                                           "Environental_Control_System_Sensible",
                                                           "Environental_Control_System_Latent",
                                                           "Heat_Sink",
                                                           "Outflow_Velocity_Exceedance",
                                                           "Percentage_of_Velocity_Exceedance",
                                                           "Cooling_Pipes_Sensible",
                                                           "Cooling_Pipes_Latent"}));
    // Segment 103 appears only in the 360 interval, so there are three rows and not four.
    EXPECT_EQ(index_rows(sa), (std::vector<std::vector<double>>{{360, 1}, {360, 103}, {450, 1}}));

    // IP airflows become kcfm; velocities stay as printed.
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Max_Airflow"), 0.5);
    // IP airflows are scaled by 1/1000, so a printed 26405 CFM would be -26.405 with its sign as
    // stored.
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Min_Airflow"), -26.405);
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Average_Negative_Airflow"), -1.0);
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Max_Airflow_Time"), 302.1);
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Max_Velocity"), 1493.0);
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Heat_Sink"), -4282.3);
    EXPECT_DOUBLE_EQ(value(sa, {360, 1}, "Train_Aux_and_Passenger_Latent"), 1255.0);
    // Lines a segment does not print are 0, not missing.
    EXPECT_EQ(value(sa, {360, 1}, "Cooling_Pipes_Sensible"), 0.0);
    EXPECT_EQ(value(sa, {360, 1}, "Percentage_of_Velocity_Exceedance"), 0.0);
    EXPECT_EQ(value(sa, {450, 1}, "Max_Velocity"), 0.0);
    EXPECT_DOUBLE_EQ(value(sa, {360, 103}, "Cooling_Pipes_Sensible"), 12.5);
    EXPECT_DOUBLE_EQ(value(sa, {360, 103}, "Cooling_Pipes_Latent"), 3.25);
    EXPECT_DOUBLE_EQ(value(sa, {360, 103}, "Outflow_Velocity_Exceedance"), 1000.0);
    EXPECT_DOUBLE_EQ(value(sa, {360, 103}, "Percentage_of_Velocity_Exceedance"), 8.0);
    EXPECT_DOUBLE_EQ(value(sa, {450, 1}, "Max_Airflow"), 0.6);
    // Every column is complete because absent lines are stored as 0 rather than left empty.
    for (const auto& c : sa.columns()) EXPECT_FALSE(c.has_missing()) << c.name();
}

TEST_F(SummaryFixture, SubSegmentTableAndAverageDryBulb) {
    SummaryTables t = build_summary_tables(collectors, "IP");
    const Table& st = t.ST;
    EXPECT_EQ(st.index_names(), (std::vector<std::string>{"Time", "Segment", "Sub"}));
    EXPECT_EQ(st.column_names(),
              (std::vector<std::string>{"Max_Dry_Bulb", "Max_Dry_Bulb_Time", "Min_Dry_Bulb", "Min_Dry_Bulb_Time",
                                        "Average_Positive_Dry_Bulb", "Average_Negative_Dry_Bulb", "Max_Humidity",
                                        "Max_Humidity_Time", "Min_Humidity", "Min_Humidity_Time", "Average_Humidity",
                                        "Average_Dry_Bulb_KV"}));
    // Sub-segments 1 and 2 of segment 1 each get their own row, keyed by all three index levels.
    EXPECT_EQ(index_rows(st), (std::vector<std::vector<double>>{{360, 1, 1}, {360, 1, 2}, {360, 103, 1}, {450, 1, 1}}));
    EXPECT_DOUBLE_EQ(value(st, {360, 1, 1}, "Max_Dry_Bulb"), 93.2);
    EXPECT_DOUBLE_EQ(value(st, {360, 1, 1}, "Min_Humidity"), 0.0201);
    EXPECT_EQ(value(st, {360, 1, 2}, "Max_Humidity"), 0.0);  // no humidity line: 0
    // (30 * 75 + 20 * 25) / 100, and so on with each segment's directions.
    EXPECT_DOUBLE_EQ(value(st, {360, 1, 1}, "Average_Dry_Bulb_KV"), 27.5);
    EXPECT_DOUBLE_EQ(value(st, {360, 1, 2}, "Average_Dry_Bulb_KV"), 24.0);
    // For segment 103, the positive and negative average dry bulbs 98.4 and 100.2 are weighted by
    // that segment's directions 31.0 and 69.0: (3050.4 + 6913.8) / 100 = 99.642.
    EXPECT_DOUBLE_EQ(value(st, {360, 103, 1}, "Average_Dry_Bulb_KV"), (98.4 * 31.0 + 100.2 * 69.0) / 100);
    EXPECT_DOUBLE_EQ(value(st, {450, 1, 1}, "Average_Dry_Bulb_KV"), 92.0);
}

TEST_F(SummaryFixture, PercentageEnergyAndHeatSinkTables) {
    SummaryTables t = build_summary_tables(collectors, "IP");

    // The PER index levels match those of ST, so the two tables can be lined up by Time, Segment
    // and Sub.
    EXPECT_EQ(t.PER.index_names(), (std::vector<std::string>{"Time", "Segment", "Sub"}));
    EXPECT_EQ(t.PER.column_names(),
              (std::vector<std::string>{"Percentage_Above_T1", "Percentage_Above_T2", "Percentage_Above_T3",
                                        "Percentage_Above_T4", "Percentage_Above_T5", "Percentage_Above_T6", "T1", "T2",
                                        "T3", "T4", "T5", "T6"}));
    // Only segment 103 prints a percentage table in these fixtures, so the 450 interval adds no
    // rows.
    EXPECT_EQ(index_rows(t.PER), (std::vector<std::vector<double>>{{360, 103, 1}, {360, 103, 2}}));
    EXPECT_DOUBLE_EQ(value(t.PER, {360, 103, 2}, "Percentage_Above_T2"), 90.0);
    // T1 to T6 hold the printed thresholds (70 up to 95 in steps of 5), stored next to the
    // percentages above each one.
    EXPECT_DOUBLE_EQ(value(t.PER, {360, 103, 2}, "T1"), 70.0);
    EXPECT_DOUBLE_EQ(value(t.PER, {360, 103, 1}, "T6"), 95.0);

    // The second train energy page (heading repeated right after the form
    // feed) belongs to the same block: its sector is read too.
    EXPECT_EQ(t.TES.index_names(), (std::vector<std::string>{"Time", "Energy_Sector"}));
    EXPECT_EQ(t.TES.column_names(), (std::vector<std::string>{"From_Third_Rail", "From_Flywheel", "Auxiliary_Energy",
                                                              "Regenerated_Energy_to_Third_Rail"}));
    // Sector 2 comes from the repeated page; without it, only sector 1 would be present.
    EXPECT_EQ(index_rows(t.TES), (std::vector<std::vector<double>>{{360, 1}, {360, 2}}));
    EXPECT_DOUBLE_EQ(value(t.TES, {360, 1}, "From_Third_Rail"), 27.162);
    EXPECT_DOUBLE_EQ(value(t.TES, {360, 2}, "From_Flywheel"), 0.5);
    EXPECT_DOUBLE_EQ(value(t.TES, {360, 2}, "Regenerated_Energy_to_Third_Rail"), 5.944);

    EXPECT_EQ(t.HSA.index_names(), (std::vector<std::string>{"Time", "ZN", "Segment", "Sub"}));
    // HSA rows carry a zone number ahead of the segment and sub-segment.
    EXPECT_EQ(index_rows(t.HSA), (std::vector<std::vector<double>>{{360, 1, 1, 1}, {360, 1, 103, 1}}));
    EXPECT_DOUBLE_EQ(value(t.HSA, {360, 1, 103, 1}, "Evening_Humidity"), 0.02022);

    EXPECT_EQ(t.ECS.index_names(), (std::vector<std::string>{"Time", "ZN", "Segment", "Sub"}));
    EXPECT_EQ(index_rows(t.ECS), (std::vector<std::vector<double>>{{360, 2, 7, 1}, {360, 2, 11, 2}}));
    // ECS values are stored as 64-bit integers, and every column is checked, not just the two that
    // are read below.
    ASSERT_EQ(t.ECS.columns().size(), 12u);
    for (const auto& c : t.ECS.columns()) EXPECT_EQ(c.dtype(), DType::Int64) << c.name();
    // Row 0 is the {360, 2, 7, 1} row, the first in index_rows order.
    EXPECT_EQ(t.ECS.column("EC_Requirement_Total").integer(0), -1094626);
    EXPECT_EQ(t.ECS.column("Airflow_Latent").integer(1), 2960350);
}

TEST_F(SummaryFixture, BuildingEmptiesTheCollectorsAndSiKeepsAirflows) {
    // The copy is taken before building because building empties the collectors; the copy then
    // feeds the SI build.
    SummaryCollectors copy = collectors;
    build_summary_tables(collectors, "IP");
    // All six row lists are checked, one for each table that is built.
    for (const PrintRows* r : {&collectors.segment, &collectors.subsegment, &collectors.percentage,
                               &collectors.train_energy, &collectors.uncontrolled, &collectors.controlled})
        EXPECT_TRUE(r->empty());
    SummaryTables si = build_summary_tables(copy, "SI");
    // The same line gives 0.5 in IP and 500.0 in SI, so only IP divides airflows by 1000.
    EXPECT_DOUBLE_EQ(value(si.SA, {360, 1}, "Max_Airflow"), 500.0);
}

// The heat line has no segment partition before it, so the reader files it under segment -1
// instead of dropping it.
TEST(SummaryPage, HeatLinesBeforeAnySegmentGoToSegmentMinusOne) {
    const std::string text =
        "                               SUMMARY OF SIMULATION FROM    270.00 TO    360.00 SECONDS\n"
        "\n"
        "      HEAT SINK                                                                          -4282.3\n";
    Lines page = split_lines_keep_ends(text);
    SummaryCollectors c;
    // The page parser is called directly, with no block cutting, and builds on a fresh set of
    // collectors.
    detail::summary_of_simulation_parser(page, "360.00", c);
    SummaryTables t = build_summary_tables(c, "IP");
    EXPECT_EQ(index_rows(t.SA), (std::vector<std::vector<double>>{{360, -1}}));
    EXPECT_DOUBLE_EQ(value(t.SA, {360, -1}, "Heat_Sink"), -4282.3);
}

TEST(SummaryPage, RepeatedLinesOfASegmentAddUp) {
    // The partition "5 -  5" on the direction line sets segment 5, and the heat lines after it
    // count toward that segment.
    const std::string text =
        "                               SUMMARY OF SIMULATION FROM    270.00 TO    360.00 SECONDS\n"
        "AIR FLOW DIRECTION     ( PERCENT )   5 -  5                                                            100.0"
        "         0.0\n"
        "      TRAIN AUXILIARY SYSTEM AND PASSENGER HEAT                                              -0.0"
        "          12.0\n"
        "      HEAT SINK                                                                             -1.5\n"
        "      HEAT SINK                                                                             -2.0\n";
    Lines page = split_lines_keep_ends(text);
    SummaryCollectors c;
    detail::summary_of_simulation_parser(page, "360.00", c);
    SummaryTables t = build_summary_tables(c, "IP");
    ASSERT_EQ(index_rows(t.SA), (std::vector<std::vector<double>>{{360, 5}}));
    // The two HEAT SINK lines add up: -1.5 + -2.0 = -3.5.
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 5}, "Heat_Sink"), -3.5);
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 5}, "Train_Aux_and_Passenger_Latent"), 12.0);
    // A printed "-0.0" adds up to 0 like any other sum.
    double sensible = value(t.SA, {360, 5}, "Train_Aux_and_Passenger_Sensible");
    // EXPECT_EQ with 0.0 would also accept -0.0, so the sign is checked on its own as well.
    EXPECT_EQ(sensible, 0.0);
    EXPECT_FALSE(std::signbit(sensible));
}

// ---- Failures ----------------------------------------------------------------------

TEST(SummaryFailures, EachEndsTheReadWithItsTaggedText) {
    // The file name is set once for all cases, and every message must end with it in brackets.
    set_current_parse_file_name("tunnel.OUT");
    const std::string heading =
        "                               SUMMARY OF SIMULATION FROM    270.00 TO    360.00 SECONDS\n";
    // The headings are built with leading blanks of fixed width so they sit in the columns the
    // reader matches on.
    const std::string te_heading = std::string(52, ' ') + "TRAIN ENERGY SUMMARY\n";
    const std::string pct_heading =
        std::string(41, ' ') + "P E R C E N T A G E  O F  T I M E  T E M P E R A T U R E  I S  A B O V E\n";
    const std::string thresholds =
        std::string(54, ' ') + "70.0       75.0       80.0       85.0       90.0       95.0\n";
    const std::string pct_line =
        std::string(37, ' ') + "7 -  7 -  1     100.0      100.0      100.0      100.0      100.0      100.0\n";
    const std::string sector = std::string(54, ' ') + "ENERGY SECTOR  1\n";
    const std::string he_heading = std::string(50, ' ') + "SES HEAT SINK ANALYSIS\n";
    const std::string zone_row =
        "  1 -  1 -  1        76.5                79.8                80.1                89.7             0.01365     "
        "       0.02018\n";

    struct Case {
        const char* name;
        std::string block;
        std::string expected;  // the whole text, or a part of it when `whole` is false
        bool whole;
    };
    const Case cases[] = {
        {"summary heading as the last line", "\n" + heading, "Error with Summary of Simulation, Line 1 [tunnel.OUT]",
         true},
        {"train energy heading as the last line", heading + "\f page\n" + te_heading,
         "Error with Train Energny Summary, Line 2 [tunnel.OUT]", true},
        {"percentage table runs to the end of its page", heading + pct_heading + "\n" + thresholds + "\n\n" + pct_line,
         "runs to the end of its page", false},
        {"percentage line that does not read",
         heading + pct_heading + "\n" + thresholds + "\n\n" + "    7 - 7 - 1  broken\n\n", "broken", false},
        {"energy sector without its propulsion line", te_heading + std::string(7, '\n') + sector + "\n\n\n",
         "energy sector 1", false},
        {"zone line before a zone heading", he_heading + std::string(6, '\n') + zone_row, "before any zone heading",
         false},
        {"garbled zone line", he_heading + std::string(6, '\n') + "  1 -" + std::string(60, '7') + "\n",
         "cannot be read", false},
    };
    // Each case gets a fresh set of collectors, so rows left by one failing case cannot affect the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines block = split_lines_keep_ends(c.block);
        SummaryCollectors collectors;
        try {
            sum_parser(block, "360.00", collectors);
            // Reached only when sum_parser returns normally. An exception of another type escapes
            // the loop and fails the test as uncaught.
            ADD_FAILURE() << "no failure";
        } catch (const ReaderError& e) {
            std::string what = e.what();
            // Cases marked whole compare the entire message, and the others look for the expected
            // text anywhere in it.
            if (c.whole)
                EXPECT_EQ(what, c.expected);
            else
                EXPECT_NE(what.find(c.expected), std::string::npos) << what;
            EXPECT_TRUE(what.ends_with(" [tunnel.OUT]")) << what;
        }
    }
}

// ---- Real files ----------------------------------------------------------------------

// Lines of the summary blocks that contain `needle`.
std::size_t count_in_blocks(const std::vector<Block>& blocks, std::string_view needle) {
    // A line counts once however many times the needle appears in it, since the bool adds 0 or 1.
    std::size_t n = 0;
    for (const auto& b : blocks)
        for (std::string_view line : b.lines) n += line.find(needle) != std::string_view::npos;
    return n;
}

// Lines of the summary blocks that end in a sub-segment partition
// ("101 -101 -  3") followed by exactly `numbers` numbers.
std::size_t count_partition_lines(const std::vector<Block>& blocks, std::size_t numbers) {
    // Three dash-separated integers, then one or more decimal numbers up to the end of the line.
    // Group 1 holds those numbers, and each needs a decimal point, so "78.2" counts but "78" stops
    // the match.
    static const Regex partition(R"(.*\d+\s-\s*\d+\s-\s*\d+((?:\s+-?\d+\.\d*)+)\s*$)");
    Match m(partition);
    std::size_t n = 0;
    for (const auto& b : blocks)
        for (std::string_view line : b.lines)
            if (partition.match(line, m)) n += split_blanks(m.group(1)).size() == numbers;
    return n;
}

SummaryTables read_summaries(const std::vector<Block>& blocks, std::string_view version) {
    SummaryCollectors collectors;
    // All blocks go into one set of collectors, each block with its own print time. The tables
    // then hold every interval of the file.
    for (const auto& b : blocks) sum_parser(b.lines, b.time, collectors);
    return build_summary_tables(collectors, version);
}

TEST(SummaryRealFiles, NormalRunAllTables) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/openses/normal-41.PRN");
    std::vector<Block> blocks = summary_blocks(f.lines);
    // The file has four summary blocks under time lines, which gives both 360 and 450 in the keys
    // below.
    ASSERT_EQ(blocks.size(), 4u);
    SummaryTables t = read_summaries(blocks, "IP");

    // One SA row per segment summary, one ST row per sub-segment, one TES
    // row per energy sector printed.
    EXPECT_EQ(t.SA.rows(), count_in_blocks(blocks, "AIR FLOW RATE          ( CFM )"));
    EXPECT_EQ(t.SA.rows(), 72u);
    EXPECT_EQ(t.ST.rows(), count_partition_lines(blocks, 5));  // one humidity line each
    EXPECT_EQ(t.TES.rows(), count_in_blocks(blocks, "ENERGY SECTOR"));
    EXPECT_EQ(t.HSA.rows(), 72u);
    EXPECT_EQ(t.ECS.rows(), 30u);
    EXPECT_EQ(t.PER.rows(), 40u);

    // "AIR FLOW RATE ( CFM ) 1 -  1   447888.  302.1  26405.  277.7  166309.  0."
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 1}, "Max_Airflow"), 447.888);
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 1}, "Average_Positive_Airflow"), 166.309);
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 1}, "Max_Velocity"), 1493.0);
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 1}, "Heat_Sink"), -4282.3);
    // "EXCEEDS  1000.0 FPM   3 -103   8.0"
    EXPECT_DOUBLE_EQ(value(t.SA, {360, 103}, "Percentage_of_Velocity_Exceedance"), 8.0);
    // "DRY-BULB TEMPERATURE ( DEG F ) 7 -  7 -  1  101.3  352.9  96.9  311.3  98.4  100.2", direction 31.0 / 69.0
    EXPECT_DOUBLE_EQ(value(t.ST, {360, 7, 1}, "Max_Dry_Bulb"), 101.3);
    // (98.4 * 31.0 + 100.2 * 69.0) / 100 = 99.642, the same weighting that the fixture test uses.
    EXPECT_DOUBLE_EQ(value(t.ST, {360, 7, 1}, "Average_Dry_Bulb_KV"), (98.4 * 31.0 + 100.2 * 69.0) / 100);
    EXPECT_DOUBLE_EQ(value(t.PER, {360, 7, 1}, "T1"), 70.0);
    EXPECT_DOUBLE_EQ(value(t.PER, {360, 7, 1}, "Percentage_Above_T6"), 100.0);
    // Sectors 1 to 4 on one page, 5 to 7 on the next.
    EXPECT_DOUBLE_EQ(value(t.TES, {360, 1}, "From_Third_Rail"), 27.162);
    EXPECT_DOUBLE_EQ(value(t.TES, {360, 5}, "From_Flywheel"), 11.53);
    EXPECT_DOUBLE_EQ(value(t.HSA, {450, 1, 1, 1}, "Morning_Wall_Temp"), 76.5);
    EXPECT_DOUBLE_EQ(value(t.HSA, {450, 4, 110, 1}, "Evening_Air_Temp"), 90.2);
    // Here the row is looked up on its own because ECS values are integers, read with integer()
    // and not with value().
    std::size_t r = row_of(t.ECS, {450, 2, 7, 1});
    ASSERT_LT(r, t.ECS.rows());
    EXPECT_EQ(t.ECS.column("EC_Requirement_Total").integer(r), -1094626);
}

TEST(SummaryRealFiles, ImplicitRunTwoIntervals) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/ses41/SES-000-impl-impl-0.PRN");
    std::vector<Block> blocks = summary_blocks(f.lines);
    // Two blocks, at 1200 and 1500 seconds, give the Time keys used below.
    ASSERT_EQ(blocks.size(), 2u);
    SummaryTables t = read_summaries(blocks, "IP");
    EXPECT_EQ(t.SA.rows(), 162u);
    // Every sub-segment prints one humidity line: a partition and five numbers.
    EXPECT_EQ(t.ST.rows(), count_partition_lines(blocks, 5));
    // The count through the partition regex and the fixed 550 must agree, so a change in either
    // the reader or the file shows up.
    EXPECT_EQ(t.ST.rows(), 550u);
    // "AIR FLOW RATE ( CFM ) 101 -101  488749.  971.4  -134489.  900.0  102332.  -56057."
    EXPECT_DOUBLE_EQ(value(t.SA, {1200, 101}, "Max_Airflow"), 488.749);
    EXPECT_DOUBLE_EQ(value(t.SA, {1200, 101}, "Average_Negative_Airflow"), -56.057);
    EXPECT_DOUBLE_EQ(value(t.SA, {1200, 101}, "Airflow_Direction_Negative"), 63.7);
    // Continuation line "101 -101 - 10   80.6  947.4  76.7  1121.8  78.2  77.0"
    EXPECT_DOUBLE_EQ(value(t.ST, {1200, 101, 10}, "Min_Dry_Bulb_Time"), 1121.8);
    EXPECT_DOUBLE_EQ(value(t.ST, {1200, 101, 10}, "Average_Humidity"), 0.0117);
    // The positive direction is 100 - 63.7 = 36.3, so (78.2 * 36.3 + 77.0 * 63.7) / 100 = (2838.66
    // + 4904.9) / 100 = 77.4356.
    EXPECT_DOUBLE_EQ(value(t.ST, {1200, 101, 10}, "Average_Dry_Bulb_KV"), (78.2 * 36.3 + 77.0 * 63.7) / 100);
    EXPECT_DOUBLE_EQ(value(t.TES, {1200, 1}, "From_Third_Rail"), 35.016);
    EXPECT_DOUBLE_EQ(value(t.TES, {1500, 1}, "From_Third_Rail"), 70.033);
    // This run prints no heat sink or environmental control pages, so those tables are built
    // blank.
    EXPECT_TRUE(t.HSA.blank());
    EXPECT_TRUE(t.ECS.blank());
}

}  // namespace
}  // namespace kv
