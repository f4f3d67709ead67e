// Child processes: captured output, time limits that stop a whole process
// group (a job on Windows), children on pipes, detached starts, the PATH
// lookup, and on Windows the quoting of arguments and the console's Ctrl-C.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KV_paths.h"
#include "KV_process.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

#ifndef _WIN32

ChildResult sh(const std::string& script, std::chrono::milliseconds limit = {}) {
    ChildOptions o;
    o.capture_output = true;
    o.time_limit = limit;
    return run_child({"/bin/sh", "-c", script}, o);
}

// True while the process runs (a zombie counts as ended).
bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(RunChild, CapturesOutputAndErrorTogetherAndKeepsTheEnd) {
    ChildResult r = sh("echo one; echo two >&2; exit 4");
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.output, "one\ntwo\n");

    r = sh("echo first; head -c 100000 /dev/zero | tr '\\0' x; echo; echo last >&2");
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), kMaxCapturedOutput);
    EXPECT_EQ(r.output.substr(r.output.size() - 7), "x\nlast\n");
    EXPECT_EQ(r.output.find("first"), std::string::npos);

    // Standard input reads nothing, so a program that reads it ends.
    r = sh("cat; echo read-all", std::chrono::milliseconds(10000));
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    EXPECT_EQ(r.output, "read-all\n");
}

TEST(RunChild, TimeLimitStopsTheChildAndWhatItStarted) {
    const auto start = std::chrono::steady_clock::now();
    ChildResult r = sh("sleep 300 & echo $!; wait", std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.kind, ChildResult::Kind::TimedOut);
    EXPECT_LT(took, std::chrono::seconds(30));  // not the helper's 300 s
    const pid_t helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 0) << r.output;
    for (int i = 0; i < 50 && running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(helper));
    if (running(helper)) kill(helper, SIGKILL);

    // A child that ends in time is not touched by its limit.
    r = sh("echo quick", std::chrono::milliseconds(10000));
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    EXPECT_EQ(r.output, "quick\n");
}

#endif

// Reads a stream of the child until its end (at most 30 s). The wait wakes
// at once while the child's other stream holds unread text, so the limit is
// a time, not a number of rounds.
std::string read_to_end(PipedChild& child, PipedChild::Stream stream) {
    std::string out;
    const PipedChild* children[] = {&child};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.read_available(stream, out) && std::chrono::steady_clock::now() < give_up)
        PipedChild::wait_for_output(children, std::chrono::milliseconds(100));
    return out;
}

#ifndef _WIN32

// A child on pipes: what it is sent it reads, what it writes to its output
// and its error arrives apart, and how it ended is named in words.
TEST(PipedChild, TalksThroughPipesAndSaysHowItEnded) {
    PipedChild child;
    ASSERT_EQ(child.start({"/bin/sh", "-c", "read x; echo \"got $x\"; echo oops >&2; kill -9 $$"}).kind,
              ChildResult::Kind::Exited);
    EXPECT_TRUE(child.running());
    // A process group of its own.
    EXPECT_EQ(getpgid(static_cast<pid_t>(child.pid())), child.pid());
    ASSERT_TRUE(child.write_input("hello\n"));
    EXPECT_EQ(read_to_end(child, PipedChild::Stream::Output), "got hello\n");
    EXPECT_EQ(read_to_end(child, PipedChild::Stream::Error), "oops\n");
    // Once at its end a stream stays there.
    std::string more;
    EXPECT_FALSE(child.read_available(PipedChild::Stream::Output, more));
    EXPECT_EQ(more, "");
    std::optional<ChildResult> end = child.try_wait(true);
    ASSERT_TRUE(end);
    EXPECT_EQ(describe_child_end(*end), "killed by signal 9 (SIGKILL)");
    // Writing to a child that has gone fails instead of ending us by SIGPIPE.
    EXPECT_FALSE(child.write_input("more\n"));

    PipedChild exits;
    ASSERT_EQ(exits.start({"/bin/sh", "-c", "exit 3"}).kind, ChildResult::Kind::Exited);
    end = exits.try_wait(true);
    ASSERT_TRUE(end);
    EXPECT_EQ(describe_child_end(*end), "exit status 3");

    TempDir dir;
    PipedChild missing;
    const ChildResult r = missing.start({(dir / "no-such-program").string()});
    EXPECT_EQ(r.kind, ChildResult::Kind::NotFound);
    EXPECT_NE(r.description.find("No such file or directory"), std::string::npos) << r.description;
    EXPECT_FALSE(missing.running());

    // A child still running when its holder goes is killed with it.
    pid_t pid = 0;
    {
        PipedChild sleeper;
        ASSERT_EQ(sleeper.start({"/bin/sleep", "60"}).kind, ChildResult::Kind::Exited);
        pid = static_cast<pid_t>(sleeper.pid());
    }
    EXPECT_FALSE(running(pid));
}

