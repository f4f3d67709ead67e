#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KV_atomic_file.h"
#include "KV_log.h"
#include "KV_memory.h"
#include "KV_paths.h"
#include "KV_profile.h"
#include "KV_status.h"
#include "KV_threads.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, TargetChangesOnlyOnCommitAndNoTemporaryStays) {
    test::TempDir dir;
    fs::path target = dir / "book.xlsx";
    test::write_file(target, "old");
    {
        AtomicFile f(target);
        EXPECT_EQ(f.temp_path().parent_path(), dir.path());
        test::write_file(f.temp_path(), "half");
        // Going out of scope without commit: as if the writer failed.
    }
    EXPECT_EQ(test::read_file(target), "old");
    {
        AtomicFile f(target);
        test::write_file(f.temp_path(), "new");
        f.commit();
    }
    EXPECT_EQ(test::read_file(target), "new");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Names in several scripts: one of the Windows code pages (é), others
// that no narrow code page holds together (Ω, Japanese), and one outside
// the Basic Multilingual Plane (UTF-16 needs two units for it).
struct Utf8Name {
    const char8_t* name;
    const char8_t* stem;
};
const Utf8Name kNames[] = {
    {u8"run01.OUT", u8"run01"},
    {u8"R\u00e9sum\u00e9 tunnel.xlsx", u8"R\u00e9sum\u00e9 tunnel"},
    {u8"\u03a9-\u0394 Fan.h5", u8"\u03a9-\u0394 Fan"},
    {u8"\u6771\u4eac \u30c8\u30f3\u30cd\u30eb.OUT", u8"\u6771\u4eac \u30c8\u30f3\u30cd\u30eb"},
    {u8"smoke \U0001F6A8.vsdx", u8"smoke \U0001F6A8"},
};

std::string text_of(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }

// The names that the UTF-8 texts give are those of the char8_t paths,
// which the standard library converts from UTF-8 on every system; and the
// texts come back unchanged.
TEST(Paths, Utf8TextAndPathsTurnIntoEachOtherUnchanged) {
    for (const Utf8Name& n : kNames) {
        const std::string name = text_of(n.name);
        const fs::path in_folder = fs::path(u8"Projekt \u00c6 \u03a9") / fs::path(n.name);
        EXPECT_EQ(path_from_utf8(name), fs::path(n.name)) << name;
        EXPECT_EQ(utf8_of(fs::path(n.name)), name) << name;
        EXPECT_EQ(utf8_of(path_from_utf8(name)), name) << name;
        EXPECT_EQ(path_from_utf8(utf8_of(in_folder)), in_folder) << name;
        EXPECT_EQ(utf8_filename(in_folder), name) << name;
        EXPECT_EQ(utf8_stem(in_folder), text_of(n.stem)) << name;
    }
    EXPECT_EQ(utf8_of(path_from_utf8("")), "");
#ifndef _WIN32
    // POSIX names are bytes: any of them pass as they are.
    const std::string latin1 = "r\xE9sum\xE9\xFF.out";
    EXPECT_EQ(path_from_utf8(latin1).native(), latin1);
    EXPECT_EQ(utf8_of(fs::path(latin1)), latin1);
#endif
}

// A file made under a path built from UTF-8 texts (a folder setting and a
// name read from a file, joined as text) is found by listing its folder,
// under the same UTF-8 name, and holds what was written.
TEST(Paths, AFileMadeFromUtf8TextIsListedUnderTheSameName) {
    test::TempDir dir;
    const std::string folder = utf8_of(dir.path()) + "/" + text_of(u8"Projekt \u00c6 \u03a9");
    ASSERT_TRUE(fs::create_directory(path_from_utf8(folder)));
    std::vector<std::string> expected;
    for (const Utf8Name& n : kNames) {
        const std::string name = text_of(n.name);
        std::ofstream out(path_from_utf8(folder + "/" + name), std::ios::binary);
        out << name;
        out.close();
        EXPECT_TRUE(out) << name;
        expected.push_back(name);
    }
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(path_from_utf8(folder))) {
        listed.push_back(utf8_filename(e.path()));
        EXPECT_EQ(test::read_file(e.path()), utf8_filename(e.path()));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    // The folder's own name, as the listing of its parent gives it.
    std::vector<std::string> parent;
    for (const auto& e : fs::directory_iterator(dir.path())) parent.push_back(utf8_filename(e.path()));
    EXPECT_EQ(parent, (std::vector<std::string>{text_of(u8"Projekt \u00c6 \u03a9")}));
}

// Windows compares file names without letter case, accented letters'
// too; POSIX systems compare them as they are.
TEST(Paths, SameFileFollowsTheSystemsLetterCase) {
    test::TempDir dir;
    const fs::path lower = dir.path() / fs::path(u8"r\u00e9sum\u00e9 \u03c9.xlsx");
    const fs::path upper = dir.path() / fs::path(u8"R\u00c9SUM\u00c9 \u03a9.XLSX");
#ifdef _WIN32
    EXPECT_TRUE(same_file(lower, upper));
#else
    EXPECT_FALSE(same_file(lower, upper));
#endif
    EXPECT_TRUE(same_file(lower, dir.path() / "." / fs::path(u8"r\u00e9sum\u00e9 \u03c9.xlsx")));
    EXPECT_FALSE(same_file(lower, dir.path() / fs::path(u8"r\u00e9sume \u03c9.xlsx")));
}

