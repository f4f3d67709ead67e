// Field texts of the fixed-width input file, and saving input files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "dravel_detail.h"
#include "kv_test_support.h"

namespace kv::detail {
namespace {

// A value and the exact text format_numeric_entry must give for it.
struct NumberCase {
    double value;
    const char* text;
};

// The cases trace one rule. Whole numbers end in a point, and -0.0 loses its sign. Fixed point
// takes as many decimals, seven at most, as fit in nine characters after the sign and the whole
// digits. Values smaller than 0.0001 or at least one million switch to exponent form, whose
// mantissa decimals shrink as the sign and a three-digit exponent take room. 999999.996 lies below
// one million before rounding, so it stays fixed as "1000000.".
TEST(FormatNumericEntry, WritesEveryValueInAtMostNineCharacters) {
    const NumberCase cases[] = {
        {0, "0."},
        {-0.0, "0."},
        {1, "1."},
        {25.0, "25."},
        {100, "100."},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {1.0 / 3, "0.3333333"},         // seven decimals
        {-1.0 / 3, "-0.333333"},        // the sign takes one of the nine
        {12345.6789123, "12345.679"},   // five whole digits: three decimals
        {123456.789123, "123456.79"},   // six whole digits: two decimals
        {-123456.789123, "-123456.8"},  // negative, six whole digits: one
        {9.999999996, "10."},           // rounds up at seven decimals
        {0.0001, "0.0001"},             // still fixed-point
        {0.00005, "5.0000E-5"},         // exponent form, four mantissa decimals
        {-0.00005, "-5.000E-5"},
        {1000000, "1.0000E+6"},  // one million and more
        {1234567, "1.2346E+6"},
        {-1234567, "-1.235E+6"},
        {1.5e100, "1.50E+100"},  // three-digit exponent
        {-1.5e100, "-1.5E+100"},
        {999999.996, "1000000."},  // rounds up to seven whole digits
        {0.12, "0.12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_numeric_entry(c.value), c.text) << "value " << c.value;
        // Besides the exact text, every result is checked against the nine-character limit of a
        // field.
        EXPECT_LE(format_numeric_entry(c.value).size(), 9u) << "value " << c.value;
    }
}

// NaN and infinity are refused with DravelError instead of being written as text.
TEST(FormatNumericEntry, RefusesValuesThatAreNotFinite) {
    EXPECT_THROW(format_numeric_entry(std::nan("")), DravelError);
    EXPECT_THROW(format_numeric_entry(INFINITY), DravelError);
}

// None gives ten blanks, numbers go through format_numeric_entry, texts are written as they are,
// and true is written as "True".
TEST(FormatEntry, PadsEveryKindToTenCharacters) {
    EXPECT_EQ(format_entry(Value()), "          ");
    EXPECT_EQ(format_entry(Value(1)), "1.        ");
    EXPECT_EQ(format_entry(Value(-2.25)), "-2.25     ");
    EXPECT_EQ(format_entry(Value("NA")), "NA        ");
    EXPECT_EQ(format_entry(Value(true)), "True      ");
    // Longer texts are written whole; padding counts characters, not bytes.
    EXPECT_EQ(format_entry(Value("ABCDEFGHIJKL")), "ABCDEFGHIJKL");
    // Four characters in five bytes, so six spaces follow to reach ten characters.
    EXPECT_EQ(format_entry(Value("Caf\xC3\xA9")), "Caf\xC3\xA9      ");
}

TEST(SplitTextToList, CutsTextIntoTenCharacterPieces) {
    // Twenty-five characters into four pieces: ten, ten, the remaining five, then an empty fourth.
    // The count asked for sets the length of the list.
    auto pieces = split_text_to_list(Value("ABCDEFGHIJKLMNOPQRSTUVWXY"), 4);
    EXPECT_EQ(pieces, (std::vector<std::string>{"ABCDEFGHIJ", "KLMNOPQRST", "UVWXY", ""}));
    // Cells that hold no text give blanks.
    EXPECT_EQ(split_text_to_list(Value(12.5), 2), (std::vector<std::string>{"          ", "          "}));
    EXPECT_EQ(split_text_to_list(Value(), 1), (std::vector<std::string>{"          "}));
    // Characters, not bytes: an accented letter is one of the ten.
    EXPECT_EQ(split_text_to_list(Value("\xC3\xA9"
                                       "123456789ABC"),
                                 2),
              (std::vector<std::string>{"\xC3\xA9"
                                        "123456789",
                                        "ABC"}));
}

// fit_text pads with spaces or cuts to a number of characters; three two-byte letters cut to two
// keep four bytes.
TEST(FitText, PadsOrCutsByCharacters) {
    EXPECT_EQ(fit_text("AB", 4), "AB  ");
    EXPECT_EQ(fit_text("ABCDEF", 4), "ABCD");
    EXPECT_EQ(fit_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    std::string line = "1.";
    // splice_text pads the shorter line with spaces up to column 10 before writing, then
    // overwrites in place: "AB" at column 0 replaces "1." and leaves the rest.
    splice_text(line, 10, "2.        ");
    EXPECT_EQ(line, "1.        2.        ");
    splice_text(line, 0, "AB");
    EXPECT_EQ(line, "AB        2.        ");
}

TEST(InputFiles, AreWrittenInWindows1252WithThePlatformLineEnd) {
    test::TempDir dir;
    const auto path = dir / "model.inp";
    // The UTF-8 text is written in Windows-1252, so the accented e becomes the single byte 0xE9
    // and the euro sign 0x80. Each '\n' becomes the platform's line end.
    write_input_text(path, "Caf\xC3\xA9 \xE2\x82\xAC\n2.\n");
#ifdef _WIN32
    EXPECT_EQ(test::read_file(path), "Caf\xE9 \x80\r\n2.\r\n");
#else
    EXPECT_EQ(test::read_file(path), "Caf\xE9 \x80\n2.\n");
#endif
    // An existing file is replaced whole.
    write_input_text(path, "X");
    EXPECT_EQ(test::read_file(path), "X");
}

TEST(InputFiles, ACharacterWindows1252LacksIsAnErrorAndWritesNothing) {
    test::TempDir dir;
    const auto path = dir / "model.inp";
    test::write_file(path, "old");
    try {
        // The Greek omega has no Windows-1252 byte. The message names the line, counted from 1,
        // and the code point, and the write is refused as a whole.
        write_input_text(path, "FIRST\nOHM \xCE\xA9 SIGN\n");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the input file " + path.string() +
                                             ": line 2 holds the character \"\xCE\xA9\" (U+03A9), which "
                                             "Windows-1252 cannot represent");
    }
    // The old content survives, and the folder still holds only the one file, so no temporary file
    // was left behind.
    EXPECT_EQ(test::read_file(path), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(InputFiles, AMissingFolderIsAClearError) {
    test::TempDir dir;
    const auto path = dir / "absent" / "model.inp";
    try {
        // A missing parent folder is reported by name rather than as a bare system error.
        write_input_text(path, "1.\n");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the input file " + path.string() + ": the folder " +
                                             (dir / "absent").string() + " does not exist");
    }
}

TEST(InputFiles, AFullDiskIsAClearErrorAndKeepsTheOldFile) {
    // KV_ON_SMALL_DISK runs the lambda on a 64 KiB filesystem. The lambda gathers its findings
    // into a string that stays empty when every check holds.
    KV_ON_SMALL_DISK(64 * 1024, [](const std::filesystem::path& disk) -> std::string {
        const auto path = disk / "model.inp";
        test::write_file(path, "old");
        std::string problems;
        try {
            // 300000 bytes cannot fit on 64 KiB, so the write must fail with the system's text for
            // ENOSPC.
            write_input_text(path, std::string(300'000, 'x') + "\n");
            problems += "no error; ";
        } catch (const DravelError& e) {
            const std::string expected = "Cannot write the input file " + path.string() +
                                         ": the disk refused the data (" + std::strerror(ENOSPC) + ")";
            if (e.what() != expected) problems += "the message was: " + std::string(e.what()) + "; ";
        }
        // A failed write must keep the old content and leave no temporary file next to it.
        if (test::read_file(path) != "old") problems += "the old file changed; ";
        if (std::distance(std::filesystem::directory_iterator(disk), {}) != 1) problems += "a temporary file stayed; ";
        return problems;
    });
}

}  // namespace
}  // namespace kv::detail
