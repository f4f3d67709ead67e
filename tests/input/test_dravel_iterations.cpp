// Iteration files from the Iteration worksheet, and the two entries.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "dravel.h"
#include "dravel_detail.h"
#include "kv_test_support.h"
#include "workbook_builder.h"

namespace kv::detail {
namespace {

using test::WorkbookBuilder;

// Splits on each line feed and drops the piece after a final one, so "a\nb\n" gives {"a", "b"}
// while "a\n\nb" keeps the empty middle line as {"a", "", "b"}. Empty text gives an empty vector,
// and a carriage return before a line feed stays in its line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The minimal workbook with one Form 3 section, so that F03 cells land in the text.
WorkbookBuilder iteration_workbook() {
    // Fills row 5 of F03 across four groups of columns, so that headings such as =F03!E5 or
    // =F03!AE5 name cells the text really writes. For example, AE5 is the sixth value of the Z5
    // list, which is 1.
    WorkbookBuilder b = test::minimal_dravel();
    b.row("F03", "B5", {1, 1, "ONLY SECTION"}).row("F03", "E5", {100, 20, 18, 1, 1});
    b.row("F03", "Z5", {0, 0, 0, 0, 5, 1, 0}).row("F03", "AM5", {1, 1, 30, 30, 25});
    // A3 and B3 hold the two fixed headings, number and file name; the value headings that the
    // tests add start at C3.
    b.set("Iteration", "A3", "No.").set("Iteration", "B3", "File");
    return b;
}

// Owns a temporary folder holding the workbook, and lists or reads what a run writes beside it.
struct Workspace {
    // Declared before workbook on purpose: members are built in declaration order, and workbook's
    // initializer uses dir, so swapping the two would read an unbuilt folder.
    test::TempDir dir;
    std::filesystem::path workbook;
    explicit Workspace(const WorkbookBuilder& b) : workbook(dir / "model.xlsm") { b.write(workbook); }
    std::filesystem::path folder() const { return dir.path(); }
    // Names of everything in the folder except the workbook itself, not recursing into subfolders.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path() != workbook) names.push_back(e.path().filename().string());
        // Sorting makes comparisons independent of directory order; it is bytewise, so upper case
        // sorts before lower case, as in "COM.inp" before "aux-fan.b.inp".
        std::sort(names.begin(), names.end());
        return names;
    }
    // An input file's text with line feeds as line ends. On Windows the file
    // must end every line with CR LF, which SES there expects.
    std::string read(const std::string& name) const {
        std::string text = test::read_file(dir / name);
#ifdef _WIN32
        std::string lf;
        // Drops the CR of each CR LF pair, so "a\r\nb\r\n" becomes "a\nb\n", and flags any LF not
        // preceded by CR. A lone CR not followed by LF is kept.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            EXPECT_FALSE(text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) << name << ": a line without CR LF";
            lf += text[i];
        }
        text = std::move(lf);
#endif
        return text;
    }
};

// Runs create_iterations and returns the error text without its "[workbook] " prefix. It returns
// "no error" when nothing is thrown, which lets a case assert success through the same helper.
std::string iteration_error(const WorkbookBuilder& b, const std::string& version = "SI") {
    Workspace run(b);
    Dravel d(run.workbook, run.folder(), version);
    try {
        d.create_iterations("Iteration");
    } catch (const DravelError& e) {
        // Every row is checked before any file is made, so a failing row must leave the folder
        // empty.
        EXPECT_TRUE(run.files().empty()) << "no file may be written when a row fails";
        std::string what = e.what();
        std::string prefix = "[" + run.workbook.string() + "] ";
        // rfind with position 0 only matches at the start, so this is a starts-with test; a
        // message without the prefix is returned whole.
        return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    }
    return "no error";
}

