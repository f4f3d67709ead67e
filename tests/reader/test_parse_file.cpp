// The output reader's driver: header readers, print options, the print scan
// and whole files (our fixture and the real SES files).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_detail.h"
#include "KV_text.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Collects, in order, every status text the parser sends to its GUI sink, so a test can compare
// the whole sequence of messages at once.
struct StatusLines : StatusSink {
    std::vector<std::string> lines;
    // Each view is copied into an owned std::string, so the stored text stays valid after the
    // parser's buffer goes away.
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
};

// ---- Texts ---------------------------------------------------------------------------

std::string fixture_text() { return test::read_file(test::fixture("reader/prints/si-prints.OUT")); }

// The text without the lines that contain `needle`.
std::string without_lines(const std::string& text, std::string_view needle) {
    // Each kept line is appended exactly as split_lines_keep_ends returns it, with no separator
    // added. The kept lines therefore join back in their original order. A needle found on no line
    // returns the text unchanged.
    std::string out;
    for (std::string_view line : split_lines_keep_ends(text))
        if (line.find(needle) == std::string_view::npos) out += line;
    return out;
}

// The text up to (not including) the first line that contains `needle`.
std::string lines_before(const std::string& text, std::string_view needle) {
    // If no line holds the needle, the whole text comes back. Tests use this to cut the fixture
    // just before its first time print.
    std::string out;
    for (std::string_view line : split_lines_keep_ends(text)) {
        if (line.find(needle) != std::string_view::npos) break;
        out += line;
    }
    return out;
}

// The first `count` lines, each kept with its own end. A count of 0 gives the empty string, and a
// count larger than the text gives the whole text.
std::string first_lines(const std::string& text, std::size_t count) {
    std::string out;
    for (std::string_view line : split_lines_keep_ends(text)) {
        // The test comes before the append, so exactly `count` lines are taken. For example, a
        // count of 3 stops before the fourth line.
        if (count == 0) break;
        out += line;
        --count;
    }
    return out;
}

