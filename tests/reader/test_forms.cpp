// Input-verification reader: form readers on small fixtures and on real
// SES output files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "KV_parser.h"
#include "KV_parser_common.h"
#include "KV_parser_forms.h"
#include "KV_text.h"
#include "kv_test_support.h"

namespace kv {
namespace {

// The lines of a file as the reader sees them: decoded, line ends made
// LF, each line keeping its LF. The input end is the number of lines up to
// and including the first time line (all lines when there is none).
struct FileLines {
    // The lines are views into the member text, so text must be filled and normalised before
    // splitting. Copying is deleted because a copy's lines would still point into the source's
    // text.
    explicit FileLines(const std::filesystem::path& path) : text(cp1252_to_utf8(test::read_file(path))) {
        normalise_line_ends(text);
        lines = split_lines_keep_ends(text);
        // The regex is static so it is compiled once for all files. input_end counts up to and
        // including the first time line. For example, a first match at index 39 gives an input_end
        // of 40.
        static const Regex time(R"(TIME.\s+(?P<Time>\d+.\d{2}).+SECONDS.+TRAIN)");
        input_end = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (time.match(lines[i])) {
                input_end = i + 1;
                break;
            }
    }
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;

    // The 0-based index of the first line containing `needle`.
    std::size_t find(std::string_view needle, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string_view::npos) return i;
        // A miss is recorded as a non-fatal failure and returns lines.size(), so the calling test
        // keeps running.
        ADD_FAILURE() << "no line contains '" << needle << "'";
        return lines.size();
    }

    std::string text;
    Lines lines;
    std::size_t input_end = 0;
};

// The object is returned through a heap pointer because FileLines can be neither copied nor moved,
// and its views must keep a fixed text.
std::unique_ptr<FileLines> fixture_lines(const std::string& name) {
    return std::make_unique<FileLines>(test::fixture("reader/forms/" + name));
}

// Lines from a literal (each keeps its LF); `text` must outlive them.
Lines lines_of(const std::string& text) { return split_lines_keep_ends(text); }

// The value stored under a whole-number key, or nullptr.
const Value* int_key(const Map& map, std::int64_t key) {
    // Map keys are variants. Only whole-number keys are compared, in a linear scan, and the first
    // equal key wins.
    for (const auto& [k, v] : map)
        if (const auto* i = std::get_if<std::int64_t>(&k); i && *i == key) return &v;
    return nullptr;
}

double cell(const Table& t, std::string_view column, std::size_t row) { return t.column(column).real(row); }
std::int64_t level_value(const Table& t, std::string_view level, std::size_t row) {
    return t.level(level).integer(row);
}

// ---- Pattern table and the generic block reader -----------------------------

TEST(InputPatterns, UnknownKeyThrowsOutOfRange) {
    // input_pattern throws std::out_of_range for an unknown key. The key list runs from "f1c" to
    // "sum_op".
    EXPECT_NO_THROW(input_pattern("f5d_head_loss"));
    EXPECT_THROW(input_pattern("f99"), std::out_of_range);
    ASSERT_FALSE(input_pattern_keys().empty());
    EXPECT_EQ(input_pattern_keys().front(), "f1c");
    EXPECT_EQ(input_pattern_keys().back(), "sum_op");
}

TEST(InputPatterns, ControlGroupLineGivesPrintOptions) {
    const Regex& sum_op = input_pattern("sum_op");
    Match m(sum_op);
    ASSERT_TRUE(
        sum_op.match("     4          1         90.00         2         4 - SUMMARY, ENVIRON. EVAL., INITIALIZE    2   "
                     "            4 "
                     "           450.00\n",
                     m));
    // Of the several small numbers on a control-group line, only the named groups abb and sum are
    // read, as "2" and "4".
    EXPECT_EQ(m.group("abb"), "2");
    EXPECT_EQ(m.group("sum"), "4");
}

// The fixture gives form_parse its own patterns. head starts a record, stop ends the whole walk,
// and the table supplies the field patterns.
class FormParse : public ::testing::Test {
protected:
    // A custom table: the reader takes the "t_" patterns in table order.
    Regex head{R"(ENTRY\s+(?P<id>\d+))"};
    Regex width{R"(WIDTH\s+(?P<width>\d+\.\d+)(?:\s+(?P<unit>[A-Z]+))?)"};
    Regex other{R"(OTHER\s+(?P<other>\d+))"};
    Regex stop{R"(END OF FORM)"};
    // Only entries whose key starts with the prefix "t_" are used, in table order. x_other is
    // skipped, so OTHER lines never add a field.
    detail::PatternTable table{{"t_head", &head}, {"x_other", &other}, {"t_width", &width}};
};

// Record 7 takes both fields from one line. Record 8 finds WIDTH two lines further on, past
// "noise". END OF FORM stops the walk, so ENTRY 9 gives no record. The field names follow the
// order of the capture groups.
TEST_F(FormParse, FieldsComeFromLaterLinesAndStopAtNextForm) {
    const std::string text =
        "preamble\n"
        "ENTRY 7   WIDTH 1.50 M\n"  // both fields on the first line
        "ENTRY 8\n"
        "noise\n"
        "WIDTH 2.25\n"  // optional unit absent
        "END OF FORM\n"
        "ENTRY 9\n"
        "WIDTH 3.00\n";
    Lines lines = lines_of(text);
    auto records = detail::form_parse(lines, lines.size(), stop, head, "t_", 0, table);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field_names(), (std::vector<std::string>{"id", "width", "unit"}));
    EXPECT_EQ(records[0].cells("width")[0], "1.50");
    EXPECT_EQ(records[0].cells("unit")[0], "M");
    EXPECT_EQ(records[1].cells("id")[0], "8");
    EXPECT_EQ(records[1].cells("width")[0], "2.25");
    EXPECT_TRUE(records[1].has_field("unit"));
    // An optional group that did not take part gives a cell with null data, which tells it apart
    // from an empty match.
    EXPECT_EQ(records[1].cells("unit")[0].data(), nullptr);  // took no part in the match
}