TEST(StartDetached, RunsInASessionOfItsOwnAndReportsAMissingProgram) {
    TempDir dir;
    const fs::path out = dir / "pid";
    // Writes its parent's pid and its session id.
    ChildResult r = start_detached({"/bin/sh", "-c",
                                    "cut -d' ' -f4,6 /proc/$$/stat > '" + out.string() + ".tmp'; mv '" + out.string() +
                                        ".tmp' '" + out.string() + "'"});
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    for (int i = 0; i < 250 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream ids(read_file(out));
    long parent = 0, session = 0;
    ids >> parent >> session;
    ASSERT_GT(session, 0) << read_file(out);
    // Not our child, and not in our session: an interrupt of ours or the
    // end of our terminal does not reach it.
    EXPECT_NE(parent, static_cast<long>(getpid()));
    EXPECT_NE(session, static_cast<long>(getsid(0)));

    r = start_detached({(dir / "no-such-program").string()});
    EXPECT_EQ(r.kind, ChildResult::Kind::NotFound);
    EXPECT_NE(r.description.find("no-such-program"), std::string::npos) << r.description;
}

TEST(FindProgram, LooksInThePathForExecutableFiles) {
    TempDir dir;
    write_file(dir / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "tool", fs::perms::owner_all);
    write_file(dir / "plain", "not a program");
    fs::create_directory(dir / "folder");
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", ("::" + (dir / "missing").string() + ":" + dir.path().string()).c_str(), 1);
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    for (const Case& c : {Case{"tool", dir / "tool"}, Case{"plain", std::nullopt}, Case{"folder", std::nullopt},
                          Case{"nothing", std::nullopt}, Case{(dir / "tool").string(), dir / "tool"},
                          Case{(dir / "plain").string(), std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_program(c.name), c.found);
    }
    setenv("PATH", saved.c_str(), 1);
}

#else

// The children above are POSIX shell scripts that look at /proc, process
// groups, sessions and signals; Windows has none of that. The tests below
// run kv_test_child.exe, a program built for Windows beside these tests.
constexpr const char* kPosixOnly =
    "runs /bin/sh scripts and reads /proc, process groups and signals, which Windows does not have; the "
    "Windows cases are the Windows* tests";

TEST(RunChild, CapturesOutputAndErrorTogetherAndKeepsTheEnd) { GTEST_SKIP() << kPosixOnly; }
TEST(RunChild, TimeLimitStopsTheChildAndWhatItStarted) { GTEST_SKIP() << kPosixOnly; }
TEST(PipedChild, TalksThroughPipesAndSaysHowItEnded) { GTEST_SKIP() << kPosixOnly; }
TEST(StartDetached, RunsInASessionOfItsOwnAndReportsAMissingProgram) { GTEST_SKIP() << kPosixOnly; }
TEST(FindProgram, LooksInThePathForExecutableFiles) { GTEST_SKIP() << kPosixOnly; }

// The helper program: named by the build, or beside this test program.
fs::path test_child() {
#ifdef KV_TEST_CHILD_BIN
    return fs::path(wide_from_utf8(KV_TEST_CHILD_BIN));
#else
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / L"kv_test_child.exe";
#endif
}

#define KV_NEED_TEST_CHILD()                              \
    ASSERT_TRUE(fs::is_regular_file(test_child()))        \
        << "the helper program " << utf8_of(test_child()) \
        << " is missing: build the target kv_test_child (tests/core/kv_test_child.cpp) beside these tests"

// Reads a stream of the child until `text` has come (at most 30 s).
std::string read_until(PipedChild& child, PipedChild::Stream stream, const std::string& text) {
    std::string out;
    const PipedChild* children[] = {&child};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find(text) == std::string::npos && child.read_available(stream, out) &&
           std::chrono::steady_clock::now() < give_up)
        PipedChild::wait_for_output(children, std::chrono::milliseconds(100));
    return out;
}

// True once the process `pid` has ended (within 10 s), or is gone.
bool process_ended(unsigned long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// The arguments as the child's C runtime split its command line.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        parts.push_back(text.substr(start, nul - start));
    return parts;
}

ChildResult capture(const std::vector<std::string>& argv, bool no_console = false,
                    std::chrono::milliseconds limit = {}) {
    ChildOptions o;
    o.capture_output = true;
    o.no_console = no_console;
    o.time_limit = limit;
    return run_child(argv, o);
}

// Each argument reaches the child as it was given, whatever the quoting
// rules of Windows' command lines make of spaces, quotes and backslashes;
// the program's own path may hold spaces and letters outside ASCII too.
TEST(RunChild, WindowsHandsEveryArgumentOverUnchanged) {
    KV_NEED_TEST_CHILD();
    test::TempDir dir;
    const fs::path folder = dir.path() / L"with space \u00e9\u65e5";
    fs::create_directories(folder);
    const fs::path program = folder / L"child copy.exe";
    fs::copy_file(test_child(), program);
    const std::vector<std::string> awkward = {
        "plain",
        "two words",
        "tab\there",
        "",
        " leading and trailing ",
        "say \"hi\"",
        "\"",
        "\"\"",
        "ends with a backslash\\",
        "ends with two\\\\",
        "C:\\folder with space\\",
        "back\\\"quote",
        "two back\\\\\"quote",
        "\\\\server\\share\\file.inp",
        "a\\\\b\\c",
        "line\nfeed",
        "\u00fcml\u00e4ut \u20ac \u65e5\u672c\u8a9e",
        "%PATH% ^& | < > *?",
    };
    for (const std::string& a : awkward) {
        SCOPED_TRACE("argument [" + a + "]");
        const ChildResult r = capture({utf8_of(program), "args", "<", a, ">"});
        ASSERT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(split_nul(r.output), (std::vector<std::string>{"<", a, ">"}));
    }
    // All at once: none runs into its neighbour.
    std::vector<std::string> argv = {utf8_of(program), "args"};
    argv.insert(argv.end(), awkward.begin(), awkward.end());
    const ChildResult r = capture(argv);
    EXPECT_EQ(split_nul(r.output), awkward);
}

TEST(RunChild, WindowsCapturesOutputWithAndWithoutAConsoleWindow) {
    KV_NEED_TEST_CHILD();
    for (bool no_console : {false, true}) {
        SCOPED_TRACE(no_console ? "no console window" : "this console");
        const ChildResult r = capture({utf8_of(test_child()), "print", "to output", "to error", "5"}, no_console);
        EXPECT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_EQ(r.output, "to output\nto error\n");
    }
}

// The job of a child that overruns its time ends the child and the
// grandchild it started, which holds the output pipe too.
TEST(RunChild, WindowsTimeLimitEndsTheChildAndItsGrandchild) {
    KV_NEED_TEST_CHILD();
    const auto start = std::chrono::steady_clock::now();
    ChildResult r = capture({utf8_of(test_child()), "spawn", "120000"}, true, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not the helper's 120 s
    EXPECT_EQ(r.kind, ChildResult::Kind::TimedOut);
    const unsigned long grandchild = std::strtoul(r.output.c_str(), nullptr, 10);
    ASSERT_GT(grandchild, 0u) << r.output;
    EXPECT_TRUE(process_ended(grandchild)) << "the grandchild " << grandchild << " still runs";

    r = capture({utf8_of(test_child()), "print", "quick", "", "0"}, true, std::chrono::milliseconds(60000));
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited);
    EXPECT_EQ(r.output, "quick\n\n");
}

// Only the last kMaxCapturedOutput bytes of a long output are kept, and the
// standard input of a child whose output is captured reads nothing, so that
// a program that reads it to its end does not wait for ever.
TEST(RunChild, WindowsKeepsTheEndOfALongOutputAndGivesAnEmptyInput) {
    KV_NEED_TEST_CHILD();
    ChildResult r = capture({utf8_of(test_child()), "flood", "100000"}, true);
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), kMaxCapturedOutput);
    EXPECT_EQ(r.output.substr(r.output.size() - 7), "x\nlast\n");
    EXPECT_EQ(r.output.find("first"), std::string::npos);

    r = capture({utf8_of(test_child()), "talk", "6"}, true, std::chrono::milliseconds(20000));
    EXPECT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.output, "got \noops\ninput ended\n");
}

