// The example input workbook and the README's commands for it: the commands
// run as a user types them, in a folder laid out like a clone after the
// README's first set-up command.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "dravel_detail.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The commands exactly as README.md shows them.
const std::string kDravelCommand =
    "mkdir -p out && ./build/src/run/kelvane --settings \"{'file_type': 'dravel', 'dravel_path': "
    "'examples/harbour-line-input.xlsx', 'ses_output_str': ['out/harbour-line.inp'], 'ses_version': 'IP'}\"";
// Only the second command writes one file per row of the workbook's Iteration table.
const std::string kIterationCommand =
    "mkdir -p out/iterations && ./build/src/run/kelvane --settings \"{'file_type': 'iteration', 'dravel_path': "
    "'examples/harbour-line-input.xlsx', 'iteration_path': 'out/iterations', 'ses_version': 'IP'}\"";

struct Result {
    // The status stays -1 when the shell did not exit normally.
    int status = -1;
    std::string out, err;
};

// Runs a command line with the shell in `cwd`.
Result run_shell(const fs::path& cwd, const std::string& command, const test::TempDir& io) {
    const fs::path out = io / "stdout.txt", err = io / "stderr.txt";
    // Output and errors go to files under `io`, and the result reads them back after the command
    // ends.
    const std::string line =
        "cd '" + cwd.string() + "' && " + command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    Result r;
    int status = std::system(line.c_str());
    // WEXITSTATUS gives the command line's exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    return r;
}

// A folder with examples/ and build/src/run/kelvane where a clone has them.
struct Clone {
    test::TempDir dir;
    // Links make the README's relative paths resolve inside the temporary folder: examples/ goes
    // to the source tree, and kelvane goes to the executable named by KV_KELVANE_EXE.
    Clone() {
        fs::create_directory_symlink(test::source_dir() / "examples", dir / "examples");
        fs::create_directories(dir / "build" / "src" / "run");
        fs::create_symlink(fs::absolute(KV_KELVANE_EXE), dir / "build" / "src" / "run" / "kelvane");
    }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    // Lines split at '\n' only, so any '\r' stays in the line. A final newline gives no empty last
    // line.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> zip_members(const fs::path& path) {
    int error = 0;
    // Entries are returned in index order, each as its name and its uncompressed bytes. A failed
    // read adds a non-fatal failure but still records the entry.
    zip_t* za = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_RDONLY, &error);
    if (!za) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::vector<std::pair<std::string, std::string>> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f || zip_fread(f, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size))
            ADD_FAILURE() << "cannot read " << st.name << " of " << path;
        if (f) zip_fclose(f);
        members.emplace_back(st.name, std::move(bytes));
    }
    zip_close(za);
    return members;
}

fs::path example_workbook() { return test::source_dir() / "examples" / "harbour-line-input.xlsx"; }

TEST(ExampleWorkbook, TheScriptWritesTheCommittedWorkbook) {
    test::TempDir dir;
    const std::string command = "python3 '" + (test::source_dir() / "examples/make_harbour_line_workbook.py").string() +
                                "' '" + (dir / "made.xlsx").string() + "'";
    // The script's exit status must be 0 before the workbooks are compared.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto made = zip_members(dir / "made.xlsx");
    const auto committed = zip_members(example_workbook());
    // The committed workbook must match the script's output member by member, in the same order
    // and byte for byte.
    ASSERT_EQ(made.size(), committed.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].first, committed[i].first);
        EXPECT_TRUE(made[i].second == committed[i].second)
            << made[i].first << " differs: run examples/make_harbour_line_workbook.py again";
    }
}

TEST(ExampleWorkbook, TheReadmeCommandsWriteTheInputFiles) {
    const std::string readme = test::read_file(test::source_dir() / "README.md");
    // The README must show both commands verbatim, so what the test runs is what a user types.
    for (const auto& command : {kDravelCommand, kIterationCommand})
        EXPECT_NE(readme.find(command), std::string::npos) << "README.md no longer shows:\n" << command;

    Clone clone;
    test::TempDir io;
    // The model is built in-process from the same workbook, and its base string is the expected
    // text for both commands.
    const detail::Dravel model(example_workbook(), clone.dir / "out", "IP");
    const std::vector<std::string> base = split_lines(model.base_string());

    // One input file.
    Result r = run_shell(clone.dir.path(), kDravelCommand, io);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Created input file  out/harbour-line.inp\n");
    const fs::path input = clone.dir / "out" / "harbour-line.inp";
    // encode_input_text gives the exact bytes expected on disk for this path and base string.
    EXPECT_EQ(test::read_file(input), detail::encode_input_text(input, model.base_string()));
    // Every form landed: the title, Form 1F, the second train group, Form 13 last.
    ASSERT_EQ(base.size(), 77u);
    EXPECT_EQ(base[0], "HARBOUR LINE - EXAMPLE RUN FOR KELVANE");
    EXPECT_EQ(base[8], "85.       72.       29.92     75.       65.       85.       72.       20.");
    EXPECT_EQ(base[47], "5.        1.        120.");
    EXPECT_EQ(base[76], "10.       600.      10.       0.");

    // One file per Iteration row: headway (F08B!D4) and ambient dry-bulb (F01!D49).
    r = run_shell(clone.dir.path(), kIterationCommand, io);
    ASSERT_EQ(r.status, 0) << r.err;
    // The message is looked for anywhere in the error output.
    EXPECT_NE(r.err.find("Iterations Created\n3 iterations are created\n"), std::string::npos) << r.err;
    struct Variant {
        std::string name, dry_bulb, headway;
    };
    const std::vector<Variant> variants = {{"harbour-headway-120", "85.", "120."},
                                           {"harbour-headway-180", "85.", "180."},
                                           {"harbour-hot-day", "95.", "120."}};
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(clone.dir / "out" / "iterations"))
        written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written,
              (std::vector<std::string>{"harbour-headway-120.inp", "harbour-headway-180.inp", "harbour-hot-day.inp"}));
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> expected = base;
        expected[8].replace(0, 10, detail::fit_text(v.dry_bulb, 10));
        expected[47] = expected[47].substr(0, 20) + detail::fit_text(v.headway, 10);
        EXPECT_EQ(split_lines(test::read_file(clone.dir / "out" / "iterations" / (v.name + ".inp"))), expected);
    }
}

}  // namespace
}  // namespace kv

#else

#include <gtest/gtest.h>

// POSIX shell features the tests need are not used on Windows, so the suite reports a skip there.
TEST(ExampleWorkbook, NotOnWindows) {
    GTEST_SKIP() << "these tests run the README commands through a POSIX shell; on Windows the example workbook is run "
                    "by kelvane.exe in the test windows_example_products";
}

#endif  // _WIN32