TEST_F(FormParse, StartLineAndInputEndBoundTheWalk) {
    const std::string text = "ENTRY 1\nWIDTH 1.0\nENTRY 2\nWIDTH 2.0\nENTRY 3\nWIDTH 3.0\n";
    Lines lines = lines_of(text);
    auto records = detail::form_parse(lines, 4, stop, head, "t_", 2, table);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cells("id")[0], "2");
}

TEST_F(FormParse, FieldNeverFoundFails) {
    // ENTRY 2 is never followed by a WIDTH line before the end, so the walk throws instead of
    // leaving the field empty.
    const std::string text = "ENTRY 1\nWIDTH 1.0\nENTRY 2\nno width here\n";
    Lines lines = lines_of(text);
    EXPECT_THROW(detail::form_parse(lines, lines.size(), stop, head, "t_", 0, table), std::runtime_error);
}

// ---- Form 3: titles, types, constant pressures ------------------------------

TEST(Form3, SiFixtureGivesTitlesTypesAndNonZeroPressures) {
    auto f = fixture_lines("form3_si.txt");
    // The "SI" argument matters: pressures are read only for SI files, as the next test shows.
    Form3Facts facts = get_titles_and_form3(f->lines, f->input_end, "SI");
    // The walk stops at "NODE NUMBER": segment 104 below it is not read.
    EXPECT_EQ(facts.titles,
              (std::map<std::int64_t, std::string>{
                  {101, "Left tunnel (jet fan)"}, {102, "Platform tunnel, FORM 3 test"}, {901, "Shaft to surface"}}));
    EXPECT_EQ(facts.segment_types, (std::map<std::int64_t, std::int64_t>{{101, 9}, {102, 1}}));
    // 101 prints 0.00 (no entry); 102 prints its pressure 12 lines below the type.
    ASSERT_EQ(facts.form3_pressure.size(), 1u);
    const Value* p = int_key(facts.form3_pressure, 102);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, Value(-12.5));
}

TEST(Form3, IpFilesGetNoPressures) {
    auto f = fixture_lines("form3_si.txt");
    // The same SI fixture read as "IP" still gives both segment types but no pressures.
    Form3Facts facts = get_titles_and_form3(f->lines, f->input_end, "IP");
    EXPECT_TRUE(facts.form3_pressure.empty());
    EXPECT_EQ(facts.segment_types.size(), 2u);
}