// Without captured output the child writes where this program writes, also
// when that is a pipe rather than a console: a run whose output is
// redirected, or a batch worker, whose standard output and error are pipes
// (that are not even inheritable here). With or without a console window.
TEST(RunChild, WindowsChildWritesToOurStandardStreamsWhereverTheyGo) {
    KV_NEED_TEST_CHILD();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 1 << 16));
    const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    SetStdHandle(STD_ERROR_HANDLE, write_end);
    std::vector<ChildResult> results;
    for (bool no_console : {false, true})
        results.push_back(
            run_child({utf8_of(test_child()), "print", "to output", "to error", "4"}, fs::path(), no_console));
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    SetStdHandle(STD_ERROR_HANDLE, saved_err);
    CloseHandle(write_end);
    std::string text;
    char buf[4096];
    for (DWORD n = 0; ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0;) text.append(buf, n);
    CloseHandle(read_end);
    for (const ChildResult& r : results) {
        EXPECT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
        EXPECT_EQ(r.exit_code, 4);
    }
    EXPECT_EQ(text, "to output\nto error\nto output\nto error\n");
}

TEST(RunChild, WindowsMissingProgramIsNamed) {
    test::TempDir dir;
    const std::string missing = utf8_of(dir.path() / L"no-such-program \u00e9.exe");
    const ChildResult r = capture({missing});
    EXPECT_EQ(r.kind, ChildResult::Kind::NotFound);
    EXPECT_NE(r.description.find("'" + missing + "'"), std::string::npos) << r.description;
}