TEST(Iterations, EachRowWritesTheBaseTextWithItsValues) {
    WorkbookBuilder b = iteration_workbook();
    // D3 is not a formula, so its column is not used: the 99s under it leave every line unchanged
    // except the one that C3 names.
    b.set("Iteration", "C3", "='F01'!$D$26").set("Iteration", "D3", "not a reference");
    // Each row is number, file name, then one value per heading column: row 6 writes A.inp with
    // F01!D26 = 1, and row 7 writes B.inp with 2.5.
    b.row("Iteration", "A6", {1, "A", 1, 99}).row("Iteration", "A7", {2, "B", 2.5, 99});
    Workspace run(b);
    Dravel d(run.workbook, run.folder(), "SI");
    std::vector<std::string> paths = d.create_iterations("Iteration");
    // The returned paths are full paths in row order, each the folder joined with the file name
    // plus ".inp".
    EXPECT_EQ(paths, (std::vector<std::string>{(run.folder() / "A.inp").string(), (run.folder() / "B.inp").string()}));
    EXPECT_EQ(run.files(), (std::vector<std::string>{"A.inp", "B.inp"}));

    // The base text without its final line break, but for Form 1C's first field.
    std::vector<std::string> base = split_lines(d.base_string());
    // Fields are ten characters wide and left-aligned, with a number written with a trailing dot.
    // D26 is empty in the base, hence "0.        ", while 1 becomes "1.        " and 2.5 becomes
    // "2.5       ".
    ASSERT_EQ(base[2].substr(0, 10), "0.        ");
    for (const auto& [name, text] : {std::pair{"A.inp", "1.        "}, std::pair{"B.inp", "2.5       "}}) {
        std::vector<std::string> expected = base;
        expected[2].replace(0, 10, text);
        std::string joined;
        // Rejoined with line feeds but no final one, because an iteration file's last line has no
        // line break.
        for (std::size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
        EXPECT_EQ(run.read(name), joined) << name;
    }
}

TEST(Iterations, ValuesLandOnTheirCellsPlaceAsWritten) {
    WorkbookBuilder b = iteration_workbook();
    // C3 points at AE5, D3 at the title cell, E3 at E5 and F3 at D26; the row leaves F empty.
    b.set("Iteration", "C3", "=F03!AE5").set("Iteration", "D3", "=F01!D3").set("Iteration", "E3", "=F03!E5");
    b.set("Iteration", "F3", "=F01!D26");
    // An empty value writes blanks; a title takes all eight fields; no conversion.
    b.row("Iteration", "A6", {1, "V", 2, "ABCDEF", 10});
    Workspace run(b);
    // SI_TO_IP converts the base text, but the values in the Iteration rows are written exactly as
    // typed.
    Dravel d(run.workbook, run.folder(), "SI_TO_IP");
    d.create_iterations("Iteration");
    std::vector<std::string> base = split_lines(d.base_string());
    std::vector<std::string> lines = split_lines(run.read("V.inp"));
    ASSERT_EQ(lines.size(), base.size());
    // The title "ABCDEF" fills the whole 80-character title line, padded with 74 blanks.
    EXPECT_EQ(lines[0], "ABCDEF" + std::string(74, ' '));
    EXPECT_EQ(lines[2].substr(0, 10), std::string(10, ' '));  // F01!D26 left empty
    // F03 starts after the title and Forms 1B to 1G: its E:I line, then the Z:AF line.
    const std::size_t section = 7;
    EXPECT_EQ(base[section], "1.        1.        ONLY SECTION");
    // E5 is 100 in the workbook; the converted base shows 328.08, while the iteration writes its
    // own 10 unchanged.
    EXPECT_EQ(base[section + 1].substr(0, 10), "328.08    ");   // the base is converted ...
    EXPECT_EQ(lines[section + 1].substr(0, 10), "10.       ");  // ... iteration values are not
    // Characters 50 to 59 hold the sixth ten-character field, which is AE5's place: the base holds
    // 1 and the row writes 2.
    EXPECT_EQ(lines[section + 4].substr(50, 10), "2.        ");
    EXPECT_EQ(base[section + 4].substr(50, 10), "1.        ");
}

TEST(Iterations, AnIterationOnD40ChangesTheLastFieldOfAnIpForm1D) {
    WorkbookBuilder b = iteration_workbook();
    // Fills D34 through D40 with 10, 0, 0, 25, 3, 1, 4, so D39 = 1 and D40 = 4.
    b.column("F01", "D34", {10, 0, 0, 25, 3, 1, 4});
    b.set("Iteration", "C3", "='F01'!$D$40").set("Iteration", "D3", "='F01'!$D$39");
    b.row("Iteration", "A6", {1, "fans", 7, 5});
    Workspace run(b);
    Dravel d(run.workbook, run.folder(), "IP");
    d.create_iterations("Iteration");
    std::vector<std::string> base = split_lines(d.base_string());
    std::vector<std::string> lines = split_lines(run.read("fans.inp"));
    // In the IP base, a 0 sits between D38's 3 and D39's 1, giving eight fields, and the line ends
    // right after D40's "4.".
    EXPECT_EQ(base[3], "10.       0.        0.        25.       3.        0.        1.        4.");
    // With D39 = 5 and D40 = 7, the two last fields change, and the new last field is written
    // padded to its full ten characters, unlike the base line.
    EXPECT_EQ(lines[3], "10.       0.        0.        25.       3.        0.        5.        7.        ");
}

TEST(Iterations, AMissingIterationFolderIsNamed) {
    WorkbookBuilder b = iteration_workbook();
    b.set("Iteration", "C3", "=F01!D26").row("Iteration", "A6", {1, "A", 1});
    Workspace run(b);
    // The folder argument points at a subfolder that is never created.
    Dravel d(run.workbook, run.folder() / "absent", "SI");
    try {
        d.create_iterations("Iteration");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_EQ(std::string(e.what()), "[" + run.workbook.string() + "] the iteration folder " +
                                             (run.folder() / "absent").string() + " does not exist");
    }
}

// A workbook saved as an .inp file in the iteration folder would be written
// over by the row that carries its name; so would a single input file given
// the workbook's own path.
TEST(Iterations, AFileThatWouldOverwriteTheWorkbookIsRefused) {
    WorkbookBuilder b = iteration_workbook();
    b.set("Iteration", "C3", "=F01!D26")
        .row("Iteration", "A6", {1, "first", 1})
        .row("Iteration", "A7", {2, "model", 2});
    test::TempDir dir;
    // The workbook itself carries the .inp extension and sits in the iteration folder, so a row
    // named "model" would write over it.
    const std::filesystem::path workbook = dir / "model.inp";
    b.write(workbook);
    Dravel d(workbook, dir.path(), "SI");
    try {
        d.create_iterations("Iteration");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_EQ(std::string(e.what()), "[" + workbook.string() +
                                             "] Worksheet Iteration, cell B7: the file name "
                                             "\"model\" would make " +
                                             workbook.string() +
                                             ", which is the input workbook itself; choose another name");
    }
    // Row 6 is valid, but the conflict on row 7 is found before first.inp is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "first.inp"));

    const std::string before = test::read_file(workbook);
    // "dir/./model.inp" differs in spelling but names the workbook, so the path is compared after
    // normalising; the workbook bytes must stay the same.
    EXPECT_THROW(create_input_files(workbook.string(), (dir / "." / "model.inp").string(), "SI"), DravelError);
    EXPECT_EQ(test::read_file(workbook), before);
}

TEST(Iterations, AnEmptyIterationSheetWritesNothing) {
    WorkbookBuilder b = iteration_workbook();
    // A text in B5 alone makes no iteration row, so the call returns an empty list and writes no
    // file.
    b.set("Iteration", "C3", "=F01!D26").set("Iteration", "B5", "heading notes");
    Workspace run(b);
    Dravel d(run.workbook, run.folder(), "SI");
    EXPECT_TRUE(d.create_iterations("Iteration").empty());
    EXPECT_TRUE(run.files().empty());
}

TEST(Iterations, HeadingsAndFileNamesThatCannotBeUsedAreNamed) {
    struct Case {
        std::string cell, value, error;
    };
    const std::vector<Case> headings = {
        {"C3", "=F01!D99",
         "Worksheet Iteration, cell C3: the heading \"=F01!D99\" names cell D99 of worksheet F01, which no form writes "
         "to "
         "the input file"},
        {"D3", "='F99'!$A$1",
         "Worksheet Iteration, cell D3: the heading \"='F99'!$A$1\" names the worksheet F99, which the workbook does "
         "not "
         "have"},
        {"C3", "=F01!",
         "Worksheet Iteration, cell C3: the heading \"=F01!\" is not a cell reference such as ='F01'!$D$26"},
        {"C3", "=SUM(A1:A4)",
         "Worksheet Iteration, cell C3: the heading \"=SUM(A1:A4)\" is not a cell reference such as ='F01'!$D$26"},
    };
    for (const auto& c : headings) {
        WorkbookBuilder b = iteration_workbook();
        // The row holds values under both C and D, so the D3 case has a value in the column its
        // heading names.
        b.set("Iteration", c.cell, c.value).row("Iteration", "A6", {1, "A", 1, 1});
        EXPECT_EQ(iteration_error(b), c.error);
    }
    // A heading for a Form 1H cell exists only in SI files.
    WorkbookBuilder h = iteration_workbook();
    // D65 is a Form 1H cell, so the same heading passes for SI and fails for IP.
    h.set("Iteration", "C3", "=F01!D65").row("Iteration", "A6", {1, "A", 1});
    EXPECT_EQ(iteration_error(h, "SI"), "no error");
    EXPECT_EQ(iteration_error(h, "IP"),
              "Worksheet Iteration, cell C3: the heading \"=F01!D65\" names cell D65 of worksheet F01, which no form "
              "writes to the input file");

    const std::vector<Case> names = {
        {"B7", "", "Worksheet Iteration, cell B7: the file name of this iteration row is empty"},
        {"B7", "12", "Worksheet Iteration, cell B7: the file name is 12, not a text; write it as a text"},
        {"B7", "../outside",
         "Worksheet Iteration, cell B7: the file name \"../outside\" cannot be used: it holds a path separator, which "
         "would leave the iteration folder"},
        {"B7", "C:model",
         "Worksheet Iteration, cell B7: the file name \"C:model\" cannot be used: it holds the "
         "character \":\", which would name another drive or stream"},
        {"B7", "..",
         "Worksheet Iteration, cell B7: the file name \"..\" cannot be used: it would leave the iteration folder"},
        {"B7", "a",
         "Worksheet Iteration, cell B7: the file name \"a\" is already used on row 6; every iteration needs its "
         "own file"},
    };
    for (const auto& c : names) {
        WorkbookBuilder b = iteration_workbook();
        b.set("Iteration", "C3", "=F01!D26").row("Iteration", "A6", {1, "A", 1});
        // Filling row 8 places row 7 inside the rows that are read. An unset B7 is then reported
        // as an empty name instead of ending the list.
        b.set("Iteration", "B8", "LAST").set("Iteration", "C8", 3);
        // "12" is stored as a number to reach the not-a-text error; the empty case leaves B7
        // unset.
        if (c.value == "12")
            b.set("Iteration", c.cell, 12);
        else if (!c.value.empty())
            b.set("Iteration", c.cell, c.value);
        // The last case shows that the duplicate check ignores case, since "a" clashes with row
        // 6's "A".
        EXPECT_EQ(iteration_error(b), c.error) << c.value;
    }
}

TEST(Iterations, FileNamesWindowsCannotHoldAreRefusedBeforeAnyFile) {
    const std::string cant = "Worksheet Iteration, cell B7: the file name ";
    // Device names are matched without regard to case and before the first dot, as in "nul.inp"
    // and "com9.case.b". Blanks before the dot also count, as in "lpt9 .txt".
    const std::string device =
        " is a name Windows keeps for a device (alone or with any extension), so Windows cannot make a file of that "
        "name; choose another name";
    struct Case {
        std::string value, error;
    };
    const std::vector<Case> cases = {
        {"CON", cant + "\"CON\" cannot be used: CON" + device},
        {"con", cant + "\"con\" cannot be used: CON" + device},
        {"Prn", cant + "\"Prn\" cannot be used: PRN" + device},
        {"aux", cant + "\"aux\" cannot be used: AUX" + device},
        {"nul.inp", cant + "\"nul.inp\" cannot be used: NUL" + device},
        {"Com1", cant + "\"Com1\" cannot be used: COM1" + device},
        {"com9.case.b", cant + "\"com9.case.b\" cannot be used: COM9" + device},
        {"LPT1", cant + "\"LPT1\" cannot be used: LPT1" + device},
        {"lpt9 .txt", cant + "\"lpt9 .txt\" cannot be used: LPT9" + device},
        {"COM\xC2\xB9", cant + "\"COM\xC2\xB9\" cannot be used: COM\xC2\xB9" + device},
        {"run.", cant + "\"run.\" cannot be used: it ends in a dot, so the file would be called \"run..inp\"; remove "
                        "the dot at the end"},
        {"fan 2 ", cant + "\"fan 2 \" cannot be used: it ends in a blank, which cannot be seen in the cell, so the "
                          "file would be called \"fan 2 .inp\"; remove the blank at the end"},
        {"a<b", cant + "\"a<b\" cannot be used: it holds the character \"<\", which a file name cannot hold"},
        {"a>b", cant + "\"a>b\" cannot be used: it holds the character \">\", which a file name cannot hold"},
        {"a\"b", cant + "\"a\"b\" cannot be used: it holds the character \"\"\", which a file name cannot hold"},
        {"a|b", cant + "\"a|b\" cannot be used: it holds the character \"|\", which a file name cannot hold"},
        {"a?b", cant + "\"a?b\" cannot be used: it holds the character \"?\", which a file name cannot hold"},
        {"a*b", cant + "\"a*b\" cannot be used: it holds the character \"*\", which a file name cannot hold"},
        {"a\\b", cant + "\"a\\b\" cannot be used: it holds a path separator, which would leave the iteration folder"},
        {"a\tb", cant + "\"a\tb\" cannot be used: it holds a control character"},
        {"a\x01", cant + "\"a\x01\" cannot be used: it holds a control character"},
        {"   ", cant + "\"   \" cannot be used: it holds only blanks"},
    };
    for (const auto& c : cases) {
        WorkbookBuilder b = iteration_workbook();
        b.set("Iteration", "C3", "=F01!D26").row("Iteration", "A6", {1, "A", 1});
        // C7 gives row 7 a value and row 8 follows, so only B7's name can make the run fail.
        b.set("Iteration", "B7", c.value).set("Iteration", "C7", 2);
        b.set("Iteration", "B8", "LAST").set("Iteration", "C8", 3);
        EXPECT_EQ(iteration_error(b), c.error) << c.value;
    }

    // Names that only begin like a device name, or hold one after a dot, are files.
    WorkbookBuilder b = iteration_workbook();
    b.set("Iteration", "C3", "=F01!D26");
    // Each of these only starts with a device name, has one after a dot, or lacks the digit, so
    // each one must make a file.
    const std::vector<std::string> fine = {"CONSOLE", "com10", "NULL", "run.con", "LPT", "aux-fan.b", "COM"};
    for (std::size_t i = 0; i < fine.size(); ++i)
        b.row("Iteration", "A" + std::to_string(6 + i), {static_cast<double>(i + 1), fine[i], 1});
    Workspace run(b);
    Dravel d(run.workbook, run.folder(), "SI");
    EXPECT_EQ(d.create_iterations("Iteration").size(), fine.size());
    // Sorted bytewise, so upper-case names come first.
    EXPECT_EQ(run.files(), (std::vector<std::string>{"COM.inp", "CONSOLE.inp", "LPT.inp", "NULL.inp", "aux-fan.b.inp",
                                                     "com10.inp", "run.con.inp"}));
}

TEST(Iterations, AValueWithACharacterWindows1252LacksStopsBeforeAnyFile) {
    WorkbookBuilder b = iteration_workbook();
    b.set("Iteration", "C3", "=F01!D3")
        .row("Iteration", "A6", {1, "A", "fine"})
        .row("Iteration", "A7", {2, "B", "\xCE\xA9"});
    EXPECT_EQ(iteration_error(b),
              "Worksheet Iteration, cell C7: the value \"\xCE\xA9         \" holds the character \"\xCE\xA9\" "
              "(U+03A9), which "
              "Windows-1252 cannot represent, so no input file can hold it");
}

// ---- Entries --------------------------------------------------------------------------------------

struct RecordingDialogs : Dialogs {
    std::vector<std::pair<std::string, std::string>> shown;
    void info(std::string_view title, std::string_view message) override { shown.emplace_back(title, message); }
    bool ask_yes_no(std::string_view, std::string_view, bool) override {
        ADD_FAILURE() << "no question is asked";
        return false;
    }
};

// The settings that an "iteration" run reads: the workbook path, the iteration folder and the SES
// version.
Settings iteration_settings(const Workspace& run, const std::string& file_type) {
    Settings s;
    s.set("file_type", Value(file_type));
    s.set("dravel_path", Value(run.workbook.string()));
    s.set("iteration_path", Value(run.folder().string()));
    s.set("ses_version", Value("SI"));
    return s;
}

TEST(CreateIterationsFromDravel, ReportsTheFilesInADialog) {
    WorkbookBuilder b = iteration_workbook();
    b.set("Iteration", "C3", "=F01!D26").row("Iteration", "A6", {1, "A", 1}).row("Iteration", "A7", {2, "B", 2});
    Workspace run(b);
    Settings settings = iteration_settings(run, "iteration");
    RecordingDialogs dialogs;
    create_iterations_from_dravel(settings, dialogs);
    EXPECT_EQ(dialogs.shown,
              (std::vector<std::pair<std::string, std::string>>{{"Iterations Created", "2 iterations are created"}}));
    EXPECT_EQ(run.files(), (std::vector<std::string>{"A.inp", "B.inp"}));
}

// After writing, "iteration_then_simulate" asks whether to simulate; the
// answer of a run that cannot ask comes from 'simulate_iterations'. Yes turns
// the settings into a batch of the written input files.
TEST(CreateIterationsFromDravel, SimulatingAsksThenRunsTheWrittenFilesAsInputFiles) {
    // Answers each question with its default, so the value of 'simulate_iterations' becomes the
    // answer and both branches are tested without input.
    struct AskingDialogs : Dialogs {
        std::vector<std::string> asked;
        void info(std::string_view, std::string_view) override { ADD_FAILURE() << "no information dialog"; }
        bool ask_yes_no(std::string_view title, std::string_view message, bool default_answer) override {
            asked.push_back(std::string(title) + "|" + std::string(message));
            return default_answer;
        }
    };
    for (const bool simulate : {false, true}) {
        SCOPED_TRACE(simulate);
        WorkbookBuilder b = iteration_workbook();
        b.set("Iteration", "C3", "=F01!D26").row("Iteration", "A6", {1, "A", 1}).row("Iteration", "A7", {2, "B", 2});
        Workspace run(b);
        Settings settings = iteration_settings(run, "iteration_then_simulate");
        settings.set("simulate_iterations", Value(simulate));
        settings.set("output_conversion", Value("IP_TO_SI"));
        AskingDialogs dialogs;
        std::vector<std::string> batch;
        // The callback stands in for the simulation run. It receives the rewritten settings, and
        // its return value of 7 must come back as the status.
        const int status = create_iterations_from_dravel(settings, dialogs, [&](Settings& s) {
            // repr gives each value in the settings' literal syntax, such as quoted texts and -1
            // for numbers.
            for (const char* key : {"file_type", "ses_output_str", "simtime", "visio_template", "output_conversion"})
                batch.push_back(std::string(key) + "=" + s.get(key)->repr());
            return 7;
        });
        EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"Iterations Created|2 iterations are created.\n\nStart "
                                                           "simulations and post-processing for these 2 files?"}));
        EXPECT_EQ(run.files(), (std::vector<std::string>{"A.inp", "B.inp"}));
        if (!simulate) {
            // On "no" the status is 0 and the callback is never called.
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(batch.empty());
            continue;
        }
        EXPECT_EQ(status, 7) << "the batch's exit status is the run's";
        // The list is in the settings' literal syntax, where a backslash (a
        // folder separator on Windows) is written twice.
        const auto quoted = [](const std::filesystem::path& p) {
            std::string text = "'";
            // Doubles each backslash; on systems whose paths have none, the path is quoted
            // unchanged.
            for (const char c : p.string()) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
            return text + "'";
        };
        const std::string a = quoted(run.folder() / "A.inp"), bb = quoted(run.folder() / "B.inp");
        // Yes switches file_type to input_file, lists the two written files in row order, sets
        // simtime to -1 and clears visio_template, while output_conversion passes through
        // unchanged.
        EXPECT_EQ(batch, (std::vector<std::string>{"file_type='input_file'", "ses_output_str=[" + a + ", " + bb + "]",
                                                   "simtime=-1", "visio_template=''", "output_conversion='IP_TO_SI'"}));
    }
}