// Replaces only the first occurrence. A missing `from` is a non-fatal test failure that names it,
// and the text is returned untouched, so the test goes on and its later expectations show the
// effect.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// `count` lines: blank ones, with the given texts at the given 1-based lines.
std::string numbered_lines(std::size_t count, std::vector<std::pair<std::size_t, std::string>> texts) {
    // The lines start out as empty strings and each placed text overwrites its slot. If two
    // entries name the same line, the later one wins.
    std::vector<std::string> lines(count);
    // The 1-based position is turned into an index here. A position of 0 or one above `count`
    // makes at() throw std::out_of_range instead of writing outside the vector.
    for (auto& [at, text] : texts) lines.at(at - 1) = text;
    std::string out;
    // Every line, blank or not, gets one "\n". For example, numbered_lines(3, {{2, "x"}}) gives
    // "\nx\n\n".
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Feeds bytes straight to detail::parse_bytes under a fixed display name, path and file time, so
// messages and meta facts carry those exact values. An empty conversion keeps the file's own
// units; "SI_TO_IP" asks for converted tables.
Results parse_text(const std::string& text, StatusSink* gui = nullptr, std::string_view conversion = "") {
    return detail::parse_bytes(text, {"fixture.OUT", "/runs/fixture.OUT", "2024-03-05, 14:07:09"}, gui, conversion);
}

// The text of the reader's failure, or "no failure". Any failure that is not
// the reader's own fails the test.
std::string failure(const std::string& text) {
    // A sink is passed so the parser has somewhere to send its status lines; they are thrown away
    // here.
    StatusLines gui;
    // Only ReaderError is caught. Any other exception leaves this helper and fails the calling
    // test.
    try {
        parse_text(text, &gui);
    } catch (const ReaderError& e) {
        return e.what();
    }
    return "no failure";
}

// ---- Table access ------------------------------------------------------------------------

const Table& table(const Results& r, const char* code) {
    // r.data.get gives a null pointer for an absent code. The throw turns that into a test failure
    // that names the code, instead of a null dereference.
    const Table* t = r.data.get(code);
    if (!t) throw std::runtime_error(std::string("no table ") + code);
    return *t;
}

// The row whose index starts with `key`, or kNoRow.
std::size_t row_of(const Table& t, std::initializer_list<double> key) {
    // Linear scan that returns the first matching row. Only the first key.size() index levels are
    // compared, and with exact ==, so keys must be the printed values. For example, {200, 4, 10}
    // picks the row at 200 s, segment 4, sub-segment 10.
    for (std::size_t r = 0; r < t.rows(); ++r) {
        std::size_t k = 0;
        bool same = true;
        // Once one level differs, && skips reading the remaining levels of that row.
        for (double v : key) same = same && t.index()[k++].real(r) == v;
        if (same) return r;
    }
    return kNoRow;
}

// Throws rather than reading row kNoRow, so a missing row fails with the table's name.
double at(const Table& t, std::initializer_list<double> key, std::string_view column) {
    std::size_t r = row_of(t, key);
    if (r == kNoRow) throw std::runtime_error("no row in " + t.name() + " for that index");
    return t.column(column).real(r);
}

std::vector<std::string> codes(const Results& r) {
    std::vector<std::string> out;
    // Tests compare this as an ordered sequence, so they depend on the order in which r.data is
    // iterated.
    for (const auto& [code, t] : r.data) out.push_back(code);
    return out;
}

// Collapses only adjacent repeats, so it relies on rows being grouped by time. For example, times
// 0, 0, 200, 200 give {0, 200}.
std::vector<double> distinct_times(const Table& t) {
    std::vector<double> out;
    for (std::size_t r = 0; r < t.rows(); ++r) {
        double v = t.level("Time").real(r);
        if (out.empty() || out.back() != v) out.push_back(v);
    }
    return out;
}

// ---- Header readers ----------------------------------------------------------------------

TEST(HeaderReaders, UnitSystem) {
    // Each case places texts at 1-based lines of a 210-line blank text and names the unit system
    // select_version must choose.
    struct Case {
        std::vector<std::pair<std::size_t, std::string>> lines;
        const char* expected;
    };
    const std::string ambient_f = "AMBIENT AIR DRY-BULB TEMPERATURE             85.0   DEG F           FORM 1F";
    const std::string ambient_c = "AMBIENT AIR DRY-BULB TEMPERATURE             29.4   DEG C           FORM 1F";
    // The cases show a version line with 6 giving SI and "SES VER 4" or build lines giving IP. A
    // marker beats the ambient unit, as the IP case with a DEG C ambient shows. Without any
    // decider the answer is SI.
    const Case cases[] = {
        {{{1, "\f       SES VER 4.10     TITLE"}}, "IP"},
        {{{2, "                  VERSION 6.6.2"}}, "SI"},
        {{{30, "   Version 4.10 built here"}}, "IP"},
        {{{30, "   OpenSES"}}, "IP"},
        // The first line that decides wins.
        {{{2, "   VERSION 6"}, {5, "   SES VER 4.1"}}, "SI"},
        // Only the first 68 lines count.
        {{{69, "   SES VER 4.10"}}, "SI"},
        // Without a marker the unit of the ambient temperature decides.
        {{{49, "  VERSION 4.10GF"}, {80, ambient_f}}, "IP"},
        {{{49, "  SES VER 204.5"}, {80, ambient_c}}, "SI"},
        {{{1, "   SES VER 4.10"}, {80, ambient_c}}, "IP"},
        {{{5, "nothing"}}, "SI"},
    };
    for (const Case& c : cases) {
        std::string text = numbered_lines(210, c.lines);
        Lines lines = split_lines_keep_ends(text);
        // The first placed text is streamed with a failure so the failing case can be told apart.
        EXPECT_EQ(select_version(lines), c.expected) << c.lines.front().second;
    }
}

TEST(HeaderReaders, AmbientTemperatureFromLines70To202) {
    const std::string line = "AMBIENT AIR DRY-BULB TEMPERATURE                                          -5.5   DEG C";
    for (auto [at, expected] : {std::pair<std::size_t, bool>{69, false}, {70, true}, {202, true}, {203, false}}) {
        std::string text = numbered_lines(220, {{at, line}});
        std::optional<double> t = get_ambient_temperature(split_lines_keep_ends(text));
        EXPECT_EQ(t.has_value(), expected) << "line " << at;
        if (t) {
            EXPECT_EQ(*t, -5.5);
        }
    }
    // Inside the range, but a line that starts with "MORNING" before the label must not be taken
    // as the ambient temperature.
    std::string morning = numbered_lines(220, {{90, "MORNING " + line}});
    EXPECT_FALSE(get_ambient_temperature(split_lines_keep_ends(morning)));
}

TEST(HeaderReaders, InputEndIsTheFirstTimeLine) {
    std::string text = numbered_lines(10, {{4, "TIME      0.00 SECONDS      0 TRAIN(S) ARE OPERATIONAL"},
                                           {8, "TIME     10.00 SECONDS      0 TRAIN(S) ARE OPERATIONAL"}});
    EXPECT_EQ(get_end_of_input_verification(split_lines_keep_ends(text)), 4u);
    // With no time line at all, the result is the total count of lines, here 7.
    EXPECT_EQ(get_end_of_input_verification(split_lines_keep_ends(numbered_lines(7, {}))), 7u);
}

TEST(PrintOptions, PatternChoice) {
    struct Case {
        int supplement;
        int temperature;
        bool abbreviated, summary;
        const char* version;
        // The keys, in the order choose_print_patterns must return them.
        std::vector<std::string> expected;
    };
    // The cases show that options 3 and 5 add p_data and options 0, 2 and 4 do not. Abbreviated
    // adds abb_segment_1 and summary adds sum_time. IP runs with options 2 or 5 add train_sup, SI
    // runs add fluid, and temperature option 0 adds aero_segment.
    const Case cases[] = {
        {0, 1, false, false, "SI", {"time", "detail_segment_1", "wall", "train", "fluid"}},
        {3,
         1,
         true,
         true,
         "SI",
         {"time", "p_data", "detail_segment_1", "abb_segment_1", "wall", "train", "sum_time", "fluid"}},
        {5, 1, false, false, "IP", {"time", "p_data", "detail_segment_1", "wall", "train", "train_sup"}},
        // Option 4: pressure-like lines are not read; SI files have no supplementary train lines.
        {4, 1, false, false, "SI", {"time", "detail_segment_1", "wall", "train", "fluid"}},
        {2, 1, false, false, "IP", {"time", "detail_segment_1", "wall", "train", "train_sup"}},
        // Runs without temperatures print their airflows on a line of their own.
        {0, 0, true, false, "IP", {"time", "detail_segment_1", "abb_segment_1", "aero_segment", "wall", "train"}},
        {0, 0, false, false, "IP", {"time", "detail_segment_1", "aero_segment", "wall", "train"}},
    };
    for (const Case& c : cases) {
        detail::PrintOptions o;
        o.supplement_option = c.supplement;
        o.temperature_option = c.temperature;
        o.abbreviated = c.abbreviated;
        o.summary = c.summary;
        std::vector<std::string> names;
        // Keys are compared by name, so a failure prints a readable list.
        for (PrintKey k : detail::choose_print_patterns(o, c.version)) names.emplace_back(print_key_name(k));
        EXPECT_EQ(names, c.expected) << "option " << c.supplement << " " << c.version;
    }
}

// ---- The print scan ----------------------------------------------------------------------

// Scans the lines of `text` (a print without its time line) at time 5.
detail::PrintScan scan(const std::string& text, const std::vector<PrintKey>& keys) {
    // The time text "5.00" becomes the first index level of every row, which is why the tests look
    // rows up as {5, segment, sub-segment}. Only the pattern kinds in `keys` are tried.
    detail::PrintScan s;
    detail::scan_prints(text, {}, "5.00", keys, s);
    return s;
}

// Eight humidities, one under each of the eight temperature columns of a full abbreviated line.
// Sub-segment k gets 0.0100 + k/10000.
const std::string kHumidities =
    "                                      0.0101    0.0102    0.0103    0.0104    0.0105    "
    "0.0106    0.0107    0.0108\n";

TEST(PrintScan, AbbreviatedBlockOverSeveralLinesAndPages) {
    // Segment 4's block runs over a page footer and a page header between its temperatures and its
    // humidities, then continues with two more temperatures and humidities. Segment 5 follows with
    // a single sub-segment.
    const std::string text =
        "    4 -  4         -50.0    -1.2      30.0      31.0      32.0      33.0      34.0      35.0      36.0      "
        "37.0\n"
        "\n"
        "       FILE: run.inp                                          SIMULATION TIME: 01 FEB 2019 18:21:35\n"
        "\f       SES VER 4.10                   TITLE                   PAGE:    56\n" +
        kHumidities +
        "                                        38.0      39.0\n"
        "                                      0.0109    0.0110\n"
        "    5 -  5         123.0     4.5      40.0\n"
        "                                      0.0200\n";
    detail::PrintScan s = scan(text, {PrintKey::abb_segment_1});
    Table t = s.rows.segment.to_table();
    // Ten sub-segments of segment 4 plus one of segment 5 make 11 rows.
    ASSERT_EQ(t.rows(), 11u);
    for (int sub = 1; sub <= 10; ++sub) {
        std::size_t r = row_of(t, {5, 4, static_cast<double>(sub)});
        ASSERT_NE(r, kNoRow) << sub;
        // Sub-segment k carries the k-th temperature: 30.0 for sub-segment 1 up to 39.0 for
        // sub-segment 10, read across the page break.
        EXPECT_EQ(t.column("Air_Temp").real(r), 29.0 + sub);
        EXPECT_DOUBLE_EQ(t.column("Humidity").real(r), 0.0100 + sub / 10000.0);
        // Every sub-segment repeats the airflow of its block's first line; the scan keeps the
        // printed -50.0.
        EXPECT_EQ(t.column("Airflow").real(r), -50.0);
    }
    EXPECT_EQ(t.column("Air_Temp").real(row_of(t, {5, 5, 1})), 40.0);
}

TEST(PrintScan, AbbreviatedBlockEndsOnTheLineThatIsTriedAgain) {
    // A full line of eight ends at the next segment's line, which is read.
    const std::string text =
        "  101 -101         -636.1     -1.5      77.0      77.0      77.0      77.0      77.0      77.0      77.0      "
        "77.0\n" +
        kHumidities + "  102 -102         -198.7     -0.7      83.7\n" +
        "                                      0.0177\n";
    Table t = scan(text, {PrintKey::abb_segment_1}).rows.segment.to_table();
    // Eight sub-segments of segment 101 plus one of segment 102.
    EXPECT_EQ(t.rows(), 9u);
    EXPECT_EQ(t.column("Air_Temp").real(row_of(t, {5, 102, 1})), 83.7);
}

TEST(PrintScan, AbbreviatedBlockFailures) {
    // Sets the file name the reader appends in brackets to its messages.
    set_current_parse_file_name("abb.PRN");
    // The leading blank line puts the block's heading on the second line of the text, which the
    // messages name. The heading has three temperatures.
    const std::string first = "  \n    4 -  4         -50.0    -1.2      30.0      31.0      32.0\n";
    try {
        // Only two humidities follow three temperatures, so the block is short.
        scan(first + "                                      0.0101    0.0102\n", {PrintKey::abb_segment_1});
        FAIL() << "no failure";
    } catch (const ReaderError& e) {
        EXPECT_STREQ(e.what(),
                     "The abbreviated print at line 2 of the output file has fewer humidities than temperatures "
                     "(line 3) [abb.PRN]");
    }
    try {
        // Blank lines follow the heading, so no humidity line ever comes.
        scan(first + "\n\n", {PrintKey::abb_segment_1});
        FAIL() << "no failure";
    } catch (const ReaderError& e) {
        EXPECT_STREQ(e.what(),
                     "The abbreviated print at line 2 of the output file ends before its humidity line [abb.PRN]");
    }
}

TEST(PrintScan, RunsOfLinesAndRepeatedTimes) {
    // The first two lines form a run of wall lines for segment 1. The line right after the run is
    // passed over. Segments 2 and 3 are read as detailed segment lines on either side of a time
    // line.
    const std::string text =
        "           1 -  1 -  1          24.00        1234.5          12.3\n"
        "           1 -  1 -  2          24.50        1200.0          11.9\n"
        // Directly after a run: passed over without being tried.
        "           1 -  1 -  1        1234.5          56.7           25.50     0.01234        12.345       1.23\n"
        "           1 -  2 -  1        1234.5          56.7           25.50     0.01234        12.345       1.23\n"
        "TIME      5.00 SECONDS                           1 TRAIN(S) ARE OPERATIONAL\n"
        "           1 -  3 -  1        1234.5          56.7           25.50     0.01234        12.345       1.23\n";
    // Only the time, detailed segment and wall patterns are tried here.
    detail::PrintScan s = scan(text, {PrintKey::time, PrintKey::detail_segment_1, PrintKey::wall});
    EXPECT_EQ(s.rows.wall.rows(), 2u);
    EXPECT_EQ(s.rows.segment.rows(), 2u);  // segments 2 and 3, not segment 1
    // The time line inside the text repeats the print's own 5.00 s, and the scan flags that as a
    // duplicate.
    EXPECT_TRUE(s.duplicate);
}

TEST(PrintScan, PrintsFromOneHundredThousandSecondsOnKeepTheirTimes) {
    // The time field is nine characters wide: from 100000 s on no blank
    // follows "TIME", and the prints must still be filed under their own time.
    const std::string seg =
        "           1 -  2 -  1        1234.5          56.7           25.50     0.01234        12.345"
        "       1.23\n";
    const std::string text = "TIME  99999.00 SECONDS                           1 TRAIN(S) ARE OPERATIONAL\n" + seg +
                             "TIME100000.00 SECONDS                           1 TRAIN(S) ARE OPERATIONAL\n" + seg +
                             "TIME100005.50 SECONDS                           1 TRAIN(S) ARE OPERATIONAL\n" + seg;
    // Three distinct times, so no duplicate is flagged.
    detail::PrintScan s = scan(text, {PrintKey::time, PrintKey::detail_segment_1});
    EXPECT_FALSE(s.duplicate);
    Table t = s.rows.segment.to_table();
    const Column& time = t.index().at(0);
    ASSERT_EQ(t.rows(), 3u);
    // Exact equality holds because the times are read back as the printed numbers.
    EXPECT_EQ((std::vector<double>{time.real(0), time.real(1), time.real(2)}),
              (std::vector<double>{99999.0, 100000.0, 100005.5}));
}

TEST(PrintScan, TheCheapTestNeverRefusesALineAPatternMatches) {
    // Every line of our fixtures and of some real files, and lines with
    // unusual blanks: wherever a pattern matches, the cheap test must let it.
    std::vector<std::string> texts = {
        fixture_text(),
        "\f          1 -  3 -  1        1.5        0.9    90.09     0.02020     39943.6     177.5\n"
        "\t\t1\t-\t3\t-\t1\t24.0\t1.0\t2.0\n"
        "   12\v-0.12345\n"
        "  1\f  1 1   2877.21  19.25      3.00        0.    0.00        5412.      900.     959.        0.    276.0    "
        "740.1   0.434   0.434\n"
        "  101 -101\t  -636.1     -1.5      77.0\n"};
    // Real files are added only when the shared data directory is there; otherwise the fixtures
    // alone are checked.
    if (auto data = test::shared_data_dir())
        for (const char* name : {"ses41/SES-043-fire-3.PRN", "openses/normal-41.PRN", "ses41/SES-056-no-routes.PRN",
                                 "si-v6/si-v6-input-verification.OUT"})
            texts.push_back(test::read_file(*data / "ses-output" / name));
    std::size_t matched = 0;
    for (const std::string& bytes : texts) {
        // Each text goes through cp1252_to_utf8 before its lines are tried, as the texts the
        // patterns meet in parsing would.
        const std::string text = cp1252_to_utf8(bytes);
        for (std::string_view line : split_lines_keep_ends(text))
            for (std::size_t k = 0; k < kPrintKeyCount; ++k) {
                PrintKey key = static_cast<PrintKey>(k);
                if (!print_pattern(key).match(line)) continue;
                ++matched;
                EXPECT_TRUE(detail::could_match(key, line)) << print_key_name(key) << ": " << line;
            }
    }
    // Guards against the loop passing trivially because no pattern matched anything.
    EXPECT_GT(matched, 5u);
}

// ---- Our SI fixture ------------------------------------------------------------------------

TEST(SiFixture, ReadsEveryKindOfPrintLine) {
    StatusLines gui;
    // With no failure, the sink gets exactly the start and finish messages.
    Results r = parse_text(fixture_text(), &gui);
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Parsing data from fixture.OUT.",
                                                   "Finished importing data from fixture.OUT."}));
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST", "SSP", "TRA"}));
    EXPECT_EQ(meta_text(r.meta, "ses_version"), "SI");
    EXPECT_EQ(meta_text(r.meta, "file_path"), "/runs/fixture.OUT");
    EXPECT_EQ(meta_text(r.meta, "file_time"), "2024-03-05, 14:07:09");
    // Only the non-zero constant pressure of segment 1 is kept.
    const Value* pressures = meta_value(r.meta, "form3_pressure");
    ASSERT_TRUE(pressures && pressures->is_map());
    ASSERT_EQ(pressures->as_map().size(), 1u);
    // form3_pressure is a map from segment number (held as an integer key) to its pressure.
    const auto& [segment, pressure] = *pressures->as_map().begin();
    EXPECT_EQ(key_text(segment), "1");
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(segment));
    EXPECT_EQ(pressure, Value(12.5));

    // Each table is looked up once; table() throws if one is absent.
    const Table& ssa = table(r, "SSA");
    const Table& sst = table(r, "SST");
    const Table& ssp = table(r, "SSP");
    const Table& tra = table(r, "TRA");
    // The print at 100000 s follows "TIME" without a blank.
    EXPECT_EQ(distinct_times(ssa), (std::vector<double>{0, 200, 100000}));
    EXPECT_EQ(sst.column_names(),
              (std::vector<std::string>{"ID", "Air_Temp", "Humidity", "Sensible", "Latent", "Wall_Temp",
                                        "Convection_to_Wall", "Radiation_to_Wall", "Working_Fluid_Temp",
                                        "Heat_Absorbed_by_Pipe", "Actual_Airflow_KV"}));

    // Detailed print.
    EXPECT_EQ(at(ssa, {0, 1}, "Airflow"), 12.345);
    // A segment's title is text in the SSA table; segment 4 has none and holds a missing cell.
    EXPECT_EQ(ssa.column("Title").text(row_of(ssa, {0, 1})), "West portal to station");
    EXPECT_TRUE(ssa.column("Title").is_missing(row_of(ssa, {0, 4})));
    EXPECT_EQ(at(sst, {0, 1, 1}, "Sensible"), 1234.5);
    EXPECT_EQ(at(sst, {0, 1, 1}, "Wall_Temp"), 24.0);
    // Actual_Airflow_KV scales the airflow by the absolute sub-segment temperature over the
    // absolute ambient temperature. For SI that is 12.345 × (26 + 273.15) / (20 + 273.15) ≈
    // 12.598.
    EXPECT_NEAR(at(sst, {0, 1, 2}, "Actual_Airflow_KV"), 12.345 * (26 + 273.15) / (20 + 273.15), 1e-12);
    EXPECT_EQ(at(sst, {0, 2, 1}, "Working_Fluid_Temp"), 12.5);
    EXPECT_TRUE(std::isnan(at(sst, {0, 2, 2}, "Air_Temp")));  // a wall line only
    EXPECT_TRUE(std::isnan(at(sst, {0, 4, 1}, "Sensible")));  // blanks in place of the heat values
    EXPECT_EQ(at(ssp, {0, 13}, "Pressure_Change"), -0.12345);
    EXPECT_EQ(at(ssp, {0, 7}, "Pressure_Change"), 2.345);
    EXPECT_EQ(at(tra, {0, 1}, "Motor_Eff"), 88.0);

    // The abbreviated print at 200 s is printed twice; the second one stays.
    EXPECT_EQ(at(ssa, {200, 1}, "Airflow"), 200.0);
    EXPECT_EQ(at(ssa, {200, 2}, "Airflow"), 2.5);  // behind twelve blanks
    EXPECT_EQ(at(sst, {200, 4, 10}, "Air_Temp"), 39.0);
    EXPECT_EQ(at(sst, {200, 4, 10}, "Humidity"), 0.011);
    // The ID joins the time with one decimal, the segment and the sub-segment with underscores.
    EXPECT_EQ(sst.column("ID").text(row_of(sst, {200, 4, 10})), "200.0_4_10");
    EXPECT_EQ(at(ssp, {200, 12}, "Pressure_Change"), 1.0);
    EXPECT_EQ(at(tra, {200, 1}, "Speed"), 40.0);
    // Counts every SST row over all three times, including the ten sub-segments of the abbreviated
    // block.
    EXPECT_EQ(sst.rows(), 21u);

    EXPECT_EQ(at(sst, {100000, 1, 1}, "Air_Temp"), 35.5);
    EXPECT_EQ(ssa.column("ID").text(row_of(ssa, {100000, 2})), "100000.0_2");
}