// A child on pipes: what it is sent it reads, its output and error arrive
// apart, its input can be closed, and its exit status is its own.
TEST(PipedChild, WindowsTalksThroughPipes) {
    KV_NEED_TEST_CHILD();
    PipedChild child;
    const ChildResult r = child.start({utf8_of(test_child()), "talk", "3"});
    ASSERT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
    EXPECT_TRUE(child.running());
    EXPECT_GT(child.pid(), 0);
    ASSERT_TRUE(child.write_input("hello\n"));
    EXPECT_EQ(read_until(child, PipedChild::Stream::Output, "\n"), "got hello\n");
    EXPECT_EQ(read_until(child, PipedChild::Stream::Error, "\n"), "oops\n");
    // Nothing more until the input ends.
    EXPECT_FALSE(child.try_wait());
    child.close_input();
    EXPECT_EQ(read_to_end(child, PipedChild::Stream::Output), "input ended\n");
    EXPECT_EQ(read_to_end(child, PipedChild::Stream::Error), "");
    const std::optional<ChildResult> end = child.try_wait(true);
    ASSERT_TRUE(end);
    EXPECT_EQ(describe_child_end(*end), "exit status 3");
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.write_input("more\n"));
}

TEST(PipedChild, WindowsMissingProgramIsNotFoundAndNamed) {
    test::TempDir dir;
    const std::string missing = utf8_of(dir.path() / L"no-such-worker.exe");
    PipedChild child;
    const ChildResult r = child.start({missing, "x"});
    EXPECT_EQ(r.kind, ChildResult::Kind::NotFound);
    EXPECT_NE(r.description.find("'" + missing + "'"), std::string::npos) << r.description;
    EXPECT_FALSE(child.running());
    std::string text;
    EXPECT_FALSE(child.read_available(PipedChild::Stream::Output, text));
}

