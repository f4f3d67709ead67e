/*
 * Tests for the SES run and post-processing pipeline. They check how output file names follow from
 * the input and the executable, and how run_SES launches a fake SES: its arguments, working
 * folder, exit statuses and missing-executable reports. They also drive single_sim,
 * run_command_line and test_output_files through a Fakes PipelineSteps whose lambdas record each
 * call in order and can be told to fail. Lines collects status lines so whole sequences can be
 * compared. R and settings_for share one temporary folder of runs across the process, so tests
 * pick distinct file names where leftovers would matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <tuple>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <cerrno>
#include <cstring>
#endif

#include "KV_GUI_command_line.h"
#include "KV_run.h"
#include "test_output_files.h"
#include "fake_ses.h"
#include "kv_test_python.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Collects status lines as a window would.
struct Lines : StatusSink {
    // Each gui_text call appends one entry, so tests compare the full ordered sequence of status
    // lines, including how many there are.
    std::vector<std::string> lines;
    void gui_text(std::string_view t) override { lines.emplace_back(t); }
};

// From these cases, the extension depends on the executable path in any letter case: ses41.EXE and
// SES41.exe both give .PRN, while SESV6_32.exe and a plain ses give .OUT. Only the last extension
// is replaced ("a.b.ses" becomes "a.b.OUT"), and a name without one gets it appended.
TEST(OutputFromInput, ExtensionFollowsTheExecutableName) {
    struct Case {
        const char* input;
        const char* exe;
        const char* output;
    };
    const Case cases[] = {
        {"/runs/a.inp", "/SES/ses41.EXE", "/runs/a.PRN"},
        {"/runs/a.inp", "/SES/SES41.exe", "/runs/a.PRN"},
        {"/runs/a.inp", "/SES/SESV6_32.exe", "/runs/a.OUT"},
        // The whole path counts, not only the file name.
        {"/runs/a.inp", "/tools/SES41.exe/bin/ses", "/runs/a.PRN"},
        {"/runs/a.b.ses", "/SES/ses", "/runs/a.b.OUT"},
        {"/runs/a", "/SES/ses", "/runs/a.OUT"},
        {"C:\\runs\\a.inp", "C:\\SES\\ses41.EXE", "C:\\runs\\a.PRN"},
    };
    // Streaming the input and executable into the failure message identifies which case failed.
    for (const auto& c : cases) EXPECT_EQ(output_from_input(c.input, c.exe), c.output) << c.input << " " << c.exe;
}

// Each test gets a fresh temporary folder holding runs/tunnel.inp with one line of text.
class RunSes : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path input;
    void SetUp() override {
        fs::create_directories(dir / "runs");
        input = dir / "runs" / "tunnel.inp";
        test::write_file(input, "title\n");
    }
    // The variables are cleared so that a later test in the same process does not start the child
    // with this test's recording folder or exit instructions; on POSIX nothing was set.
    void TearDown() override {
#ifdef _WIN32
        _putenv_s("KV_TEST_SES_RECORD", "");
        _putenv_s("KV_TEST_SES_CASES", "");
#endif
    }
    // Returns one element per line of ses_args.txt, which the fake writes during its run, so this
    // is only meaningful after run_SES has started it.
    std::vector<std::string> args() {
        std::istringstream in(test::read_file(dir / "ses_args.txt"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // A stand-in SES in `dir` that writes there the arguments it got and the
    // folder it runs in (ses_args.txt, ses_cwd.txt) and exits with `status`.
    // Windows cannot run the shell script of write_fake_ses: there it is the
    // test child (tests/core/kv_test_child.cpp) copied in as fake_ses.exe,
    // told what to do by the environment it inherits.
    fs::path fake_ses(int status) {
#ifdef _WIN32
        // The child binary is copied over any earlier copy, so repeated calls within one test,
        // such as the status loop, reuse the same exe path.
        const fs::path exe = dir / "fake_ses.exe";
        fs::copy_file(fs::absolute(KV_TEST_CHILD_BIN), exe, fs::copy_options::overwrite_existing);
        _putenv_s("KV_TEST_SES_RECORD", dir.path().string().c_str());
        // The pattern "*:exit=N" tells the child which status to exit with, for example "*:exit=3"
        // in the failure test.
        _putenv_s("KV_TEST_SES_CASES", ("*:exit=" + std::to_string(status)).c_str());
        return exe;
#else
        return test::write_fake_ses(dir.path(), status);
#endif
    }
    // What the system says of a file that is not there, with its number: on
    // Windows that of a missing file (ERROR_FILE_NOT_FOUND) or of a missing
    // folder on its path (ERROR_PATH_NOT_FOUND), on POSIX ENOENT for both.
    static std::string missing_words(bool folder_missing) {
#ifdef _WIN32
        // Windows reports a missing folder on the path and a missing file with different codes, so
        // the expected text differs between the two cases.
        const DWORD error = folder_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        char* text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
        // through the cast address of `text`, which is why LocalFree releases it below.
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
        // If FormatMessageA fails, `text` stays null and the words are empty rather than a null
        // dereference.
        std::string words = text ? text : "";
        LocalFree(text);
        // Trailing carriage returns, newlines, spaces and periods are stripped from the system
        // text, so the expected line reads "[WinError N] words: 'path'" with nothing between the
        // words and the colon.
        while (!words.empty() && std::string_view("\r\n .").find(words.back()) != std::string_view::npos)
            words.pop_back();
        return "[WinError " + std::to_string(error) + "] " + words;
#else
        (void)folder_missing;
        // POSIX gives ENOENT whether the file or a folder on its path is missing, so
        // folder_missing makes no difference here.
        return "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT);
#endif
    }
};

TEST_F(RunSes, StatusZeroNinetyNineAndHundredSucceedWithExactlyTwoArgumentsInTheInputFolder) {
    // 99 and 100: a complete run without and with a restart file.
    for (int status : {0, 99, 100}) {
        // Each iteration rewrites the fake and its ses_args.txt, so args() below reflects only
        // this status's run.
        fs::path exe = fake_ses(status);
        Lines gui;
        EXPECT_TRUE(run_SES(exe.string(), input.string(), &gui)) << status;
        EXPECT_TRUE(gui.lines.empty());
        // Exactly two arguments are expected: the executable path as given, then the input path.
        EXPECT_EQ(args(), (std::vector<std::string>{exe.string(), input.string()}));
        std::string cwd = test::read_file(dir / "ses_cwd.txt");
        // Only the first line of ses_cwd.txt is taken, dropping its newline, and it is compared
        // with the canonical runs folder, showing that SES runs in the input file's folder.
        EXPECT_EQ(fs::path(cwd.substr(0, cwd.find('\n'))), fs::canonical(dir / "runs"));
    }
}

TEST_F(RunSes, OtherStatusFailsWithTheCommandDescribed) {
    fs::path exe = fake_ses(3);
    Lines gui;
    EXPECT_FALSE(run_SES(exe.string(), input.string(), &gui));
    ASSERT_EQ(gui.lines.size(), 1u);
    // rfind with position 0 is a starts-with check: the line must begin with the failure text and
    // the status.
    EXPECT_EQ(gui.lines[0].rfind("SES Simulation failed.Returned 3\n", 0), 0u) << gui.lines[0];
    EXPECT_NE(gui.lines[0].find("returned non-zero exit status 3."), std::string::npos);
    EXPECT_NE(gui.lines[0].find(input.string()), std::string::npos);
}

TEST_F(RunSes, MissingExecutableIsReportedAndOtherStartFailuresThrow) {
    // The line names the missing file and gives the system's words for it.
    for (const bool folder_missing : {true, false}) {
        // One path lies in a folder that does not exist and one is a missing file in an existing
        // folder, covering both system error codes in missing_words.
        const fs::path missing = folder_missing ? dir / "nowhere" / "ses41.exe" : dir / "ses41.exe";
        Lines gui;
        EXPECT_FALSE(run_SES(missing.string(), input.string(), &gui));
        ASSERT_EQ(gui.lines.size(), 1u);
        EXPECT_EQ(gui.lines[0], "Process failed because the executable could not be found.\n" +
                                    missing_words(folder_missing) + ": '" + missing.string() + "'");
    }

    // A file that exists but cannot be executed is another kind of failure:
    // it reaches the caller (even root cannot run a file without execute bits).
    fs::path not_exe = dir / "not_executable";
    test::write_file(not_exe, "data");
    // The file exists but has only owner read and write bits, so starting it is not the
    // missing-executable case; run_SES is expected to throw runtime_error instead of reporting a
    // line.
    fs::permissions(not_exe, fs::perms::owner_read | fs::perms::owner_write);
    Lines gui;
    EXPECT_THROW(run_SES(not_exe.string(), input.string(), &gui), std::runtime_error);
}

TEST_F(RunSes, RelativePathsStillReachTheChild) {
    fs::path exe = fake_ses(0);
    fs::path old = fs::current_path();
    // The current folder is changed so that the bare executable name and "runs/tunnel.inp" resolve
    // against the temporary folder.
    fs::current_path(dir.path());
    Lines gui;
    bool ok = run_SES(exe.filename().string(), "runs/tunnel.inp", &gui);
    // The old folder is restored before any expectation, so a failure cannot leave the rest of the
    // process running inside the temporary folder.
    fs::current_path(old);
    EXPECT_TRUE(ok);
    auto a = args();
    ASSERT_EQ(a.size(), 2u);
    // The child runs in the input's folder, where the relative "runs/tunnel.inp" would not
    // resolve, so run_SES must hand it an absolute path.
    EXPECT_EQ(fs::path(a[1]), fs::absolute(dir / "runs" / "tunnel.inp"));
}

// ---- single_sim ------------------------------------------------------------------

Table one_row_table(const std::string& name) {
    // One row (Time 0.0, Segment 1, Airflow 1.0) indexed by Time and Segment: the smallest table
    // that counts as data having been read.
    Table t(name);
    t.add_column(Column::reals("Time", {0.0}));
    t.add_column(Column::ints("Segment", {1}));
    t.add_column(Column::reals("Airflow", {1.0}));
    t.set_index({"Time", "Segment"});
    return t;
}

// Each field switches one behaviour of the fake steps, so a test sets only what it needs and then
// calls steps().
struct Fakes {
    std::vector<std::string> calls;
    bool ses_ok = true;
    bool ses_writes_output = true;  // as SES does beside its input
    bool no_tables = false;
    ReadNotes notes;
    int h5_mode = 0;      // 0 written, 1 refused, 2 throws
    std::string failing;  // product that throws

    // The lambdas capture `this`, so a Fakes must outlive the PipelineSteps it returns; every step
    // records a line in `calls` before acting.
    PipelineSteps steps() {
        PipelineSteps s;
        s.run_ses = [this](const std::string& exe, const std::string& input, StatusSink*) {
            calls.push_back("run_ses " + exe + " " + input);
            // Writing at the path output_from_input derives makes single_sim find an output
            // written during the run; tests of a silent SES clear ses_writes_output.
            if (ses_writes_output) test::write_file(output_from_input(input, exe), "SES output");
            return ses_ok;
        };
        // The conversion appears in brackets in the recorded call, so "[]" means no
        // output_conversion was set and "[IP_TO_SI]" shows the setting was passed through.
        s.parse_file = [this](const fs::path& f, StatusSink*, std::string_view conv) {
            calls.push_back("parse_file " + f.string() + " [" + std::string(conv) + "]");
            Results r;
            r.meta.set("file_path", Fact(Value(f.string())));
            if (!no_tables) r.data.set("SSA", one_row_table("SSA"));
            r.notes = notes;
            return r;
        };
        s.save_h5_file = [this](const Data&, const Meta&, const Settings&) {
            calls.push_back("save_h5_file");
            if (h5_mode == 2) throw std::runtime_error("Failed to save H5 file to x.h5: disk full");
            // h5_mode 0 reports the file written, 1 reports it refused with no exception, and 2
            // throws above.
            return h5_mode == 0;
        };
        s.read_h5_file = [this](const fs::path& f) {
            calls.push_back("read_h5_file " + f.string());
            Results r;
            r.data.set("SSA", one_row_table("SSA"));
            return r;
        };
        // A factory for the three product steps with the same signature: each records its name and
        // throws "<name> broke" when it matches `failing`.
        auto product = [this](const std::string& name) {
            return [this, name](Settings&, const Data&, Meta&, StatusSink*) {
                calls.push_back(name);
                if (failing == name) throw std::runtime_error(name + " broke");
            };
        };
        s.create_visio = product("create_visio");
        s.create_excel = product("create_excel");
        s.create_route_excel = product("create_route_excel");
        // The summary step takes only the settings and a sink, so it cannot use the product
        // factory; its failure text has no file name.
        s.create_excel_summary = [this](Settings&, StatusSink*) {
            calls.push_back("create_excel_summary");
            if (failing == "create_excel_summary") throw std::runtime_error("no results files");
        };
        return s;
    }
};

struct RecordingDialogs : Dialogs {
    std::vector<std::pair<std::string, std::string>> shown;
    void info(std::string_view t, std::string_view m) override { shown.emplace_back(t, m); }
    // Returning the default answer means no run waits on a question.
    bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
};

// A folder of runs shared by the tests of this process.
std::string R(const std::string& name) {
    // The static folder is made on the first call and kept until the process ends, so files
    // written by one test, such as a.inp or a.PRN, remain for later ones.
    static test::TempDir runs;
    return (runs / name).string();
}

// Settings for one file; the file is made (with some text) when it is
// missing, since runs check their input files first.
Settings settings_for(const std::string& file_type, const std::string& file, List output) {
    // The error_code overloads keep exists and is_directory from throwing. The file is written
    // only when its parent folder exists, so a path into a missing folder stays missing.
    std::error_code ec;
    if (!fs::exists(file, ec) && fs::is_directory(fs::path(file).parent_path(), ec)) test::write_file(file, "x");
    Settings s;
    s.set("file_type", Value(file_type));
    s.set("ses_output_str", Value(List{Value(file)}));
    s.set("output", Value(std::move(output)));
    // A fixed ses41.exe path makes outputs of input runs end in .PRN, as output_from_input shows.
    s.set("path_exe", Value("/SES/ses41.exe"));
    // simtime is the number -1 here; the text "100" fails validation in the command-line test.
    s.set("simtime", Value(-1));
    s.set("visio_template", Value(""));
    return s;
}

// The output list is given as Summary, Route, Excel, Visio, H5_file, yet the calls run in a fixed
// order. The failing route workbook does not stop the summary after it.
TEST(SingleSim, InputFileRunsSesThenProductsInFixedOrderEachGuarded) {
    Fakes f;
    f.failing = "create_route_excel";
    Settings s = settings_for("input_file", R("a.inp"),
                              List{Value("Summary"), Value("Route"), Value("Excel"), Value("Visio"), Value("H5_file")});
    Lines gui;
    single_sim(s, &gui, f.steps());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"run_ses /SES/ses41.exe " + R("a.inp"),
                                                 "parse_file " + R("a.PRN") + " []", "save_h5_file", "create_visio",
                                                 "create_excel", "create_route_excel", "create_excel_summary"}));
    // A failed step names its file and cause, and one line before "DONE!"
    // says how many steps failed.
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Running SES Simulation for a.inp", "Created H5 File for a.PRN.",
                                                   "Error creating Route Data Excel Files",
                                                   "Route workbook of " + R("a.PRN") + ": create_route_excel broke",
                                                   "1 step failed (see above); the exit status is 1.", "DONE!"}));
    // The settings now describe the output file.
    EXPECT_EQ(s.get("file_type")->as_text(), "output_file");
    // After SES succeeds the settings point at its .PRN output, so later steps treat the run like
    // an output-file run.
    EXPECT_EQ(s.get("ses_output_str")->as_list().front().as_text(), R("a.PRN"));
}

TEST(SingleSim, EachProductFailureHasItsOwnLine) {
    struct Case {
        const char* product;
        const char* output;
        std::string line;
    };
    // The workbook's line names the workbook itself, not the output file
    // with ".xlsx" added.
    const Case cases[] = {
        {"create_visio", "Visio", "ERROR creating Visio file for t.OUT. Try closing the and process again"},
        {"create_excel", "Excel",
         "ERROR creating Excel file " + R("t.xlsx") + ".  Try closing this file in excel and process again"},
        {"create_excel_summary", "Summary", "Error creating Summary Excel Files: no results files"},
    };
    // Each entry pairs with the case at the same index. The summary failure has no second cause
    // line, marked by the empty string.
    const std::string causes[] = {"Diagram of " + R("t.OUT") + ": create_visio broke",
                                  "Results workbook " + R("t.xlsx") + ": create_excel broke", ""};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Fakes f;
        f.failing = c.product;
        Settings s = settings_for("output_file", R("t.OUT"), List{Value(c.output)});
        // The conversion reaches parse_file unchanged, as the bracketed text in the first recorded
        // call shows.
        s.set("output_conversion", Value("IP_TO_SI"));
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(f.calls.front(), "parse_file " + R("t.OUT") + " [IP_TO_SI]");
        std::vector<std::string> expected{c.line};
        if (!causes[i].empty()) expected.push_back(causes[i]);
        expected.push_back("1 step failed (see above); the exit status is 1.");
        expected.push_back("DONE!");
        EXPECT_EQ(gui.lines, expected);
    }
}

TEST(SingleSim, ResultsFileLinesFollowWhatTheWriterSaid) {
    const std::pair<int, std::vector<std::string>> cases[] = {
        {0, {"Created H5 File for t.OUT.", "DONE!"}},
        // The write check already said why; here it said nothing, so the
        // refused file does not count as a failed step.
        {1, {"DONE!"}},
        {2,
         {"ERROR creating H5 File for t.OUT: Failed to save H5 file to x.h5: disk full",
          "1 step failed (see above); the exit status is 1.", "DONE!"}},
    };
    // Each mode is tried with fresh fakes and settings, so the calls and lines of one mode cannot
    // leak into the next.
    for (const auto& [mode, lines] : cases) {
        Fakes f;
        f.h5_mode = mode;
        Settings s = settings_for("output_file", R("t.OUT"), List{Value("H5_file")});
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(gui.lines, lines) << mode;
    }
}

TEST(SingleSim, StopsEarlyWhenThereIsNothingMoreToDo) {
    {  // failed simulation: no reading, no products
        Fakes f;
        // With SES reporting failure, the expected lines hold no "Error parsing data" and no
        // product lines, and file_type stays "input_file" below.
        f.ses_ok = false;
        Settings s = settings_for("input_file", R("a.inp"), List{Value("Excel")});
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(gui.lines, (std::vector<std::string>{"Running SES Simulation for a.inp",
                                                       "Post-processing is stopped for " + R("a.inp") + ".\n"}));
        EXPECT_EQ(s.get("file_type")->as_text(), "input_file");
    }
    {  // nine empty products: SES runs, nothing else, no DONE!
        Fakes f;
        // Nine empty names count as no products: after SES nothing else runs, and even "DONE!" is
        // not shown.
        List empties(9, Value(""));
        Settings s = settings_for("input_file", R("a.inp"), empties);
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(f.calls.size(), 1u);
        EXPECT_EQ(gui.lines, std::vector<std::string>{"Running SES Simulation for a.inp"});
    }
    {  // no tables read
        Fakes f;
        // The reader returns results without tables, which ends the run with "Error parsing data"
        // before any product step.
        f.no_tables = true;
        Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(gui.lines, std::vector<std::string>{"Error parsing data"});
        EXPECT_EQ(f.calls.size(), 1u);
    }
}

// SES can exit with success and write nothing, or leave an older output
// file beside the input: neither may pass for this run's results.
TEST(SingleSim, AnOutputFileThatSesDidNotWriteStopsTheRun) {
    // In both cases the fake exits with success but writes nothing; single_sim must tell a missing
    // file from one that predates the run.
    const std::string expected_missing = "SES wrote no output file: " + R("quiet.PRN") + " does not exist.";
    const std::string expected_old = "SES wrote no output file: " + R("old.PRN") +
                                     " is unchanged since before the simulation, so it holds an earlier run's results.";
    for (const auto& [input, stale, line] :
         {std::tuple{R("quiet.inp"), false, expected_missing}, std::tuple{R("old.inp"), true, expected_old}}) {
        Fakes f;
        f.ses_writes_output = false;
        // For the stale case an earlier output is written before the run, so it exists but is
        // unchanged by it.
        if (stale) test::write_file(output_from_input(input, "/SES/ses41.exe"), "an earlier run");
        Settings s = settings_for("input_file", input, List{Value("Excel")});
        Lines gui;
        single_sim(s, &gui, f.steps());
        EXPECT_EQ(gui.lines,
                  (std::vector<std::string>{"Running SES Simulation for " + fs::path(input).filename().string(), line,
                                            "Post-processing is stopped for " + input + ".\n"}));
        EXPECT_EQ(f.calls.size(), 1u);  // nothing was read
    }
}

// A cut-off output file or one SES stopped on an error: the products are
// made from what was read, the reader's warnings follow, and the run ends
// with status 1.
TEST(SingleSim, IncompleteInputGivesProductsThenItsWarningsAndExitStatusOne) {
    // complete is false while no step throws; the products still run, and the exit status becomes
    // 1 from the incomplete read alone.
    Fakes f;
    f.notes.complete = false;
    f.notes.warnings = {R("t.OUT") + ": the SES run did not reach its end; the results end at 120.00 s."};
    Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel"), Value("H5_file")});
    Lines gui;
    RecordingDialogs d;
    EXPECT_EQ(run_command_line(s, &gui, d, f.steps()), kExitStepFailed);
    // save_h5_file and create_excel both run despite the incomplete read, in the same fixed order
    // as for a complete one.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"parse_file " + R("t.OUT") + " []", "save_h5_file", "create_excel"}));
    EXPECT_EQ(gui.lines,
              (std::vector<std::string>{"Created H5 File for t.OUT.", f.notes.warnings[0],
                                        "The output file was incomplete (see above); the exit status is 1.", "DONE!",
                                        "Post processing completed. You can close this window.\n"}));

    // Warnings about a complete run leave the status at 0.
    Fakes complete;
    // Only warnings are set; the default notes count as complete, as the kExitOk expectation
    // shows.
    complete.notes.warnings = {R("t.OUT") + ": 2 simulation errors were allowed"};
    Settings s2 = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
    Lines gui2;
    EXPECT_EQ(run_command_line(s2, &gui2, d, complete.steps()), kExitOk);
    EXPECT_EQ(gui2.lines, (std::vector<std::string>{complete.notes.warnings[0], "DONE!",
                                                    "Post processing completed. You can close this window.\n"}));
}

// For an H5_file input the results are read back and H5_file in the output list does not trigger
// save_h5_file, so the loaded file is never rewritten.
TEST(SingleSim, ResultsFilesAreLoadedAndNeverWrittenBack) {
    Fakes f;
    Settings s = settings_for("H5_file", R("t.h5"), List{Value("H5_file"), Value("Excel")});
    Lines gui;
    single_sim(s, &gui, f.steps());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"read_h5_file " + R("t.h5"), "create_excel"}));
    EXPECT_EQ(gui.lines, std::vector<std::string>{"DONE!"});
}

TEST(SingleSim, ReaderFailuresAndUnknownFileTypesReachTheCaller) {
    Fakes f;
    PipelineSteps steps = f.steps();
    // A throwing reader is not caught by single_sim, even with a null sink, and an unknown
    // file_type such as "spreadsheet" throws as well.
    steps.parse_file = [](const fs::path&, StatusSink*, std::string_view) -> Results {
        throw std::runtime_error("Error in reading output file. Simulation never started. [t.OUT]");
    };
    Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
    EXPECT_THROW(single_sim(s, nullptr, steps), std::runtime_error);
    Settings odd = settings_for("spreadsheet", R("t.OUT"), List{Value("Excel")});
    EXPECT_THROW(single_sim(odd, nullptr, f.steps()), std::runtime_error);
}

// ---- command-line runs -------------------------------------------------------------

TEST(CommandLine, ExitStatusTellsHowTheRunWent) {
    {
        Fakes f;
        Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
        Lines gui;
        RecordingDialogs d;
        EXPECT_EQ(run_command_line(s, &gui, d, f.steps()), kExitOk);
        EXPECT_EQ(gui.lines.back(), "Post processing completed. You can close this window.\n");
    }
    {
        Fakes f;
        PipelineSteps steps = f.steps();
        // run_command_line catches the reader's exception and turns it into kExitStepFailed,
        // printing the exception text before its fixed line.
        steps.parse_file = [](const fs::path&, StatusSink*, std::string_view) -> Results {
            throw std::runtime_error("broken");
        };
        Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
        Lines gui;
        RecordingDialogs d;
        EXPECT_EQ(run_command_line(s, &gui, d, steps), kExitStepFailed);
        // The cause comes first, then the fixed line.
        EXPECT_EQ(gui.lines, (std::vector<std::string>{
                                 "broken", "Error after validation, before single_sim or multiple_sim. \n"}));
    }
    {
        Fakes f;
        Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
        // simtime given as text fails validation, so kExitBadSettings is returned before any
        // pipeline step is called.
        s.set("simtime", Value("100"));
        Lines gui;
        RecordingDialogs d;
        EXPECT_EQ(run_command_line(s, &gui, d, f.steps()), kExitBadSettings);
        EXPECT_EQ(gui.lines, std::vector<std::string>{"Error with Validation of Settings"});
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST(CommandLine, AFailedStepGivesExitStatusOneOnTheConsole) {
    Fakes f;
    f.failing = "create_excel";
    Settings s = settings_for("output_file", R("t.OUT"), List{Value("Excel")});
    RecordingDialogs d;
    std::ostringstream out;
    // With a null sink, run messages go to the console stream with a "Run msg: " prefix; it is
    // reset before the assertions because `out` is local and would dangle for later tests.
    set_console_stream(&out);
    int rc = run_command_line(s, nullptr, d, f.steps());
    set_console_stream(nullptr);
    EXPECT_EQ(rc, kExitStepFailed);
    EXPECT_NE(out.str().find("Run msg: ERROR creating Excel file " + R("t.xlsx") + "."), std::string::npos);
    EXPECT_NE(out.str().find("Run msg: DONE!\n"), std::string::npos);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(TimingRun, VisitsOutputFilesInPathOrderAndWritesProfilesAndWorkbook) {
    test::TempDir dir;
    fs::create_directories(dir / "sub");
    // notes.txt is not an output file; .PRN and .OUT names count in any letter case, including
    // those in subfolders.
    for (const char* f : {"b.OUT", "sub/a.prn", "a.PRN", "notes.txt", "sub/c.out"}) test::write_file(dir / f, "x");
    // Files are listed sorted by full path, so the top-level a.PRN and b.OUT come before sub/a.prn
    // and sub/c.out.
    EXPECT_EQ(list_output_files(dir.path()),
              (std::vector<fs::path>{dir / "a.PRN", dir / "b.OUT", dir / "sub/a.prn", dir / "sub/c.out"}));

    Fakes f;
    Settings s =
        settings_for("output_file", (dir / "b.OUT").string(), List{Value("Excel"), Value("test_output_files")});
    std::ostringstream out;
    Lines gui;
    // Every listed file is processed, not only the b.OUT named in the settings, and the wall-time
    // summary goes to `out`.
    test_output_files(s, &gui, f.steps(), out);

    std::vector<std::string> parsed;
    for (const auto& c : f.calls)
        if (c.rfind("parse_file", 0) == 0) parsed.push_back(c);
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0], "parse_file " + (dir / "a.PRN").string() + " []");
    // One profile per file is written under 5K with the same relative path and a .prof extension,
    // so sub/a.prn and a.PRN do not collide.
    for (const char* prof : {"5K/a.prof", "5K/b.prof", "5K/sub/a.prof", "5K/sub/c.prof"}) {
        std::string text = test::read_file(dir / prof);
        EXPECT_NE(text.find("single_sim"), std::string::npos) << prof;
    }
    EXPECT_TRUE(fs::exists(dir / "5K.xlsx"));
    std::string summary = out.str();
    // The summary text must begin with a blank line and the "Summary of wall times:" heading.
    EXPECT_EQ(summary.rfind("\nSummary of wall times:\n", 0), 0u);
    EXPECT_NE(summary.find("sub/c.out"), std::string::npos);

    // The workbook holds one row per file under a "5K" heading.
    if (const std::string lacks = test::python_lacks({"openpyxl"}); !lacks.empty())
        GTEST_SKIP() << "the workbook is read back with openpyxl: " << lacks;
    // The script prints the header cell B1, the first and fourth file names in column A, and the
    // type of the fourth file's time in B5.
    test::write_file(dir / "read.py",
                     "import openpyxl,sys\nws=openpyxl.load_workbook(sys.argv[1]).active\n"
                     "print(ws['B1'].value, ws['A2'].value, ws['A5'].value, type(ws['B5'].value).__name__)\n");
    const test::PythonRun read = test::run_python(dir / "read.py", {dir / "5K.xlsx"});
    ASSERT_TRUE(read.ok()) << read.describe();
    // Row 1 is the "5K" heading and rows 2 to 5 are the four files in path order, each with a
    // floating-point time.
    EXPECT_EQ(read.output, "5K a.PRN sub/c.out float\n");
}

}  // namespace
}  // namespace kv