TEST(SiFixture, WindowsLineEndsAndCodePageGiveTheSameTables) {
    std::string text = fixture_text();
    Results plain = parse_text(text);
    std::string windows;
    // The code-page byte is put into a segment title first. Then every "\n" becomes "\r\n".
    for (char c : replaced(text, "Station to east portal ", "Station to east portal \xB0 "))
        windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Results converted = parse_text(windows);
    // The title shows the byte read as its two-byte UTF-8 form, with no carriage return left at
    // its end.
    EXPECT_EQ(table(converted, "SSA").column("Title").text(row_of(table(converted, "SSA"), {0, 2})),
              "Station to east portal \xC2\xB0");
    // The other tables must match the plain read exactly, so the line ends leave no trace in any
    // value.
    for (const char* code : {"SST", "SSP", "TRA"}) EXPECT_EQ(table(converted, code), table(plain, code)) << code;
}

TEST(SiFixture, ConvertsWhenAsked) {
    StatusLines gui;
    // "SI_TO_IP" asks for the tables in IP units.
    Results r = parse_text(fixture_text(), &gui, "SI_TO_IP");
    EXPECT_EQ(meta_text(r.meta, "ses_version"), "IP from SI");
    // Air temperature is converted as °C × 1.8 + 32, so 25.5 becomes 77.9.
    EXPECT_DOUBLE_EQ(at(table(r, "SST"), {0, 1, 1}, "Air_Temp"), 25.5 * 1.8 + 32);
    // The time in the ID stays as printed in the file and is not converted.
    EXPECT_EQ(table(r, "SST").column("ID").text(0), "0.0_1_1");
    // The conversion message comes right after the parsing message, at index 1.
    EXPECT_EQ(gui.lines.at(1), "Converting data from fixture.OUT to IP");
}

TEST(SiFixture, FailuresNameTheFileAndTheCause) {
    const std::string text = fixture_text();
    // Each case deletes every line holding one marker and checks the exact message, file name
    // included.
    EXPECT_EQ(failure(without_lines(text, "CONTROL GROUP INFORMATION")),
              "The control group information (Form 12) was not found before the first time print of the output file "
              "[fixture.OUT]");
    EXPECT_EQ(failure(without_lines(text, "SUPPLEMENTARY OUTPUT OPTION")),
              "The supplementary output option (Form 1C) was not found in the output file [fixture.OUT]");
    EXPECT_EQ(failure(without_lines(text, "AMBIENT AIR")),
              "The ambient dry-bulb temperature (Form 1F) was not found in lines 70 to 202 of the output file "
              "[fixture.OUT]");
    // Every segment print line holds " -  ", so removing those lines leaves no second-by-second
    // segment prints at all.
    EXPECT_EQ(failure(without_lines(text, " -  ")),
              "No second-by-second segment prints were found in the output file [fixture.OUT]");
    // Dropping one humidity leaves an abbreviated block with more temperatures than humidities.
    EXPECT_EQ(failure(replaced(text, "0.0123    0.0124", "0.0123")),
              "The abbreviated print at line 179 of the output file has fewer humidities than temperatures (line 180) "
              "[fixture.OUT]");
}

TEST(SiFixture, PressuresOnlyWithOptionsThreeAndFive) {
    // The fixture itself uses option 3; the loop swaps in the other options.
    for (const char* option : {"0", "2", "4", "5"}) {
        std::string text = replaced(fixture_text(), "SUPPLEMENTARY OUTPUT OPTION                           3",
                                    std::string("SUPPLEMENTARY OUTPUT OPTION                           ") + option);
        Results r = parse_text(text);
        // Of the options tried, only 5 yields the pressure table.
        EXPECT_EQ(r.data.contains("SSP"), option == std::string("5")) << option;
        // SI files are never read for supplementary train lines.
        EXPECT_FALSE(table(r, "TRA").has_column("Mode")) << option;
    }
}

TEST(SiFixture, AFailingFormIsReportedAndTheRestIsRead) {
    // A Form 9A heading put right after the node line makes Form 9 unreadable. The rest of the
    // file stays intact.
    std::string text = replaced(fixture_text(), "NODE NUMBER     1",
                                "NODE NUMBER     1\nINPUT VERIFICATION FOR TRAIN TYPE  1   HEAVY              FORM 9A");
    StatusLines gui;
    Results r = parse_text(text, &gui);
    // The Form 9 failure appears as a status line between the start and finish messages, and
    // parsing goes on.
    EXPECT_EQ(gui.lines,
              (std::vector<std::string>{"Parsing data from fixture.OUT.", "Error Processing Form 9 [fixture.OUT]",
                                        "Finished importing data from fixture.OUT."}));
    // Only the fact built from Form 9 is missing; the Form 8F facts and all four tables remain.
    EXPECT_FALSE(r.meta.contains("form9_df"));
    EXPECT_TRUE(r.meta.contains("form_8f_section"));
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST", "SSP", "TRA"}));
}

TEST(SiFixture, NeverStartedIsAlsoReported) {
    StatusLines gui;
    // Text cut before the first time line has no prints, so parsing throws. It still sends its
    // error to the sink first.
    EXPECT_THROW(parse_text(lines_before(fixture_text(), "TIME      0.00"), &gui), ReaderError);
    EXPECT_EQ(gui.lines.back(), "Error in reading output file. Simulation never started. [fixture.OUT]");
}

// ---- How a run ended -------------------------------------------------------------------

// The fixture's normal end: its last page header and "END OF SIMULATION".
const std::string kFixtureEnd =
    "       FILE: si-prints.inp                                                           SIMULATION TIME: 05 MAR "
    "2024 14:07:09\n"
    "\f       SES VERSION 6.6.2              KELVANE READER FIXTURE - SI PRINTS                                  "
    "PAGE:     9\n"
    "\n"
    "\n"
    "                                            END OF SIMULATION\n";

