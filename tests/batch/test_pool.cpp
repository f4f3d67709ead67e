// The pool of worker processes: copies of kelvane that run the real steps
// on input files simulated by a stand-in SES, report into the parent's
// state, and may crash or hang. The same cases run on POSIX (the stand-in
// SES a shell script) and on Windows (the stand-in SES the test helper
// kv_test_child.exe).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "KV_batch.h"
#include "KV_batch_pool.h"
#include "KV_paths.h"
#include "KV_status.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
void set_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
void unset_env(const char* name) { _putenv_s(name, ""); }
long this_process_id() { return static_cast<long>(GetCurrentProcessId()); }
// How a dead worker's end reads: Windows has no signals; abort() ends a
// program with the status 3 there, the stand-in SES ends its worker with
// the status 9, and the task manager's "End task" with the status 1, which
// the line explains.
constexpr const char* kAbortedWorker = "exit status 3";
constexpr const char* kKilledWorker = "exit status 9";
constexpr const char* kEndedWorker =
    "exit status 1, the status of a program ended from outside (by the task manager or taskkill)";
// Ends the process `pid` from outside, as the task manager does.
bool end_process(long pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    const bool ended = process && TerminateProcess(process, 1);
    if (process) CloseHandle(process);
    return ended;
}
#else
void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { unsetenv(name); }
long this_process_id() { return static_cast<long>(getpid()); }
std::string utf8_of(const fs::path& p) { return p.string(); }
fs::path path_from_utf8(const std::string& s) { return fs::path(s); }
constexpr const char* kAbortedWorker = "killed by signal 6 (SIGABRT)";
constexpr const char* kKilledWorker = "killed by signal 9 (SIGKILL)";
constexpr const char* kEndedWorker = kKilledWorker;
// Ends the process `pid` from outside, as kill -9 does.
bool end_process(long pid) { return kill(static_cast<pid_t>(pid), SIGKILL) == 0; }
#endif

