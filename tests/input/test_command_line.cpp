// The input-file jobs as the command line starts them.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "kv_test_support.h"
#include "workbook_builder.h"

namespace kv {
namespace {

// status is -1 unless the process exited normally; out and err hold what it wrote to standard
// output and standard error.
struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the program with a --settings literal; standard output and error go to
// files. With `display`, windows are shown (on Qt's offscreen platform).
Result run_kelvane(const test::TempDir& dir, const std::string& settings, bool display = false,
                   const std::string& exe = KV_KELVANE_EXE) {
    // Each run in the same folder reuses these two names, so they are removed after reading to
    // keep runs from seeing each other's output.
    const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
    // The shell sets QT_QPA_PLATFORM only for this command. Without a display, --console is
    // passed. The settings literal quotes its strings with single quotes so that the outer double
    // quotes hold it as one argument.
    const std::string command = std::string(display ? "QT_QPA_PLATFORM=offscreen " : "") + "\"" + exe + "\" " +
                                (display ? "" : "--console ") + "--settings \"" + settings + "\" >" + out + " 2>" + err;
    Result r;
    int status = std::system(command.c_str());
    // std::system returns a wait status: WEXITSTATUS takes the exit code, and a run ended by a
    // signal is recorded as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// Cell C3 names the cell the iterations vary. Each row gives a number, a name that becomes the
// file name (first.inp, second.inp) and the value put into that cell.
test::WorkbookBuilder iteration_workbook() {
    test::WorkbookBuilder b = test::minimal_dravel();
    b.set("Iteration", "C3", "='F01'!$D$26");
    b.row("Iteration", "A6", {1, "first", 1}).row("Iteration", "A7", {2, "second", 2});
    return b;
}

TEST(CommandLine, ADravelRunWritesTheInputFile) {
    test::TempDir dir;
    iteration_workbook().write(dir / "model.xlsm");
    const std::string input = (dir / "model.inp").string();
    Result r = run_kelvane(dir, "{'file_type': 'dravel', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                    "', 'ses_output_str': ['" + input + "'], 'ses_version': 'SI'}");
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected line has two spaces after "file", exactly as the program prints it.
    EXPECT_EQ(r.out, "Created input file  " + input + "\n");
    const std::string text = test::read_file(input);
    // The first line of the input file is the title that the minimal workbook sets.
    EXPECT_EQ(text.substr(0, text.find('\n')), "MINIMAL TEST MODEL");
}

// The windows live in a library of their own that the program loads only to
// show them: with a display the job runs through it; without the library a
// console job still runs and a window job says what is missing.
TEST(CommandLine, TheWindowsLibraryIsLoadedOnlyWhenWindowsAreShown) {
    test::TempDir dir;
    iteration_workbook().write(dir / "model.xlsm");
    const std::string input = (dir / "model.inp").string();
    const std::string settings = "{'file_type': 'dravel', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                 "', 'ses_output_str': ['" + input + "'], 'ses_version': 'SI'}";
    Result shown = run_kelvane(dir, settings, true);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(std::filesystem::exists(input));

    // The program alone, without its windows library.
    const std::filesystem::path built = std::filesystem::path(KV_KELVANE_EXE).parent_path();
    const std::filesystem::path alone = dir / "alone";
    std::filesystem::create_directories(alone);
    // Copies every regular file whose name begins with the program's name, except .so files, so
    // the copy has the executable without its windows library.
    for (const auto& entry : std::filesystem::directory_iterator(built))
        if (entry.path().filename().string().rfind("kelvane", 0) == 0 && entry.path().extension() != ".so" &&
            entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), alone / entry.path().filename());
    // Guards the copy filter: if the library had been copied, the window run below would not fail.
    ASSERT_FALSE(std::filesystem::exists(alone / "kelvane-windows.so"));
    const std::string exe = (alone / std::filesystem::path(KV_KELVANE_EXE).filename()).string();
    // The file from the first run is removed, so its presence afterwards proves the console run
    // wrote it.
    std::filesystem::remove(input);
    Result console = run_kelvane(dir, settings, false, exe);
    EXPECT_EQ(console.status, 0) << console.err;
    EXPECT_TRUE(std::filesystem::exists(input));
    Result window = run_kelvane(dir, settings, true, exe);
    // The copied program without its library must fail with status 1, explain why and point to
    // --console.
    EXPECT_EQ(window.status, 1);
    EXPECT_NE(window.err.find("kelvane: the windows cannot be opened: "), std::string::npos) << window.err;
    EXPECT_NE(window.err.find("Run the job with --console"), std::string::npos) << window.err;
}

TEST(CommandLine, AnIterationRunWritesOneFilePerRow) {
    test::TempDir dir;
    iteration_workbook().write(dir / "model.xlsm");
    std::filesystem::create_directory(dir / "runs");
    Result r = run_kelvane(dir, "{'file_type': 'iteration', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                    "', 'iteration_path': '" + (dir / "runs").string() + "', 'ses_version': 'IP'}");
    EXPECT_EQ(r.status, 0) << r.err;
    // The Iteration sheet has two rows, so exactly two files are reported.
    EXPECT_NE(r.err.find("Iterations Created\n2 iterations are created\n"), std::string::npos) << r.err;
    // Line 3 is Form 1C, whose first field the Iteration sheet sets.
    auto third_line = [](const std::string& text) {
        // a and b are the first two newlines; the result runs from after b to the third newline.
        std::size_t a = text.find('\n'), b = text.find('\n', a + 1);
        return text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    };
    // The first ten characters are one field, the value 1 from the first iteration row.
    EXPECT_EQ(third_line(test::read_file(dir / "runs" / "first.inp")).substr(0, 10), "1.        ");
    EXPECT_EQ(third_line(test::read_file(dir / "runs" / "second.inp")).substr(0, 10), "2.        ");
}

// Iteration files simulated and post-processed as a batch, with an SES
// stand-in that writes the bundled example output beside each input file.
TEST(CommandLine, IterationsThenSimulateRunsTheWrittenFilesAsABatch) {
    test::TempDir dir;
    iteration_workbook().write(dir / "model.xlsm");
    std::filesystem::create_directory(dir / "runs");
    const std::filesystem::path ses = dir / "ses";
    // The script copies the bundled example output beside its first argument, with that argument's
    // last extension replaced by .OUT (the ${1%.*} expansion).
    test::write_file(ses, "#!/bin/sh\ncp '" + (test::source_dir() / "examples" / "harbour-line.OUT").string() +
                              "' \"${1%.*}.OUT\"\nexit 0\n");
    // owner_all replaces the permissions and makes the script executable for the shell.
    std::filesystem::permissions(ses, std::filesystem::perms::owner_all);
    // The literal is left open so that each run appends its own keys and the closing brace.
    const std::string base = "{'file_type': 'iteration_then_simulate', 'dravel_path': '" +
                             (dir / "model.xlsm").string() + "', 'iteration_path': '" + (dir / "runs").string() +
                             "', 'ses_version': 'IP', 'output': ['Excel'], 'path_exe': '" + ses.string() + "'";

    // Asked nothing, a console run answers no: the files stay, unsimulated.
    Result no = run_kelvane(dir, base + "}");
    EXPECT_EQ(no.status, 0) << no.err;
    EXPECT_NE(no.err.find("Start simulations and post-processing for these 2 files?\n(no one to ask in console mode: "
                          "answering no)\n"),
              std::string::npos)
        << no.err;
    EXPECT_NE(no.err.find("Give 'simulate_iterations': True in the settings"), std::string::npos) << no.err;
    // Without simulate_iterations nothing is simulated, so the output file is missing.
    EXPECT_FALSE(std::filesystem::exists(dir / "runs" / "first.OUT"));

    Result yes = run_kelvane(dir, base + ", 'simulate_iterations': True}");
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    // rfind at position 0 checks that standard output begins with this message.
    EXPECT_EQ(yes.out.rfind("Run msg: Processing multiple files, openning monitor window.\n", 0), 0u) << yes.out;
    // For each of the two iteration files, the script's .OUT copy and an .xlsx from the 'Excel'
    // output must exist.
    for (const char* product : {"first.OUT", "first.xlsx", "second.OUT", "second.xlsx"})
        EXPECT_TRUE(std::filesystem::exists(dir / "runs" / product)) << product;

    // A simulation needs the SES executable: refused before any file is written.
    std::filesystem::remove_all(dir / "runs");
    std::filesystem::create_directory(dir / "runs");
    Result missing =
        run_kelvane(dir, "{'file_type': 'iteration_then_simulate', 'dravel_path': '" + (dir / "model.xlsm").string() +
                             "', 'iteration_path': '" + (dir / "runs").string() +
                             "', 'ses_version': 'IP', 'output': ['Excel'], 'simulate_iterations': True}");
    // Without path_exe the settings are refused with status 2, which differs from the status 1 of
    // a workbook problem.
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_NE(missing.err.find("The setting 'path_exe' is missing"), std::string::npos) << missing.err;
    // The refusal comes before any iteration file is written, so the folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "runs"));
}

TEST(CommandLine, AWorkbookProblemEndsTheRunWithOneClearLine) {
    test::TempDir dir;
    test::WorkbookBuilder b = iteration_workbook();
    // Emptying the number of sections makes the build fail partway through.
    b.set("F01", "D35", Value());
    b.write(dir / "model.xlsm");
    const std::string input = (dir / "model.inp").string();
    Result r = run_kelvane(dir, "{'file_type': 'dravel', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                    "', 'ses_output_str': ['" + input + "'], 'ses_version': 'SI'}");
    EXPECT_EQ(r.status, 1);
    // Standard error holds exactly one line: the program's prefix, the workbook path in brackets,
    // then the sheet and cell.
    EXPECT_EQ(r.err, "kelvane: error: [" + (dir / "model.xlsm").string() +
                         "] Worksheet F01, cell D35: the number of sections is empty\n");
    // A failed build leaves no partial input file.
    EXPECT_FALSE(std::filesystem::exists(input));
}

}  // namespace
}  // namespace kv

#else

#include <gtest/gtest.h>

// Windows builds compile only this skipped test.
TEST(InputCommandLine, NotOnWindows) {
    GTEST_SKIP() << "these tests run the program through a POSIX shell; on Windows the input file of the example "
                    "workbook is made by kelvane.exe in the test windows_example_products";
}

#endif  // _WIN32