// Killing the child ends its job: the grandchild goes with it, also when
// the child is simply let go of.
TEST(PipedChild, WindowsKillEndsTheGrandchildToo) {
    KV_NEED_TEST_CHILD();
    for (bool by_destructor : {false, true}) {
        SCOPED_TRACE(by_destructor ? "destructor" : "kill()");
        unsigned long child_pid = 0, grandchild = 0;
        {
            PipedChild child;
            ASSERT_EQ(child.start({utf8_of(test_child()), "spawn", "120000"}).kind, ChildResult::Kind::Exited);
            child_pid = static_cast<unsigned long>(child.pid());
            const std::string out = read_until(child, PipedChild::Stream::Output, "\n");
            grandchild = std::strtoul(out.c_str(), nullptr, 10);
            ASSERT_GT(grandchild, 0u) << out;
            if (!by_destructor) {
                child.kill();
                const std::optional<ChildResult> end = child.try_wait(true);
                ASSERT_TRUE(end);
                EXPECT_EQ(describe_child_end(*end), "exit status 1");
            }
        }
        EXPECT_TRUE(process_ended(child_pid)) << "the child still runs";
        EXPECT_TRUE(process_ended(grandchild)) << "the grandchild still runs";
    }
}

// The child gets our environment with the extra entries, which replace ours
// of the same name whatever its case.
TEST(PipedChild, WindowsEnvironmentHasTheExtraEntries) {
    KV_NEED_TEST_CHILD();
    ASSERT_EQ(_wputenv_s(L"KV_Test_Replaced", L"old"), 0);
    struct Case {
        std::string name, expected;
    };
    for (const Case& c : {Case{"KV_TEST_EXTRA", "\u00e9t\u00e9 = summer"}, Case{"KV_TEST_REPLACED", "new"},
                          Case{"KV_Test_Replaced", "new"}, Case{"Path", "(set)"}, Case{"KV_TEST_NOT_SET", "(unset)"}}) {
        SCOPED_TRACE(c.name);
        PipedChild child;
        ASSERT_EQ(child
                      .start({utf8_of(test_child()), "env", c.name},
                             {"KV_TEST_EXTRA=\u00e9t\u00e9 = summer", "KV_TEST_REPLACED=new"})
                      .kind,
                  ChildResult::Kind::Exited);
        std::string out = read_to_end(child, PipedChild::Stream::Output);
        if (c.expected == "(set)") out = out.empty() || out == "(unset)\n" ? out : "(set)\n";
        EXPECT_EQ(out, c.expected + "\n");
    }
    _wputenv_s(L"KV_Test_Replaced", L"");
}

// Only the three pipes are inherited: another inheritable handle of ours
// (here a pipe that holds "secret") is not, though a plain CreateProcess
// with inheritance would hand it over.
TEST(PipedChild, WindowsInheritsOnlyItsPipes) {
    KV_NEED_TEST_CHILD();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(write_end, "secret", 6, &n, nullptr));
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(read_end));

    PipedChild child;
    ASSERT_EQ(child.start({utf8_of(test_child()), "handle", value}).kind, ChildResult::Kind::Exited);
    EXPECT_EQ(read_to_end(child, PipedChild::Stream::Output), "not inherited\n");

    // The check itself: a child that does inherit everything sees it.
    std::wstring cmd = L"\"" + test_child().wstring() + L"\" handle " + wide_from_utf8(value);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE out_read = nullptr, out_write = nullptr;
    ASSERT_TRUE(CreatePipe(&out_read, &out_write, &sa, 0));
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(test_child().c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    CloseHandle(out_write);
    WaitForSingleObject(pi.hProcess, 30000);
    char buf[64] = {};
    ReadFile(out_read, buf, sizeof buf - 1, &n, nullptr);
    EXPECT_EQ(std::string(buf, n), "inherited\n");
    for (HANDLE h : {pi.hProcess, pi.hThread, out_read, read_end, write_end}) CloseHandle(h);
}