TEST(CreateIterationsFromDravel, MissingSettingsAreNamed) {
    Workspace run(iteration_workbook());
    Settings settings = iteration_settings(run, "iteration");
    // Removing one required key must name that key in the error.
    settings.erase("iteration_path");
    RecordingDialogs dialogs;
    try {
        create_iterations_from_dravel(settings, dialogs);
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_STREQ(e.what(), "the \"iteration\" run needs the setting iteration_path as a non-empty text");
    }
}

TEST(CreateInputFiles, WritesTheWholeTextToTheNormalisedPath) {
    Workspace run(iteration_workbook());
    std::filesystem::create_directory(run.folder() / "sub");
    test::write_file(run.folder() / "model.inp", "old content");
    // The path goes into "sub" and back out, so the text must land on model.inp in the folder,
    // replacing "old content".
    create_input_files(run.workbook.string(), (run.folder() / "sub" / ".." / "model.inp").string(), "SI");
    std::string text = run.read("model.inp");
    // Only base_string is used here, to compare the file with the same workbook's text.
    Dravel d(run.workbook, run.folder() / "model.inp", "SI");
    EXPECT_EQ(text, d.base_string());
    // A single input file keeps its final line break, unlike the iteration files.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(split_lines(text)[0], "MINIMAL TEST MODEL");
}