// Text up to, not including, the first occurrence. A missing needle is a non-fatal failure, and
// substr(0, npos) then returns the whole text.
std::string text_before(const std::string& text, std::string_view needle) {
    std::size_t at = text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return text.substr(0, at);
}

TEST(RunEnding, TheFixtureReadsAsComplete) {
    // The fixture ends with its footer and end line, so the run counts as complete with no
    // warnings.
    Results r = parse_text(fixture_text());
    EXPECT_TRUE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings, std::vector<std::string>{});
}

TEST(RunEnding, ACutOffFileKeepsEveryCompletePrint) {
    const std::string text = fixture_text();
    // What the file holds without its last print, ended as SES ends a run.
    Results expected = parse_text(text_before(text, "TIME 100000.00") + kFixtureEnd);
    ASSERT_TRUE(expected.notes.complete);
    const std::string warning =
        "/runs/fixture.OUT: SES did not finish this run: the file ends without the \"END OF SIMULATION\" line. "
        "The last print, which the end of the file cuts off, was left out; the tables end with the last complete "
        "print, at 200.00 s.";
    // Cut right after the time line, inside a number, in the middle of the
    // print, and after the whole print (which cannot be told from a cut
    // inside it).
    for (const std::string& cut :
         {text_before(text, "TIME 100000.00") + "TIME 100000.00 SECONDS                           1 TRAIN(S) ARE "
                                                "OPERATIONAL\n",
          text_before(text, "2234.5          66.7") + "2234.5          66.7           35.5",
          text_before(text, "           1 -  1 -  2        2200.0"), text_before(text, "       FILE: si-prints.inp"),
          text_before(text, "                                            END OF SIMULATION")}) {
        // Shows the last 60 characters of the cut; std::min keeps substr in range for shorter
        // texts.
        SCOPED_TRACE(cut.substr(cut.size() - std::min<std::size_t>(cut.size(), 60)));
        Results r = parse_text(cut);
        EXPECT_FALSE(r.notes.complete);
        EXPECT_EQ(r.notes.warnings, std::vector<std::string>{warning});
        // The cut file must give the same tables, each equal to the reference, with only the last
        // print dropped.
        EXPECT_EQ(codes(r), codes(expected));
        for (const auto& [code, t] : expected.data) EXPECT_EQ(table(r, code.c_str()), t) << code;
    }
}

TEST(RunEnding, AFileCutInsideItsFirstPrintFails) {
    // The cut falls inside the first print, so no complete print exists.
    const std::string text = text_before(fixture_text(), "    12 1.2345");
    EXPECT_EQ(failure(text),
              "No second-by-second segment prints were found in the output file [fixture.OUT]. The file "
              "/runs/fixture.OUT ends at line 155, inside its first print (at 0.00 s), so SES did not finish writing "
              "it.");
}

TEST(RunEnding, AFileCutInsideTheInputVerificationFails) {
    const std::string text = fixture_text();
    // Cut before the first time line, the failure also says where the file ends.
    EXPECT_EQ(failure(lines_before(text, "TIME      0.00")),
              "Error in reading output file. Simulation never started. [fixture.OUT]. The file /runs/fixture.OUT "
              "ends at line 149, inside the input verification, so SES did not finish writing it.");
    // With only three lines, Form 12 is never found. The cause names the file's end inside the
    // input verification.
    EXPECT_EQ(failure(first_lines(text, 3)),
              "Cannot find Form 12! Line variable 2 [fixture.OUT]. The file /runs/fixture.OUT ends at line 3, inside "
              "the input verification, so SES did not finish writing it.");
    // A run that SES did not simulate, without any time print.
    EXPECT_EQ(failure(lines_before(text, "TIME      0.00") +
                      "               END OF SES INPUT VERIFICATION.   2 ERRORS WERE FOUND.\n\n"
                      "               EXECUTION OF THIS SUBWAY ENVIRONMENT SIMULATION HAS BEEN SUPRESSED BY INPUT "
                      "ERRORS.\n"),
              "Error in reading output file. Simulation never started. [fixture.OUT]. SES did not run the simulation "
              "of /runs/fixture.OUT: its input verification found 2 input errors, so SES suppressed the run.");
}

// The harbour line example ends with a summary of the whole run after its
// last time print.
std::string harbour_text() { return test::read_file(test::source_dir() / "examples" / "harbour-line.OUT"); }

TEST(RunEnding, ACutInsideASummaryLeavesOutThatSummary) {
    const std::string text = harbour_text();
    // The full example reads as complete, and its summary table SA has one time, 60 s.
    Results full = parse_text(text);
    ASSERT_TRUE(full.notes.complete);
    ASSERT_EQ(distinct_times(table(full, "SA")), std::vector<double>{60});
    // Cut in the middle of the summary's second page.
    const std::size_t heading = text.find("SUMMARY OF SIMULATION FROM");
    ASSERT_NE(heading, std::string::npos);
    // Searching from the summary heading finds the station name inside the summary, not an earlier
    // mention.
    const std::size_t inside = text.find("HARBOUR STATION PLATFORM", heading);
    ASSERT_NE(inside, std::string::npos);
    // Ten bytes into that name puts the cut inside the summary page.
    Results r = parse_text(text.substr(0, inside + 10));
    EXPECT_FALSE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{
                  "/runs/fixture.OUT: SES did not finish this run: the file ends without the \"END OF SIMULATION\" "
                  "line. The last print, which the end of the file cuts off, was left out; the tables end with the "
                  "last complete print, at 60.00 s."});
    // The partial summary is left out entirely, so SA is absent, and the other tables equal the
    // full read.
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST", "TRA"}));
    for (const char* code : {"SSA", "SST", "TRA"}) EXPECT_EQ(table(r, code), table(full, code)) << code;
}

// The termination lines of a run that SES stopped on a simulation error.
const std::string kTerminated =
    "         THIS SIMULATION IS TERMINATED BECAUSE THE NUMBER OF ALLOWABLE SIMULATION ERRORS\n"
    "         OR AN IRRECOVERABLE ERROR HAS BEEN ENCOUNTERED\n\n\n";

std::string simulation_error(int type) {
    // One error block of the given type: the heading line, the criterion line and three blank
    // lines.
    return "SIMULATION *ERROR* TYPE   " + std::to_string(type) +
           "          ********************************************************************************\n"
           "          THERMODYNAMIC VELOCITY-TIME STABILITY CRITERIA HAS BEEN EXCEEDED.\n\n\n\n";
}

TEST(RunEnding, SimulationErrors) {
    const std::string text = fixture_text();
    // All of the fixture before its last print.
    const std::string before_last = text_before(text, "TIME 100000.00");
    // The last print alone, from its time line up to the page footer.
    const std::string last_print = text_before(text, "       FILE: si-prints.inp").substr(before_last.size());
    // The full read is the reference for cases whose tables should not change.
    Results full = parse_text(text);

    // Stopped: the print after the error is the state at the error and is kept.
    Results stopped = parse_text(before_last + simulation_error(5) + last_print + kTerminated);
    EXPECT_FALSE(stopped.notes.complete);
    EXPECT_EQ(stopped.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: SES stopped the run at 100000.00 s on simulation error "
                                       "type 5 (\"SIMULATION *ERROR* TYPE 5\"); the tables end with the last print, "
                                       "at 100000.00 s."});
    // Stopping on an error drops nothing that the full read has.
    for (const auto& [code, t] : full.data) EXPECT_EQ(table(stopped, code.c_str()), t) << code;

    // No print after the error: its time is the current one.
    Results no_print = parse_text(before_last + simulation_error(6) + kTerminated);
    EXPECT_EQ(no_print.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: SES stopped the run at 200.00 s on simulation error type 6 "
                                       "(\"SIMULATION *ERROR* TYPE 6\"); the tables end with the last print, at "
                                       "200.00 s."});

    // Errors that the run went on after, then one that stopped it.
    Results several = parse_text(replaced(before_last, "TIME    200.00", simulation_error(7) + "TIME    200.00") +
                                 simulation_error(5) + last_print + kTerminated);
    EXPECT_EQ(several.notes.warnings,
              (std::vector<std::string>{"/runs/fixture.OUT: SES stopped the run at 100000.00 s on simulation error "
                                        "type 5 (\"SIMULATION *ERROR* TYPE 5\"); the tables end with the last print, "
                                        "at 100000.00 s.",
                                        "/runs/fixture.OUT: SES reported 2 simulation errors before it stopped the "
                                        "run; the first is type 7 at 200.00 s."}));

    // Errors that the run was allowed to pass: complete, with a note.
    Results allowed = parse_text(replaced(text, "TIME    200.00", simulation_error(7) + "TIME    200.00"));
    Results passed = parse_text(before_last + simulation_error(3) + last_print + kFixtureEnd);
    EXPECT_TRUE(passed.notes.complete);
    EXPECT_EQ(passed.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: SES reported 1 simulation error and went on, as the "
                                       "allowable simulation errors of Form 1C let it; the first is type 3 at "
                                       "100000.00 s."});
    // An allowed error changes no table.
    for (const auto& [code, t] : full.data) EXPECT_EQ(table(passed, code.c_str()), t) << code;
    EXPECT_TRUE(allowed.notes.complete);
    EXPECT_EQ(allowed.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: SES reported 1 simulation error and went on, as the "
                                       "allowable simulation errors of Form 1C let it; the first is type 7 at "
                                       "200.00 s."});

    // A cut-off file with an error: both are said.
    Results cut = parse_text(before_last + simulation_error(5) + "TIME 100000.00 SECONDS      1 TRAIN(S) ARE\n");
    EXPECT_FALSE(cut.notes.complete);
    EXPECT_EQ(cut.notes.warnings.size(), 2u);
    EXPECT_EQ(cut.notes.warnings.at(1),
              "/runs/fixture.OUT: SES reported 1 simulation error before the file ends; the first is type 5 at "
              "100000.00 s.");
}

// ---- Values SES could not fit, stray NUL bytes ----------------------------------------------

// True when the two cells hold the same value (two missing values are the same).
bool same_cell(const Column& a, std::size_t ra, const Column& b, std::size_t rb) {
    // Two missing cells are equal, and a missing cell against a present one is not.
    if (a.is_missing(ra) || b.is_missing(rb)) return a.is_missing(ra) == b.is_missing(rb);
    // A text cell only equals a text cell with the same string.
    if (a.is_text() || b.is_text()) return a.is_text() && b.is_text() && a.text(ra) == b.text(rb);
    const double x = a.real(ra), y = b.real(rb);
    // NaN never equals itself with ==, so two NaNs are treated as the same value here.
    return x == y || (std::isnan(x) && std::isnan(y));
}

