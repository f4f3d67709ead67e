/*
 * Checks the text helpers and the regex wrapper against fixed tables of inputs and expected
 * outputs. The areas covered are shortest real formatting, number reading with its three kinds,
 * cp1252 and UTF-8 conversion, line-end handling and splitting, and Regex matching. Each table
 * test loops over its cases and streams the input into the failure message, so a failing row names
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KV_regex.h"
#include "KV_text.h"

namespace kv {
namespace {

TEST(Text, ShortestRealTextWritesTimesAsIdentifiersNeedThem) {
    struct Case {
        double value;
        const char* text;
    };
    // Every expected text keeps a point or an exponent, so 100 and -3 gain '.0'. 1e15 still prints
    // in full while 1e16 switches to exponent form, and 0.0001 prints plainly while 1e-5 becomes
    // '1e-05' with a sign and two exponent digits.
    const Case cases[] = {
        {100, "100.0"},  {0.1, "0.1"},       {12.5, "12.5"},  {-3, "-3.0"},        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"}, {0.0001, "0.0001"}, {1e-5, "1e-05"}, {1.5e-7, "1.5e-07"}, {123456.78, "123456.78"},
        {0.0, "0.0"},    {2.675, "2.675"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_real_text(c.value), c.text) << c.value;
}

TEST(Text, ReadNumberFollowsToNumericRules) {
    struct Case {
        const char* text;
        NumberText::Kind kind;
        double value;
    };
    // Blanks around the number and a leading sign are accepted, and a point at either end still
    // makes a Real. Twenty nines are too large for a whole number here, so they come back as a
    // Real near 1e20.
    const Case cases[] = {
        {" 12 ", NumberText::Whole, 12},
        {"-0", NumberText::Whole, 0},
        {"+7", NumberText::Whole, 7},
        {"12.", NumberText::Real, 12},
        {".5", NumberText::Real, 0.5},
        {"-1.5e3", NumberText::Real, -1500},
        {"NaN", NumberText::Real, NAN},
        {"*****", NumberText::NotNumber, 0},
        {"", NumberText::NotNumber, 0},
        {"1.2.3", NumberText::NotNumber, 0},
        {"1e", NumberText::NotNumber, 0},
        {"-", NumberText::NotNumber, 0},
        {"99999999999999999999", NumberText::Real, 1e20},
    };
    for (const auto& c : cases) {
        NumberText n = read_number(c.text);
        EXPECT_EQ(n.kind, c.kind) << c.text;
        // n.real is checked for Whole results too, so a whole number also carries its value in
        // real.
        if (c.kind != NumberText::NotNumber) {
            // NaN never equals itself, so it needs isnan instead of EXPECT_DOUBLE_EQ.
            if (std::isnan(c.value))
                EXPECT_TRUE(std::isnan(n.real)) << c.text;
            else
                EXPECT_DOUBLE_EQ(n.real, c.value) << c.text;
        }
    }
}

TEST(Text, Windows1252RoundTripAndUndefinedBytes) {
    std::string bytes = "A\x80\xB0\xE9\x81Z";  // euro, degree, e-acute, undefined
    std::string utf8 = cp1252_to_utf8(bytes);
    // Each defined byte becomes its UTF-8 sequence, and the undefined byte becomes a three-byte
    // sequence rather than being dropped.
    EXPECT_EQ(utf8, "A\xE2\x82\xAC\xC2\xB0\xC3\xA9\xEF\xBF\xBDZ");
    EXPECT_EQ(utf8_to_cp1252("A\xE2\x82\xAC\xC2\xB0\xC3\xA9Z"), std::optional<std::string>("A\x80\xB0\xE9Z"));
    EXPECT_FALSE(utf8_to_cp1252("\xE2\x88\x9E").has_value());  // infinity sign has no byte
}

TEST(Text, LineEndsAndSplitting) {
    // Both CR LF and a lone CR become LF; the form feed is not a line end, so it stays inside its
    // piece.
    std::string t = "a\r\nb\rc\n\fd";
    normalise_line_ends(t);
    EXPECT_EQ(t, "a\nb\nc\n\fd");
    // Each piece keeps its own line feed; the last piece has none because the text ends without
    // one.
    auto lines = split_lines_keep_ends(t);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a\n");
    EXPECT_EQ(lines[3], "\fd");
    // Runs of spaces and tabs separate fields, a lone minus is a field of its own, and blanks at
    // either end give no empty fields.
    EXPECT_EQ(split_blanks("  1 -  2\t3 "), (std::vector<std::string_view>{"1", "-", "2", "3"}));
}

TEST(Regex, NamedGroupsAnchoringAndAbsentGroups) {
    Regex re(R"((?P<a>\d+)\s+(?:(?P<b>x)|y)$)");
    Match m(re);
    ASSERT_TRUE(re.match("12 y\n", m));  // `$` matches before a final line feed
    EXPECT_EQ(m.group("a"), "12");
    // An unmatched group gives a view with null data, which tells an absent group apart from an
    // empty match.
    EXPECT_EQ(m.group("b").data(), nullptr);
    EXPECT_FALSE(re.match(" 12 y", m));  // anchored at the start
    ASSERT_TRUE(re.search(" 12 x", m));
    EXPECT_EQ(m.group("b"), "x");
    EXPECT_EQ(re.group_names(), (std::vector<std::string>{"a", "b"}));
    // `.` counts characters, not bytes, and never matches a line feed.
    Regex dots("A.{2}B");
    EXPECT_TRUE(
        dots.match("A\xC2\xB0"
                   "xB"));
    EXPECT_FALSE(dots.match("A\nxB"));
    // \s covers space, tab, form feed, vertical tab, CR and LF, six characters for the six
    // repeats.
    EXPECT_TRUE(Regex(R"(\s{6}X)").match(" \t\f\v\r\nX"));
    EXPECT_THROW(Regex("(unclosed"), RegexError);
    // Names longer than the engine's own limit still work.
    Regex long_names(R"((?P<Percentage_of_Velocity_Exceedance>\d+)\s(?P<Environental_Control_System_Sensible>x))");
    Match lm(long_names);
    ASSERT_TRUE(long_names.match("12 x", lm));
    EXPECT_EQ(lm.group("Percentage_of_Velocity_Exceedance"), "12");
    EXPECT_EQ(lm.group("Environental_Control_System_Sensible"), "x");
}

}  // namespace
}  // namespace kv
