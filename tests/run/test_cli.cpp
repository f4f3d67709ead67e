// The kelvane program as other programs start it: exit statuses, what goes
// to standard output and standard error, and nothing written on bad input.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KV_process.h"
#include "fake_ses.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int status = -1;
    std::string out, err;
};

// Runs kelvane with the arguments as given (no shell), in `cwd`.
CliRun run_kelvane(const std::vector<std::string>& args, const fs::path& cwd) {
    test::TempDir io;
    fs::path out = io / "out", err = io / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // No display: the runs are console runs whatever the session.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
        std::vector<char*> argv;
        std::string bin = KV_KELVANE_BIN;
        argv.push_back(bin.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CliRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    return r;
}

bool folder_is_empty(const fs::path& p) { return fs::directory_iterator(p) == fs::directory_iterator(); }

TEST(Cli, WithoutSettingsItPrintsUsageAndExitsTwo) {
    test::TempDir dir;
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--settings", ""},
                             std::vector<std::string>{"--frobnicate"}}) {
        CliRun r = run_kelvane(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: kelvane"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
    CliRun help = run_kelvane({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Run the simulation or open the GUI."), std::string::npos);
}

TEST(Cli, HostileSettingsEndInOneClearErrorAndNothingIsWritten) {
    std::string deep(10000, '[');
    const std::vector<std::string> values = {
        "{'file_type': 'output_file', 'output': ['Excel'", deep + std::string(10000, ']'),
        "{'a': '" + std::string(100000, 'x') + "'}",       std::string("{'a': '\x01\x02\x1b[31m'}"),
        "__import__('os').system('touch pwned')",          "{'file_type': __import__('os').system('touch pwned')}",
    };
    for (const auto& v : values) {
        test::TempDir dir;
        CliRun r = run_kelvane({"--console", "--settings", v}, dir.path());
        EXPECT_EQ(r.status, 2) << v.substr(0, 40);
        EXPECT_EQ(r.err.rfind("kelvane: invalid --settings value: at position ", 0), 0u) << r.err.substr(0, 200);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 200);
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(folder_is_empty(dir.path()));
    }
}

TEST(Cli, InvalidSettingsShowTheDialogOnStandardErrorAndExitTwo) {
    test::TempDir dir;
    CliRun r = run_kelvane({"--console", "--settings",
                            "{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['Average'], "
                            "'simtime': '100'}"},
                           dir.path());
    EXPECT_EQ(r.status, 2);
    // The validation's own lines come first, then the files it could not find.
    EXPECT_EQ(r.err,
              "Error with settings\nSimulation Time is not a number. \nNeed at least 2 files for average analysis.\n"
              "a.OUT: no such file. Check the path in the setting 'ses_output_str'.\n");
    EXPECT_EQ(r.out, "Run msg: Error with Validation of Settings\n");
}

// Several real output files, one of them cut off inside its input
// verification: that file fails with its cause, the others get their
// products, and the run ends with status 1.
TEST(Cli, ManyFilesRunOneAfterAnotherAndAFailedFileCostsOnlyItself) {
    KV_SHARED_DATA_OR_SKIP(shared);
    test::TempDir dir;
    const std::vector<std::string> names = {"normal-41.PRN", "SES-fault-8041-ends-early.PRN", "SES-043-fire-3.PRN"};
    const std::vector<fs::path> sources = {shared / "ses-output/openses/normal-41.PRN",
                                           shared / "ses-output/malformed/SES-fault-8041-ends-early.PRN",
                                           shared / "ses-output/ses41/SES-043-fire-3.PRN"};
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::copy_file(sources[i], dir / names[i]);
        list += (i ? ", '" : "'") + (dir / names[i]).string() + "'";
    }
    CliRun r = run_kelvane({"--settings", "{'file_type': 'output_file', 'ses_output_str': [" + list +
                                              "], 'output': ['Excel', 'H5_file'], 'simtime': -1}"},
                           dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("kelvane: error: SES-fault-8041-ends-early: Error parsing file - Cannot find Form 12! Line "
                         "variable 88 [SES-fault-8041-ends-early.PRN]"),
              std::string::npos)
        << r.err;
    for (const char* product : {"normal-41.xlsx", "normal-41.h5", "SES-043-fire-3.xlsx", "SES-043-fire-3.h5"})
        EXPECT_TRUE(fs::exists(dir / product)) << product;
    EXPECT_FALSE(fs::exists(dir / "SES-fault-8041-ends-early.xlsx"));
    EXPECT_NE(r.err.find("Post-processing complete with 1 error(s)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("kelvane: error: 1 error in the batch (see above); the exit status is 1.\n")) << r.err;
    EXPECT_EQ(r.out.rfind("Run msg: Processing multiple files, openning monitor window.\n", 0), 0u) << r.out;
}

// The analyses after the files: the average and the summary over the runs
// that were read (a broken file is left out of both, and costs exit 1), and
// the comparison of two runs, which with nothing failed exits 0.
TEST(Cli, ManyFilesEndWithTheAnalysesOverTheRunsThatWereRead) {
    KV_SHARED_DATA_OR_SKIP(shared);
    test::TempDir dir;
    fs::copy_file(shared / "ses-output/openses/normal-41.PRN", dir / "hw1.PRN");
    fs::copy_file(shared / "ses-output/openses/inferno-41.PRN", dir / "hw2.PRN");
    fs::copy_file(shared / "ses-output/malformed/SES-fault-8041-ends-early.PRN", dir / "hw3.PRN");
    const std::string list = "'" + (dir / "hw1.PRN").string() + "', '" + (dir / "hw2.PRN").string() + "', '" +
                             (dir / "hw3.PRN").string() + "'";
    CliRun r = run_kelvane({"--settings", "{'file_type': 'output_file', 'ses_output_str': [" + list +
                                              "], 'output': ['Average', 'Summary'], 'simtime': -1, "
                                              "'segments_2_lookup': [101, 102], 'lookup_fire_data': True}"},
                           dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Run msg: Finding mean, max, and min of 2 output files.\n"
                         "Run msg: Parsed hw1.H5, 1 of 2 output files\n"
                         "Run msg: Parsed hw2.H5, 2 of 2 output files\n"),
              std::string::npos)
        << r.out;
    for (const char* kind : {"Mean", "Max", "Min"})
        for (const char* ext : {".xlsx", ".h5"}) {
            const fs::path product = dir / (std::string(kind) + " of hw1 and 1 others" + ext);
            EXPECT_TRUE(fs::exists(product)) << product;
        }
    EXPECT_TRUE(fs::exists(dir / "Summary.xlsx"));
    EXPECT_NE(r.err.find("kelvane: error: hw3: Error parsing file - Cannot find Form 12!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Post-processing complete with 1 error(s)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("kelvane: error: 1 error in the batch (see above); the exit status is 1.\n")) << r.err;

    fs::copy_file(dir / "hw1.PRN", dir / "hw1b.PRN");
    CliRun c = run_kelvane(
        {"--settings", "{'file_type': 'output_file', 'ses_output_str': ['" + (dir / "hw1.PRN").string() + "', '" +
                           (dir / "hw1b.PRN").string() + "'], 'output': ['Compare'], 'simtime': -1}"},
        dir.path());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("Run msg: Comparing hw1.out and hw1b.out.\nRun msg: Created " +
                         (dir / "hw1_to_hw1b.xlsx").string() + "\n"),
              std::string::npos)
        << c.out;
    EXPECT_TRUE(fs::exists(dir / "hw1_to_hw1b.xlsx"));
    EXPECT_NE(c.err.find("All files processed successfully!"), std::string::npos) << c.err;
}

// The README's diagram command: the example run drawn on the example
// template, with its PDF and PNG where LibreOffice is installed.
TEST(Cli, DiagramOfTheExampleRunWithItsPictures) {
    test::TempDir dir;
    fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", dir / "harbour-line.OUT");
    const std::string template_path = (test::source_dir() / "examples" / "harbour-line-template.vsdx").string();
    CliRun r = run_kelvane(
        {"--settings", "{'file_type': 'output_file', 'ses_output_str': ['" + (dir / "harbour-line.OUT").string() +
                           "'], 'output': ['Visio', 'visio_2_pdf', 'visio_2_png'], 'simtime': -1, "
                           "'visio_template': '" +
                           template_path + "'}"},
        dir.path());
    EXPECT_NE(r.out.find("Run msg: Creating Visio diagram harbour-line-60.vsdx for simulation time 60.0.\n"
                         "Run msg: Created Visio diagram harbour-line-60.vsdx.\n"
                         "Run msg: Preparing to convert Visio files harbour-line-60.vsdx\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(dir / "harbour-line-60.vsdx"));
    if (find_program("soffice") && find_program("pdftocairo")) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(test::read_file(dir / "harbour-line-60.pdf").rfind("%PDF-", 0), 0u);
        EXPECT_EQ(test::read_file(dir / "harbour-line-60.png").rfind("\x89PNG", 0), 0u);
    } else {
        // Without LibreOffice the conversion fails with its line and its
        // cause, and the run says so in its exit status.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Run msg: Error creating PDF or PNG for " + (dir / "harbour-line-60.vsdx").string()),
                  std::string::npos)
            << r.out;
    }
}

// Several input files in worker processes: each simulated (the stand-in
// writes the example output), read and written; every status line of the
// workers reaches standard output whole, and every file its products.
TEST(Cli, ManyInputFilesRunInWorkerProcessesAndTheirLinesStayWhole) {
    test::TempDir dir;
    const fs::path example = test::source_dir() / "examples" / "harbour-line.OUT";
    const fs::path exe = test::write_fake_ses(dir.path(), 0, "fake_ses", example.string());
    const std::vector<std::string> stems = {"run1", "run2", "run3", "run4"};
    std::string list;
    for (const std::string& s : stems) {
        test::write_file(dir / (s + ".inp"), "title\n");
        list += (list.empty() ? "'" : ", '") + (dir / (s + ".inp")).string() + "'";
    }
    CliRun r = run_kelvane({"--console", "--settings",
                            "{'file_type': 'input_file', 'ses_output_str': [" + list +
                                "], 'output': ['Excel', 'Route'], 'simtime': -1, 'path_exe': '" + exe.string() +
                                "', 'workers': 3, 'step_timeout': 600}"},
                           dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(line.empty() || line.starts_with("Run msg: ")) << line;
    for (const std::string& s : stems) {
        for (const std::string& text :
             {"Run msg: Parsing data from " + s + ".OUT.\n", "Run msg: Created Excel file " + s + ".xlsx\n"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text << r.out;
        EXPECT_TRUE(fs::exists(dir / (s + ".xlsx"))) << s;
        EXPECT_TRUE(fs::exists(dir / (s + "-Routes.xlsx"))) << s;
    }
    EXPECT_NE(r.err.find("kelvane: file 4 of 4 ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelvane: Complete! 16/16 tasks (100.0%)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("All files processed successfully!"), std::string::npos) << r.err;
}

// The example workbook's iterations, written and then simulated (the
// stand-in SES writes the example output) and post-processed as a batch:
// console runs answer the question with yes.
TEST(Cli, IterationsThenSimulateRunTheNewFilesAsABatch) {
    test::TempDir dir;
    const fs::path exe = test::write_fake_ses(dir.path(), 0, "fake_ses",
                                              (test::source_dir() / "examples" / "harbour-line.OUT").string());
    fs::create_directories(dir / "iterations");
    CliRun r = run_kelvane({"--console", "--settings",
                            "{'file_type': 'iteration_then_simulate', 'dravel_path': '" +
                                (test::source_dir() / "examples" / "harbour-line-input.xlsx").string() +
                                "', 'iteration_path': '" + (dir / "iterations").string() +
                                "', 'ses_version': 'IP', 'output': ['Excel', 'visio_open'], 'path_exe': '" +
                                exe.string() + "', 'workers': 2, 'simulate_iterations': True}"},
                           dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("Iterations Created\n3 iterations are created.\n\nStart simulations and post-processing "
                          "for these 3 files?\n(no one to ask in console mode: answering yes)\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out.rfind("Run msg: Processing multiple files, openning monitor window.\n", 0), 0u) << r.out;
    for (const char* stem : {"harbour-headway-120", "harbour-headway-180", "harbour-hot-day"}) {
        EXPECT_TRUE(fs::exists(dir / "iterations" / (std::string(stem) + ".OUT"))) << stem;
        EXPECT_TRUE(fs::exists(dir / "iterations" / (std::string(stem) + ".xlsx"))) << stem;
    }
    EXPECT_NE(r.err.find("kelvane: Complete! 9/9 tasks (100.0%)\n"), std::string::npos) << r.err;
}

TEST(Cli, FailedSimulationStopsTheRunWithExitOne) {
    test::TempDir dir;
    fs::path exe = test::write_fake_ses(dir.path(), 7);
    test::write_file(dir / "a.inp", "title\n");
    CliRun r = run_kelvane({"--console", "--settings",
                            "{'file_type': 'input_file', 'ses_output_str': ['" + (dir / "a.inp").string() +
                                "'], 'output': ['Excel'], 'simtime': -1, 'path_exe': '" + exe.string() + "'}"},
                           dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Run msg: Running SES Simulation for a.inp\nRun msg: SES Simulation failed.Returned 7\n", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Run msg: Post-processing is stopped for " + (dir / "a.inp").string() + ".\n\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Run msg: Post processing completed. You can close this window.\n"), std::string::npos);
}

// A console run of kelvane with these settings, started beside the test:
// its standard error goes to `err`, its standard output nowhere. Returns
// its process id.
pid_t start_console_run(const std::string& settings, const fs::path& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int o = open("/dev/null", O_WRONLY);
        dup2(o, 1);
        dup2(e, 2);
        execl(KV_KELVANE_BIN, KV_KELVANE_BIN, "--console", "--settings", settings.c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// Ctrl-C (or SIGTERM, or the terminal closing) while SES runs: SES and
// what it started are stopped with the run, and the run ends by the signal.
TEST(Cli, AnInterruptedRunStopsSes) {
    // This test process adopts the orphaned SES stand-in so that it can see
    // how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        fs::path exe = dir / "slow_ses";
        // A wrapper that starts the "simulation" as a child of its own, as
        // batch files around SES do: the whole process group must stop.
        test::write_file(exe, "#!/bin/sh\nsleep 60 &\necho $! > \"" + (dir / "ses.pid").string() + "\"\nwait\n");
        fs::permissions(exe, fs::perms::owner_all);
        test::write_file(dir / "a.inp", "title\n");
        fs::path err = dir / "err";
        const std::string settings = "{'file_type': 'input_file', 'ses_output_str': ['" + (dir / "a.inp").string() +
                                     "'], 'output': ['Excel'], 'simtime': -1, 'path_exe': '" + exe.string() + "'}";
        const pid_t pid = start_console_run(settings, err);
        // Wait until SES runs.
        pid_t ses = 0;
        for (int i = 0; i < 1000 && ses == 0; ++i) {
            std::string text = test::read_file(dir / "ses.pid");
            if (!text.empty() && text.back() == '\n') ses = std::stoi(text);
            if (ses == 0) usleep(10000);
        }
        ASSERT_NE(ses, 0) << "the SES stand-in never started";
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_NE(test::read_file(err).find("kelvane: interrupted by signal " + std::to_string(sig) +
                                            ": the run stopped before its end; its temporary files were removed "
                                            "and the programs it had started were stopped.\n"),
                  std::string::npos)
            << test::read_file(err);
        // SES was ended by SIGTERM (not left to sleep for a minute).
        int ses_status = 0;
        pid_t got = 0;
        for (int i = 0; i < 500 && got != ses; ++i) {
            // Until the wrapper has gone, its child is not ours to wait for.
            got = waitpid(ses, &ses_status, WNOHANG);
            if (got != ses) usleep(10000);
        }
        ASSERT_EQ(got, ses) << "SES is still running";
        EXPECT_TRUE(WIFSIGNALED(ses_status) && WTERMSIG(ses_status) == SIGTERM) << ses_status;
    }
}

// SIGTERM during a batch in worker processes: every worker stops its SES
// (and what that started), the workers end, and so does the run. (Ctrl-C
// stops a batch in two stages: see below.)
TEST(Cli, ATerminatedBatchStopsTheSesOfEveryWorker) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::TempDir dir;
    const fs::path exe = dir / "slow_ses";
    test::write_file(exe, "#!/bin/sh\nsleep 60 &\necho $! > \"${1%.*}.pid\"\nwait\n");
    fs::permissions(exe, fs::perms::owner_all);
    std::string list;
    for (const char* stem : {"a", "b"}) {
        test::write_file(dir / (std::string(stem) + ".inp"), "title\n");
        list += (list.empty() ? "'" : ", '") + (dir / (std::string(stem) + ".inp")).string() + "'";
    }
    const std::string settings = "{'file_type': 'input_file', 'ses_output_str': [" + list +
                                 "], 'output': ['Excel'], 'simtime': -1, 'workers': 2, 'path_exe': '" + exe.string() +
                                 "'}";
    const fs::path err = dir / "err";
    const pid_t pid = start_console_run(settings, err);
    // Wait until both simulations run.
    std::vector<pid_t> ses;
    for (int i = 0; i < 1000 && ses.size() < 2; ++i) {
        ses.clear();
        for (const char* stem : {"a", "b"}) {
            const std::string text = test::read_file(dir / (std::string(stem) + ".pid"));
            if (!text.empty() && text.back() == '\n') ses.push_back(std::stoi(text));
        }
        if (ses.size() < 2) usleep(10000);
    }
    ASSERT_EQ(ses.size(), 2u) << "the SES stand-ins never started";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(test::read_file(err).find("kelvane: interrupted by signal 15: the run stopped before its end; its "
                                        "temporary files were removed and the programs it had started were "
                                        "stopped.\n"),
              std::string::npos)
        << test::read_file(err);
    for (pid_t s : ses) {
        int ses_status = 0;
        pid_t got = 0;
        for (int i = 0; i < 500 && got != s; ++i) {
            got = waitpid(s, &ses_status, WNOHANG);
            if (got != s) usleep(10000);
        }
        ASSERT_EQ(got, s) << "SES " << s << " is still running";
        EXPECT_TRUE(WIFSIGNALED(ses_status) && WTERMSIG(ses_status) == SIGTERM) << ses_status;
    }
}

// A console batch in two worker processes of the input files `stems` in
// `dir`, simulated by `exe`; its standard error goes to `err`. Returns the
// run's process id.
pid_t start_console_batch(const fs::path& dir, const std::vector<std::string>& stems, const fs::path& exe,
                          const fs::path& err) {
    std::string list;
    for (const std::string& stem : stems) {
        test::write_file(dir / (stem + ".inp"), "title\n");
        list += (list.empty() ? "'" : ", '") + (dir / (stem + ".inp")).string() + "'";
    }
    const std::string settings = "{'file_type': 'input_file', 'ses_output_str': [" + list +
                                 "], 'output': [], 'simtime': -1, 'workers': 2, 'path_exe': '" + exe.string() + "'}";
    const pid_t pid = start_console_run(settings, err);
    return pid;
}

// An SES stand-in that writes its process id beside the input file, waits
// until a file "release" appears there and then writes its output.
fs::path write_released_ses(const fs::path& dir) {
    const fs::path exe = dir / "released_ses";
    test::write_file(exe,
                     "#!/bin/sh\n"
                     "echo $$ > \"${1%.*}.pid\"\n"
                     "while [ ! -e \"$(dirname \"$1\")/release\" ]; do sleep 0.05; done\n"
                     "echo output > \"${1%.*}.OUT\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// The process ids the stand-ins of these files wrote, once all have
// (a generous wait: nothing here depends on how long it takes).
std::vector<pid_t> wait_for_ses(const fs::path& dir, const std::vector<std::string>& stems) {
    std::vector<pid_t> ses;
    for (int i = 0; i < 3000 && ses.size() < stems.size(); ++i) {
        ses.clear();
        for (const std::string& stem : stems) {
            const std::string text = test::read_file(dir / (stem + ".pid"));
            if (!text.empty() && text.back() == '\n') ses.push_back(std::stoi(text));
        }
        if (ses.size() < stems.size()) usleep(10000);
    }
    return ses;
}

// True once `file` holds `text` (a generous wait).
bool wait_for_text(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (test::read_file(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// How a process of ours ended, once it has (a generous wait); -1 when it
// still runs.
int wait_for_end(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    return -1;
}

const char* const kGracefulStopNote =
    "kelvane: Ctrl-C: the batch stops once the files that run now have ended; no other file starts. Press Ctrl-C "
    "again to end it at once.\n";

// The first Ctrl-C of a batch stops it gracefully: the files that run go on
// to their end, no other file starts, the analyses are skipped and the last
// line says how many files were not run; the status is 1 and nothing is
// left running or behind.
TEST(Cli, TheFirstCtrlCOfABatchLetsTheRunningFilesFinishAndStartsNoOther) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::TempDir dir;
    const fs::path exe = write_released_ses(dir.path());
    const fs::path err = dir / "err";
    const pid_t pid = start_console_batch(dir.path(), {"a", "b", "c", "d"}, exe, err);
    const std::vector<pid_t> ses = wait_for_ses(dir.path(), {"a", "b"});
    ASSERT_EQ(ses.size(), 2u) << "the SES stand-ins never started";
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // The stop is asked for before the running simulations may end.
    ASSERT_TRUE(wait_for_text(err, kGracefulStopNote)) << test::read_file(err);
    test::write_file(dir / "release", "");
    const int status = wait_for_end(pid);
    ASSERT_NE(status, -1) << "the batch did not stop: " << test::read_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = test::read_file(err);
    EXPECT_TRUE(
        text.ends_with("kelvane: warning: the batch was stopped by Ctrl-C: 2 of 4 files were not run; the "
                       "analyses were skipped.\n"))
        << text;
    EXPECT_EQ(text.find("interrupted by signal"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvane: file 2 of 4 ("), std::string::npos) << text;
    EXPECT_EQ(text.find("file 3 of 4"), std::string::npos) << text;
    // The running files finished; the others never started.
    EXPECT_TRUE(fs::exists(dir / "a.OUT"));
    EXPECT_TRUE(fs::exists(dir / "b.OUT"));
    for (const char* name : {"c.pid", "d.pid", "c.OUT", "d.OUT"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    // The workers waited for their SES, which have gone.
    for (pid_t s : ses) EXPECT_TRUE(kill(s, 0) == -1 && errno == ESRCH) << "SES " << s << " still runs";
    // Nothing but the files of the test and of the two simulations.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.OUT", "a.inp", "a.pid", "b.OUT", "b.inp", "b.pid", "c.inp", "d.inp",
                                               "err", "release", "released_ses"}));
}

// A worker killed from outside while its SES runs costs that file only:
// its row and error name it, the batch goes on, and SES with everything it
// started is stopped by the batch (the worker can no longer do it).
TEST(Cli, AWorkerKilledFromOutsideTakesItsSesWithItAndCostsOneFile) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::TempDir dir;
    const fs::path exe = dir / "ses";
    test::write_file(exe,
                     "#!/bin/sh\n"
                     "if [ \"$(basename \"$1\")\" = a.inp ]; then\n"
                     "  echo $PPID > \"${1%.*}.worker\"\n"
                     "  sleep 60 &\n"
                     "  echo $! > \"${1%.*}.pid\"\n"
                     "  wait\n"
                     "fi\n"
                     "echo output > \"${1%.*}.OUT\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path err = dir / "err";
    const pid_t pid = start_console_batch(dir.path(), {"a", "b", "c"}, exe, err);
    const std::vector<pid_t> ses = wait_for_ses(dir.path(), {"a"});
    ASSERT_EQ(ses.size(), 1u) << "the SES stand-in never started: " << test::read_file(err);
    const pid_t worker = std::stoi(test::read_file(dir / "a.worker"));
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    // The grandchild of the dead worker comes to us (the subreaper): it was
    // killed, not left to sleep.
    const int sleep_status = wait_for_end(ses[0]);
    ASSERT_NE(sleep_status, -1) << "SES's child still runs";
    EXPECT_TRUE(WIFSIGNALED(sleep_status) && WTERMSIG(sleep_status) == SIGKILL) << sleep_status;
    const int status = wait_for_end(pid);
    ASSERT_NE(status, -1) << "the batch did not end: " << test::read_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = test::read_file(err);
    EXPECT_NE(text.find("kelvane: error: a: worker ended unexpectedly - killed by signal 9 (SIGKILL)\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(dir / "b.OUT"));
    EXPECT_TRUE(fs::exists(dir / "c.OUT"));
    EXPECT_FALSE(fs::exists(dir / "a.OUT"));
}

// A second Ctrl-C ends the batch at once, as a single one does outside a
// batch: the workers stop their SES and the run ends by the signal.
TEST(Cli, ASecondCtrlCEndsTheBatchAtOnce) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::TempDir dir;
    const fs::path exe = write_released_ses(dir.path());
    const fs::path err = dir / "err";
    const pid_t pid = start_console_batch(dir.path(), {"a", "b", "c"}, exe, err);
    const std::vector<pid_t> ses = wait_for_ses(dir.path(), {"a", "b"});
    ASSERT_EQ(ses.size(), 2u) << "the SES stand-ins never started";
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_TRUE(wait_for_text(err, kGracefulStopNote)) << test::read_file(err);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const int status = wait_for_end(pid);
    ASSERT_NE(status, -1) << "the batch did not end: " << test::read_file(err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const std::string text = test::read_file(err);
    EXPECT_NE(text.find("kelvane: interrupted by signal 2: the run stopped before its end; its temporary files were "
                        "removed and the programs it had started were stopped.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("the batch was stopped by Ctrl-C"), std::string::npos) << text;
    for (pid_t s : ses) {
        const int ses_status = wait_for_end(s);
        ASSERT_NE(ses_status, -1) << "SES " << s << " is still running";
        EXPECT_TRUE(WIFSIGNALED(ses_status) && WTERMSIG(ses_status) == SIGTERM) << ses_status;
    }
    for (const char* name : {"a.OUT", "b.OUT", "c.pid"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The whole road of a command-line job: SES (a stand-in that writes the
// bundled example output) runs on an input file, the output is read, and the
// products appear beside it; the results file then serves as the input of a
// second run.
TEST(Cli, InputFileIsSimulatedThenReadAndItsProductsWritten) {
    test::TempDir dir;
    fs::path example = test::source_dir() / "examples" / "harbour-line.OUT";
    fs::path exe = test::write_fake_ses(dir.path(), 100, "SESV6_32.exe", example.string());
    fs::create_directories(dir / "runs");
    fs::path input = dir / "runs" / "harbour-line.inp";
    test::write_file(input, "title\n");
    CliRun r = run_kelvane({"--console", "--settings",
                            "{'file_type': 'input_file', 'ses_output_str': ['" + input.string() +
                                "'], 'output': ['Excel', 'H5_file'], 'simtime': -1, 'visio_template': '', "
                                "'path_exe': '" +
                                exe.string() + "', 'output_conversion': 'IP_TO_SI'}"},
                           dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Run msg: Running SES Simulation for harbour-line.inp\n"
              "Run msg: Parsing data from harbour-line.OUT.\n"
              "Run msg: Converting data from harbour-line.OUT to SI\n"
              "Run msg: Finished importing data from harbour-line.OUT.\n"
              "Run msg: Created H5 File for harbour-line.OUT.\n"
              "Run msg: Creating Excel file harbour-line.xlsx\n"
              "Run msg: Created Excel file harbour-line.xlsx\n"
              "Run msg: DONE!\n"
              "Run msg: Post processing completed. You can close this window.\n\n");
    EXPECT_TRUE(fs::exists(dir / "runs" / "harbour-line.OUT"));
    EXPECT_TRUE(fs::exists(dir / "runs" / "harbour-line.h5"));
    ASSERT_TRUE(fs::exists(dir / "runs" / "harbour-line.xlsx"));

    // A results file as the input of a run: products from the loaded tables.
    fs::remove(dir / "runs" / "harbour-line.xlsx");
    CliRun again =
        run_kelvane({"--console", "--settings",
                     "{'file_type': 'H5_file', 'ses_output_str': ['" + (dir / "runs" / "harbour-line.h5").string() +
                         "'], 'output': ['Excel', 'H5_file'], 'simtime': -1, 'visio_template': ''}"},
                    dir.path());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out,
              "Run msg: Creating Excel file harbour-line.xlsx\n"
              "Run msg: Created Excel file harbour-line.xlsx\n"
              "Run msg: DONE!\n"
              "Run msg: Post processing completed. You can close this window.\n\n");
    EXPECT_TRUE(fs::exists(dir / "runs" / "harbour-line.xlsx"));
}

// Where the system gives huge pages only on request, the program restarts
// itself with the C library asking for them; SES still sees the environment
// exactly as the user gave it, with or without a GLIBC_TUNABLES of his own.
TEST(Cli, SesSeesTheUsersEnvironmentWhateverTheProgramStartedWith) {
    std::string mode;
    std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
    const bool restarts = mode.find("[madvise]") != std::string::npos;
    const fs::path example = test::source_dir() / "examples" / "harbour-line.OUT";
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::string saved = before ? before : "";
    for (const char* user : {static_cast<const char*>(nullptr), "glibc.malloc.tcache_count=5"}) {
        SCOPED_TRACE(user ? user : "(GLIBC_TUNABLES unset)");
        if (user)
            setenv("GLIBC_TUNABLES", user, 1);
        else
            unsetenv("GLIBC_TUNABLES");
        test::TempDir dir;
        const fs::path exe = test::write_fake_ses(dir.path(), 0, "fake_ses", example.string());
        const fs::path input = dir / "harbour-line.inp";
        test::write_file(input, "title\n");
        CliRun r = run_kelvane({"--console", "--settings",
                                "{'file_type': 'input_file', 'ses_output_str': ['" + input.string() +
                                    "'], 'output': ['H5_file'], 'simtime': -1, 'visio_template': '', "
                                    "'path_exe': '" +
                                    exe.string() + "', 'output_conversion': ''}"},
                               dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string env = "\n" + test::read_file(dir / "ses_env.txt");
        EXPECT_EQ(env.find("KV_RESTARTED_WITH_BIG_PAGES"), std::string::npos) << env;
        EXPECT_EQ(env.find("KV_USER_GLIBC_TUNABLES"), std::string::npos) << env;
        if (user) {
            EXPECT_NE(env.find(std::string("\nGLIBC_TUNABLES=") + user + "\n"), std::string::npos) << env;
        } else {
            EXPECT_EQ(env.find("GLIBC_TUNABLES"), std::string::npos) << env;
        }
        // The program that started SES had restarted itself (its first
        // environment holds the mark of the restart).
        const std::string parent = "\n" + test::read_file(dir / "ses_parent_env.txt");
        if (restarts) {
            EXPECT_NE(parent.find("\nKV_RESTARTED_WITH_BIG_PAGES=1\n"), std::string::npos) << parent;
        }
    }
    if (before)
        setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

}  // namespace
}  // namespace kv

#else

#include <gtest/gtest.h>

TEST(CommandLine, NotOnWindows) {
    GTEST_SKIP()
        << "these tests drive the program through POSIX shells, fork and signals; on Windows the program is run end to "
           "end by the test windows_example_products and its process handling by the core and batch tests";
}

#endif  // _WIN32
