// Throughput and peak memory of the output reader on large output files.
//
//   bench_parse_file [--runs N] [--dir DIR] [--sample FILE] [--sizes 100,400] [FILE ...]
//
// Without files it reads DIR/big-<size>.PRN for each size, making missing
// ones first with make_big_output.py (beside this source) from the sample
// (default: the generator's own default sample). Every run reads one file
// in a fresh child process, so that its peak memory (ru_maxrss) is that
// run's alone; the figures are whole parse_file calls, file loading
// included. See docs/benchmarks.md.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "KV_memory.h"
#include "KV_parser.h"
#include "KV_status.h"

namespace fs = std::filesystem;

namespace {

using namespace kv::bench;

// Overrides gui_text with an empty body, so any status text parse_file sends to this sink during a
// measured run is dropped.
struct Quiet : kv::StatusSink {
    void gui_text(std::string_view) override {}
};

// Holds one child's figures, filled from its reply line in the order seconds, processor time, peak
// memory, rows.
struct Run {
    double seconds = 0;      // wall-clock time of the call
    double cpu_seconds = 0;  // processor time of the whole child (user and system)
    // ru_maxrss counts kilobytes on Linux, so 512000 becomes 512000 × 1024 / 1e6 ≈ 524.3 MB.
    double peak_mb = 0;      // 10^6 bytes
    std::size_t rows = 0;
};

// One parse in a child process; the child sends its figures back on a pipe.
bool measure(const fs::path& file, Run& out) {
    // fds[0] is the read end the parent keeps, and fds[1] is the write end the child uses.
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    // The child parses the file, writes one reply line and leaves through _exit, never returning
    // into main's loop.
    if (pid == 0) {
        close(fds[0]);
        Quiet quiet;
        std::string line;
        try {
            // The wall clock covers only the parse_file call, file loading included, not the fork
            // or the reply.
            auto start = std::chrono::steady_clock::now();
            kv::Results r = kv::parse_file(file, &quiet);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rusage usage{};
            // RUSAGE_SELF covers the whole child, so processor time also includes the work done
            // around the parse.
            getrusage(RUSAGE_SELF, &usage);
            // Seconds and microseconds are added separately: user 1 s 600000 µs plus system 0 s
            // 500000 µs gives 1 + 1.1 = 2.1 s.
            double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            std::size_t rows = 0;
            // Rows are summed over every table the reader returned.
            for (const auto& [code, table] : r.data) rows += table.rows();
            // Four space-separated numbers, read back in the same order when the reply is parsed.
            line = std::to_string(seconds) + " " + std::to_string(cpu) + " " +
                   std::to_string(usage.ru_maxrss * 1024.0 / 1e6) + " " + std::to_string(rows);
        } catch (const std::exception& e) {
            // The "error " prefix is what the parent tests for to tell a failure from figures.
            line = std::string("error ") + e.what();
        }
        ssize_t written = write(fds[1], line.data(), line.size());
        // _exit skips exit handlers and stdio flushing, so output buffered before the fork is not
        // written a second time by the child.
        _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    // The parent must close its own write end, or read would never see end of file once the child
    // exits.
    close(fds[1]);
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child so it does not stay a zombie while later runs fork.
    waitpid(pid, &status, 0);
    // An empty reply means the child wrote nothing, for example because it crashed or its write
    // fell short.
    if (reply.rfind("error ", 0) == 0 || reply.empty()) {
        std::cerr << file.filename().string() << ": " << (reply.empty() ? "the reader process failed" : reply) << "\n";
        return false;
    }
    std::istringstream in(reply);
    in >> out.seconds >> out.cpu_seconds >> out.peak_mb >> out.rows;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kv::start_with_big_pages(argv);
    int runs = 3;
    fs::path dir = "bench-data";
    std::string sample;
    std::vector<std::string> sizes = {"100", "400"};
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the next argument as this option's value, and exits with 2 when none follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs") {
            // A non-numeric or zero count gives atoi 0, which is raised to one run.
            runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--dir") {
            dir = value();
        } else if (a == "--sample") {
            sample = value();
        } else if (a == "--sizes") {
            sizes.clear();
            std::stringstream list(value());
            // "100,400" becomes {"100", "400"}.
            for (std::string s; std::getline(list, s, ',');) sizes.push_back(s);
        } else if (a == "-h" || a == "--help") {
            std::cout << "bench_parse_file [--runs N] [--dir DIR] [--sample FILE] [--sizes 100,400] [FILE ...]\n";
            return 0;
        } else {
            // Any other argument is a file, and naming files skips generation altogether.
            files.emplace_back(a);
        }
    }

