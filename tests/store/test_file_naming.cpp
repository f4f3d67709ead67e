// Names of derived files and the write check.
#include <sys/stat.h>
#include "kv_test_platform.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "KV_file_tools.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Meta meta_for(const std::string& file_path) {
    Meta m;
    m.set("file_path", Fact(Value(file_path)));
    return m;
}

TEST(GetResultsPath2, JoinsFolderStemAndSuffix) {
    struct Case {
        const char* file_path;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"D:/runs/run01.OUT", ".h5", "D:/runs/run01.h5"},
        {"D:/runs/run01.OUT", ".H5", "D:/runs/run01.H5"},
        {"D:/runs/run01.OUT", ".xlsx", "D:/runs/run01.xlsx"},
        {"D:/runs/run01.out", ".out", "D:/runs/run01.out"},
        {"D:/runs/run01.OUT", "-900.vsdx", "D:/runs/run01-900.vsdx"},
        {"D:/runs/run.final.OUT", ".xlsx", "D:/runs/run.final.xlsx"},
        {"D:/runs/run01", ".xlsx", "D:/runs/run01.xlsx"},
        {"/data/my runs/run 01.PRN", ".h5", "/data/my runs/run 01.h5"},
        {"run01.OUT", ".h5", "run01.h5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_results_path2(meta_for(c.file_path), c.suffix), fs::path(c.expected))
            << c.file_path << " + " << c.suffix;
}

TEST(GetResultsPath2, ResultsWithoutFilePathCannotBeNamed) {
    EXPECT_THROW(get_results_path2(Meta{}, ".h5"), StoreError);
}

TEST(GetFilePathWithSuffix, ReplacesTheLastExtension) {
    struct Case {
        const char* file_path;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"D:/runs/run01.OUT", "h5", "D:/runs/run01.h5"},
        {"D:/runs/run01.OUT", ".h5", "D:/runs/run01.h5"},
        {"D:/runs/run01.OUT", ".H5", "D:/runs/run01.H5"},
        {"D:/runs/run01.OUT", "kv", "D:/runs/run01.kv"},
        {"D:/runs/run.final.PRN", ".out", "D:/runs/run.final.out"},
        {"D:/runs/run01", ".h5", "D:/runs/run01.h5"},
        {"D:/runs/run01.OUT", "", "D:/runs/run01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_file_path_with_suffix(c.file_path, c.suffix), fs::path(c.expected))
            << c.file_path << " + '" << c.suffix << "'";
    EXPECT_EQ(get_file_path_with_suffix("D:/runs/run01.OUT"), fs::path("D:/runs/run01.h5"));
}

// Runs can_write_file without a window and returns its console lines.
struct Check {
    bool result;
    std::string console;
};
Check check(const fs::path& p) {
    std::ostringstream out;
    set_console_stream(&out);
    bool r = can_write_file(p, nullptr);
    set_console_stream(nullptr);
    return {r, out.str()};
}

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the lines a window would show.
class RecordingSink : public StatusSink {
public:
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

TEST(CanWriteFile, ExistingWritableFileIsLeftUntouched) {
    TempDir dir;
    const fs::path file = dir / "run01.xlsx";
    test::write_file(file, "workbook bytes");
    const auto before = fs::last_write_time(file);

    Check c = check(file);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.console, "");
    EXPECT_EQ(test::read_file(file), "workbook bytes");
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run01.xlsx"});
}

TEST(CanWriteFile, NewFileInExistingFolderIsNotCreated) {
    TempDir dir;
    const fs::path file = dir / "run01.h5";
    Check c = check(file);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.console, "");
    // Neither the target nor anything made to try the folder is left there.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(CanWriteFile, RefusesWhatCannotBeAFile) {
    TempDir dir;
    test::write_file(dir / "notes.txt", "x");
    fs::create_directory(dir / "run01.h5");
    const auto text = [](const fs::path& p) { return p.string(); };

    struct Case {
        fs::path path;
        std::string line;
    };
    const Case cases[] = {
        {dir / "missing" / "run01.h5", "Run msg: Error: Directory " + text(dir / "missing") + " does not exist.\n"},
        {dir / "missing" / "deeper" / "run01.h5",
         "Run msg: Error: Directory " + text(dir / "missing" / "deeper") + " does not exist.\n"},
        // The parent is a file.
        {dir / "notes.txt" / "run01.h5", "Run msg: Error: " + text(dir / "notes.txt") + " is not a directory.\n"},
        // A folder stands where the file would go: the same line on every
        // system, although Windows refuses to open a folder as it refuses a
        // file in use.
        {dir / "run01.h5", "Run msg: Error: Cannot access " + text(dir / "run01.h5") +
                               ". [Errno 21] Is a directory: '" + text(dir / "run01.h5") + "'\n"},
    };
    for (const auto& c : cases) {
        Check r = check(c.path);
        EXPECT_FALSE(r.result) << c.path;
        EXPECT_EQ(r.console, c.line);
    }
}

TEST(CanWriteFile, ReportsToTheWindowWhenOneIsGiven) {
    TempDir dir;
    RecordingSink sink;
    std::ostringstream console;
    set_console_stream(&console);
    EXPECT_FALSE(can_write_file(dir / "missing" / "a.xlsx", &sink));
    set_console_stream(nullptr);
    EXPECT_EQ(console.str(), "");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "Error: Directory " + (dir / "missing").string() + " does not exist.");
}

// Permissions are not enforced for root (nor for Wine started by root), so
// these cases only mean something for an ordinary user.
#define SKIP_WHEN_ROOT()                                                                                      \
    if (::kv::test::running_as_root())                                                                        \
    GTEST_SKIP() << "running as root, where file permissions are not enforced; run the tests as an ordinary " \
                    "user to check read-only files and folders"

TEST(CanWriteFile, ReadOnlyFileIsRefusedAsInUse) {
    SKIP_WHEN_ROOT();
    TempDir dir;
    const fs::path file = dir / "run01.xlsx";
    test::write_file(file, "x");
    fs::permissions(file, fs::perms::owner_read);
    Check c = check(file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.console, "Run msg: Error: Cannot write to " + file.string() +
                             ". File may be open in another program. Please close it and try again.\n");
}

TEST(CanWriteFile, ReadOnlyFolderIsRefused) {
    SKIP_WHEN_ROOT();
    TempDir dir;
    const fs::path folder = dir / "ro";
    fs::create_directory(folder);
    test::write_file(folder / "old.h5", "x");
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Windows takes a folder's read-only attribute as a display setting and
    // still lets files be made there; only its access lists forbid that.
    const bool enforced = !std::ofstream(folder / "probe").is_open();
    std::error_code ec;
    fs::remove(folder / "probe", ec);
    if (!enforced) {
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "this system lets files be made in a folder without write permission (a read-only folder "
                        "on Windows), so there is no read-only folder to refuse";
    }

    // Neither a new file nor the replacement of an existing one (writers
    // replace through a temporary file beside the target) can be made there.
    for (const fs::path& file : {folder / "new.h5", folder / "old.h5"}) {
        Check c = check(file);
        EXPECT_FALSE(c.result) << file;
        EXPECT_EQ(c.console, "Run msg: Error: Cannot access directory for " + file.string() +
                                 ". [Errno 13] Permission denied: '" + folder.string() + "'\n");
    }
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"old.h5"});
}

}  // namespace
}  // namespace kv