// Compares only as many levels as both the key and the index have. An empty key matches every row.
bool starts_with_key(const Table& t, std::size_t row, const std::vector<double>& key) {
    for (std::size_t k = 0; k < key.size() && k < t.index().size(); ++k)
        if (t.index()[k].real(row) != key[k]) return false;
    return true;
}

TEST(DamagedValues, TheFieldIsMissingAndEveryOtherValueIsKept) {
    struct Case {
        const char* what;
        std::string from, to;
        const char* code;
        // The cell's fixture line that the warning must name.
        std::vector<double> key;  // of the row or rows that lose the value
        const char* column;
        std::size_t line;
    };
    // In the NUL case, the literal is split so "\0" is not read together with the following "00"
    // as one octal escape. The explicit length 17 keeps the embedded NUL in the std::string.
    const std::vector<Case> cases = {
        {"detailed segment line", "35.50     0.02234", "*****     0.02234", "SST", {100000, 1, 1}, "Air_Temp", 215},
        {"train line",
         "900.00  40.00    0.50  12.30   0.85    15000.",
         "900.00  40.00    0.50  12.30   0.85    ******",
         "TRA",
         {100000, 1},
         "Tractive_Effort",
         209},
        {"NUL inside a number",
         "36.00     0.02200",
         std::string("36.00     0.02\0"
                     "00",
                     17),
         "SST",
         {100000, 1, 2},
         "Humidity",
         216},
        {"wall line", "24.00        1234.5", "24.00        ******", "SST", {0, 1, 1}, "Convection_to_Wall", 163},
        {"pressure pair", "   7 4.125", "   7 *****", "SSP", {100000, 7}, "Pressure_Change", 213},
        {"abbreviated temperature",
         "200.000     5.00      25.5",
         "200.000     5.00      ****",
         "SST",
         {200, 1, 1},
         "Air_Temp",
         198},
        {"abbreviated humidity",
         "0.0101    0.0102    0.0103    0.0104    0.0105    0.0106    0.0107    0.0108\n"
         "                                        38.0      39.0\n"
         "                                      0.0109    0.0110\n\nTIME 100000.00",
         "0.0101    0.0102    ******    0.0104    0.0105    0.0106    0.0107    0.0108\n"
         "                                        38.0      39.0\n"
         "                                      0.0109    0.0110\n\nTIME 100000.00",
         "SST",
         {200, 4, 3},
         "Humidity",
         203},
        {"abbreviated airflow", "200.000     5.00", "*******     5.00", "SSA", {200, 1}, "Airflow", 198},
        {"cooling pipe line",
         "13.50         5567.8",
         "*****         5567.8",
         "SST",
         {100000, 2, 1},
         "Working_Fluid_Temp",
         219},
    };
    const std::string text = fixture_text();
    // The undamaged read is the reference for every case.
    const Results clean = parse_text(text);
    // For each case, exactly one cell of the damaged column may be missing. Every other cell must
    // equal the reference, apart from the actual airflow derived from it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Results r = parse_text(replaced(text, c.from, c.to));
        EXPECT_FALSE(r.notes.complete);
        // One damaged value gives one warning, naming its fixture line, table and column.
        EXPECT_EQ(
            r.notes.warnings,
            std::vector<std::string>{"/runs/fixture.OUT: 1 value could not be read and is missing from the tables (SES "
                                     "printed asterisks where a number "
                                     "did not fit its field, or a NUL byte broke the number); the first is at line " +
                                     std::to_string(c.line) + ", table " + c.code + ", column " + c.column + "."});
        // Table set, row counts, column names and index levels must all be unchanged; only cell
        // values may differ.
        ASSERT_EQ(codes(r), codes(clean));
        std::size_t missing = 0;
        for (const auto& [code, want] : clean.data) {
            const Table& got = table(r, code.c_str());
            ASSERT_EQ(got.rows(), want.rows()) << code;
            ASSERT_EQ(got.column_names(), want.column_names()) << code;
            for (std::size_t k = 0; k < want.index().size(); ++k) EXPECT_EQ(got.index()[k], want.index()[k]) << code;
            for (const std::string& name : want.column_names())
                for (std::size_t row = 0; row < want.rows(); ++row) {
                    if (same_cell(got.column(name), row, want.column(name), row)) continue;
                    // Only the damaged value, and the actual airflow made from it, may differ: they are missing.
                    const bool expected_here =
                        starts_with_key(want, row, c.key) &&
                        ((code == c.code && name == c.column) ||
                         (code == "SST" && name == "Actual_Airflow_KV" &&
                          (std::string(c.column) == "Air_Temp" || std::string(c.column) == "Airflow")));
                    // An allowed difference must also be a missing cell, not a wrong number.
                    EXPECT_TRUE(expected_here && got.column(name).is_missing(row))
                        << code << " " << name << " row " << row;
                    missing += code == c.code && name == c.column;
                }
        }
        EXPECT_EQ(missing, 1u);
    }
}

TEST(DamagedValues, ANulWhereABlankBelongsLosesNothing) {
    const std::string text = fixture_text();
    // The explicit length 20 keeps the NUL, which stands among the blanks between two numbers.
    Results r = parse_text(replaced(text, "2234.5          66.7", std::string("2234.5      \0   66.7", 20)));
    // A NUL among blanks costs nothing, so the run stays complete and only a note is given.
    EXPECT_TRUE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: 1 NUL byte where a blank belongs was read as a blank (line "
                                       "215); no value was lost."});
    Results clean = parse_text(text);
    for (const auto& [code, t] : clean.data) EXPECT_EQ(table(r, code.c_str()), t) << code;
}

// A time line read through a patched copy: the time outlives the copy,
// which the next damaged line overwrites, so the time must be the file's.
TEST(DamagedValues, ATimeReadThroughAPatchedCopyOutlivesTheCopy) {
    std::string text = fixture_text();
    // The last time line before the cut holds a NUL where a blank belongs,
    // and a longer line of its print holds asterisks.
    const std::string time_line = "TIME    200.00 SECONDS                           1 TRAIN(S)";
    // rfind takes the last such time line, which belongs to the 200 s print.
    const std::size_t time_at = text.rfind(time_line);
    ASSERT_NE(time_at, std::string::npos);
    // Offset 30 falls among the blanks after "SECONDS", so the time itself is intact.
    text[time_at + 30] = '\0';
    const std::string segment_line = "    1 -  1         200.000     5.00      25.5      25.6";
    const std::size_t line_at = text.find(segment_line, time_at);
    ASSERT_NE(line_at, std::string::npos);
    // The last four characters, the second temperature "25.6", become asterisks, so that line is
    // read through a patched copy.
    text.replace(line_at + segment_line.size() - 4, 4, "****");
    // Cut inside the next print, so that the notes name the last time kept.
    text = text.substr(0, text.find("    12 3.0000") + 5);
    Results r = parse_text(text);
    EXPECT_FALSE(r.notes.complete);
    ASSERT_FALSE(r.notes.warnings.empty());
    // The notes name 200.00 s, so the time survived the later patched line.
    EXPECT_NE(r.notes.warnings[0].find("the tables end with the last complete print, at 200.00 s."), std::string::npos)
        << r.notes.warnings[0];
    EXPECT_EQ(at(table(r, "SSA"), {200, 1}, "Airflow"), 200.0);
    EXPECT_EQ(at(table(r, "SST"), {200, 1, 1}, "Air_Temp"), 25.5);
    // Only the overwritten temperature is missing; sub-segment 1's value is kept.
    EXPECT_TRUE(std::isnan(at(table(r, "SST"), {200, 1, 2}, "Air_Temp")));
}

TEST(DamagedValues, ALineOfNulBytesIsSaid) {
    // Disks that lose data after a crash fill whole stretches with NUL bytes.
    const std::string text = fixture_text();
    const std::string line = "           1 -  1 -  2        2200.0          60.0           36.00     0.02200";
    // The replacement has the same length, so later line positions in the file stay the same.
    Results r = parse_text(replaced(text, line, std::string(line.size(), '\0')));
    EXPECT_FALSE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: 1 line that holds NUL bytes matches no print line and was "
                                       "passed over (line 216): what it held is missing from the tables."});
    // Nothing of the lost line is placed in the table.
    EXPECT_EQ(row_of(table(r, "SST"), {100000, 1, 2}), kNoRow);
}

TEST(DamagedValues, RowsWithoutAKeyOrATimeAreNotKept) {
    const std::string text = fixture_text();
    const Results clean = parse_text(text);
    // A sub-segment number and a train number that cannot be read: the rows
    // cannot be placed. Every value of such a line is counted.
    Results r = parse_text(replaced(replaced(text, "  1 -  1 -  2        2200.0", "  1 -  1 - **        2200.0"),
                                    "  1   1 1    900.00", "***   1 1    900.00"));
    EXPECT_FALSE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: 2 values could not be read and are missing from the tables "
                                       "(SES printed asterisks where a number did not fit its field, or a NUL byte "
                                       "broke the number); the first is at line 209, table TRA, column Train_Number."});
    EXPECT_EQ(row_of(table(r, "TRA"), {100000, 1}), kNoRow);
    EXPECT_EQ(row_of(table(r, "SST"), {100000, 1, 2}), kNoRow);
    // Only the row without a key is dropped; the other sub-segment of the segment keeps its
    // values.
    EXPECT_EQ(table(r, "SST").rows(), table(clean, "SST").rows() - 1);
    EXPECT_EQ(at(table(r, "SST"), {100000, 1, 1}, "Air_Temp"), 35.5);

    // A time that cannot be read: the print's rows are left out rather than
    // given the time of the print before.
    Results t = parse_text(replaced(text, "TIME 100000.00", "TIME ****00.00"));
    EXPECT_EQ(distinct_times(table(t, "SSA")), (std::vector<double>{0, 200}));
    // The SSA table equals a read of the file ended normally before that print.
    EXPECT_EQ(table(t, "SSA"), [&] {
        Results before = parse_text(text_before(text, "TIME 100000.00") + kFixtureEnd);
        return table(before, "SSA");
    }());
    EXPECT_EQ(t.notes.warnings.size(), 1u);
    // The warning names the time column of SSA as the first value lost.
    EXPECT_NE(t.notes.warnings.at(0).find("line 207, table SSA, column Time."), std::string::npos);
}