TEST(Status, RunMsgWithoutWindowPrintsToTheConsoleAndCountsProblems) {
    std::ostringstream out, notes;
    set_console_stream(&out);
    set_note_stream(&notes);
    const StatusCounts before = status_counts();
    run_msg(nullptr, "Parsing data from a.OUT.");
    run_msg(nullptr, "Error parsing data", Severity::Error);
    run_note(nullptr, "a.OUT: the SES run did not reach its end", Severity::Incomplete);
    run_note(nullptr, "results workbook a.xlsx: disk full", Severity::Error);
    run_note(nullptr, "a.OUT: 2 simulation errors", Severity::Warning);
    set_console_stream(nullptr);
    set_note_stream(nullptr);
    // The fixed status texts go to standard output; Kelvane's own lines to
    // standard error, marked by what they are.
    EXPECT_EQ(out.str(), "Run msg: Parsing data from a.OUT.\nRun msg: Error parsing data\n");
    EXPECT_EQ(notes.str(),
              "kelvane: warning: a.OUT: the SES run did not reach its end\n"
              "kelvane: error: results workbook a.xlsx: disk full\n"
              "kelvane: warning: a.OUT: 2 simulation errors\n");
    const StatusCounts after = status_counts();
    EXPECT_EQ(after.errors, before.errors + 2);
    EXPECT_EQ(after.incomplete, before.incomplete + 1);
    EXPECT_EQ(after.warnings, before.warnings + 1);

    struct Window : StatusSink {
        std::vector<std::string> lines;
        int errors = 0;
        void gui_text(std::string_view t) override { lines.emplace_back(t); }
        void note_severity(Severity s) override { errors += s == Severity::Error; }
    } window;
    run_msg(&window, "DONE!");
    run_msg(&window, "oops", Severity::Error);
    EXPECT_EQ(window.lines, (std::vector<std::string>{"DONE!", "oops"}));
    EXPECT_EQ(window.errors, 1);
}

TEST(Log, LinesCarryTimeLevelAndMessage) {
    std::ostringstream out;
    set_log_stream(&out);
    log_warning("Reading legacy .kv file format. Consider converting to .h5");
    log_debug("hidden below the default level");
    set_log_stream(nullptr);
    std::string s = out.str();
    EXPECT_EQ(s.front(), ' ');
    EXPECT_NE(s.find(" -  WARNING -  Reading legacy .kv file format. Consider converting to .h5\n"), std::string::npos);
    EXPECT_EQ(s.find("hidden"), std::string::npos);
}

TEST(Profile, RecordsOnlyWhileRecording) {
    { KV_PROFILE_SCOPE("before"); }
    profile::start();
    {
        KV_PROFILE_SCOPE("parse_file");
        { KV_PROFILE_SCOPE("parse_file"); }
    }
    auto entries = profile::stop();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "parse_file");
    EXPECT_EQ(entries[0].calls, 2);
    EXPECT_NE(profile::render(entries, 1.0).find("parse_file"), std::string::npos);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(WorkThreads, EveryIndexRunsOnceOnOneOfTheThreads) {
    struct Case {
        std::size_t count, threads;
    };
    for (const Case c : {Case{0, 2}, Case{1, 4}, Case{7, 1}, Case{7, 3}, Case{100, 2}}) {
        std::vector<std::atomic<int>> runs(c.count);
        std::vector<std::atomic<int>> by_slot(c.threads);
        for_each_spread(c.count, c.threads, [&](std::size_t i, std::size_t slot) {
            ++runs[i];
            ASSERT_LT(slot, c.threads);
            ++by_slot[slot];
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << c.count << " on " << c.threads;
        // The indexes are dealt in turn: no thread gets two more than another.
        if (c.count >= c.threads) {
            for (std::size_t t = 0; t < c.threads; ++t)
                EXPECT_NEAR(by_slot[t].load(), static_cast<double>(c.count) / c.threads, 1.0);
        }
    }
}

TEST(WorkThreads, AskedNumberWinsAndZeroMeansTheMachine) {
    const unsigned before = asked_work_threads();
    set_work_threads(3);
    EXPECT_EQ(work_threads(), 3u);
    set_work_threads(0);
    EXPECT_GE(work_threads(), 1u);
    EXPECT_LE(work_threads(), 8u);
#if defined(__linux__)
    // Held to one processor (as a cluster task may be), the default is one thread.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(work_threads(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
#endif
    set_work_threads(before);
}

// The setting the program restarts with: only where huge pages come on
// request, never over the user's own choice, and after his other settings.
TEST(BigPages, RestartOnlyWhereItChangesSomethingAndKeepTheUsersSettings) {
    struct Case {
        const char* current;
        const char* mode;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {nullptr, "always [madvise] never", "glibc.malloc.hugetlb=1"},
        {"", "always [madvise] never", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.tcache_count=5", "always [madvise] never", "glibc.malloc.tcache_count=5:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "always [madvise] never", std::nullopt},
        {"glibc.malloc.hugetlb=2:glibc.malloc.check=0", "always [madvise] never", std::nullopt},
        {nullptr, "[always] madvise never", std::nullopt},
        {nullptr, "always madvise [never]", std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::tunables_for_big_pages(c.current, c.mode), c.expected)
            << (c.current ? c.current : "(unset)") << " / " << c.mode;
}

}  // namespace
}  // namespace kv
