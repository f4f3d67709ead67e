// Batches on a Slurm cluster: a real one-node cluster (munged, slurmctld,
// slurmd) that the tests start under a folder of their own with the shared
// test script, the kelvane program as parent, tasks and analyses job, and a
// stand-in SES. Skipped with a message where the script or Slurm is absent.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KV_batch_slurm.h"
#include "KV_process.h"
#include "KV_literal.h"
#include "KV_settings_check.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The cluster of this test program, up from the first test to the last.
class Cluster {
public:
    static Cluster& get() {
        static Cluster c;
        return c;
    }
    // Empty when the cluster runs; else why it cannot.
    const std::string& missing() const { return missing_; }
    const fs::path& dir() const { return dir_; }
    ~Cluster() {
        if (!up_) return;
        run_child({"/bin/bash", script_.string(), "down", dir_.string()}, ChildOptions{{}, false, {}, true});
        fs::remove_all(dir_);
    }

private:
    Cluster() {
        const auto data = test::shared_data_dir();
        if (!data) {
            missing_ = "../shared (with its tools/slurm-local-cluster.sh) is not beside the repository";
            return;
        }
        script_ = data->parent_path() / "tools" / "slurm-local-cluster.sh";
        if (!fs::exists(script_)) {
            missing_ = script_.string() + " is absent";
            return;
        }
        if (geteuid() != 0) {
            missing_ = "the test cluster needs root";
            return;
        }
        if (!find_program("sbatch") || !find_program("slurmctld") || !find_program("munged")) {
            missing_ = "the Slurm packages are not installed (scripts/install-deps.sh installs them)";
            return;
        }
        char tmpl[] = "/tmp/kv-slurm-XXXXXX";
        if (!mkdtemp(tmpl)) {
            missing_ = "no folder for the cluster";
            return;
        }
        dir_ = tmpl;
        chmod(tmpl, 0755);  // munged wants every folder above its socket searchable
        ChildOptions o;
        o.capture_output = true;
        const ChildResult r = run_child({"/bin/bash", script_.string(), "up", dir_.string()}, o);
        if (r.kind != ChildResult::Kind::Exited || r.exit_code != 0) {
            missing_ = "the test cluster did not start: " + r.output;
            return;
        }
        setenv("SLURM_CONF", (dir_ / "slurm.conf").c_str(), 1);
        up_ = true;
    }
    fs::path script_, dir_;
    std::string missing_;
    bool up_ = false;
};

#define NEED_CLUSTER()                                                                   \
    do {                                                                                 \
        if (!Cluster::get().missing().empty()) GTEST_SKIP() << Cluster::get().missing(); \
    } while (0)

struct CliRun {
    int status = -1;
    std::string output;
};

CliRun kelvane(const std::string& settings, const fs::path& cwd) {
    ChildOptions o;
    o.capture_output = true;
    o.working_dir = cwd;
    o.time_limit = std::chrono::minutes(5);
    const ChildResult r = run_child({KV_KELVANE_BIN, "--console", "--settings", settings}, o);
    return {r.kind == ChildResult::Kind::Exited ? r.exit_code : -1, r.output};
}

// A folder searchable by the cluster's tasks, with six input files and a
// stand-in SES: hw03 fails, hw05 runs until it is cancelled, the others
// write the example output.
fs::path six_files(const test::TempDir& dir) {
    chmod(dir.path().c_str(), 0755);
    const fs::path exe = dir / "ses";
    test::write_file(exe,
                     "#!/bin/sh\ncase \"$(basename \"$1\" .inp)\" in\n  hw03) exit 3 ;;\n  hw05) echo $$ > "
                     "\"${1%.*}.pid\"; sleep 600 ;;\nesac\ncp '" +
                         (test::source_dir() / "examples" / "harbour-line.OUT").string() + "' \"${1%.*}.OUT\"\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    for (int i = 1; i <= 6; ++i) test::write_file(dir / ("hw0" + std::to_string(i) + ".inp"), "title\n");
    return exe;
}

std::string six_settings(const fs::path& exe, const std::string& extra) {
    return "{'file_type': 'input_file', 'ses_output_str': ['hw01.inp', 'hw02.inp', 'hw03.inp', 'hw04.inp', "
           "'hw05.inp', 'hw06.inp'], 'output': ['Excel', 'Average'], 'simtime': -1, 'visio_template': '', "
           "'output_conversion': '', 'path_exe': '" +
           exe.string() + "', 'workers': 2" + extra + "}";
}

std::string cluster_settings() {
    return ", 'executor': 'slurm', 'slurm_options': ['--export=ALL,SLC_MARK=" + Cluster::get().dir().string() + "']";
}

std::set<std::string> products(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".xlsx" || ext == ".h5" || ext == ".OUT") out.insert(e.path().filename().string());
    }
    return out;
}

std::vector<std::string> error_lines(const std::string& output) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = output.find("kelvane: error: ", at)) != std::string::npos) {
        const std::size_t end = output.find('\n', at);
        out.push_back(output.substr(at + 16, end - at - 16));
        at = end;
    }
    return out;
}