TEST(Form3, BrokenLineSegmentEndsTheRead) {
    // The file name set here is what each ReaderError must end with, as " [tunnel.OUT]".
    set_current_parse_file_name("tunnel.OUT");
    const std::string heading =
        "INPUT VERIFICATION FOR LINE SEGMENT  101 -101           Left tunnel                                           "
        " "
        "FORM 3A\n\n";
    const std::string type_line =
        "LINE SEGMENT TYPE                                                                          9   (SPECIAL)\n";
    struct Case {
        const char* name;
        std::string text;
        const char* message_part;
    };
    // Each case breaks one step of the line-segment read. The pressure case prints "*****" where
    // the number is expected, and the message must quote it.
    const Case cases[] = {
        {"type line missing", heading + "LENGTH    304.80   M\n", "line segment 101"},
        {"file ends after the heading", heading, "line segment 101"},
        {"pressure not a number",
         heading + type_line + std::string(9, '\n') +
             "CONSTANT PRESSURE ACROSS SEGMENT                                                       *****   PA\n",
         "'*****'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines = lines_of(c.text);
        // Any of the three cases returning normally is a test failure. A thrown ReaderError must
        // name the failing part and the file.
        try {
            get_titles_and_form3(lines, lines.size(), "SI");
            ADD_FAILURE() << "no failure";
        } catch (const ReaderError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
            EXPECT_TRUE(what.ends_with(" [tunnel.OUT]")) << what;
        }
    }
}

TEST(Form3, HeadingCutShortIsPassedOver) {
    // A long heading without its closing "FORM", as in a file cut short.
    std::string text = "INPUT VERIFICATION FOR LINE SEGMENT    1 -  1           ";
    // Every third character is a blank ("XX XX XX ..."), so the heading is long and split into
    // tokens but never reaches "FORM".
    for (int i = 0; i < 120; ++i) text += i % 3 == 2 ? ' ' : 'X';
    text += "\n";
    Lines lines = lines_of(text);
    // The cut heading is skipped without an error, so no title is recorded.
    Form3Facts facts = get_titles_and_form3(lines, lines.size(), "IP");
    EXPECT_TRUE(facts.titles.empty());
}

TEST(Form3, RealFilesTitlesAndTypes) {
    KV_SHARED_DATA_OR_SKIP(data);
    {
        FileLines f(data / "ses-output/openses/normal-41.PRN");
        Form3Facts facts = get_titles_and_form3(f.lines, f.input_end, "IP");
        EXPECT_EQ(facts.titles.size(), 18u);  // 14 line segments and 4 shafts
        EXPECT_EQ(facts.segment_types.size(), 14u);
        EXPECT_EQ(facts.titles.at(1), "WEST PORTAL TO 1100 FT - ROUTE 1");
        EXPECT_EQ(facts.titles.at(114), "FAN SHAFT AT 3300 FT - EXHAUST MODE");
        EXPECT_EQ(facts.segment_types.at(1), 1);
        EXPECT_EQ(facts.segment_types.at(5), 9);
        EXPECT_EQ(facts.segment_types.at(6), 10);
        EXPECT_FALSE(facts.segment_types.contains(103));  // shafts have no line segment type
        EXPECT_TRUE(facts.form3_pressure.empty());
    }
    {
        FileLines f(data / "ses-output/si-v6/si-v6-input-verification.OUT");
        Form3Facts facts = get_titles_and_form3(f.lines, f.input_end, "SI");
        EXPECT_EQ(facts.titles.at(101), "Left side tunnel (jet fan)");
        EXPECT_EQ(facts.segment_types.at(101), 9);
        EXPECT_EQ(facts.segment_types.at(104), 10);
        EXPECT_TRUE(facts.form3_pressure.empty());  // every segment prints 0.00 PA
    }
}

// ---- Form 4: heat and fire sources --------------------------------------------

TEST(Form4, NoFireOptionGivesFourColumnsInFileOrder) {
    auto f = fixture_lines("form4_no_fire.txt");
    // Without the fire option the table has four columns, indexed by Segment and Sub.
    std::optional<Table> t = get_form4(f->lines, f->input_end);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index_names(), (std::vector<std::string>{"Segment", "Sub"}));
    EXPECT_EQ(t->column_names(),
              (std::vector<std::string>{"sensible_heat_rate", "latent_heat_rate", "source_active", "source_inactive"}));
    // Two sources before the first shaft heading, kept in file order (5 before 2).
    ASSERT_EQ(t->rows(), 2u);
    // Rows keep file order, not numeric order: segment 5, sub 2 comes before segment 2.
    EXPECT_EQ(level_value(*t, "Segment", 0), 5);
    EXPECT_EQ(level_value(*t, "Sub", 0), 2);
    EXPECT_EQ(level_value(*t, "Segment", 1), 2);
    EXPECT_DOUBLE_EQ(cell(*t, "sensible_heat_rate", 0), 1500.0);
    EXPECT_DOUBLE_EQ(cell(*t, "latent_heat_rate", 0), 250.0);
    EXPECT_DOUBLE_EQ(cell(*t, "source_active", 0), 10.0);
    EXPECT_DOUBLE_EQ(cell(*t, "source_inactive", 0), 900.0);
    EXPECT_DOUBLE_EQ(cell(*t, "sensible_heat_rate", 1), -700.0);
}

