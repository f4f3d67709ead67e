/*
 * Runs Debian's python3 for the tests and gathers what it prints, its exit status and a reason
 * when it could not run. On POSIX systems the command goes through the shell with popen and is
 * read to its end. On Windows it runs only under Wine: a small wrapper script is written into a
 * fresh temporary folder, Linux python is started on it with Unix names for every path argument,
 * and the test polls for the files the wrapper leaves. python_lacks caches, per list of modules,
 * why they cannot be imported, and run_python puts the script ahead of its arguments.
 */
#include "kv_test_python.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "KV_paths.h"

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// The Debian package that holds a python module, for the skip messages.
std::string debian_package(const std::string& module) {
    // Underscores become hyphens and letters are lowered, so "h5py" gives "python3-h5py" and
    // "Some_Mod" gives "python3-some-mod".
    std::string name = "python3-";
    for (char c : module) name += static_cast<char>(c == '_' ? '-' : std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : between) + w;
    return out;
}

#ifndef _WIN32

// The argument inside single quotes, each quote in it closed, escaped and reopened.
std::string shell_quoted(const std::string& text) {
    // Inside single quotes the shell expands nothing, so only the quote itself needs the close,
    // escape and reopen: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs python with `argv` (a script or -c, then its arguments) through the shell.
PythonRun run_python_argv(const std::vector<PythonArg>& argv, std::chrono::seconds) {
    // The timeout is ignored here, and python runs until it ends.
    PythonRun run;
    if (!fs::exists(kDebianPython)) {
        run.failure = std::string(kDebianPython) + " not found (Debian package python3)";
        return run;
    }
    std::string cmd = kDebianPython;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string given = argv[i].is_path() ? argv[i].path().string() : argv[i].text();
        // The first element, the script or -c, is left out of arguments, which holds only what
        // follows it.
        if (i > 0) run.arguments.push_back(given);
        cmd += " " + shell_quoted(given);
    }
    // Input comes from /dev/null, so python cannot wait on a terminal, and errors are merged into
    // the output.
    cmd += " </dev/null 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        run.failure = "cannot start the shell for " + cmd;
        return run;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int status = ::pclose(pipe);
    // When pclose fails the status keeps its default and only the failure is set.
    if (status == -1) {
        run.failure = "lost track of " + cmd;
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As the shell does, a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
        run.status = 128 + WTERMSIG(status);
        run.failure = std::string(kDebianPython) + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return run;
}

#else

// Wine's own functions, present only when the program runs under Wine.
using UnixNameFn = char*(__cdecl*)(const WCHAR*);
using DosNameFn = WCHAR*(__cdecl*)(const char*);

// A function of a system library by name, or null. The detour through a
// function without parameters is the cast the compilers accept between
// function types.
template <class Fn>
Fn system_function(const char* library, const char* name) {
    // GetModuleHandleA only finds a library that is already loaded and never loads one.
    const HMODULE module = GetModuleHandleA(library);
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool under_wine() {
    // Looked up once and cached. Only Wine's ntdll exports wine_get_version.
    static const bool wine = system_function<const char* (*)()>("ntdll", "wine_get_version") != nullptr;
    return wine;
}

// The Unix name of a Windows path. Wine names only paths whose folder
// exists, so a path under missing folders is named from its deepest existing
// ancestor. Empty when Wine cannot name it.
std::string unix_name(const fs::path& path) {
    // Walks up the path until Wine names an ancestor, then appends the parts it skipped. For
    // C:\tmp\a\b.h5 with a missing, C:\tmp might give /tmp and the result is /tmp/a/b.h5.
    static const auto fn = system_function<UnixNameFn>("kernel32", "wine_get_unix_file_name");
    if (!fn) return {};
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    std::string rest;
    for (fs::path p = absolute;; p = p.parent_path()) {
        if (char* name = fn(p.wstring().c_str())) {
            std::string out(name);
            // Wine's buffer is freed on the process heap once it has been copied.
            HeapFree(GetProcessHeap(), 0, name);
            return rest.empty() ? out : (out.back() == '/' ? out : out + "/") + rest;
        }
        // At a root that Wine cannot name either, nothing is left to try.
        if (!p.has_relative_path()) return {};
        rest = utf8_of(p.filename()) + (rest.empty() ? "" : "/" + rest);
    }
}

// The Windows name of Debian's python, or empty when Wine cannot give one.
fs::path windows_python() {
    // Computed once; the wide buffer from Wine is copied into a path and freed.
    static const fs::path name = [] {
        const auto fn = system_function<DosNameFn>("kernel32", "wine_get_dos_file_name");
        if (!fn) return fs::path();
        WCHAR* wide = fn(kDebianPython);
        if (!wide) return fs::path();
        fs::path p(wide);
        HeapFree(GetProcessHeap(), 0, wide);
        return p;
    }();
    return name;
}

// One argument of a Windows command line, quoted so that it is split back
// into the same text (backslashes count only before a quote).
std::wstring command_line_quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote. For a\"b that
        // gives a\\\"b.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Runs the script and leaves its output and status beside itself. The
// status file appears last, by a rename, so a test that sees it finds the
// output complete.
constexpr const char* kWrapper = R"(import os, subprocess, sys
folder, argv = sys.argv[1], sys.argv[2:]
def publish(name, data):
    with open(os.path.join(folder, name + ".part"), "wb") as f:
        f.write(data)
    os.replace(os.path.join(folder, name + ".part"), os.path.join(folder, name))
publish("started", b"")
try:
    done = subprocess.run([sys.executable or "/usr/bin/python3"] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    output, status = done.stdout, done.returncode
except BaseException as e:
    output, status = ("the wrapper could not run %r: %s" % (argv, e)).encode(), 127
publish("output", output)
publish("status", str(status).encode())
)";

// A fresh folder for one run's files.
fs::path fresh_folder() {
    // Random names are tried until create_directory makes a new folder; it returns false for one
    // that exists.
    static std::mt19937_64 rng{std::random_device{}()};
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path p = base / ("kv-python-" + std::to_string(rng()));
        if (fs::create_directory(p)) return p;
    }
}

bool write_whole(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    out.close();
    // The stream is checked after close, so a failed flush also counts as a failure.
    return static_cast<bool>(out);
}

PythonRun run_python_argv(const std::vector<PythonArg>& argv, std::chrono::seconds timeout) {
    PythonRun run;
    if (!under_wine()) {
        run.failure = std::string("Debian's python (") + kDebianPython +
                      ") is reachable only when these tests run under Wine on Linux; this Windows system has none";
        return run;
    }
    const fs::path python = windows_python();
    std::error_code ec;
    if (python.empty() || !fs::is_regular_file(python, ec)) {
        run.failure = std::string(kDebianPython) + " not found on the Linux system under Wine (Debian package python3)";
        return run;
    }

    // Cleanup removes the folder and all the wrapper's files on every return path, failures
    // included.
    const fs::path folder = fresh_folder();
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(p, ignored);
        }
    } cleanup{folder};
    const fs::path wrapper = folder / "wrapper.py";
    if (!write_whole(wrapper, kWrapper)) {
        run.failure = "cannot write the python wrapper " + utf8_of(wrapper);
        return run;
    }

    // The wrapper expects its folder as its first argument, then the command for python.
    std::vector<std::string> unix_argv{unix_name(wrapper), unix_name(folder)};
    for (const PythonArg& a : argv) {
        if (!a.is_path()) {
            unix_argv.push_back(a.text());
            continue;
        }
        std::string name = unix_name(a.path());
        if (name.empty()) {
            run.failure = "Wine gives no Unix name for the path " + utf8_of(a.path()) + ", so python cannot open it";
            return run;
        }
        unix_argv.push_back(std::move(name));
    }
    // An empty Unix name for the wrapper or the folder would give python an empty argument, so the
    // run stops here.
    if (unix_argv[0].empty() || unix_argv[1].empty()) {
        run.failure = "Wine gives no Unix name for the temporary folder " + utf8_of(folder);
        return run;
    }
    // Skips the wrapper, the folder and the script or -c, so that arguments matches the POSIX
    // version. This needs a non-empty argv, which run_python and python_lacks both supply.
    run.arguments.assign(unix_argv.begin() + 3, unix_argv.end());

    // The command line repeats python's Unix name as its first word, while CreateProcessW is given
    // the Windows name of the program.
    std::wstring command = command_line_quoted(wide_from_utf8(kDebianPython));
    for (const std::string& a : unix_argv) command += L" " + command_line_quoted(wide_from_utf8(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(python.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
        run.failure = "cannot start " + utf8_of(python) + " (Windows error " + std::to_string(GetLastError()) + ")";
        return run;
    }
    // The handles are closed at once, since completion is seen through the wrapper's files.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // Wine does not wait for a Linux child: the wrapper's files tell when it is done.
    const auto start = std::chrono::steady_clock::now();
    // The start check waits at most 60 s, so a python that never begins fails early even under a
    // long timeout.
    const auto start_limit = std::min<std::chrono::seconds>(timeout, std::chrono::seconds(60));
    for (;;) {
        // The status file is checked first in each round, so a run that has finished is never
        // reported as timed out.
        if (fs::exists(folder / "status", ec)) break;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > start_limit && !fs::exists(folder / "started", ec)) {
            run.failure = std::string(kDebianPython) + " was started but did not begin the wrapper within " +
                          std::to_string(start_limit.count()) + " s (no file 'started' in " + utf8_of(folder) + ")";
            return run;
        }
        if (waited > timeout) {
            run.failure = std::string(kDebianPython) + " did not finish " + joined(run.arguments, " ") + " within " +
                          std::to_string(timeout.count()) + " s (no file 'status' in " + utf8_of(folder) + ")";
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(folder / "output", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    run.output = bytes.str();
    std::ifstream status_file(folder / "status");
    int status = 0;
    if (!(status_file >> status)) {
        run.failure = "the status file of the python wrapper in " + utf8_of(folder) + " holds no number";
    } else if (status < 0) {
        // subprocess reports a signal as a negative code, so -9 becomes 137, as on POSIX.
        run.status = 128 - status;
        run.failure = std::string(kDebianPython) + " was ended by signal " + std::to_string(-status);
    } else {
        run.status = status;
    }
    return run;
}

#endif

}  // namespace

std::string PythonRun::describe() const {
    // A failure is reported with any output behind it.
    if (!failure.empty()) return failure + (output.empty() ? "" : ":\n" + output);
    return "python ended with status " + std::to_string(status) + (output.empty() ? "" : ":\n" + output);
}

// Empty when every module imports. The answer, including a failure to run python, is cached under
// the exact list in its order, and the mutex serializes the runs.
std::string python_lacks(const std::vector<std::string>& modules) {
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::string> known;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = known.find(modules); it != known.end()) return it->second;

    // Importing sys first keeps the code valid when the list is empty.
    std::string code = "import sys";
    for (const auto& m : modules) code += "; import " + m;
    const PythonRun run = run_python_argv({"-c", code}, std::chrono::seconds(300));
    std::string reason;
    if (!run.failure.empty()) {
        reason = run.failure;
    } else if (run.status != 0) {
        std::vector<std::string> packages;
        for (const auto& m : modules) packages.push_back(debian_package(m));
        reason = std::string(kDebianPython) + " cannot import " + joined(modules, ", ") + " (Debian packages " +
                 joined(packages, ", ") + "): " + run.output;
    }
    return known.emplace(modules, reason).first->second;
}

PythonRun run_python(const fs::path& script, const std::vector<PythonArg>& args, std::chrono::seconds timeout) {
    // The script becomes the first element, and the arguments follow it.
    std::vector<PythonArg> argv{script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_python_argv(argv, timeout);
}

}  // namespace kv::test
