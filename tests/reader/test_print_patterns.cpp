// The print patterns on single lines, and the regular-expression behaviours
// they rely on.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "KV_print_patterns.h"
#include "KV_regex.h"

namespace kv {
namespace {

// The named fields of a match, as "name=text" (absent groups as "name=-").
std::string fields(PrintKey key, const std::string& line) {
    // The pattern comes from the shared table by key. The Match is built on that regex so that
    // groups can be looked up by name, and re.match fills it. A failed match returns the sentinel
    // "no match", which the negative cases expect as their whole result.
    const Regex& re = print_pattern(key);
    Match m(re);
    if (!re.match(line, m)) return "no match";
    std::string out;
    // Fields come out in group_names order, so each expected string lists the groups in the
    // pattern's own order, for example Segment before Sub.
    for (const auto& name : re.group_names()) {
        if (!out.empty()) out += ' ';
        // Group text is kept as captured, padding included: detail_segment_1 gives "Segment=  3",
        // while fluid gives "Segment=2".
        std::string_view g = m.group(name);
        // A null data pointer marks a group that took no part in the match, printed as "-". A
        // group that matched empty text would print "name=" instead. For example, a detail line
        // ending at its humidity gives "Airflow=- Air_Velocity=-".
        out += name + "=" + (g.data() ? std::string(g) : std::string("-"));
    }
    return out;
}

// ---- What the patterns expect of the engine --------------------------------------

TEST(RegexEngine, DollarMatchesAtTheEndOrBeforeAFinalLineFeedOnly) {
    Regex re(R"(\d+$)");
    EXPECT_TRUE(re.search("value 12\n"));
    EXPECT_TRUE(re.search("value 12"));
    // Only one final line feed may follow: text after it fails here, and a second line feed fails
    // in the next check.
    EXPECT_FALSE(re.search("value 12\nmore"));
    EXPECT_FALSE(re.search("value 12\n\n"));
    // A blank before the line feed fails, because \d+ must reach the end itself.
    EXPECT_FALSE(re.search("value 12 \n"));
}

TEST(RegexEngine, WhitespaceClassIsTheSixAsciiSpaces) {
    Regex re(R"(a\sb)");
    // Each of the six ASCII whitespace characters must satisfy \s on its own between a and b.
    for (const char* s : {"a b", "a\tb", "a\nb", "a\rb", "a\fb", "a\vb"}) EXPECT_TRUE(re.match(s)) << s;
    // A no-break space (as decoded from byte 0xA0) and a next-line character
    // are not whitespace to the patterns.
    EXPECT_FALSE(
        re.match("a\xC2\xA0"
                 "b"));
    EXPECT_FALSE(
        re.match("a\xC2\x85"
                 "b"));
    // \s needs exactly one character, so nothing between a and b fails.
    EXPECT_FALSE(re.match("ab"));
}

TEST(RegexEngine, DotIsAnyCharacterButLineFeedCountedInCharacters) {
    Regex re(R"(^a.b$)");
    // The last string puts a two-byte UTF-8 sequence between a and b. It matches only if the dot
    // consumes it as one character rather than one byte.
    for (const char* s : {"a b", "a\rb", "a\fb", "a-b",
                          "a\xC2\xB0"
                          "b"})
        EXPECT_TRUE(re.match(s)) << s;
    // The line feed is the one character the dot refuses.
    EXPECT_FALSE(re.match("a\nb"));
    Regex counted(R"(^.{3}$)");
    // This is four bytes but three characters, so .{3} between anchors passes only when counting
    // characters.
    EXPECT_TRUE(
        counted.match("\xC2\xB0"
                      "Cx"));
}

// ---- The print patterns ----------------------------------------------------------

TEST(PrintPatterns, TableOrderAndNames) {
    std::vector<std::string> names;
    // The table holds keys in print order. aero_segment has a pattern but is not among these keys.
    for (PrintKey k : print_table_keys()) names.emplace_back(print_key_name(k));
    EXPECT_EQ(names, (std::vector<std::string>{"time", "p_data", "detail_segment_1", "abb_segment_1", "wall", "train",
                                               "train_sup", "sum_time", "fluid"}));
    // Lookup by name and by key must give the very same Regex object, not merely an equal one.
    EXPECT_EQ(&print_pattern("wall"), &print_pattern(PrintKey::wall));
    // A name that is not in the table throws rather than falling back to a near match.
    EXPECT_THROW(print_pattern("walls"), std::out_of_range);
}

// expected is either the fields() string for the line or the sentinel "no match".
struct LineCase {
    PrintKey key;
    std::string line;
    std::string expected;
};

// Google Test finds PrintTo by argument-dependent lookup, so a failing case is reported by key
// name and quoted line.
void PrintTo(const LineCase& c, std::ostream* os) { *os << print_key_name(c.key) << ": \"" << c.line << "\""; }

class PrintLine : public ::testing::TestWithParam<LineCase> {};

// The whole field string is compared, so a change in group order, group names or padding fails the
// case.
TEST_P(PrintLine, Fields) { EXPECT_EQ(fields(GetParam().key, GetParam().line), GetParam().expected); }

// In the 100000 case the number runs up to TIME with no blank between. A line that starts with a
// blank is rejected, so TIME must open the line. TIME INCREMENT is rejected because no number
// follows TIME.
INSTANTIATE_TEST_SUITE_P(
    Time, PrintLine,
    ::testing::Values(
        LineCase{PrintKey::time, "TIME    180.00 SECONDS                           2 TRAIN(S) ARE OPERATIONAL\n",
                 "Time=180.00"},
        // From 100000 s the time fills its field.
        LineCase{PrintKey::time, "TIME 100000.00 SECONDS                           2 TRAIN(S) ARE OPERATIONAL\n",
                 "Time=100000.00"},
        LineCase{PrintKey::time, "TIME100000.00 SECONDS                           2 TRAIN(S) ARE OPERATIONAL\n",
                 "Time=100000.00"},
        // A separator other than a blank after TIME still reads as before.
        LineCase{PrintKey::time, "TIME:  12.50 SECONDS  1 TRAIN\n", "Time=12.50"},
        LineCase{PrintKey::time, "TIME INCREMENT PER CYCLE                   0.10   SECONDS\n", "no match"},
        LineCase{PrintKey::time, " TIME    180.00 SECONDS     2 TRAIN(S) ARE OPERATIONAL\n", "no match"}));

// Indentation is part of the match: the detail case with eight leading blanks and the summary
// heading one blank short of its expected indent both give "no match". For pressure changes, only
// the first section and value pair on a line is captured. The line with two leading blanks fails
// where four are expected.
INSTANTIATE_TEST_SUITE_P(
    Segments, PrintLine,
    ::testing::Values(
        LineCase{
            PrintKey::detail_segment_1,
            "           1 -  3 -  1          -0.5           0.9           90.09     0.02020     39943.6     177.5\n",
            "Segment=  3 Sub=1 Sensible=-0.5 Latent=0.9 Air_Temp=90.09 Humidity=0.02020 Airflow=39943.6 "
            "Air_Velocity=177.5"},
        LineCase{PrintKey::detail_segment_1,
                 "           1 -  3 -  2          -0.6           1.0           90.49     0.02023\n",
                 "Segment=  3 Sub=2 Sensible=-0.6 Latent=1.0 Air_Temp=90.49 Humidity=0.02023 Airflow=- Air_Velocity=-"},
        // Shafts print blanks where the heat values would be; train positions may follow.
        LineCase{PrintKey::detail_segment_1,
                 "           3 -103 -  1                                       90.69     0.02022     99358.0     496.8 "
                 "   7\n",
                 "Segment=103 Sub=1 Sensible=- Latent=- Air_Temp=90.69 Humidity=0.02022 Airflow=99358.0 "
                 "Air_Velocity=496.8"},
        // Fewer than nine leading blanks: a summary line, not a print line.
        LineCase{PrintKey::detail_segment_1,
                 "        1 -  3 -  1          -0.5           0.9           90.09     0.02020     39943.6     177.5\n",
                 "no match"},
        LineCase{PrintKey::abb_segment_1,
                 "  101 -101         -636.1     -1.5      77.0      77.0      77.0      77.0      77.0      77.0\n",
                 "Segment=101 Airflow=-636.1 Air_Velocity=-1.5 Air_Temp=77.0"},
        // Airflows below 10 sit behind twelve blanks.
        LineCase{PrintKey::abb_segment_1, "  104 -104            0.0      0.0      77.0      77.0\n",
                 "Segment=104 Airflow=0.0 Air_Velocity=0.0 Air_Temp=77.0"},
        LineCase{PrintKey::abb_segment_1, "  104 -104             0.0      0.0      77.0\n", "no match"},
        LineCase{PrintKey::aero_segment, "  101 -101         2130.6      2.2\n",
                 "Segment=101 Airflow=2130.6 Air_Velocity=2.2"},
        LineCase{PrintKey::aero_segment, "  101 -101          0.000     0.00\n",
                 "Segment=101 Airflow=0.000 Air_Velocity=0.00"},
        // A line that goes on with temperatures is an abbreviated print, not this.
        LineCase{PrintKey::aero_segment, "  101 -101         -636.1     -1.5      77.0\n", "no match"},
        LineCase{PrintKey::wall, "           1 -  1 -  1          24.00        1234.5          12.3\n",
                 "Segment=  1 Sub=1 Wall_Temp=24.00 Convection_to_Wall=1234.5 Radiation_to_Wall=12.3"},
        // The wall line ends with its third number.
        LineCase{PrintKey::wall, "           1 -  1 -  1          24.00        1234.5          12.3  7\n", "no match"},
        LineCase{PrintKey::fluid, "                 2 -  2 -  1         12.50         4567.8\n",
                 "Segment=2 Sub=1 Working_Fluid_Temp=12.50 Heat_Absorbed_by_Pipe=4567.8"},
        LineCase{PrintKey::p_data, "    12 1.2345     13 -0.12345   7 2.345\n", "Section=12 Pressure_Change=1.2345"},
        LineCase{PrintKey::p_data, "  101  0.00090   102 -0.00268\n", "no match"},
        LineCase{PrintKey::sum_time,
                 "                               SUMMARY OF SIMULATION FROM    900.00 TO   1200.00 SECONDS\n",
                 "Time=1200.00"},
        LineCase{PrintKey::sum_time,
                 "                              SUMMARY OF SIMULATION FROM    900.00 TO   1200.00 SECONDS\n",
                 "no match"}));

// Two train layouts are covered: the one without a motor efficiency gives "Motor_Eff=-", and the
// other fills it. The supplementary line must end after its last number, so trailing " x" gives no
// match.
INSTANTIATE_TEST_SUITE_P(
    Trains, PrintLine,
    ::testing::Values(
        // IP prints leave blanks where the motor efficiency would be.
        LineCase{
            PrintKey::train,
            "  1   1 1   2877.21  19.25      3.00        0.    0.00        5412.      900.     959.        0.    "
            "276.0    740.1   0.434   0.434\n",
            "Train_Number=1 Route_Number=1 Train_Type_Number=1 Location=2877.21 Speed=19.25 Accel=3.00 Air_Drag=0. "
            "Air_Drag_Coeff=0.00 Tractive_Effort=5412. Motor_Current=900. Line_Current=959. Fly_Wheel=0. "
            "Motor_Eff=- Grid_Temp_Accel=276.0 Grid_Temp_Decel=740.1 Heat_Gen=0.434 Heat_Reject=0.434"},
        LineCase{
            PrintKey::train,
            "  2   1 1    853.75   0.00    0.00   0.00   0.00        0.    0.00     0.00      0.   0.00     29.44  "
            "   29.44   1088.07   1088.07\n",
            "Train_Number=2 Route_Number=1 Train_Type_Number=1 Location=853.75 Speed=0.00 Accel=0.00 "
            "Air_Drag=0.00 Air_Drag_Coeff=0.00 Tractive_Effort=0. Motor_Current=0.00 Line_Current=0.00 "
            "Fly_Wheel=0. Motor_Eff=0.00 Grid_Temp_Accel=29.44 Grid_Temp_Decel=29.44 Heat_Gen=1088.07 "
            "Heat_Reject=1088.07"},
        // Stopped trains print their heat as -0.000.
        LineCase{PrintKey::train_sup,
                 "  1   1 1   0      190800.             0.            0.              0.     0.000     0.000     "
                 "0.000    -0.000     0.298   0.0000\n",
                 "Train_Number=1 Route_Number=1 Train_Type_Number=1 Mode=0 Auxilaries=190800. Propulsion_3rd_Rail=0. "
                 "Regenerated_3rd_Rail=0. From_Flywheel_TRA=0. Accel_Grid=0.000 Decel_Grid=0.000 Mech=0.000 "
                 "Propul_Sens=-0.000 Aux_Sens=0.298 Aux_Latent=0.0000"},
        LineCase{PrintKey::train_sup,
                 "  1   1 1   0      190800.             0.            0.              0.     0.000     0.000     "
                 "0.000    -0.000     0.298   0.0000 x\n",
                 "no match"}));

}  // namespace
}  // namespace kv