// Waits (generously) until the file holds a process id, and returns it.
pid_t pid_in(const fs::path& file) {
    for (int i = 0; i < 6000; ++i) {
        const std::string text = test::read_file(file);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        usleep(10000);
    }
    return -1;
}

// The array job of the batch folder in `dir`, once it has been submitted.
std::string array_job(const fs::path& dir) {
    for (int i = 0; i < 6000; ++i) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.path().filename().string().starts_with(".kelvane-batch-")) continue;
            const std::string text = test::read_file(e.path() / "batch.json");
            const std::size_t at = text.find("\"array_job\": \"");
            if (at == std::string::npos) continue;
            const std::string id = text.substr(at + 14, text.find('"', at + 14) - at - 14);
            if (!id.empty()) return id;
        }
        usleep(10000);
    }
    return "";
}

fs::path batch_folder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".kelvane-batch-")) return e.path();
    return {};
}

void scancel(const std::vector<std::string>& args) {
    std::vector<std::string> argv{find_program("scancel")->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_child(argv, ChildOptions{});
}

// True once the cluster's queue holds none of these jobs (a generous wait).
bool queue_empty_of(const std::string& jobs) {
    for (int i = 0; i < 1200; ++i) {
        ChildOptions o;
        o.capture_output = true;
        const ChildResult r = run_child({find_program("squeue")->string(), "-h", "-j", jobs}, o);
        if (r.kind == ChildResult::Kind::Exited &&
            (r.output.empty() || r.output.find("Invalid job id") != std::string::npos))
            return true;
        usleep(100000);
    }
    return false;
}

// The six files on the cluster give what they give on this machine: the
// same products, the same error for the failed simulation, the same
// average; the task cancelled with scancel costs its file alone, with
// Slurm's word for it.
TEST(Slurm, SixFilesGiveWhatTheyGiveOnThisMachineAndACancelledTaskCostsItsFile) {
    NEED_CLUSTER();
    test::TempDir local_dir, cluster_dir;
    const fs::path local_exe = six_files(local_dir);
    const fs::path cluster_exe = six_files(cluster_dir);

    // On this machine hw05 ends when its SES is killed; on the cluster its
    // task is cancelled.
    std::thread local_killer([&] {
        const pid_t ses = pid_in(local_dir / "hw05.pid");
        if (ses > 0) kill(ses, SIGKILL);
    });
    const CliRun local = kelvane(six_settings(local_exe, ""), local_dir.path());
    local_killer.join();
    std::thread canceller([&] {
        const std::string job = array_job(cluster_dir.path());
        if (!job.empty() && pid_in(cluster_dir / "hw05.pid") > 0) scancel({job + "_4"});
    });
    const CliRun cluster = kelvane(six_settings(cluster_exe, cluster_settings()), cluster_dir.path());
    canceller.join();

    EXPECT_EQ(local.status, 1) << local.output;
    EXPECT_EQ(cluster.status, 1) << cluster.output;
    EXPECT_EQ(products(cluster_dir.path()), products(local_dir.path()));
    EXPECT_TRUE(fs::exists(cluster_dir / "Mean of hw01 and 3 others.xlsx"));
    const std::vector<std::string> local_errors = error_lines(local.output);
    const std::vector<std::string> cluster_errors = error_lines(cluster.output);
    ASSERT_EQ(local_errors.size(), 3u) << local.output;  // two files, then the count
    ASSERT_EQ(cluster_errors.size(), 3u) << cluster.output;
    EXPECT_EQ(cluster_errors[0], local_errors[0]);
    EXPECT_EQ(cluster_errors[0], "hw03: SES simulation failed");
    EXPECT_EQ(cluster_errors[1].rfind("hw05: the cluster ended the task - CANCELLED", 0), 0u) << cluster_errors[1];
    EXPECT_EQ(cluster_errors[2], local_errors[2]);
    // Every task has ended and no process of the batch is left running.
    const std::string job = array_job(cluster_dir.path());
    EXPECT_TRUE(queue_empty_of(job));
}

// Detached: the parent submits the array and the analyses job and ends at
// once; the analyses run on the cluster after every task; a reattached
// parent shows the state and the analyses' result.
TEST(Slurm, DetachedTheAnalysesRunAsAJobAfterTheTasksAndReattachReports) {
    NEED_CLUSTER();
    test::TempDir dir;
    const fs::path exe = six_files(dir);
    test::write_file(dir / "ses", "#!/bin/sh\ncp '" + (test::source_dir() / "examples" / "harbour-line.OUT").string() +
                                      "' \"${1%.*}.OUT\"\n");
    const CliRun parent = kelvane(six_settings(exe, cluster_settings() + ", 'detach': True"), dir.path());
    ASSERT_EQ(parent.status, 0) << parent.output;
    EXPECT_NE(parent.output.find("Submitted the batch of 6 files as job "), std::string::npos) << parent.output;
    const fs::path folder = batch_folder(dir.path());
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(parent.output.find("Batch folder: " + folder.string()), std::string::npos) << parent.output;

    const CliRun again = kelvane("{'batch_folder': '" + folder.string() + "'}", dir.path());
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("the analyses ran as job "), std::string::npos) << again.output;
    EXPECT_TRUE(fs::exists(dir / "Mean of hw01 and 5 others.xlsx"));
    EXPECT_TRUE(fs::exists(folder / "analyses.json"));
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(dir / ("hw0" + std::to_string(i) + ".xlsx"))) << i;
}

