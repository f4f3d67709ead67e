// The test facility that runs Debian's python: arguments arrive as given,
// paths as names python can open, and the status and both output streams
// come back.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KV_paths.h"
#include "kv_test_python.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A test using this skips with the reason python_lacks gives whenever that reason is not empty.
#define SKIP_WITHOUT_PYTHON() \
    if (const std::string lacks = test::python_lacks(); !lacks.empty()) GTEST_SKIP() << lacks

TEST(RunPython, TextsArriveUnchangedWhateverTheyHold) {
    SKIP_WITHOUT_PYTHON();
    test::TempDir dir;
    // The script prints its arguments as a JSON list, so each one can be compared byte for byte.
    test::write_file(dir / "echo.py", "import json, sys\nprint(json.dumps(sys.argv[1:]))\n");
    // Each text would be split, cut or changed by a careless quoting for a
    // shell or for a Windows command line.
    const std::vector<std::string> texts = {"plain",
                                            "two words",
                                            "",
                                            "it's",
                                            "say \"hi\"",
                                            R"(back\slash)",
                                            R"(trailing\)",
                                            R"(trailing two\\)",
                                            R"(quote after \" backslash)",
                                            "$HOME `date` %PATH% ; & | > <",
                                            "tab\there",
                                            "line\nbreak",
                                            "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"};
    // Strings build text arguments, so none of them is treated as a path.
    std::vector<test::PythonArg> args(texts.begin(), texts.end());
    const test::PythonRun run = test::run_python(dir / "echo.py", args);
    ASSERT_TRUE(run.ok()) << run.describe();
    const json got = json::parse(run.output);
    ASSERT_EQ(got.size(), texts.size()) << run.output;
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i].get<std::string>(), texts[i]) << "argument " << i;
    // Text arguments are reported back exactly as they were given.
    EXPECT_EQ(run.arguments, texts);
}

TEST(RunPython, PathsAreNamesPythonCanReadAndWrite) {
    SKIP_WITHOUT_PYTHON();
    test::TempDir dir;
    test::write_file(dir / "copy.py",
                     "import os, sys\n"
                     "data = open(sys.argv[1], 'rb').read()\n"
                     "os.makedirs(os.path.dirname(sys.argv[2]), exist_ok=True)\n"
                     "open(sys.argv[2], 'wb').write(data[::-1])\n"
                     "print(sys.argv[3])\n");
    // A folder name with a space, an apostrophe and non-ASCII letters, each of which a path
    // translation or quoting could damage.
    const fs::path folder = dir / path_from_utf8("d\xc3\xa9j\xc3\xa0 vu's");
    fs::create_directory(folder);
    const fs::path source = folder / "in put.bin";
    // Five bytes including a NUL and 0xFF, so any text-mode handling would show in the copy.
    test::write_file(source, std::string("abc\0\xff", 5));
    // The target's folders do not exist yet: python makes them.
    const fs::path target = dir / "new" / "deeper" / "out.bin";
    const test::PythonRun run = test::run_python(dir / "copy.py", {source, target, "a text"});
    ASSERT_TRUE(run.ok()) << run.describe();
    // The script writes the bytes reversed, which proves it really read the source.
    EXPECT_EQ(test::read_file(target), std::string("\xff\0cba", 5));
    ASSERT_EQ(run.arguments.size(), 3u);
    EXPECT_EQ(run.arguments[2], "a text");
    EXPECT_EQ(run.output, "a text\n");
    // The names given name the same files, ending as the paths do.
    EXPECT_TRUE(run.arguments[0].ends_with("/d\xc3\xa9j\xc3\xa0 vu's/in put.bin") ||
                run.arguments[0] == source.string())
        << run.arguments[0];
    EXPECT_TRUE(run.arguments[1].ends_with("/new/deeper/out.bin") || run.arguments[1] == target.string())
        << run.arguments[1];
}

TEST(RunPython, StatusAndBothOutputStreamsComeBack) {
    SKIP_WITHOUT_PYTHON();
    test::TempDir dir;
    test::write_file(dir / "fail.py",
                     "import sys\n"
                     "print('to out', flush=True)\n"
                     "print('to err', file=sys.stderr, flush=True)\n"
                     "sys.exit(int(sys.argv[1]))\n");
    // The nonzero statuses 3 and 100 make sure the status is passed on rather than reduced to a
    // plain failure.
    for (int status : {0, 3, 100}) {
        SCOPED_TRACE(status);
        const test::PythonRun run = test::run_python(dir / "fail.py", {std::to_string(status)});
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.status, status);
        EXPECT_EQ(run.ok(), status == 0);
        // Both streams are expected in one text, in the order written, and the script flushes
        // after each line so that order is fixed.
        EXPECT_EQ(run.output, "to out\nto err\n");
    }
    // A script that raises: status 1 and the traceback in the output.
    test::write_file(dir / "raise.py", "raise RuntimeError('broken on purpose')\n");
    const test::PythonRun run = test::run_python(dir / "raise.py", {});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("RuntimeError: broken on purpose"), std::string::npos) << run.output;
    // describe must carry the status, since a failed check prints it.
    EXPECT_NE(run.describe().find("status 1"), std::string::npos) << run.describe();
}

TEST(RunPython, AMissingModuleIsNamedWithItsPackage) {
    SKIP_WITHOUT_PYTHON();
    // Both modules are in the standard library, so nothing is reported as missing.
    EXPECT_EQ(test::python_lacks({"json", "zipfile"}), "");
    const std::string lacks = test::python_lacks({"json", "kv_no_such_module"});
    // The message lists every module asked for, names a package with the underscores turned into
    // hyphens, and quotes python's own import error.
    EXPECT_NE(lacks.find("cannot import json, kv_no_such_module"), std::string::npos) << lacks;
    EXPECT_NE(lacks.find("python3-kv-no-such-module"), std::string::npos) << lacks;
    EXPECT_NE(lacks.find("No module named 'kv_no_such_module'"), std::string::npos) << lacks;
}

TEST(RunPython, WithoutPythonTheRunSaysWhyAndDoesNotPretendToSucceed) {
    // This test checks only a machine that cannot run Debian's python.
    if (test::python_lacks().empty()) GTEST_SKIP() << "Debian's python is here; this checks a system without it";
    test::TempDir dir;
    test::write_file(dir / "ok.py", "print('ran')\n");
    const test::PythonRun run = test::run_python(dir / "ok.py", {});
    EXPECT_FALSE(run.ok());
    EXPECT_NE(run.failure, "");
    // A run that never started gives no output at all.
    EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace kv