TEST(Form4, NoSourcesGivesNothingAndAnIncompleteSourceFails) {
    const std::string none = "FIRE SIMULATION OPTION                 0   BYPASS\nNO SOURCES HERE\n";
    Lines a = lines_of(none);
    // A bypassed fire option with no sources gives an empty optional, not an empty table.
    EXPECT_FALSE(get_form4(a, a.size()));

    // A file cut short before its fire option line, without sources, has
    // nothing to report.
    const std::string cut_short = "       SES VER 4.10\n";
    Lines b = lines_of(cut_short);
    EXPECT_FALSE(get_form4(b, b.size()));

    auto f = fixture_lines("form4_no_fire.txt");
    // Cut the file just after the first source's sensible heat line.
    std::size_t cut = f->find("SENSIBLE HEAT RATE") + 1;
    EXPECT_THROW(get_form4(f->lines, cut), std::runtime_error);
    // Sources without the fire option line.
    Lines without_option(f->lines.begin() + 1, f->lines.end());
    EXPECT_THROW(get_form4(without_option, without_option.size()), std::runtime_error);
}

TEST(Form4, RealFireFileHasSixColumns) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/openses/inferno-41.PRN");
    std::optional<Table> t = get_form4(f.lines, f.input_end);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows(), 1u);
    // With fire simulation on, two more columns follow, with the names spelled exactly as the
    // reader gives them.
    EXPECT_EQ(t->column_names(), (std::vector<std::string>{"sensible_heat_rate", "latent_heat_rate", "source_active",
                                                           "source_inactive", "flame_temperature", "raditation_area"}));
    // "LOCATION OF SOURCE ... 2 -  3 - 11", "48000000.", "5000.", "2000.0", "191.6"
    EXPECT_EQ(level_value(*t, "Segment", 0), 3);
    EXPECT_EQ(level_value(*t, "Sub", 0), 11);
    EXPECT_DOUBLE_EQ(cell(*t, "sensible_heat_rate", 0), 48000000.0);
    EXPECT_DOUBLE_EQ(cell(*t, "source_inactive", 0), 5000.0);
    EXPECT_DOUBLE_EQ(cell(*t, "flame_temperature", 0), 2000.0);
    EXPECT_DOUBLE_EQ(cell(*t, "raditation_area", 0), 191.6);

    // "LOCATION OF SOURCE ... 106 -106 -  9", "34151760.", "100.", "320.0"
    FileLines fire(data / "ses-output/ses41/SES-043-fire-3.PRN");
    t = get_form4(fire.lines, fire.input_end);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows(), 1u);
    EXPECT_EQ(level_value(*t, "Segment", 0), 106);
    EXPECT_EQ(level_value(*t, "Sub", 0), 9);
    EXPECT_DOUBLE_EQ(cell(*t, "sensible_heat_rate", 0), 34151760.0);
    EXPECT_DOUBLE_EQ(cell(*t, "source_active", 0), 100.0);
    EXPECT_DOUBLE_EQ(cell(*t, "raditation_area", 0), 320.0);

    FileLines n(data / "ses-output/openses/normal-41.PRN");
    EXPECT_FALSE(get_form4(n.lines, n.input_end));
}

// ---- Form 5: dampers and shaft fans -------------------------------------------

std::string damper(const Form5Facts& facts, std::int64_t shaft) {
    // A missing shaft shows as "<absent>", so a comparison tells a missing entry apart from any
    // state.
    const Value* v = int_key(facts.damper_position, shaft);
    return v ? v->as_text() : "<absent>";
}

TEST(Form5, HeadLossSumDecidesTheDamperInBothLayouts) {
    auto f = fixture_lines("form5_shafts.txt");
    Form5Facts facts = get_form5(f->lines, f->input_end);
    // 103: 2.88 in all; 104: IP layout (one decimal), exactly 1998; 105: SI layout
    // (two decimals), exactly 1998; 106: 1997.99; 107: its second segment line.
    EXPECT_EQ(Value(facts.damper_position).repr(),
              "{103: 'OPEN', 104: 'CLOSED', 105: 'CLOSED', 106: 'OPEN', 107: 'CLOSED'}");
}