// A parent killed while its tasks run leaves them running; reattached, it
// follows them to their end and runs the analyses itself.
TEST(Slurm, AKilledParentIsReattachedAndRunsTheAnalyses) {
    NEED_CLUSTER();
    test::TempDir dir;
    const fs::path exe = six_files(dir);
    test::write_file(dir / "ses", "#!/bin/sh\nsleep 2\ncp '" +
                                      (test::source_dir() / "examples" / "harbour-line.OUT").string() +
                                      "' \"${1%.*}.OUT\"\n");
    const std::string settings = six_settings(exe, cluster_settings());
    const pid_t parent = fork();
    if (parent == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execl(KV_KELVANE_BIN, KV_KELVANE_BIN, "--console", "--settings", settings.c_str(), (char*)nullptr);
        _exit(127);
    }
    const std::string job = array_job(dir.path());
    ASSERT_FALSE(job.empty());
    kill(parent, SIGKILL);
    int status = 0;
    waitpid(parent, &status, 0);

    const CliRun again = kelvane("{'batch_folder': '" + batch_folder(dir.path()).string() + "'}", dir.path());
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("reattached to the batch of 6 files"), std::string::npos) << again.output;
    EXPECT_TRUE(fs::exists(dir / "Mean of hw01 and 5 others.xlsx")) << again.output;
    EXPECT_TRUE(queue_empty_of(job));
}

// Ctrl-C on a cluster batch stops it as on this machine: the tasks that
// wait are cancelled, the running ones finish, the analyses are skipped and
// the last line says how many files were not run.
TEST(Slurm, CtrlCCancelsTheWaitingTasksAndLetsTheRunningOnesFinish) {
    NEED_CLUSTER();
    test::TempDir dir;
    six_files(dir);
    test::write_file(dir / "ses", "#!/bin/sh\necho $$ > \"${1%.*}.pid\"\nsleep 3\ncp '" +
                                      (test::source_dir() / "examples" / "harbour-line.OUT").string() +
                                      "' \"${1%.*}.OUT\"\n");
    const std::string settings = six_settings(dir / "ses", cluster_settings());
    const fs::path err = dir / "err";
    const pid_t parent = fork();
    if (parent == 0) {
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(e, 2);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execl(KV_KELVANE_BIN, KV_KELVANE_BIN, "--console", "--settings", settings.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid_in(dir / "hw01.pid"), 0);
    ASSERT_GT(pid_in(dir / "hw02.pid"), 0);
    kill(parent, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = test::read_file(err);
    EXPECT_TRUE(
        text.ends_with("kelvane: warning: the batch was stopped by Ctrl-C: 4 of 6 files were not run; the "
                       "analyses were skipped.\n"))
        << text;
    EXPECT_TRUE(fs::exists(dir / "hw01.xlsx"));
    EXPECT_TRUE(fs::exists(dir / "hw02.xlsx"));
    for (const char* name : {"hw03.pid", "hw04.pid", "hw05.pid", "hw06.pid", "Mean of hw01 and 1 others.xlsx"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(queue_empty_of(array_job(dir.path())));
}

// The cluster's settings are checked like every other: each sbatch option
// must be an option of its own.
TEST(SlurmSettings, OptionsMustEachStartWithTwoDashes) {
    struct Case {
        std::string extra;
        bool ok;
    };
    const Case cases[] = {
        {"'executor': 'slurm', 'slurm_options': ['--time=01:00:00', '--mem=4G']", true},
        {"'executor': 'slurm', 'slurm_options': ['--time=01:00:00; rm -rf ~']", true},  // one argument, no shell
        {"'executor': 'slurm', 'slurm_options': ['-t 10']", false},
        {"'executor': 'slurm', 'slurm_options': '--mem=4G'", false},
        {"'executor': 'slurm', 'slurm_options': [4]", false},
        {"'executor': 'cluster'", false},
        {"'executor': 'local', 'detach': 'yes'", false},
    };
    for (const Case& c : cases) {
        Settings s = parse_settings_literal(
            "{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': [], "
            "'simtime': -1, " +
            c.extra + "}");
        std::string problems;
        for (const std::string& line : check_settings(s))
            if (line.find("executor") != std::string::npos || line.find("slurm") != std::string::npos ||
                line.find("detach") != std::string::npos)
                problems += line;
        EXPECT_EQ(problems.empty(), c.ok) << c.extra << ": " << problems;
    }
}

}  // namespace
}  // namespace kv

#else

#include <gtest/gtest.h>

TEST(SlurmBatch, NotOnWindows) {
    GTEST_SKIP() << "Slurm clusters run Linux: the cluster executor is tested by the Linux build";
}

#endif  // _WIN32