TEST(DamagedValues, AStandInNeverMovesValuesIntoOtherColumns) {
    // Two neighbouring fields that both overflow touch each other: one run of
    // asterisks stands where two numbers were. Read as one number, it would
    // move every later field of the train line one column to the left (the
    // motor efficiency column is optional). Such a line is left out, and said.
    const std::string text = fixture_text();
    // Two adjacent fields become one run of asterisks, so field positions after it can no longer
    // be known.
    Results r = parse_text(replaced(text, "900.00  40.00    0.50  12.30   0.85    15000.  250.00",
                                    "900.00  40.00    0.50  12.30   0.85  ****************"));
    EXPECT_FALSE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{"/runs/fixture.OUT: 1 value could not be read and is missing from the tables "
                                       "(SES printed asterisks where a number did not fit its field, or a NUL byte "
                                       "broke the number); the first is at line 209, table TRA, column "
                                       "Tractive_Effort."});
    EXPECT_EQ(row_of(table(r, "TRA"), {100000, 1}), kNoRow);
    const Results clean = parse_text(text);
    // Only the damaged train row is dropped; every other table equals the clean read.
    EXPECT_EQ(table(r, "TRA").rows(), table(clean, "TRA").rows() - 1);
    for (const char* code : {"SSA", "SST", "SSP"}) EXPECT_EQ(table(r, code), table(clean, code)) << code;
}

TEST(DamagedValues, TheMarkFinderAgreesWithALookAtEachLine) {
    // Lines over several of the finder's chunks, a few with marks, asked in
    // order, and then again going back as the scan does.
    std::string text;
    // 6000 numbered lines, enough to span several of the finder's chunks.
    for (int i = 0; i < 6000; ++i) {
        std::string line = "  " + std::to_string(i) + " -  1          24.00        1234.5          12.3";
        // Asterisks go on lines where i % 997 == 5: 5, 1002, 1999, 2996, 3993, 4990 and 5987.
        if (i % 997 == 5) line[20] = '*';
        // NULs go on lines where i % 1499 == 7: 7, 1506, 3005 and 4504. No line gets both, so 11
        // lines are marked.
        if (i % 1499 == 7) line[25] = '\0';
        text += line + "\n";
    }
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset, length
    for (std::size_t at = 0; at < text.size();) {
        // Every line ends with "\n", so find never returns npos here.
        std::size_t end = text.find('\n', at) + 1;
        lines.emplace_back(at, end - at);
        at = end;
    }
    // The reference answer, by searching each whole line for '*' or NUL.
    auto naive = [&](std::size_t k) {
        std::string_view l = std::string_view(text).substr(lines[k].first, lines[k].second);
        return l.find('*') != std::string_view::npos || l.find('\0') != std::string_view::npos;
    };
    detail::MarkFinder finder;
    std::size_t marked = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Asked in order first, so the finder's forward path is checked line by line.
        ASSERT_EQ(finder.marked(text, lines[k].first, lines[k].second), naive(k)) << k;
        marked += naive(k);
    }
    EXPECT_EQ(marked, 11u);
    // Then out of order and backwards, across chunks and around marked lines, as the scan does
    // when it goes back.
    for (std::size_t k : {5000u, 4990u, 5u, 6u, 4u, 1506u, 1505u, 5987u, 2u})
        EXPECT_EQ(finder.marked(text, lines[k].first, lines[k].second), naive(k)) << k;
}

TEST(DamagedValues, PatchedCopies) {
    // spans are half-open [begin, end) ranges of the replaced characters. blank_nuls counts NULs
    // that stood among blanks and became blanks.
    struct Case {
        std::string line;
        detail::StandIn stand_in;
        std::string patched;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::size_t blank_nuls;
    };
    using detail::StandIn;
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"  12  *****   3.5\n", StandIn::Decimal, "  12  0.000   3.5\n", {{6, 11}}, 0},
        {"  12  *****   3.5\n", StandIn::Point, "  12  0000.   3.5\n", {{6, 11}}, 0},
        {"  12  *****   3.5\n", StandIn::Whole, "  12  00000   3.5\n", {{6, 11}}, 0},
        // Runs that touch a neighbour give it a blank.
        {"  95.7******\n", StandIn::Decimal, "  95.7 0.000\n", {{6, 12}}, 0},
        {"  ******95.7\n", StandIn::Whole, "  00000 95.7\n", {{2, 8}}, 0},
        // A NUL in a number breaks all of it; one between blanks breaks nothing.
        {"  1.2\0"
         "5  7.0\n"s,
         StandIn::Decimal,
         "  0.000  7.0\n",
         {{2, 7}},
         0},
        {" \0"
         "12.5 \0 7.0\n"s,
         StandIn::Whole,
         " 00000   7.0\n",
         {{1, 6}},
         1},
        {"  \0\0  7.0\0\n"s, StandIn::Whole, "      0000\n", {{6, 10}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patched);
        detail::PatchedLine p;
        p.patch(c.line, c.stand_in);
        EXPECT_EQ(p.text, c.patched);
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (const auto& s : p.spans) spans.emplace_back(s.begin, s.end);
        EXPECT_EQ(spans, c.spans);
        EXPECT_EQ(p.blank_nuls, c.blank_nuls);
    }
}

// ---- Files that are not SES output ------------------------------------------------------------

TEST(NotSesOutput, TextsWorkbooksAndBinaryFilesAreRefusedAtOnce) {
    test::TempDir dir;
    // Binary data of one mebibyte, far past the 70 lines the check looks at.
    std::string binary(1 << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "Tunnel ventilation notes\nSES runs to do: 3\nTIME 10.00 SECONDS 1 TRAIN\n"},
        {"results.h5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(4000, '\0')},
        {"input.xlsx", "PK\x03\x04" + binary.substr(0, 5000)},
        {"big.bin", binary},
        {"blank.OUT", std::string(200, '\n')},
    };
    // Each file must be refused by the first-lines check with the same message, whatever its
    // content.
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        test::write_file(dir / name, content);
        try {
            parse_file(dir / name);
            FAIL() << "no failure";
        } catch (const ReaderError& e) {
            EXPECT_EQ(std::string(e.what()),
                      (dir / name).string() +
                          " does not look like an SES output file: its first 70 lines hold neither the SES banner "
                          "(such as \"SUBWAY ENVIRONMENT SIMULATION\" or \"SES VER 4.10\") nor the start of its "
                          "input verification (\"INPUT VERIFICATION OF GENERAL DATA\").");
        }
    }
    // An empty file gets a message of its own.
    test::write_file(dir / "empty.OUT", "");
    try {
        parse_file(dir / "empty.OUT");
        FAIL() << "no failure";
    } catch (const ReaderError& e) {
        EXPECT_EQ(std::string(e.what()), (dir / "empty.OUT").string() + " is empty: it is not an SES output file.");
    }
    // The markers must be in the first 70 lines.
    const std::string text = fixture_text();
    // 80 leading blank lines push the fixture's markers past the first 70 lines, so it is refused.
    EXPECT_NE(failure(std::string(80, '\n') + text).find("does not look like an SES output file"), std::string::npos);
    // With 60 blank lines the markers stay inside, so any failure is about something else.
    EXPECT_EQ(failure(std::string(60, '\n') + text).find("does not look like an SES output file"), std::string::npos);
}

TEST(ParseFile, FileTimeAndMissingFile) {
    test::TempDir dir;
    fs::path file = dir / "run.OUT";
    test::write_file(file, fixture_text());
    // tm_year counts from 1900, tm_mon from 0, and tm_isdst = -1 lets mktime decide daylight
    // saving for the local time given.
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 14;
    when.tm_min = 7;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    auto sys = std::chrono::system_clock::from_time_t(std::mktime(&when));
    // The file's modification time is set so that the file_time fact, formatted in local time, has
    // a known value.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
    Results r = parse_file(file);
    EXPECT_EQ(meta_text(r.meta, "file_time"), "2024-03-05, 14:07:09");
    EXPECT_EQ(meta_text(r.meta, "file_path"), file.string());

    try {
        parse_file(dir / "absent.OUT");
        FAIL() << "no failure";
    } catch (const ReaderError& e) {
        // An absent file fails with the system's reason and the bare file name in brackets.
        EXPECT_STREQ(e.what(), "Cannot open the output file: No such file or directory [absent.OUT]");
    }
}

// The fixture with 20 MB of blank lines before its prints at 200 s, and old
// Mac line ends (a lone carriage return) in those prints only: read as they
// are, they would run into one line with the next print's time line.
std::string with_late_mac_line_ends(const std::string& text) {
    // The prints at 200 s lie between these two time lines.
    const std::size_t from = text.find("TIME    200.00 SECONDS"), to = text.find("TIME 100000.00 SECONDS");
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
    // Inserts 20 MiB (20 << 20 bytes) of newlines before those prints.
    std::string out = text.substr(0, from) + std::string(std::size_t{20} << 20, '\n');
    // Inside those prints only, each "\n" becomes a lone "\r".
    for (char c : text.substr(from, to - from)) out += c == '\n' ? '\r' : c;
    return out + text.substr(to);
}

TEST(ParseFile, LargeFilesGiveTheSameTables) {
    // Large files may be mapped instead of read, and those with Windows line
    // ends or code-page bytes are then converted: the tables are the same.
    const std::string text = fixture_text();
    Results small = parse_text(text);
    test::TempDir dir;
    std::string windows;
    // The whole text with "\r\n" line ends.
    for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string accented = replaced(text, "SI PRINTS", "SI PRINTS \xB0");
    const std::string late = with_late_mac_line_ends(text);
    for (const auto& [name, body, end] :
         {std::tuple{"big.OUT", text, std::string("\n")}, std::tuple{"big-crlf.OUT", windows, std::string("\r\n")},
          std::tuple{"big-accent.OUT", accented, std::string("\n")},
          std::tuple{"big-late-cr.OUT", late, std::string("\n")}}) {
        SCOPED_TRACE(name);
        std::string big = body;
        while (big.size() < (std::size_t{20} << 20)) big += end;  // blank lines, which the scan passes over
        test::write_file(dir / name, big);
        StatusLines gui;
        Results r = parse_file(dir / name, &gui);
        EXPECT_TRUE(r.notes.complete);
        EXPECT_EQ(r.notes.warnings, std::vector<std::string>{});
        // Each large file must give the same four tables as the small in-memory read, with no
        // notes.
        for (const char* code : {"SSA", "SST", "SSP", "TRA"}) EXPECT_EQ(table(r, code), table(small, code)) << code;
    }
}