TEST(Form5, FanTimesAsPrintedOrDefaults) {
    auto f = fixture_lines("form5_shafts.txt");
    Form5Facts facts = get_form5(f->lines, f->input_end);
    ASSERT_TRUE(facts.fan_data);
    const Table& t = *facts.fan_data;
    EXPECT_EQ(t.index_names(), (std::vector<std::string>{"Segment"}));
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"fan_type", "fan_on", "fan_off", "fan_direction"}));
    ASSERT_EQ(t.rows(), 2u);
    // Every fan column is text, so times compare as printed strings such as "20" and "9999", not
    // as numbers.
    for (const auto& c : t.columns()) EXPECT_TRUE(c.is_text()) << c.name();
    EXPECT_EQ(level_value(t, "Segment", 0), 103);
    EXPECT_EQ(t.column("fan_type").text(0), "1");
    EXPECT_EQ(t.column("fan_on").text(0), "20");
    EXPECT_EQ(t.column("fan_off").text(0), "9999");
    EXPECT_EQ(t.column("fan_direction").text(0), "-1");
    // No switching-time lines: on 0, off 0, direction 1.
    EXPECT_EQ(level_value(t, "Segment", 1), 104);
    EXPECT_EQ(t.column("fan_type").text(1), "2");
    EXPECT_EQ(t.column("fan_on").text(1), "0");
    EXPECT_EQ(t.column("fan_off").text(1), "0");
    EXPECT_EQ(t.column("fan_direction").text(1), "1");
}

TEST(Form5, FanWithOnTimeButNoOffTimeFails) {
    auto f = fixture_lines("form5_shafts.txt");
    // The shorter copy keeps the lines before index cut, which ends it short of the off-time line.
    // An on-time without its off-time must throw.
    std::size_t cut = f->find("SWITCHES OFF") - 1;  // the off line is beyond the lines read
    Lines shorter(f->lines.begin(), f->lines.begin() + static_cast<long>(cut));
    EXPECT_THROW(get_form5(shorter, shorter.size()), std::runtime_error);
}

TEST(Form5, NoFansGivesNoFanTable) {
    // The single shaft has fan type 0 and no head-loss lines. This gives no fan table, and the
    // shaft stays at the default "OPEN".
    const std::string text =
        "INPUT VERIFICATION FOR VENTILATION SHAFT    3 -103     SHAFT                                              "
        "FORM 5A\n\nFAN TYPE                                                                                   0   (NO "
        "FAN)        FORM 5C\n";
    Lines lines = lines_of(text);
    Form5Facts facts = get_form5(lines, lines.size());
    EXPECT_FALSE(facts.fan_data);
    EXPECT_EQ(damper(facts, 103), "OPEN");
}

// Closed shafts in an IP file: every shaft whose head-loss coefficients on
// one segment line add up to 1998 or more is closed. The expectation is
// worked out from the file text independently of the reader's patterns.
TEST(Form5, RealIpFileFindsClosedShafts) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/ses41/SES-000-impl-impl-0.PRN");
    Form5Facts facts = get_form5(f.lines, f.input_end);

    std::map<std::int64_t, std::string> expected;
    std::int64_t shaft = 0;
    for (std::size_t i = 0; i < f.input_end; ++i) {
        std::string_view line = f.lines[i];
        if (line.starts_with("INPUT VERIFICATION FOR VENTILATION SHAFT")) {
            // The shaft number is the first token after the first dash in the heading. For
            // example, "3 -103" gives 103.
            auto dash = line.find('-');
            shaft = read_number(split_blanks(line.substr(dash + 1))[0]).whole;
            // Every shaft starts as open and becomes closed only through a segment line.
            expected[shaft] = "OPEN";
        }
        if (line.find("FORM 5D") != std::string_view::npos) {
            // Segment lines follow the five heading lines, up to a blank line.
            for (std::size_t k = i + 6; k < f.input_end && trim(f.lines[k]) != ""; ++k) {
                auto tokens = split_blanks(f.lines[k]);
                double sum = 0;
                // The last four tokens are the head-loss coefficients. For shaft 832 they add up
                // to 3831.10, which is at least 1998, so it is closed.
                for (std::size_t t = tokens.size() - 4; t < tokens.size(); ++t) sum += read_number(tokens[t]).real;
                if (sum >= 1998) expected[shaft] = "CLOSED";
            }
        }
    }
    ASSERT_EQ(expected.size(), 14u);
    EXPECT_EQ(expected.at(832), "CLOSED");  // 916.55 + 916.55 + 999.00 + 999.00
    EXPECT_EQ(expected.at(831), "OPEN");
    // Each shaft found in the text must match the reader's state, so both ways of reading the file
    // have to agree.
    for (const auto& [segment, state] : expected) EXPECT_EQ(damper(facts, segment), state) << "shaft " << segment;

    ASSERT_TRUE(facts.fan_data);
    EXPECT_EQ(facts.fan_data->rows(), 4u);
    // The third fan row is shaft 931, whose times are the on and off times as printed.
    EXPECT_EQ(level_value(*facts.fan_data, "Segment", 2), 931);
    EXPECT_EQ(facts.fan_data->column("fan_on").text(2), "20");
    EXPECT_EQ(facts.fan_data->column("fan_off").text(2), "9999");
    EXPECT_EQ(facts.fan_data->column("fan_direction").text(2), "-1");
}

