/*
 * Tests parse_literal and parse_settings_literal, which read a literal in the style of Python into
 * a Value or into Settings. parse_settings_literal also requires the whole literal to be a map
 * with quoted keys. Each rejection is one LiteralError carrying a 1-based byte position and a
 * problem text, and the tests check both. The tests cover every kind of value, text escapes and
 * Windows paths, number forms, invalid and hostile input, the hint given for a bad escape in a
 * path, the input size limit, and duplicate keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "KV_literal.h"

namespace kv {
namespace {

TEST(Literal, ReadsEveryKindOfValue) {
    Settings s = parse_settings_literal(
        "{'file_type': 'output_file', \"ses_output_str\": ['C:\\\\runs\\\\a.OUT', 'b.PRN'],"
        " 'simtime': -1, 'ratio': -2.5e3, 'half': .5, 'flag': True, 'off': False, 'nothing': None,"
        " 'nested': {'a': [1, (2, 3), []], 'b': {}}, 'tab\\tkey': 'x',}");
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s.get("file_type")->as_text(), "output_file");
    const List& files = s.get("ses_output_str")->as_list();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].as_text(), "C:\\runs\\a.OUT");
    EXPECT_EQ(s.get("simtime")->as_int(), -1);
    EXPECT_DOUBLE_EQ(s.get("ratio")->as_real(), -2500.0);
    EXPECT_DOUBLE_EQ(s.get("half")->as_real(), 0.5);
    EXPECT_TRUE(s.get("flag")->as_bool());
    EXPECT_FALSE(s.get("off")->as_bool());
    EXPECT_TRUE(s.get("nothing")->is_none());
    const Map& nested = s.get("nested")->as_map();
    // repr prints the tuple (2, 3) as [2, 3], so tuples are read as lists.
    EXPECT_EQ(nested.get(MapKey("a"))->repr(), "[1, [2, 3], []]");
    EXPECT_TRUE(nested.get(MapKey("b"))->as_map().empty());
    EXPECT_TRUE(s.contains("tab\tkey"));
}

TEST(Literal, TextEscapesAndWindowsPaths) {
    struct Case {
        const char* literal;
        std::string expected;
    };
    const Case cases[] = {
        {R"('a\'b')", "a'b"},
        {R"("say \"hi\"")", "say \"hi\""},
        {R"('line\nnext')", "line\nnext"},
        {R"('\x41\u00e9\U0001F600')", "A\xC3\xA9\xF0\x9F\x98\x80"},
        {R"('\101')", "A"},
        // Unknown escapes keep their backslash, so unescaped Windows paths survive.
        {R"('C:\SES\ses41.exe')", "C:\\SES\\ses41.exe"},
        {R"(r'C:\new\table')", "C:\\new\\table"},
        {R"('ab' "cd")", "abcd"},
        {R"('''three
lines''')",
         "three\nlines"},
        {"'caf\xC3\xA9'", "caf\xC3\xA9"},
        // Known escapes keep their meaning inside a path too (the settings
        // check reports a path changed that way).
        {R"('C:\runs\a.OUT')", "C:\runs\a.OUT"},
        {R"('C:\\runs\\a.OUT')", "C:\\runs\\a.OUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // parse_literal takes any single value, not only a map.
        Value v = parse_literal(c.literal);
        ASSERT_TRUE(v.is_text());
        EXPECT_EQ(v.as_text(), c.expected);
    }
}

TEST(Literal, NumbersFollowTheUsualLiteralRules) {
    EXPECT_EQ(parse_literal("0").as_int(), 0);
    EXPECT_EQ(parse_literal("1_000").as_int(), 1000);
    EXPECT_EQ(parse_literal("0x1F").as_int(), 31);
    // This is the most negative value written here, -(2^63 - 1), and it must read exactly as an
    // int.
    EXPECT_EQ(parse_literal("-9223372036854775807").as_int(), -9223372036854775807LL);
    EXPECT_DOUBLE_EQ(parse_literal("5.").as_real(), 5.0);
    EXPECT_DOUBLE_EQ(parse_literal("+1e-3").as_real(), 0.001);
    // A decimal point makes a real even when the fraction is zero.
    EXPECT_TRUE(parse_literal("1.0").is_real());
}

// Every invalid or hostile value ends in one LiteralError naming a position;
// none may crash or hang.
TEST(Literal, RejectsInvalidAndHostileValuesWithAPosition) {
    struct Case {
        std::string literal;
        std::size_t position;
        const char* problem_part;
    };
    // 10000 opening brackets. The one reported is at position 101, the first past the depth limit
    // of 100.
    std::string deep(10000, '[');
    std::string long_text = "{'a': '" + std::string(100000, 'x') + "'}";
    std::string control = "{'a': 'x\x01y'}";
    // The explicit length keeps the NUL byte, which a plain C string would end at. It is reported
    // at position 9, right after the closing brace.
    std::string nul = std::string("{'a': 1}\0", 9);
    // Positions count bytes from 1. The empty input is reported at 1, and "   " at 4, one past its
    // last byte. "{'a': [1, 2}" is reported at 12, the closing brace.
    const Case cases[] = {
        {"", 1, "empty"},
        {"   ", 4, "empty"},
        {"{'a': [1, 2}", 12, "expected ',' or ']'"},
        {"{'a': 1", 1, "never closed"},
        {"{'a': 1}}", 9, "after the end"},
        {"__import__('os')", 1, "not a literal"},
        {"{'a': __import__('os').system('ls')}", 7, "not a literal"},
        {"{'a': open('/etc/passwd')}", 7, "not a literal"},
        {"[1, 2]", 1, "must be a map"},
        {"{1: 'a'}", 2, "keys must be quoted"},
        {"{'a', 'b'}", 2, "sets are not accepted"},
        {"{'a': 1 + 2}", 9, "expected ',' or '}'"},
        {"{'a': --1}", 7, "sign must be followed"},
        {"{'a': 2j}", 8, "complex"},
        {"{'a': 012}", 7, "start with 0"},
        {"{'a': 99999999999999999999}", 7, "too large"},
        {"{'a': b'x'}", 7, "byte strings"},
        {"{'a': f'{x}'}", 7, "formatted strings"},
        {"{'a': 'unterminated}", 7, "never closed"},
        {"{'a': 'x\n'}", 7, "not closed before the line ends"},
        {"{'a': '\\N{BULLET}'}", 8, "named escapes"},
        {"{'a': '\\x4'}", 8, "hexadecimal"},
        {"{'a': '\\x00'}", 8, "U+0000"},
        {"{**b}", 2, "unpacking"},
        {"{'a': *b}", 7, "unexpected '*'"},
        {deep, 101, "nested deeper than 100"},
        {long_text, 7, "longer than 32767"},
        {control, 9, "control character U+0001"},
        {nul, 9, "control character U+0000"},
        {"{'a': 1}\x7f", 9, "control character U+007F"},
        {"{'a': '\xff'}", 8, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal.substr(0, 60));
        try {
            parse_settings_literal(c.literal);
            ADD_FAILURE() << "accepted";
        } catch (const LiteralError& e) {
            EXPECT_EQ(e.position(), c.position) << e.what();
            EXPECT_NE(e.problem().find(c.problem_part), std::string::npos) << e.what();
        }
    }
}

// A bad escape is most often a Windows path typed with single
// backslashes: the problem names the text as typed and how to write a path.
TEST(Literal, ABadEscapeNamesItsTextAndHowToWriteAPath) {
    const std::string hint =
        ". In a quoted setting a backslash starts an escape: write a path with / (C:/runs/a.OUT) or with each "
        "backslash doubled (C:\\\\runs\\\\a.OUT).";
    struct Case {
        std::string literal;
        std::size_t position;
        std::string problem;
    };
    const std::string long_path = "D:\\projects\\" + std::string(80, 'y') + "\\users\\a.OUT";
    const Case cases[] = {
        {R"({'ses_output_str': ['C:\users\a.OUT']})", 24,
         R"(the escape needs 4 hexadecimal digits, in the text 'C:\users\a.OUT')" + hint},
        {R"({'path_exe': "C:\Users\ses.exe"})", 17,
         R"(the escape needs 8 hexadecimal digits, in the text "C:\Users\ses.exe")" + hint},
        {R"({'dravel_path': 'D:\xml\model.xlsm'})", 20,
         R"(the escape needs 2 hexadecimal digits, in the text 'D:\xml\model.xlsm')" + hint},
        {R"({'visio_template': 'C:\Nets\tunnel.vsdx'})", 23,
         R"(named escapes (\N{...}) are not accepted, in the text 'C:\Nets\tunnel.vsdx')" + hint},
        {R"({'batch_folder': 'C:\0runs'})", 21,
         R"(a text may not hold the character U+0000, in the text 'C:\0runs')" + hint},
        // A long text is cut after 80 bytes.
        {"{'a': '" + long_path + "'}", 100,
         "the escape needs 4 hexadecimal digits, in the text '" + long_path.substr(0, 79) + "..." + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        try {
            parse_settings_literal(c.literal);
            ADD_FAILURE() << "accepted";
        } catch (const LiteralError& e) {
            EXPECT_EQ(e.position(), c.position);
            EXPECT_EQ(e.problem(), c.problem);
        }
    }
}

TEST(Literal, InputSizeIsBounded) {
    // With a limit of 16 bytes, the first literal (25 bytes) is refused and "{'a': 1}" (8 bytes)
    // is read.
    LiteralLimits small;
    small.max_input_bytes = 16;
    EXPECT_THROW(parse_settings_literal("{'a': 'abcdefghijklmnop'}", small), LiteralError);
    EXPECT_NO_THROW(parse_settings_literal("{'a': 1}", small));
}

TEST(Literal, DuplicateKeysKeepTheLastValueInTheFirstPlace) {
    // The second 'a' replaces the value but keeps its place, so the map holds 2 keys, with "a"
    // first, set to 3.
    Settings s = parse_settings_literal("{'a': 1, 'b': 2, 'a': 3}");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.begin()->first, "a");
    EXPECT_EQ(s.get("a")->as_int(), 3);
}

}  // namespace
}  // namespace kv
