// Child processes: captured output, time limits that stop a whole process
// group, detached starts and the PATH lookup.
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

// Reads the fd until it reaches end of file (the fd is non-blocking).
std::string read_to_end(int fd) {
    std::string out;
    char buf[256];
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else
            usleep(10000);
    }
    return out;
}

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
    EXPECT_EQ(read_to_end(child.output_fd()), "got hello\n");
    EXPECT_EQ(read_to_end(child.error_fd()), "oops\n");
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
// groups, sessions and signals; none of that exists on Windows.
constexpr const char* kPosixOnly =
    "runs /bin/sh scripts and reads /proc, process groups and signals, which Windows does not have";

TEST(RunChild, CapturesOutputAndErrorTogetherAndKeepsTheEnd) { GTEST_SKIP() << kPosixOnly; }
TEST(RunChild, TimeLimitStopsTheChildAndWhatItStarted) { GTEST_SKIP() << kPosixOnly; }
TEST(PipedChild, TalksThroughPipesAndSaysHowItEnded) {
    GTEST_SKIP() << "worker processes on pipes are not built for Windows: PipedChild::start always fails there";
}
TEST(StartDetached, RunsInASessionOfItsOwnAndReportsAMissingProgram) { GTEST_SKIP() << kPosixOnly; }
TEST(FindProgram, LooksInThePathForExecutableFiles) {
    GTEST_SKIP() << "builds a PATH with ':' separators and execute permissions; Windows uses ';' and file "
                    "extensions";
}

#endif

}  // namespace
}  // namespace kv