TEST(Form5, RealFilesShaftsOpenWithFan) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/openses/normal-41.PRN");
    Form5Facts facts = get_form5(f.lines, f.input_end);
    EXPECT_EQ(Value(facts.damper_position).repr(), "{103: 'OPEN', 104: 'OPEN', 110: 'OPEN', 114: 'OPEN'}");
    ASSERT_TRUE(facts.fan_data);
    ASSERT_EQ(facts.fan_data->rows(), 1u);
    EXPECT_EQ(level_value(*facts.fan_data, "Segment", 0), 114);
    EXPECT_EQ(facts.fan_data->column("fan_off").text(0), "3000");

    FileLines si(data / "ses-output/si-v6/si-v6-input-verification.OUT");
    // The SI file has the single shaft 901, open.
    EXPECT_EQ(Value(get_form5(si.lines, si.input_end).damper_position).repr(), "{901: 'OPEN'}");
}

// ---- Form 7C: impulse fans ------------------------------------------------------

Records fan_record(const char* fan_type, const char* segment_type, const char* velocity) {
    Records r;
    r.add_row();
    r.set("fan_type", fan_type);
    r.set("segment_type", segment_type);
    r.set("discharge_velocity", velocity);
    r.set("jet_fan_on", "0.0");
    r.set("jet_fan_off", "900.0");
    return r;
}

// Each fan of a given segment type is joined to each line segment of that type. Segments 10, 12
// and 13 (type 2) each get the two type-2 fans. Segment 11 (type 1) gets none, and the type-7 fan
// matches no segment: 3 × 2 = 6 rows.
TEST(Form7c, EveryLineSegmentGetsOneRowPerFanOfItsType) {
    std::vector<Records> fans{fan_record("1", "2", "-5000.0"), fan_record("2", "2", "6000.0"),
                              fan_record("3", "7", "100.0")};
    std::map<std::int64_t, std::int64_t> types{{10, 2}, {11, 1}, {12, 2}, {13, 2}};
    std::optional<Table> t = get_jet_fan_data(fans, types);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index_names(), (std::vector<std::string>{"segment_ID"}));
    EXPECT_EQ(t->column_names(), (std::vector<std::string>{"segment_type", "fan_type", "discharge_velocity",
                                                           "jet_fan_on", "jet_fan_off"}));
    ASSERT_EQ(t->rows(), 6u);  // three segments of type 2, two fans of type 2; type 1 has none
    const std::int64_t ids[] = {10, 10, 12, 12, 13, 13};
    // Rows are grouped by segment, and within a segment the fans keep their given order, so the
    // velocities alternate -5000 and 6000. Text cells become reals.
    const double velocities[] = {-5000, 6000, -5000, 6000, -5000, 6000};
    for (std::size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(level_value(*t, "segment_ID", r), ids[r]);
        EXPECT_DOUBLE_EQ(cell(*t, "segment_type", r), 2);
        EXPECT_DOUBLE_EQ(cell(*t, "discharge_velocity", r), velocities[r]);
    }
    EXPECT_DOUBLE_EQ(cell(*t, "jet_fan_off", 0), 900.0);
    // An empty fan list gives an empty optional, whatever the segment types are.
    EXPECT_FALSE(get_jet_fan_data({}, types));
}