// ---- Real SES files ------------------------------------------------------------------------

Results read_real(const fs::path& file, std::string_view conversion = "") {
    StatusLines gui;
    // The sink's status lines are thrown away.
    return parse_file(file, &gui, conversion);
}

TEST(RealFiles, EveryFileWithPrintsReads) {
    KV_SHARED_DATA_OR_SKIP(data);
    for (const char* folder : {"openses", "ses41"})
        for (const auto& entry : fs::directory_iterator(data / "ses-output" / folder)) {
            SCOPED_TRACE(entry.path().filename().string());
            Results r;
            ASSERT_NO_THROW(r = read_real(entry.path()));
            ASSERT_TRUE(r.data.contains("SSA"));
            EXPECT_EQ(meta_text(r.meta, "ses_version"), "IP");
        }
}

TEST(RealFiles, TablesHoldWhatTheFileSays) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results r = read_real(data / "ses-output/openses/normal-41.PRN");
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST", "TRA", "SA", "ST", "PER", "TES", "HSA", "ECS"}));
    // "           1 -  1 -  1          -0.2           0.4           89.98     0.02018     39943.6     133.1" at 270 s
    EXPECT_EQ(at(table(r, "SSA"), {270, 1}, "Airflow"), 39943.6 / 1000);  // cfm printed, kcfm kept
    EXPECT_EQ(at(table(r, "SSA"), {270, 1}, "Air_Velocity"), 133.1);
    EXPECT_EQ(at(table(r, "SST"), {270, 1, 1}, "Latent"), 0.4);
    EXPECT_EQ(at(table(r, "SST"), {270, 3, 2}, "Air_Temp"), 90.49);
    // IP uses the Rankine offset: (89.98 + 459.69) × 39.9436 / (90 + 459.69).
    EXPECT_NEAR(at(table(r, "SST"), {270, 1, 1}, "Actual_Airflow_KV"), (89.98 + 459.69) * 39.9436 / (90 + 459.69),
                1e-12);
    // Abbreviated print at 180 s: "    9 -  9      -378303.4   -540.4      95.7      96.3      96.8      97.0"
    EXPECT_EQ(at(table(r, "SSA"), {180, 9}, "Airflow"), -378303.4 / 1000);
    EXPECT_EQ(at(table(r, "SST"), {180, 9, 4}, "Air_Temp"), 97.0);
    EXPECT_EQ(at(table(r, "SST"), {180, 9, 4}, "Humidity"), 0.0181);
    // "  7   1 1   2787.13   5.40      3.00      109.   15.78  ..." at 270 s
    EXPECT_EQ(at(table(r, "TRA"), {270, 7}, "Location"), 2787.13);
    EXPECT_EQ(at(table(r, "TRA"), {270, 7}, "Air_Drag"), 109.0);
    // This train line has no motor efficiency, so the cell is NaN.
    EXPECT_TRUE(std::isnan(at(table(r, "TRA"), {270, 7}, "Motor_Eff")));
    // Summary from 270 to 360 s: "AIR FLOW RATE ( CFM )  1 -  3   447888.  302.1 ..."
    EXPECT_EQ(at(table(r, "SA"), {360, 3}, "Max_Airflow"), 447888.0 / 1000);
    EXPECT_EQ(at(table(r, "ST"), {360, 3, 2}, "Average_Positive_Dry_Bulb"), 91.5);
    EXPECT_EQ(table(r, "SSA").column("Title").text(row_of(table(r, "SSA"), {270, 1})),
              "WEST PORTAL TO 1100 FT - ROUTE 1");
}

TEST(RealFiles, FactsOfTheInputVerification) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results normal = read_real(data / "ses-output/openses/normal-41.PRN");
    std::vector<std::string> keys;
    for (const auto& [key, fact] : normal.meta) keys.push_back(key);
    // The exact meta keys, in their iteration order.
    EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "file_time", "ses_version", "form3_pressure",
                                              "damper_position", "form5_fan_data", "jet_fan_data", "form_8f_segment",
                                              "form_8f_section", "form9_df"}));
    const Value* dampers = meta_value(normal.meta, "damper_position");
    ASSERT_TRUE(dampers && dampers->is_map());
    ASSERT_FALSE(dampers->as_map().empty());
    // Each damper entry has an integer segment key and an OPEN or CLOSED state.
    for (const auto& [segment, state] : dampers->as_map()) {
        EXPECT_TRUE(std::holds_alternative<std::int64_t>(segment));
        EXPECT_TRUE(state == Value("OPEN") || state == Value("CLOSED"));
    }
    EXPECT_NE(meta_table(normal.meta, "form9_df"), nullptr);

    // A run without trains or routes: those facts are present and empty.
    Results none = read_real(data / "ses-output/ses41/SES-056-no-routes.PRN");
    // In a run without trains or routes, these keys are still present and hold none.
    for (const char* key : {"form_8f_segment", "form_8f_section", "form9_df", "form5_fan_data"}) {
        const Value* v = meta_value(none.meta, key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_TRUE(v->is_none()) << key;
    }
}

TEST(RealFiles, BuildsThatPrintNoVersionMarkerAreIp) {
    KV_SHARED_DATA_OR_SKIP(data);
    for (const char* name : {"normal-41GF.OUT", "inferno-41GF.OUT"}) {
        SCOPED_TRACE(name);
        Results out = read_real(data / "ses-output/openses" / name);
        EXPECT_EQ(meta_text(out.meta, "ses_version"), "IP");
    }
    // Read as IP, airflows are kcfm and the actual airflow uses the
    // Rankine offset: "    2 -  3      -110709.5   -586.7      85.0 ...      110.8" at 10 s, ambient 85.0 DEG F.
    Results out = read_real(data / "ses-output/openses/inferno-41GF.OUT");
    // Read as IP, the airflow is divided by 1000.
    EXPECT_EQ(at(table(out, "SSA"), {10, 3}, "Airflow"), -110709.5 / 1000);
    EXPECT_EQ(at(table(out, "SST"), {10, 3, 8}, "Air_Temp"), 110.8);
    // Ambient is 85 °F, so the ratio is (110.8 + 459.69) / (85 + 459.69) times −110.7095.
    EXPECT_NEAR(at(table(out, "SST"), {10, 3, 8}, "Actual_Airflow_KV"), (110.8 + 459.69) * -110.7095 / (85 + 459.69),
                1e-12);
}

TEST(RealFiles, AbbreviatedPrintsWithSmallAirflowsAreKept) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results r = read_real(data / "ses-output/ses41/SES-000-impl-impl-0.PRN");
    const Table& ssa = table(r, "SSA");
    std::vector<double> times = distinct_times(ssa);
    ASSERT_GE(times.size(), 4u);
    // The first four print times must be consecutive. A zero-airflow abbreviated print at 5 s must
    // not be skipped.
    EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 4), (std::vector<double>{0, 5, 10, 15}));
    // "  102 -102            0.0      0.0      83.9      83.9      83.9      83.9      83.9      80.0 ..." at 5 s
    EXPECT_EQ(at(ssa, {5, 102}, "Airflow"), 0.0);
    EXPECT_EQ(at(table(r, "SST"), {5, 102, 1}, "Air_Temp"), 83.9);
    EXPECT_EQ(at(table(r, "SST"), {5, 102, 6}, "Air_Temp"), 80.0);
}

TEST(RealFiles, SupplementaryTrainLinesOfStoppedTrainsAreKept) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results r = read_real(data / "ses-output/ses41/SES-043-fire-3.PRN");
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST", "SSP", "TRA"}));
    const Table& tra = table(r, "TRA");
    ASSERT_TRUE(tra.has_column("Propul_Sens"));
    // Every TRA row has a Mode value, so no row lacks its supplementary line.
    for (std::size_t row = 0; row < tra.rows(); ++row)
        ASSERT_FALSE(std::isnan(tra.column("Mode").real(row))) << "no supplementary values in row " << row;
    // "  1   1 1   0      190800.     0.     0.      0.     0.000     0.000     0.000    -0.000     0.298   0.0000"
    EXPECT_EQ(at(tra, {10, 1}, "Auxilaries"), 190.8);
    EXPECT_EQ(at(tra, {10, 1}, "Propul_Sens"), 0.0);
    EXPECT_EQ(at(tra, {10, 1}, "Aux_Sens"), 0.298);
    EXPECT_EQ(at(tra, {10, 1}, "Location"), 15750.0);
    // "   101  0.00090   102 -0.00268   103  0.00014 ..." and "  101 -101         -636.1     -1.5      77.0 ..."
    EXPECT_EQ(at(table(r, "SSP"), {10, 102}, "Pressure_Change"), -0.00268);
    EXPECT_EQ(at(table(r, "SSA"), {10, 101}, "Airflow"), -636.1 / 1000);
    EXPECT_EQ(at(table(r, "SST"), {10, 101, 10}, "Humidity"), 0.0113);
}

TEST(RealFiles, SupplementaryTrainLinesNeedTheTrainLengths) {
    KV_SHARED_DATA_OR_SKIP(data);
    std::string text =
        without_lines(test::read_file(data / "ses-output/ses41/SES-043-fire-3.PRN"), "TOTAL LENGTH OF TRAIN");
    StatusLines gui;
    try {
        detail::parse_bytes(text, {"SES-043-fire-3.PRN", "SES-043-fire-3.PRN", ""}, &gui, "");
        FAIL() << "no failure";
    } catch (const ReaderError& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot read the train supplementary prints: the train lengths of Form 9 are not available "
                     "[SES-043-fire-3.PRN]");
    }
    // The Form 9 failure was reported on the sink before the fatal error was thrown.
    EXPECT_EQ(gui.lines.at(1), "Error Processing Form 9 [SES-043-fire-3.PRN]");
}

TEST(RealFiles, SupplementaryOptionFourGivesNoPressures) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results r = read_real(data / "ses-output/ses41/SES-064-density-adjustments.PRN");
    // Option 4 gives no pressure table.
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "SST"}));
}