// Waiting for several children wakes for the one that writes, not only at
// the end of the time. The talker's two streams are read by threads of their
// own, so its error ("oops") may come before its output: both are taken, as
// the batch does, or the unread error would wake every wait at once.
TEST(PipedChild, WindowsWaitingWakesForAnyChildsOutput) {
    KV_NEED_TEST_CHILD();
    PipedChild quiet, talker;
    ASSERT_EQ(quiet.start({utf8_of(test_child()), "sleep", "60000"}).kind, ChildResult::Kind::Exited);
    ASSERT_EQ(talker.start({utf8_of(test_child()), "talk", "0"}).kind, ChildResult::Kind::Exited);
    const PipedChild* both[] = {&quiet, &talker};
    talker.write_input("wake\n");
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() - start < std::chrono::seconds(50)) {
        PipedChild::wait_for_output(both, std::chrono::seconds(60));
        talker.read_available(PipedChild::Stream::Output, out);
        talker.read_available(PipedChild::Stream::Error, err);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(out, "got wake\n");
}

// Ctrl-C in this program's console: the cleanup runs, the children's jobs
// end with the grandchildren (a worker on pipes, and a program that
// run_child waits for on another thread), the words are those of the POSIX
// handlers, and the status is 130. In a batch the first Ctrl-C only asks
// for a graceful stop. Each case runs in a death-test child with a console
// of its own, the console that the Ctrl-C goes to; it tells its children's
// ids on standard error, which the test reads.
void write_error(const std::string& text) {
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void note_cleanup() noexcept { write_error("cleanup ran\n"); }

void interrupt_with_children(bool graceful) {
    FreeConsole();
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!AllocConsole()) std::_Exit(90);
    SetStdHandle(STD_ERROR_HANDLE, err);
    install_interrupt_handlers(note_cleanup);
    PipedChild child;
    if (child.start({utf8_of(test_child()), "spawn", "120000"}).kind != ChildResult::Kind::Exited) std::_Exit(91);
    const std::string grandchild = read_until(child, PipedChild::Stream::Output, "\n");
    const fs::path ids = fs::temp_directory_path() / ("kv-interrupt-" + std::to_string(GetCurrentProcessId()));
    std::thread([ids] { run_child({utf8_of(test_child()), "spawn-to", utf8_of(ids), "120000"}, fs::path()); }).detach();
    std::string more;
    for (int i = 0; i < 3000 && more.empty(); ++i) {
        Sleep(10);
        more = test::read_file(ids);
    }
    fs::remove(ids);
    write_error("children: " + std::to_string(child.pid()) + " " + grandchild + "children: " + more);
    if (graceful) {
        begin_graceful_interrupt();
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        for (int i = 0; i < 1000 && !graceful_stop_requested(); ++i) Sleep(10);
        // The first Ctrl-C has stopped nothing.
        if (!graceful_stop_requested() || !child.running() || child.try_wait()) std::_Exit(92);
    }
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(60000);
    std::_Exit(93);
}

// The standard error of interrupt_with_children, which must end with 130.
std::string interrupted_run(bool graceful) {
    std::string text;
    EXPECT_EXIT(interrupt_with_children(graceful), testing::ExitedWithCode(130),
                testing::Truly([&](const std::string& s) {
                    text = s;
                    return true;
                }));
    return text;
}

void expect_interrupt_ended_everything(const std::string& text) {
    const std::string interrupted =
        "\nkelvane: interrupted by Ctrl-C: the run stopped before its end; its temporary files were removed and "
        "the programs it had started were stopped.\n";
    const std::size_t cleanup_at = text.find("cleanup ran\n"), words_at = text.find(interrupted);
    EXPECT_NE(words_at, std::string::npos) << text;
    EXPECT_LT(cleanup_at, words_at) << text;
    // The worker on pipes and its grandchild, then run_child's child and its grandchild.
    for (std::size_t at = 0, n = 0; n < 2; ++n, ++at) {
        SCOPED_TRACE(n == 0 ? "PipedChild" : "run_child");
        at = text.find("children: ", at);
        ASSERT_NE(at, std::string::npos) << text;
        std::istringstream ids(text.substr(at + 10));
        unsigned long child = 0, grandchild = 0;
        ids >> child >> grandchild;
        ASSERT_GT(grandchild, 0u) << text;
        EXPECT_TRUE(process_ended(child)) << "the child still runs";
        EXPECT_TRUE(process_ended(grandchild)) << "the grandchild still runs";
    }
}