TEST(Form7c, RealFileFans) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/openses/normal-41.PRN");
    // get_form7c gives one record per fan, in file order.
    std::vector<Records> fans = get_form7c(f.lines, f.input_end);
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_EQ(fans[1].field_names(), (std::vector<std::string>{"fan_type", "segment_type", "discharge_velocity",
                                                               "jet_fan_on", "jet_fan_off"}));
    EXPECT_EQ(fans[1].cells("fan_type")[0], "2");
    EXPECT_EQ(fans[1].cells("segment_type")[0], "10");
    EXPECT_EQ(fans[1].cells("discharge_velocity")[0], "-6000.0");
    EXPECT_EQ(fans[1].cells("jet_fan_off")[0], "10000.0");

    Form3Facts form3 = get_titles_and_form3(f.lines, f.input_end, "IP");
    std::optional<Table> t = get_jet_fan_data(fans, form3.segment_types);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows(), 2u);  // segment 5 is of type 9, segment 6 of type 10
    EXPECT_EQ(level_value(*t, "segment_ID", 0), 5);
    EXPECT_DOUBLE_EQ(cell(*t, "discharge_velocity", 0), -5000.0);
    EXPECT_EQ(level_value(*t, "segment_ID", 1), 6);
    EXPECT_DOUBLE_EQ(cell(*t, "fan_type", 1), 2);

    // SI: "NOZZLE DISCHARGE VELOCITY   -29.97   M/S" for the fan of type 9 (segment 101).
    FileLines si(data / "ses-output/si-v6/si-v6-input-verification.OUT");
    Form3Facts si_form3 = get_titles_and_form3(si.lines, si.input_end, "SI");
    // The SI fans are joined with the SI segment types read from the same file.
    t = get_jet_fan_data(get_form7c(si.lines, si.input_end), si_form3.segment_types);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows(), 2u);
    EXPECT_EQ(level_value(*t, "segment_ID", 0), 101);
    EXPECT_DOUBLE_EQ(cell(*t, "discharge_velocity", 0), -29.97);
    EXPECT_DOUBLE_EQ(cell(*t, "jet_fan_off", 0), 9999.0);
    EXPECT_DOUBLE_EQ(cell(*t, "discharge_velocity", 1), 29.97);
}

// ---- Form 8F: route stationing -----------------------------------------------

TEST(Form8f, SegmentsAndMergedSections) {
    auto f = fixture_lines("form8_routes.txt");
    // One walk gives both the segment table and the section table.
    auto [segments, sections] = get_form8fs(f->lines, f->input_end);
    ASSERT_TRUE(segments);
    ASSERT_TRUE(sections);

    EXPECT_EQ(segments->index_names(), (std::vector<std::string>{"Route_Number", "Segment"}));
    EXPECT_EQ(segments->column_names(), (std::vector<std::string>{"Backward", "Forward"}));
    // Lines before the first route heading and after form 9 starts are not read.
    ASSERT_EQ(segments->rows(), 5u);
    const std::int64_t routes[] = {1, 1, 1, 2, 2};
    // Segment numbers keep the sign printed on the route line, so -6 and -7 stay negative.
    const std::int64_t segs[] = {3, 4, -6, -7, 11};
    const double back[] = {1000, 1100, 1200, 1600, 1700};
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(level_value(*segments, "Route_Number", r), routes[r]);
        EXPECT_EQ(level_value(*segments, "Segment", r), segs[r]);
        EXPECT_DOUBLE_EQ(cell(*segments, "Backward", r), back[r]);
    }

    // Sections 3, 3, -4 on route 1; -4 stays current across the new route heading.
    EXPECT_EQ(sections->index_names(), (std::vector<std::string>{"Route_Number", "Section"}));
    ASSERT_EQ(sections->rows(), 4u);
    const std::int64_t s_routes[] = {1, 1, 2, 2};
    // Section numbers lose their sign (-4 becomes 4). Consecutive segments of one section are
    // merged, so section 3 spans 1000 to 1200 from segments 3 and 4.
    const std::int64_t s_numbers[] = {3, 4, 4, 12};
    const double s_back[] = {1000, 1200, 1600, 1700};
    const double s_fwd[] = {1200, 1600, 1700, 1800};
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(level_value(*sections, "Route_Number", r), s_routes[r]);
        EXPECT_EQ(level_value(*sections, "Section", r), s_numbers[r]);
        EXPECT_DOUBLE_EQ(cell(*sections, "Backward", r), s_back[r]);
        EXPECT_DOUBLE_EQ(cell(*sections, "Forward", r), s_fwd[r]);
    }
}

