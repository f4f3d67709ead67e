// The input-file jobs as the command line starts them.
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

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the program with a --settings literal; standard output and error go to files.
Result run_kelvane(const test::TempDir& dir, const std::string& settings) {
    const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
    const std::string command =
        std::string("\"") + KV_KELVANE_EXE + "\" --console --settings \"" + settings + "\" >" + out + " 2>" + err;
    Result r;
    int status = std::system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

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
    EXPECT_EQ(r.out, "Created input file  " + input + "\n");
    const std::string text = test::read_file(input);
    EXPECT_EQ(text.substr(0, text.find('\n')), "MINIMAL TEST MODEL");
}

TEST(CommandLine, AnIterationRunWritesOneFilePerRow) {
    test::TempDir dir;
    iteration_workbook().write(dir / "model.xlsm");
    std::filesystem::create_directory(dir / "runs");
    Result r = run_kelvane(dir, "{'file_type': 'iteration', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                    "', 'iteration_path': '" + (dir / "runs").string() + "', 'ses_version': 'IP'}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Iterations Created\n2 iterations are created\n"), std::string::npos) << r.err;
    // Line 3 is Form 1C, whose first field the Iteration sheet sets.
    auto third_line = [](const std::string& text) {
        std::size_t a = text.find('\n'), b = text.find('\n', a + 1);
        return text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    };
    EXPECT_EQ(third_line(test::read_file(dir / "runs" / "first.inp")).substr(0, 10), "1.        ");
    EXPECT_EQ(third_line(test::read_file(dir / "runs" / "second.inp")).substr(0, 10), "2.        ");
}

TEST(CommandLine, AWorkbookProblemEndsTheRunWithOneClearLine) {
    test::TempDir dir;
    test::WorkbookBuilder b = iteration_workbook();
    b.set("F01", "D35", Value());
    b.write(dir / "model.xlsm");
    const std::string input = (dir / "model.inp").string();
    Result r = run_kelvane(dir, "{'file_type': 'dravel', 'dravel_path': '" + (dir / "model.xlsm").string() +
                                    "', 'ses_output_str': ['" + input + "'], 'ses_version': 'SI'}");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvane: error: [" + (dir / "model.xlsm").string() +
                         "] Worksheet F01, cell D35: the number of sections is empty\n");
    EXPECT_FALSE(std::filesystem::exists(input));
}

}  // namespace
}  // namespace kv