TEST(Interrupt, WindowsCtrlCCleansUpEndsTheChildrenAndExitsWith130) {
    KV_NEED_TEST_CHILD();
    expect_interrupt_ended_everything(interrupted_run(false));
}

TEST(Interrupt, WindowsFirstCtrlCOfABatchOnlyAsksForAStop) {
    KV_NEED_TEST_CHILD();
    const std::string text = interrupted_run(true);
    const std::size_t note_at = text.find(
        "\nkelvane: Ctrl-C: the batch stops once the files that run now have ended; no other file starts. "
        "Press Ctrl-C again to end it at once.\n");
    EXPECT_NE(note_at, std::string::npos) << text;
    EXPECT_LT(note_at, text.find("cleanup ran\n")) << text;
    expect_interrupt_ended_everything(text);
}

// A program started for the user runs by itself: it is none of the
// children that an interrupt of ours ends; a missing program is named.
TEST(StartDetached, WindowsRunsApartFromOurChildrenAndReportsAMissingProgram) {
    KV_NEED_TEST_CHILD();
    test::TempDir dir;
    const fs::path ids = dir.path() / L"ids";
    ChildResult r = start_detached({utf8_of(test_child()), "spawn-to", utf8_of(ids), "60000"});
    ASSERT_EQ(r.kind, ChildResult::Kind::Exited) << r.description;
    std::string text;
    for (int i = 0; i < 1500 && text.empty(); ++i) {
        Sleep(20);
        text = test::read_file(ids);
    }
    std::istringstream in(text);
    unsigned long pid = 0, grandchild = 0;
    in >> pid >> grandchild;
    ASSERT_GT(grandchild, 0u) << "the detached program did not run: " << text;
    EXPECT_FALSE(stop_children_from_signal());
    for (unsigned long id : {pid, grandchild}) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
        ASSERT_TRUE(process) << id;
        EXPECT_EQ(WaitForSingleObject(process, 200), WAIT_TIMEOUT) << "an interrupt of ours ended process " << id;
        TerminateProcess(process, 0);
        CloseHandle(process);
    }

    const std::string missing = utf8_of(dir.path() / L"no-such-program.exe");
    r = start_detached({missing});
    EXPECT_EQ(r.kind, ChildResult::Kind::NotFound);
    EXPECT_NE(r.description.find("'" + missing + "'"), std::string::npos) << r.description;
}

TEST(FindProgram, WindowsLooksInThePathWithAndWithoutExe) {
    test::TempDir dir;
    const fs::path bin = dir.path() / L"bin \u00e9";
    fs::create_directories(bin / L"folder.exe");
    test::write_file(bin / L"tool.exe", "MZ");
    test::write_file(bin / L"t\u00f6\u00f6l.exe", "MZ");
    const wchar_t* old = _wgetenv(L"PATH");
    const std::wstring saved = old ? old : L"";
    ASSERT_EQ(_wputenv_s(L"PATH", (L";" + (dir.path() / L"missing").wstring() + L";" + bin.wstring()).c_str()), 0);
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    for (const Case& c : {Case{"tool", bin / L"tool.exe"}, Case{"tool.exe", bin / L"tool.exe"},
                          Case{"t\u00f6\u00f6l", bin / L"t\u00f6\u00f6l.exe"}, Case{"folder", std::nullopt},
                          Case{"nothing", std::nullopt}, Case{utf8_of(bin / L"tool.exe"), bin / L"tool.exe"},
                          Case{utf8_of(bin / L"nothing.exe"), std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_program(c.name), c.found);
    }
    _wputenv_s(L"PATH", saved.c_str());
}

#endif

}  // namespace
}  // namespace kv