TEST(Form8f, RouteLineWithoutAnySectionFailsAndNoRoutesGiveNothing) {
    auto f = fixture_lines("form8_routes.txt");
    // The index of the heading is found before any lines are removed.
    std::size_t route1 = f->find("TRAIN ROUTE  1");
    std::size_t first_with_section = f->find("1000.0");
    // Drop the route's first line (the one carrying section 3).
    Lines lines(f->lines.begin(), f->lines.end());
    // Removing the line with section 3 leaves route 1 with no section to start from, so the read
    // throws.
    lines.erase(lines.begin() + static_cast<long>(first_with_section));
    EXPECT_THROW(get_form8fs(lines, lines.size()), std::runtime_error);

    // Only lines before the first route heading are kept, so both results are empty.
    Lines before_routes(f->lines.begin(), f->lines.begin() + static_cast<long>(route1));
    auto [segments, sections] = get_form8fs(before_routes, before_routes.size());
    EXPECT_FALSE(segments);
    EXPECT_FALSE(sections);
}

TEST(Form8f, RealFileRoutes) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/openses/normal-41.PRN");
    auto [segments, sections] = get_form8fs(f.lines, f.input_end);
    ASSERT_TRUE(segments);
    ASSERT_TRUE(sections);
    EXPECT_EQ(segments->rows(), 18u);
    // Route 1: "1  1  1000.0 TO 1100.0", "2  1100.0 TO 1200.0", "3  1200.0 TO 1600.0"
    EXPECT_EQ(level_value(*segments, "Segment", 2), 3);
    EXPECT_DOUBLE_EQ(cell(*segments, "Backward", 2), 1200.0);
    EXPECT_DOUBLE_EQ(cell(*segments, "Forward", 2), 1600.0);
    EXPECT_EQ(sections->rows(), 14u);
    // Section 1 merges segments 1 to 3, so it spans 1000.0 to 1600.0.
    EXPECT_EQ(level_value(*sections, "Section", 0), 1);
    EXPECT_DOUBLE_EQ(cell(*sections, "Backward", 0), 1000.0);
    EXPECT_DOUBLE_EQ(cell(*sections, "Forward", 0), 1600.0);

    FileLines none(data / "ses-output/ses41/SES-056-no-routes.PRN");
    auto [s2, c2] = get_form8fs(none.lines, none.input_end);
    EXPECT_FALSE(s2);
    EXPECT_FALSE(c2);
}

// ---- Form 9: train lengths -------------------------------------------------------

TEST(Form9, RealFilesTrainLengths) {
    KV_SHARED_DATA_OR_SKIP(data);
    FileLines f(data / "ses-output/ses41/SES-000-impl-impl-0.PRN");
    std::optional<Table> t = get_form9(f.lines, f.input_end);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index_names(), (std::vector<std::string>{"train_type"}));
    EXPECT_EQ(t->column_names(), (std::vector<std::string>{"train_length"}));
    ASSERT_EQ(t->rows(), 5u);
    EXPECT_EQ(level_value(*t, "train_type", 0), 1);
    // Train types are indexed from 1, and each has one length in file units.
    EXPECT_DOUBLE_EQ(cell(*t, "train_length", 0), 705.4);
    EXPECT_EQ(level_value(*t, "train_type", 4), 5);
    EXPECT_DOUBLE_EQ(cell(*t, "train_length", 4), 767.7);

    FileLines none(data / "ses-output/ses41/SES-056-no-routes.PRN");
    EXPECT_FALSE(get_form9(none.lines, none.input_end));
}

TEST(Form9, TrainTypeWithoutLengthFails) {
    const std::string text =
        "INPUT VERIFICATION FOR TRAIN TYPE 1   TEST TRAIN                                      FORM 9A\n"
        "\n"
        "NUMBER OF CARS IN TRAIN        4\n"
        "                                  INPUT VERIFICATION OF CONTROL GROUP INFORMATION              FORM 12\n"
        "TOTAL LENGTH OF TRAIN                                     560.0   FT\n";
    Lines lines = lines_of(text);
    // The length line lies past the input end.
    EXPECT_THROW(get_form9(lines, 4), std::runtime_error);
}

}  // namespace
}  // namespace kv