TEST(PoolSize, ProcessorsMinusOneAtLeastOneAtMostOnePerFile) {
    struct Case {
        unsigned processors;
        std::size_t files;
        std::optional<int> requested;
        int expected;
    };
    const Case cases[] = {
        {8, 3, std::nullopt, 3},
        {1, 5, std::nullopt, 1},
        {8, 20, std::nullopt, 7},
        {0, 4, std::nullopt, 1},
        {2, 1, std::nullopt, 1},
        {8, 20, 2, 2},
        {2, 3, 8, 3},
        {2, 6, 4, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pool_size(c.processors, c.files, c.requested), c.expected)
            << c.processors << " processors, " << c.files << " files";

    Settings s;
    s.set("workers", Value(3));
    s.set("step_timeout", Value(1.5));
    const PoolOptions o = pool_options(s);
    EXPECT_EQ(o.workers, 3);
    EXPECT_EQ(o.step_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(pool_options(Settings{}).step_timeout.count(), 0);
}

TEST(PoolMessages, SettingsCrossToTheWorkerUnchanged) {
    Settings s;
    s.set("file_type", Value("input_file"));
    s.set("ses_output_str", Value(List{Value("/runs/a b'\n\"c.inp"), Value("/runs/é.inp")}));
    s.set("simtime", Value(-1));
    s.set("sim_time", Value(12.5));
    s.set("lookup_fire_data", Value(true));
    s.set("visio_template", Value());
    Map m;
    m.set(MapKey(std::int64_t{101}), Value("x"));
    m.set(MapKey(std::string("k")), Value(List{}));
    s.set("extra", Value(std::move(m)));
    EXPECT_EQ(settings_from_json(settings_to_json(s)), s);
}

// A batch of input files in worker processes of the kelvane program.
class Pool : public ::testing::Test {
protected:
    test::TempDir dir;
    BatchState state;
    std::vector<std::string> ended;

    void SetUp() override {
#if defined(_WIN32) && !defined(KV_TEST_CHILD_BIN)
        FAIL() << "the stand-in SES is not built for this test program: build kv_test_child.exe "
                  "(tests/core/kv_test_child.cpp) and define KV_TEST_CHILD_BIN for it";
#endif
    }

    void TearDown() override {
        unset_env("KV_TEST_SES_CASES");
        unset_env("KV_TEST_SES_OUTPUT");
    }

    // A stand-in SES that writes the example output beside the input,
    // unless the case of the input's stem says otherwise. On POSIX a shell
    // script: `sh_cases` are case branches on the stem, in which `status`
    // is the exit status. On Windows kv_test_child.exe: `windows_cases` are
    // "stem:action,action;..." (see run_ses there), handed over in the
    // environment, which the workers and SES inherit.
    fs::path write_ses(const std::string& sh_cases, const std::string& windows_cases) {
#ifdef _WIN32
        (void)sh_cases;
        set_env("KV_TEST_SES_CASES", windows_cases);
        set_env("KV_TEST_SES_OUTPUT", utf8_of(test::source_dir() / "examples" / "harbour-line.OUT"));
#ifdef KV_TEST_CHILD_BIN
        return path_from_utf8(KV_TEST_CHILD_BIN);
#else
        return {};
#endif
#else
        (void)windows_cases;
        const fs::path exe = dir / "ses";
        test::write_file(exe, "#!/bin/sh\nstatus=0\ncase \"$(basename \"$1\" .inp)\" in\n" + sh_cases + "esac\ncp '" +
                                  (test::source_dir() / "examples" / "harbour-line.OUT").string() +
                                  "' \"${1%.*}.OUT\"\nexit $status\n");
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
#endif
    }

    std::vector<std::string> inputs(const std::vector<std::string>& stems) {
        std::vector<std::string> files;
        for (const std::string& s : stems) {
            test::write_file(dir / (s + ".inp"), "title\n");
            files.push_back(utf8_of(dir / (s + ".inp")));
        }
        return files;
    }

    Settings settings(const fs::path& exe, const std::vector<std::string>& files) {
        Settings s;
        s.set("file_type", Value("input_file"));
        List list;
        for (const std::string& f : files) list.emplace_back(f);
        s.set("ses_output_str", Value(std::move(list)));
        s.set("output", Value(List{Value("H5_file")}));
        s.set("path_exe", Value(utf8_of(exe)));
        s.set("output_conversion", Value(""));
        s.set("simtime", Value(-1));
        return s;
    }

    void run(const std::vector<std::string>& files, const Settings& s, int workers,
             std::chrono::milliseconds step_timeout = {}) {
        std::vector<std::string> stems;
        for (const std::string& f : files) stems.push_back(utf8_of(path_from_utf8(f).stem()));
        state.queue(stems);
        LocalWorkerPool pool(PoolOptions{workers, step_timeout, KV_KELVANE_BIN});
        pool.run_tasks(files, create_process_settings(s), s, state,
                       [&](const std::string& stem) { ended.push_back(stem); });
    }

    // The row that shows the stem (each worker keeps the row of its last file).
    static StatusRow row_of(const std::map<int, StatusRow>& rows, const std::string& stem) {
        for (const auto& [pid, row] : rows)
            if (row[0] == stem) return row;
        return {};
    }
    StatusRow row_of(const std::string& stem) { return row_of(state.processing_dictionary(), stem); }

    // What the console's batch held once its files had run.
    struct Seen {
        std::map<int, StatusRow> rows;
        std::vector<std::string> done, errors, queued;
    };

    // The whole batch as the console runs it (its state, progress, analyses,
    // closing dialog and exit status) with the pool as its runner. Returns
    // the exit status; `notes` gets the console's lines, `seen` the state.
    int run_console(Settings s, int workers, Seen& seen, std::string& notes) {
        struct Watched : TaskRunner {
            LocalWorkerPool pool;
            Seen& seen;
            std::vector<std::string>& ended;
            Watched(int workers, Seen& seen, std::vector<std::string>& ended)
                : pool(PoolOptions{workers, {}, KV_KELVANE_BIN}), seen(seen), ended(ended) {}
            void run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan, const Settings& st,
                           BatchState& batch, const std::function<void(const std::string&)>& task_ended) override {
                pool.tick = tick;
                pool.run_tasks(files, plan, st, batch, [&](const std::string& stem) {
                    ended.push_back(stem);
                    task_ended(stem);
                });
                seen = Seen{batch.processing_dictionary(), batch.done_files(), batch.error_messages(),
                            batch.queued_files()};
            }
            std::string describe(std::size_t files) const override { return pool.describe(files); }
        } runner(workers, seen, ended);
        struct NoQuestions : Dialogs {
            void info(std::string_view, std::string_view) override {}
            bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
        } dialogs;
        std::ostringstream out, lines;
        set_console_stream(&out);
        set_note_stream(&lines);
        const int status = run_batch_console(s, dialogs, runner, AnalysisSteps{});
        set_console_stream(nullptr);
        set_note_stream(nullptr);
        notes = lines.str();
        return status;
    }

    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Exit statuses 0, 99 and 100 are successful simulations, 3 is not; the
// files finish in another order than they were given (the first sleeps
// longest), and the results files reach the analyses sorted all the same.
TEST_F(Pool, EveryFileRunsInAWorkerAndTheResultsAreSortedWhateverTheOrder) {
    const fs::path exe =
        write_ses("a) sleep 0.6 ;;\nb) sleep 0.3 ; status=99 ;;\nc) status=100 ;;\nd) sleep 0.1 ;;\ne) exit 3 ;;\n",
                  "a:sleep=600;b:sleep=300,status=99;c:status=100;d:sleep=100;e:exit=3");
    const std::vector<std::string> files = inputs({"a", "b", "c", "d", "e"});
    Settings s = settings(exe, files);
    s.set("output", Value(List{Value("H5_file"), Value("Average")}));
    run(files, s, 3);

    EXPECT_EQ(sorted(ended), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(state.queued_files().empty());
    EXPECT_EQ(sorted(state.done_files()), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(state.error_messages(), std::vector<std::string>{"e: SES simulation failed"});
    const std::map<int, StatusRow> rows = state.processing_dictionary();
    EXPECT_EQ(rows.size(), 3u);  // one row per worker, none for this process
    EXPECT_EQ(rows.count(static_cast<int>(this_process_id())), 0u);
    EXPECT_EQ(row_of("e"), (StatusRow{"e", "Failed", "Queued", "-", "-", "-", "-"}));
    for (const auto& [pid, row] : rows) {
        if (row[0] == "e") continue;
        EXPECT_EQ(row, (StatusRow{row[0], "Done", "Done", "-", "-", "-", "-"}));
    }
    for (const char* product : {"a.h5", "b.h5", "c.h5", "d.h5"}) EXPECT_TRUE(fs::exists(dir / product)) << product;

    Settings after = s;
    std::string seen;
    AnalysisSteps analyses;
    analyses.average_outputs = [&](Settings& st, StatusSink*) { seen = st.get("ses_output_str")->repr(); };
    struct NoDialogs : Dialogs {
        void info(std::string_view, std::string_view) override { ADD_FAILURE() << "no dialog expected"; }
        bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
    } dialogs;
    run_analyses(after, state, dialogs, analyses, [](const std::string&) {});
#ifdef _WIN32
    // The paths' backslashes are escaped in the list's text: the order is what counts.
    std::size_t at = 0;
    for (const char* name : {"a.H5", "b.H5", "c.H5", "d.H5"}) {
        const std::size_t found = seen.find(name, at);
        EXPECT_NE(found, std::string::npos) << name << " in " << seen;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(seen.find("e.H5"), std::string::npos) << seen;
#else
    const auto h5 = [&](const char* stem) { return "'" + (dir / (std::string(stem) + ".H5")).string() + "'"; };
    EXPECT_EQ(seen, "[" + h5("a") + ", " + h5("b") + ", " + h5("c") + ", " + h5("d") + "]");
#endif
}

TEST_F(Pool, OneWorkerTakesTheFilesOneAfterAnother) {
    const fs::path exe = write_ses("", "");
    const std::vector<std::string> files = inputs({"x", "y", "z"});
    run(files, settings(exe, files), 1);
    EXPECT_EQ(ended, (std::vector<std::string>{"x", "y", "z"}));
    ASSERT_EQ(state.processing_dictionary().size(), 1u);
    EXPECT_EQ(state.processing_dictionary().begin()->second, (StatusRow{"z", "Done", "Done", "-", "-", "-", "-"}));
    EXPECT_TRUE(state.error_messages().empty());
}

// A worker killed while SES runs (the stand-in kills its parent), and a
// worker that aborts when its read starts (the test hook): each costs its
// own file, its running step shows "Failed", the other files finish in the
// workers that take the dead ones' places, and the batch ends with the
// status 1, each lost file named with how its worker ended. The SES of the
// killed worker does not outlive it.
TEST_F(Pool, ADeadWorkerCostsOnlyItsFile) {
    const fs::path exe =
        write_ses("c) echo $$ > \"${1%.*}.pid\" ; kill -9 $PPID ; sleep 60 ;;\n", "c:pid,kill-parent=9,sleep=60000");
    const std::vector<std::string> files = inputs({"a", "b", "c", "d", "e"});
    set_env("KV_TEST_WORKER_ABORT", "b/Read Output");
    Seen seen;
    std::string notes;
    const int status = run_console(settings(exe, files), 2, seen, notes);
    unset_env("KV_TEST_WORKER_ABORT");

    EXPECT_EQ(status, 1) << notes;
    const std::string b_lost = std::string("b: worker ended unexpectedly - ") + kAbortedWorker;
    const std::string c_lost = std::string("c: worker ended unexpectedly - ") + kKilledWorker;
    EXPECT_EQ(sorted(seen.errors), (std::vector<std::string>{b_lost, c_lost}));
    for (const std::string& line :
         {"kelvane: error: " + b_lost + "\n", "kelvane: error: " + c_lost + "\n",
          std::string("kelvane: error: 2 errors in the batch (see above); the exit status is 1.\n")})
        EXPECT_NE(notes.find(line), std::string::npos) << line << " in\n" << notes;
    EXPECT_EQ(row_of(seen.rows, "b"), (StatusRow{"b", "Done", "Failed", "-", "-", "-", "-"}));
    EXPECT_EQ(row_of(seen.rows, "c"), (StatusRow{"c", "Failed", "Queued", "-", "-", "-", "-"}));
    EXPECT_EQ(sorted(seen.done), (std::vector<std::string>{"a", "d", "e"}));
    EXPECT_EQ(sorted(ended), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(seen.queued.empty());
    for (const char* product : {"a.h5", "d.h5", "e.h5"}) EXPECT_TRUE(fs::exists(dir / product)) << product;
    EXPECT_TRUE(test::process_ends(dir / "c.pid")) << "the SES of the killed worker still runs";
}

// A worker ended from outside while its SES runs, as a user ends it in the
// task manager (Windows) or with kill -9 (POSIX): the same as a worker that
// dies by itself. Its file fails with a line that says how the worker
// ended, the other files finish, its SES is stopped with it, and the batch
// ends with the status 1.
TEST_F(Pool, AWorkerEndedFromOutsideCostsOnlyItsFile) {
    const fs::path exe = write_ses("k) echo $$ > \"${1%.*}.pid\" ; echo $PPID > \"${1%.*}.worker\" ; sleep 60 ;;\n",
                                   "k:pid,parent-pid,sleep=60000");
    const std::vector<std::string> files = inputs({"a", "k", "b", "c"});
    long worker = 0;
    bool ended_it = false;
    std::thread user([&] {
        // Once SES runs for k: its parent is k's worker.
        std::string text;
        for (int i = 0; i < 6000 && text.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = test::read_file(dir / "k.worker");
        }
        worker = std::atol(text.c_str());
        if (worker > 0 && worker != this_process_id()) ended_it = end_process(worker);
    });
    Seen seen;
    std::string notes;
    const int status = run_console(settings(exe, files), 2, seen, notes);
    user.join();

    ASSERT_TRUE(ended_it) << "the worker of k (" << worker << ") was not found or could not be ended";
    EXPECT_EQ(status, 1) << notes;
    const std::string lost = std::string("k: worker ended unexpectedly - ") + kEndedWorker;
    EXPECT_EQ(seen.errors, std::vector<std::string>{lost});
    EXPECT_NE(notes.find("kelvane: error: " + lost + "\n"), std::string::npos) << notes;
    EXPECT_TRUE(notes.ends_with("kelvane: error: 1 error in the batch (see above); the exit status is 1.\n")) << notes;
    EXPECT_EQ(row_of(seen.rows, "k"), (StatusRow{"k", "Failed", "Queued", "-", "-", "-", "-"}));
    EXPECT_EQ(sorted(seen.done), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sorted(ended), (std::vector<std::string>{"a", "b", "c", "k"}));
    for (const char* product : {"a.h5", "b.h5", "c.h5"}) EXPECT_TRUE(fs::exists(dir / product)) << product;
    EXPECT_FALSE(fs::exists(dir / "k.h5"));
    EXPECT_TRUE(test::process_ends(dir / "k.pid")) << "the SES of the ended worker still runs";
}

// A simulation that never ends is stopped at the step's time limit, with
// what it started; the file fails with the limit named, the others finish.
TEST_F(Pool, AHungStepIsEndedAtItsTimeLimit) {
    const fs::path pid_file = dir / "h.pid";
    const fs::path exe =
        write_ses("h) sleep 600 &\necho $! > '" + utf8_of(pid_file) + "'\nwait ; exit 0 ;;\nq) sleep 0.2 ;;\n",
                  "h:pid,sleep=600000;q:sleep=200");
    const std::vector<std::string> files = inputs({"h", "q", "r"});
    // A limit far above what the other steps take, even on a loaded machine.
    run(files, settings(exe, files), 2, std::chrono::seconds(5));

    EXPECT_EQ(
        state.error_messages(),
        std::vector<std::string>{"h: worker ended unexpectedly - step Simulation exceeded the time limit of 5 s"});
    EXPECT_EQ(row_of("h"), (StatusRow{"h", "Failed", "Queued", "-", "-", "-", "-"}));
    EXPECT_EQ(sorted(state.done_files()), (std::vector<std::string>{"q", "r"}));
    // The hung program was stopped, not left to sleep for ten minutes.
    ASSERT_FALSE(test::read_file(pid_file).empty());
    EXPECT_TRUE(test::process_ends(pid_file)) << "the hung SES stand-in still runs";
}

// While the batch is paused no task starts: the queue stays whole and no
// worker publishes a row; once resumed, every file runs.
TEST_F(Pool, APausedBatchStartsNoFileUntilResumed) {
    const fs::path exe = write_ses("", "");
    const std::vector<std::string> files = inputs({"p1", "p2"});
    state.pause_value = 1;
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(state.queued_files(), (std::vector<std::string>{"p1", "p2"}));
        EXPECT_TRUE(state.processing_dictionary().empty());
        state.pause_value = 0;
    });
    run(files, settings(exe, files), 2);
    resume.join();
    EXPECT_EQ(sorted(state.done_files()), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(state.queued_files().empty());
}

// A worker process never starts workers of its own: a program that does
// not serve as a worker, started as one, cannot multiply itself.
TEST_F(Pool, AWorkerProcessStartsNoBatchOfItsOwn) {
    const fs::path exe = write_ses("", "");
    const std::vector<std::string> files = inputs({"w1", "w2"});
    set_env(kWorkerEnvironment.data(), "1");
    run(files, settings(exe, files), 2);
    unset_env(kWorkerEnvironment.data());
    ASSERT_EQ(state.error_messages().size(), 2u);
    EXPECT_EQ(state.error_messages()[0].rfind("w1: not processed - no worker process could be started: this process "
                                              "is itself a batch worker",
                                              0),
              0u)
        << state.error_messages()[0];
    EXPECT_FALSE(fs::exists(dir / "w1.OUT"));
    EXPECT_EQ(sorted(ended), (std::vector<std::string>{"w1", "w2"}));
}

// The monitor's stop ends the batch at once: the running simulations are
// stopped, no other file starts, and the stopped files add no error.
TEST_F(Pool, AStopEndsTheRunningTasksAtOnceAndStartsNoOther) {
    const fs::path exe = write_ses("s*) sleep 600 &\necho $! > \"${1%.*}.pid\"\nwait ;;\n",
                                   "s1:pid,sleep=600000;s2:pid,sleep=600000;s3:pid,sleep=600000;s4:pid,sleep=600000");
    const std::vector<std::string> files = inputs({"s1", "s2", "s3", "s4"});
    std::vector<std::string> stems{"s1", "s2", "s3", "s4"};
    state.queue(stems);
    LocalWorkerPool pool(PoolOptions{2, {}, KV_KELVANE_BIN});
    std::thread stopper([&] {
        // Once both first simulations run.
        for (int i = 0; i < 3000 && !(fs::exists(dir / "s1.pid") && fs::exists(dir / "s2.pid")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pool.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const Settings s = settings(exe, files);
    pool.run_tasks(files, create_process_settings(s), s, state,
                   [&](const std::string& stem) { ended.push_back(stem); });
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(state.error_messages().empty()) << state.error_messages().front();
    EXPECT_EQ(sorted(ended), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_FALSE(fs::exists(dir / "s3.pid"));
    EXPECT_FALSE(fs::exists(dir / "s4.pid"));
    for (const char* name : {"s1.pid", "s2.pid"})
        EXPECT_TRUE(test::process_ends(dir / name)) << "the simulation of " << name << " still runs";
}

}  // namespace
}  // namespace kv
