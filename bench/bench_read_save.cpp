// Reading an output file and saving its results file, against one regex
// pass over the same file, and loading the results file again.
//
//   bench_read_save [--runs N] [--threads 1,2] [--profile] [--command KELVANE] FILE ...
//
// For each file it times (best and median of N runs, page cache warm):
//  - grep: `grep -P -c` with the detailed segment line pattern, its output
//    to a file (GNU grep stops at the first match when its output is
//    /dev/null), the reference for what one pass over the text costs;
//  - read + save: parse_file and save_h5_file in a fresh child process per
//    run, with each number of reader threads asked for; its peak memory is
//    the child's own (ru_maxrss);
//  - load: read_h5_file of that results file in a fresh child process;
//  - the whole `kelvane` command reading and saving the file (program start
//    and exit included), each run paired with a grep run, so that the ratio
//    of each pair holds while a shared machine changes speed: the figure to
//    quote. The in-process figures above run in children of this process,
//    which start with memory already given back to them and can be
//    faster than a fresh program.
// With --profile the child prints where the read and save spent its time.
// See docs/benchmarks.md.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "KV_memory.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_print_patterns.h"
#include "KV_profile.h"
#include "KV_status.h"

namespace fs = std::filesystem;

namespace {

using namespace kv::bench;

struct Quiet : kv::StatusSink {
    void gui_text(std::string_view) override {}
};

struct Run {
    double seconds = 0;
    double peak_mb = 0;
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits for the child `pid` started at `start` and takes its wall time and
// peak memory; true when it exited with 0.
bool wait_for(pid_t pid, double start, Run& out) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    out.seconds = now_seconds() - start;
    out.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` in a child process and returns its wall time and the child's
// peak memory; the body returns false (after saying why) on failure.
bool in_child(const std::function<bool()>& body, Run& out) {
    std::fflush(stdout);
    std::cout.flush();
    const double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(body() ? 0 : 1);
    return wait_for(pid, start, out);
}

// Runs `argv` (no shell) with its output thrown away and returns its wall
// time and peak memory; false when it could not run or did not exit with 0.
bool run_quietly(const std::vector<std::string>& argv, Run& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return wait_for(pid, start, out);
}

bool read_and_save(const fs::path& file, unsigned threads, bool profile, bool save = true) {
    try {
        Quiet quiet;
        kv::set_log_level(kv::LogLevel::Warning);
        kv::set_reader_threads(threads);
        if (profile) kv::profile::start();
        const double t0 = now_seconds();
        kv::Results r = kv::parse_file(file, &quiet);
        if (save && !kv::save_h5_file(r.data, r.meta, nullptr)) return false;
        if (profile) std::cout << kv::profile::render(kv::profile::stop(), now_seconds() - t0) << std::flush;
        return true;
    } catch (const std::exception& e) {
        std::cerr << file.string() << ": " << e.what() << "\n";
        return false;
    }
}

bool load(const fs::path& file) {
    try {
        kv::Results r = kv::read_h5_file(file);
        return !r.data.empty();
    } catch (const std::exception& e) {
        std::cerr << file.string() << ": " << e.what() << "\n";
        return false;
    }
}

struct Figures {
    double best = 0, median = 0, peak = 0;
};

Figures summarise(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Figures f;
    f.best = runs.front().seconds;
    f.median = runs[runs.size() / 2].seconds;
    for (const Run& r : runs) f.peak = std::max(f.peak, r.peak_mb);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    kv::start_with_big_pages(argv);
    int runs = 3;
    bool profile = false;
#ifdef KV_KELVANE_COMMAND
    std::string command = KV_KELVANE_COMMAND;
#else
    std::string command;
#endif
    std::vector<unsigned> thread_counts = {1, 2};
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs") {
            runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--threads") {
            thread_counts.clear();
            std::stringstream list(value());
            for (std::string s; std::getline(list, s, ',');) thread_counts.push_back(std::max(1, std::atoi(s.c_str())));
        } else if (a == "--profile") {
            profile = true;
        } else if (a == "--command") {
            command = value();
        } else if (a == "-h" || a == "--help") {
            std::cout << "bench_read_save [--runs N] [--threads 1,2] [--profile] [--command KELVANE] FILE ...\n"
                         "  --command: the kelvane command timed whole (the one built beside this program by "
                         "default)\n"
                         "  Large files come from make_big_output.py (beside this source), e.g.\n"
                         "  make_big_output.py --sample ../shared/data/ses-output/openses/normal-41.PRN "
                         "--size-mb 100 --out big-100.PRN\n";
            return 0;
        } else {
            files.emplace_back(a);
        }
    }
    if (files.empty()) {
        std::cerr << "bench_read_save: name at least one output file (see --help)\n";
        return 2;
    }

    const fs::path work = fs::temp_directory_path() / ("kv-bench-read-save-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path pattern = work / "segment.pat";
    std::ofstream(pattern) << kv::print_pattern_text(kv::PrintKey::detail_segment_1) << "\n";

    bool ok = true;
    for (const fs::path& file : files) {
        std::error_code ec;
        const double mb = static_cast<double>(fs::file_size(file, ec)) / 1e6;
        if (ec) {
            std::cerr << file.string() << ": " << ec.message() << "\n";
            ok = false;
            continue;
        }
        // The results file is written beside its output file: read a copy
        // through a link in the work folder, so that nothing lands beside the
        // original.
        const fs::path link = work / file.filename();
        fs::remove(link, ec);
        fs::create_symlink(fs::absolute(file), link);
        fs::path h5 = link;
        h5.replace_extension(".h5");

        auto grep_run = [&] {
            Run r;
            const std::vector<std::string> cmd = {"/bin/sh", "-c",
                                                  "exec grep -P -c -f '" + pattern.string() + "' '" + file.string() +
                                                      "' > '" + (work / "grep.out").string() + "'"};
            const double t0 = now_seconds();
            run_program(cmd);  // grep exits 1 when nothing matched: still one pass
            r.seconds = now_seconds() - t0;
            return r;
        };
        std::vector<Run> grep_runs;
        for (int k = 0; k < runs; ++k) grep_runs.push_back(grep_run());
        const Figures grep = summarise(grep_runs);
        std::printf("%s: %.1f MB; grep -P (segment pattern) best %.3f s, median %.3f s\n",
                    file.filename().string().c_str(), mb, grep.best, grep.median);

        for (unsigned threads : thread_counts) {
            std::vector<Run> done;
            for (int k = 0; k < runs; ++k) {
                Run r;
                if (!in_child([&] { return read_and_save(link, threads, profile && k == 0); }, r)) {
                    ok = false;
                    break;
                }
                done.push_back(r);
            }
            if (done.empty()) continue;
            const Figures f = summarise(done);
            std::printf(
                "  read + save, %u thread(s): best %.3f s (%.0f MB/s, %.2f x grep), median %.3f s (%.2f x grep), "
                "peak memory %.1f MB (%.2f x the file)\n",
                threads, f.best, mb / f.best, f.best / grep.best, f.median, f.median / grep.median, f.peak,
                f.peak / mb);
        }

        // The read alone, for the load's comparison.
        std::vector<Run> reads;
        for (int k = 0; k < runs; ++k) {
            Run r;
            if (!in_child([&] { return read_and_save(link, thread_counts.front(), false, false); }, r)) {
                ok = false;
                break;
            }
            reads.push_back(r);
        }
        std::vector<Run> loads;
        for (int k = 0; k < runs && fs::exists(h5); ++k) {
            Run r;
            if (!in_child([&] { return load(h5); }, r)) {
                ok = false;
                break;
            }
            loads.push_back(r);
        }
        if (!loads.empty() && !reads.empty()) {
            const Figures f = summarise(loads);
            const Figures read = summarise(reads);
            std::printf(
                "  read alone, %u thread(s): best %.3f s; load results file (%.1f MB): best %.3f s, median "
                "%.3f s, peak memory %.1f MB: reading takes %.1f x as long as loading\n",
                thread_counts.front(), read.best, static_cast<double>(fs::file_size(h5, ec)) / 1e6, f.best, f.median,
                f.peak, read.best / f.best);
        }
        fs::remove(h5, ec);

        // The whole command, paired with grep run by run.
        const std::string source = link.string();
        if (command.empty()) {
            std::printf("  whole command: not measured (no kelvane command given: --command PATH)\n");
        } else if (source.find_first_of("'\\") != std::string::npos) {
            std::printf("  whole command: not measured (the path %s holds a quote or a backslash)\n", source.c_str());
        } else {
            for (unsigned threads : thread_counts) {
                const std::vector<std::string> cmd = {
                    command, "--console", "--settings",
                    "{'file_type': 'output_file', 'ses_output_str': ['" + source +
                        "'], 'output': ['H5_file'], 'simtime': -1, 'visio_template': '', 'output_conversion': '', "
                        "'reader_threads': " +
                        std::to_string(threads) + "}"};
                std::vector<Run> done;
                std::vector<double> ratios;
                for (int k = 0; k < runs; ++k) {
                    const Run g = grep_run();
                    Run r;
                    if (!run_quietly(cmd, r)) {
                        std::fprintf(stderr, "%s: the kelvane command failed on %s\n", command.c_str(), source.c_str());
                        ok = false;
                        break;
                    }
                    done.push_back(r);
                    ratios.push_back(r.seconds / g.seconds);
                }
                if (done.empty()) continue;
                const Figures f = summarise(done);
                std::sort(ratios.begin(), ratios.end());
                std::printf(
                    "  whole command, %u thread(s): median %.3f s, paired with grep: median %.2f x (%.2f-%.2f x), "
                    "peak memory %.1f MB (%.2f x the file)\n",
                    threads, f.median, ratios[ratios.size() / 2], ratios.front(), ratios.back(), f.peak, f.peak / mb);
            }
            fs::remove(h5, ec);
        }
        fs::remove(link, ec);
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}