TEST(RealFiles, RunsWithoutTemperaturesGiveAirflows) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results jet = read_real(data / "ses-output/ses41/SES-oddity-jet-fans-1.PRN");
    EXPECT_EQ(codes(jet), (std::vector<std::string>{"SSA", "TRA"}));
    EXPECT_EQ(at(table(jet, "SSA"), {10, 101}, "Airflow"), -18221.6 / 1000);  // "  101 -101       -18221.6    -95.9"
    EXPECT_EQ(at(table(jet, "SSA"), {10, 102}, "Air_Velocity"), -26.0);

    Results none = read_real(data / "ses-output/ses41/SES-056-no-routes.PRN");
    EXPECT_EQ(codes(none), (std::vector<std::string>{"SSA"}));
    EXPECT_EQ(at(table(none, "SSA"), {10, 103}, "Airflow"), 50388.0 / 1000);  // "  103 -103        50388.0     72.0"
    // Every one of the 101 prints is kept with airflows only.
    EXPECT_EQ(distinct_times(table(none, "SSA")).size(), 101u);
}

TEST(RealFiles, DamagedFilesEndInAResultOrOneClearFailure) {
    KV_SHARED_DATA_OR_SKIP(data);
    // What each file gives: its failure text (with %s for the file's path), or "" for a result.
    const std::string ends_early =
        ". The file %s ends at line %n, inside the input verification, so SES did not "
        "finish writing it.";
    // Files that should read give ""; failures give their message with placeholders: %s for the
    // path, %f for the file name, %n for the line count.
    const std::map<std::string, std::string> expected = {
        {"SES-fault-8004-truncated-header.PRN",
         "%s does not look like an SES output file: its first 70 lines hold neither the SES banner (such as "
         "\"SUBWAY ENVIRONMENT SIMULATION\" or \"SES VER 4.10\") nor the start of its input verification "
         "(\"INPUT VERIFICATION OF GENERAL DATA\")."},
        {"SES-fault-8022-no-footer.PRN", "Cannot find Form 12! Line variable 58 [%f]" + ends_early},
        {"SES-fault-8033-no-segments.PRN", "No second-by-second segment prints were found in the output file [%f]"},
        {"SES-fault-8041-ends-early.PRN", "Cannot find Form 12! Line variable 88 [%f]" + ends_early},
        {"SES-fault-8061-reads-past-EOL.PRN", "Cannot find Form 12! Line variable 88 [%f]" + ends_early},
        {"SES-fault-8121-duplicate-segments.PRN",
         "Error reading Form 3: line segment 101 has no line segment type two lines below its heading (line 334) "
         "[%f]"},
        {"SES-fault-8183-abbrev-seg_num_2.PRN", ""},
        {"SES-fault-8221-form-3B.PRN", ""},
        {"si-v6-input-verification.OUT", ""},
    };
    std::size_t seen = 0;
    for (const char* folder : {"malformed", "si-v6"})
        for (const auto& entry : fs::directory_iterator(data / "ses-output" / folder)) {
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(name);
            // A file in the folders that the map does not list fails the test.
            ASSERT_TRUE(expected.count(name)) << "a file this test does not know";
            ++seen;
            std::string want = expected.at(name);
            // Replaces every occurrence of each placeholder. The line count is 0 for an empty file
            // and otherwise the number of lines split.
            for (auto [mark, by] :
                 {std::pair<std::string, std::string>{"%s", entry.path().string()},
                  {"%f", name},
                  {"%n", std::to_string(test::read_file(entry.path()).size() == 0
                                            ? 0
                                            : split_lines_keep_ends(test::read_file(entry.path())).size())}})
                for (std::size_t at = want.find(mark); at != std::string::npos; at = want.find(mark))
                    want.replace(at, mark.size(), by);
            std::string outcome;
            try {
                Results r = read_real(entry.path());
                EXPECT_TRUE(r.data.contains("SSA"));
            } catch (const ReaderError& e) {
                outcome = e.what();
            }
            // The outcome is "" when the file read, or the exact failure text.
            EXPECT_EQ(outcome, want);
        }
    // Every file listed in the map must have been found.
    EXPECT_EQ(seen, expected.size());
}

// The rows of `t` up to and including time `last`.
Table up_to(const Table& t, double last) {
    // Keeps rows with time ≤ last, in their order, so the result can be compared with a table from
    // a cut file.
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < t.rows(); ++r)
        if (t.level("Time").real(r) <= last) rows.push_back(r);
    Table out(t.name());
    // Index levels and value columns are both cut to the same rows, under the same table name.
    for (const Column& c : t.index()) out.add_level(c.take(rows));
    for (const Column& c : t.columns()) out.add_column(c.take(rows));
    return out;
}

TEST(RealFiles, CompleteRunsHaveNoNotes) {
    KV_SHARED_DATA_OR_SKIP(data);
    for (const char* folder : {"openses", "ses41"})
        for (const auto& entry : fs::directory_iterator(data / "ses-output" / folder)) {
            SCOPED_TRACE(entry.path().filename().string());
            Results r = read_real(entry.path());
            EXPECT_TRUE(r.notes.complete);
            EXPECT_EQ(r.notes.warnings, std::vector<std::string>{});
        }
    // This malformed file reads as a complete run with no notes.
    Results r = read_real(data / "ses-output/malformed/SES-fault-8183-abbrev-seg_num_2.PRN");
    EXPECT_TRUE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings, std::vector<std::string>{});
}

TEST(RealFiles, RunsThatSesStoppedOnASimulationError) {
    KV_SHARED_DATA_OR_SKIP(data);
    struct Case {
        const char* name;
        const char* type;
        double time;
        const char* time_text;
    };
    // Each case names the stopping error type and the time of its last print, printed with two
    // decimals.
    for (const Case& c : {Case{"SES-051-fans-cark-simerr.OUT", "6", 29.62, "29.62"},
                          Case{"SES-055-thermo-criterion-simerr.OUT", "5", 22.0, "22.00"}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = data / "ses-output/simerr" / c.name;
        Results r = read_real(file);
        EXPECT_FALSE(r.notes.complete);
        EXPECT_EQ(r.notes.warnings, std::vector<std::string>{
                                        file.string() + ": SES stopped the run at " + c.time_text +
                                        " s on simulation error type " + c.type + " (\"SIMULATION *ERROR* TYPE " +
                                        c.type + "\"); the tables end with the last print, at " + c.time_text + " s."});
        // The print of the state at the error is kept.
        EXPECT_EQ(distinct_times(table(r, "SSA")).back(), c.time);
        EXPECT_EQ(distinct_times(table(r, "TRA")).back(), c.time);
    }
    // "  1   1 1    817.94  46.31      1.34     1280. ..." after "TIME     22.00 SECONDS"
    Results r = read_real(data / "ses-output/simerr/SES-055-thermo-criterion-simerr.OUT");
    EXPECT_EQ(at(table(r, "TRA"), {22, 1}, "Location"), 817.94);
    // "         901 -901 -  1       ...       85.00     0.01552    424744.3    1415.8" at 22 s
    EXPECT_EQ(at(table(r, "SSA"), {22, 901}, "Airflow"), 424.7443);
}

TEST(RealFiles, RunsThatSesDidNotSimulate) {
    KV_SHARED_DATA_OR_SKIP(data);
    const fs::path v6 = data / "ses-output/si-v6/si-v6-input-verification.OUT";
    // One input error suppressed the run, so only the state at 0 s was read.
    Results r = read_real(v6);
    EXPECT_FALSE(r.notes.complete);
    EXPECT_EQ(r.notes.warnings,
              std::vector<std::string>{v6.string() +
                                       ": SES did not run the simulation: its input verification found 1 input "
                                       "error, so SES suppressed the run; only the input verification and the state "
                                       "at 0.00 s were read."});
    const fs::path user = data / "ses-output/malformed/SES-fault-8221-form-3B.PRN";
    Results u = read_real(user);
    EXPECT_FALSE(u.notes.complete);
    EXPECT_EQ(u.notes.warnings,
              std::vector<std::string>{user.string() +
                                       ": SES did not run the simulation: it was suppressed at the user's option; "
                                       "only the input verification and the state at 0.00 s were read."});
    // A run suppressed at the user's option keeps only the 0 s print.
    EXPECT_EQ(distinct_times(table(u, "SSA")), std::vector<double>{0});
}

TEST(RealFiles, ARunCutOffByTheEndOfItsFile) {
    KV_SHARED_DATA_OR_SKIP(data);
    for (const char* name : {"SES-043-fire-3.PRN", "SES-000-impl-impl-0.PRN"}) {
        SCOPED_TRACE(name);
        const fs::path file = data / "ses-output/ses41" / name;
        const std::string text = test::read_file(file);
        Results full = read_real(file);
        test::TempDir dir;
        const fs::path cut = dir / name;
        // Keeping two fifths of the bytes cuts the run short.
        test::write_file(cut, text.substr(0, text.size() * 2 / 5));
        Results r = read_real(cut);
        EXPECT_FALSE(r.notes.complete);
        ASSERT_EQ(r.notes.warnings.size(), 1u);
        // The last complete print time in the cut must be earlier than the full run's last time.
        const double last = distinct_times(table(r, "SSA")).back();
        EXPECT_LT(last, distinct_times(table(full, "SSA")).back());
        char last_text[32];
        // Formatted with two decimals, as the warning prints the time.
        std::snprintf(last_text, sizeof last_text, "%.2f", last);
        EXPECT_EQ(r.notes.warnings[0],
                  cut.string() +
                      ": SES did not finish this run: the file ends without the \"END OF SIMULATION\" line. The last "
                      "print, which the end of the file cuts off, was left out; the tables end with the last "
                      "complete print, at " +
                      last_text + " s.");
        // Every print up to the last complete one is there as in the whole file.
        for (const char* code : {"SSA", "SST", "SSP", "TRA"})
            if (r.data.contains(code)) {
                EXPECT_EQ(table(r, code), up_to(table(full, code), last)) << code;
            }
    }
}

TEST(RealFiles, SiFileOfVersionSix) {
    KV_SHARED_DATA_OR_SKIP(data);
    Results r = read_real(data / "ses-output/si-v6/si-v6-input-verification.OUT");
    EXPECT_EQ(meta_text(r.meta, "ses_version"), "SI");
    EXPECT_EQ(codes(r), (std::vector<std::string>{"SSA", "TRA"}));
    // Train 2's location at 0 s, in the file's SI units.
    EXPECT_EQ(at(table(r, "TRA"), {0, 2}, "Location"), 853.75);
}

}  // namespace
}  // namespace kv
