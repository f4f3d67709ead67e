// Runs Debian's python (/usr/bin/python3, which has openpyxl, h5py and
// pandas) on a script, for the tests that check a product with an
// independent reader.
//
// On Linux the script runs through a shell command line. A Windows build
// tested under Wine starts the Linux python directly; Wine neither waits for
// such a child nor hands it Windows paths, so the arguments that are paths
// are turned into the Unix names python understands, and a small wrapper
// runs the script and leaves its output and exit status in files that the
// test waits for. On Windows without Wine there is no Debian python: the
// functions say so, and the tests skip.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kv::test {

// One argument of a script: a path (handed over as the name python can open)
// or a text (handed over unchanged).
class PythonArg {
public:
    PythonArg(const std::filesystem::path& path) : path_(path), is_path_(true) {}
    PythonArg(std::string text) : text_(std::move(text)) {}
    PythonArg(const char* text) : text_(text) {}
    bool is_path() const { return is_path_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& text() const { return text_; }

private:
    std::filesystem::path path_;
    std::string text_;
    bool is_path_ = false;
};

struct PythonRun {
    // Why the script could not be run at all (python missing, could not be
    // started, gave no answer in time); empty when it ran.
    std::string failure;
    // The script's exit status (0: success); -1 when it did not run.
    int status = -1;
    // What the script wrote to its standard output and error, interleaved.
    std::string output;
    // The arguments as the script received them, in order (a path as the
    // name python was given for it), for reading back output keyed by them.
    std::vector<std::string> arguments;

    bool ok() const { return failure.empty() && status == 0; }
    // The failure, or the status and output: for the message of a failed check.
    std::string describe() const;
};

// Where python is (the name in the failure texts).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// Empty when Debian's python can be run from here and imports every module
// named; otherwise why not, in words to print with a skip. The answer for a
// set of modules is found once per test program.
std::string python_lacks(const std::vector<std::string>& modules = {});

// Runs `script` with `args`. Waits at most `timeout` for the answer.
PythonRun run_python(const std::filesystem::path& script, const std::vector<PythonArg>& args,
                     std::chrono::seconds timeout = std::chrono::seconds(600));

}  // namespace kv::test