    if (files.empty()) {
        fs::create_directories(dir);
        // __FILE__ fixes the generator's path at compile time, beside this source.
        const fs::path generator = fs::path(__FILE__).parent_path() / "make_big_output.py";
        for (const auto& size : sizes) {
            fs::path file = dir / ("big-" + size + ".PRN");
            // An existing file is reused as it is, even if another sample was asked for.
            if (!fs::exists(file)) {
                std::vector<std::string> cmd = {"/usr/bin/python3", generator.string(), "--size-mb", size, "--out",
                                                file.string()};
                if (!sample.empty()) {
                    cmd.push_back("--sample");
                    cmd.push_back(sample);
                }
                if (!run_program(cmd)) {
                    std::cerr << "could not make " << file << "\n";
                    return 1;
                }
            }
            files.push_back(file);
        }
    }

    std::printf("%-22s %9s %9s %9s %9s %9s %10s %8s %10s\n", "file", "size MB", "seconds", "MB/s", "cpu s", "MB/cpu s",
                "peak MB", "peak/x", "rows");
    bool ok = true;
    for (const auto& file : files) {
        std::error_code ec;
        // Megabytes here are 10^6 bytes, as in peak_mb, so peak/x is a plain ratio.
        double mb = static_cast<double>(fs::file_size(file, ec)) / 1e6;
        if (ec) {
            std::cerr << file << ": " << ec.message() << "\n";
            ok = false;
            continue;
        }
        std::vector<Run> done;
        for (int k = 0; k < runs; ++k) {
            Run r;
            // A failed run abandons the remaining runs for this file, but the runs already done
            // are still summarised.
            if (!measure(file, r)) {
                ok = false;
                break;
            }
            done.push_back(r);
            std::printf("%-22s %9.1f %9.3f %9.1f %9.3f %9.1f %10.1f %8.2f %10zu\n", file.filename().string().c_str(),
                        mb, r.seconds, mb / r.seconds, r.cpu_seconds, mb / r.cpu_seconds, r.peak_mb, r.peak_mb / mb,
                        r.rows);
        }
        if (done.empty()) continue;
        std::sort(done.begin(), done.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
        // Sorted by wall time, the median is at index size/2: with 3 runs index 1, with 4 runs the
        // upper middle, index 2.
        const Run& median = done[done.size() / 2];
        double peak = 0;
        // The peak reported is the largest over all runs, not the median run's.
        for (const Run& r : done) peak = std::max(peak, r.peak_mb);
        std::vector<double> cpu;
        for (const Run& r : done) cpu.push_back(r.cpu_seconds);
        // Processor time gets its own median, which may come from a different run than the
        // wall-time median.
        std::sort(cpu.begin(), cpu.end());
        std::printf(
            "%-22s median %.3f s = %.1f MB/s (processor time %.3f s = %.1f MB/s), peak memory %.1f MB = %.2f x the "
            "file (targets: >= 150 MB/s, <= 3 x)\n",
            file.filename().string().c_str(), median.seconds, mb / median.seconds, cpu[cpu.size() / 2],
            mb / cpu[cpu.size() / 2], peak, peak / mb);
    }
    // Exits with 1 when any file could not be sized or measured.
    return ok ? 0 : 1;
}