TEST(CreateInputFiles, AFailingWorkbookWritesNothing) {
    WorkbookBuilder b = iteration_workbook();
    // A text where F03 expects a number makes building the text fail.
    b.set("F03", "AE5", "many");
    Workspace run(b);
    test::write_file(run.folder() / "model.inp", "old content");
    try {
        create_input_files(run.workbook.string(), (run.folder() / "model.inp").string(), "SI");
        FAIL() << "expected an error";
    } catch (const DravelError& e) {
        EXPECT_EQ(std::string(e.what()), "[" + run.workbook.string() +
                                             "] Worksheet F03, cell AE5: the number of subsegments holds the text "
                                             "\"many\", not a number");
    }
    EXPECT_EQ(run.read("model.inp"), "old content");
    // The file keeps its old content and no other file is left behind.
    EXPECT_EQ(run.files(), (std::vector<std::string>{"model.inp"}));
}

TEST(CreateInputFiles, AWorkbookThatCannotBeReadIsReportedOnStandardOutput) {
    test::TempDir dir;
    test::write_file(dir / "model.xlsm", "not a workbook");
    std::ostringstream out;
    // std::cout is redirected so the printed message can be checked, then restored before any
    // assertion runs.
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    std::string message;
    try {
        create_input_files((dir / "model.xlsm").string(), (dir / "model.inp").string(), "SI");
    } catch (const XlsxError& e) {
        message = e.what();
    }
    std::cout.rdbuf(old);
    const std::string expected = "Cannot read the workbook " + (dir / "model.xlsm").string() +
                                 ": it is not an Excel workbook (.xlsx or .xlsm): the file is not a ZIP package";
    EXPECT_EQ(message, expected);
    EXPECT_EQ(out.str(), "Error loading Dravel Excel file: " + expected + "\n");
    // No input file is made when the workbook cannot be read.
    EXPECT_FALSE(std::filesystem::exists(dir / "model.inp"));
}

}  // namespace
}  // namespace kv::detail
