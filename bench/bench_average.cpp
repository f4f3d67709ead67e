// The staggered-headway average over eight large runs: time and peak memory.
//
//   bench_average [--runs N] [--dir DIR] [--sample FILE] [--size-mb 100] [--count 8]
//   bench_average --step load|compute|write [same options]   one step in
//                 this process, once (for a profiler)
//
// Makes DIR/big-<size>.PRN with make_big_output.py (beside this source) when
// it is missing, reads it once and saves <count> results files
// DIR/average-<size>/hw01.h5 ... from its tables: every real value moved by
// a small amount that differs from run to run (as staggered headways move
// them), and every second run without its last print, so that the runs'
// index differ a little too. The results files are kept for later runs.
//
// Then, each step N times in a fresh child process (so that the peak memory,
// ru_maxrss, is the step's own):
//   base     nothing: the memory of the process itself
//   one      one run's tables loaded whole (read_h5_file): the reference
//            for the memory target
//   load     (a) the <count> results files loaded whole, one after the other
//   compute  (b) the average's computation: the runs loaded one table at a
//            time into the statistics, and the three result table sets
//            (Mean, Max, Min) made one after the other; nothing written
//   write    (c) as the average runs: (b), then each kind's workbook and
//            results file; its figure is the time of the writing alone
// and prints the medians, (b) / (a), and the peak memory of (b) and (c) over
// the process's own as a multiple of one run's tables.
//
// Targets: (b) at most 2 x (a); peak memory at most 3 x one run's tables.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "KV_Excel_R01.h"
#include "KV_average_detail.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_status.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

using namespace kv::bench;

struct Quiet : StatusSink {
    void gui_text(std::string_view) override {}
};

struct Figures {
    double seconds = 0;  // wall clock of what the step measures
    double cpu = 0;      // processor time of the whole child
    double peak_mb = 0;  // ru_maxrss, 10^6 bytes
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every real value moved a little, differently in each run.
void perturb(Data& data, int run) {
    for (auto& [code, t] : data)
        for (Column& c : t.columns())
            if (c.is_real())
                for (double& v : c.values<double>()) v = v * (1.0 + 1e-3 * run) + 1e-2 * run;
}

// Leaves out the rows of the last print.
void drop_last_print(Data& data) {
    for (auto& [code, t] : data) {
        if (!t.has_level("Time") || t.empty()) continue;
        const Column& time = t.level("Time");
        double last = time.real(0);
        for (std::size_t r = 1; r < t.rows(); ++r) last = std::max(last, time.real(r));
        if (t.rows() < 2) continue;
        Table kept = t.filter([&](std::size_t r) { return time.real(r) != last; });
        if (!kept.empty()) t = std::move(kept);
    }
}

std::vector<fs::path> run_files(const fs::path& folder, int count) {
    std::vector<fs::path> files;
    for (int k = 1; k <= count; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "hw%02d.h5", k);
        files.push_back(folder / name);
    }
    return files;
}

bool make_runs(const fs::path& output, const std::vector<fs::path>& files) {
    Quiet quiet;
    std::cout << "reading " << output.string() << " to make " << files.size() << " results files\n";
    const Results base = parse_file(output, &quiet);
    for (std::size_t k = 0; k < files.size(); ++k) {
        Results r = base;
        perturb(r.data, static_cast<int>(k + 1));
        if (k % 2 == 1) drop_last_print(r.data);
        r.meta.set("file_path", Fact(Value(fs::path(files[k]).replace_extension(".OUT").string())));
        if (!save_h5_file(r.data, r.meta, nullptr)) return false;
    }
    return true;
}

// One step, in this process; returns the seconds it measures.
double run_step(const std::string& step, const std::vector<fs::path>& files) {
    Quiet quiet;
    const auto t0 = std::chrono::steady_clock::now();
    if (step == "base") return 0;
    if (step == "one") {
        static Results kept;  // held until the process ends
        kept = read_h5_file(files.front());
        return seconds_since(t0);
    }
    if (step == "load") {
        for (const auto& f : files) {
            Results r = read_h5_file(f);
            if (r.data.empty()) throw std::runtime_error(f.string() + " holds no tables");
        }
        return seconds_since(t0);
    }
    if (step == "compute") {
        detail::AveragedRuns runs = detail::gather_runs(files, &quiet);
        for (StatKind kind : {StatKind::Mean, StatKind::Max, StatKind::Min}) {
            Data d = detail::average_tables(runs, kind);
            if (d.empty()) throw std::runtime_error("no tables averaged");
        }
        return seconds_since(t0);
    }
    if (step == "write") {
        // As average_outputs: each kind made, written and dropped in turn.
        Settings settings;
        detail::AveragedRuns runs = detail::gather_runs(files, &quiet);
        double writing = 0;
        for (StatKind kind : {StatKind::Mean, StatKind::Max, StatKind::Min}) {
            Data d = detail::average_tables(runs, kind);
            runs.last_facts.set("file_path",
                                Fact(Value(detail::average_file_path(files.front(), kind, files.size() - 1).string())));
            const auto w0 = std::chrono::steady_clock::now();
            create_excel(settings, d, runs.last_facts, &quiet);
            if (!save_h5_file(d, runs.last_facts, &settings)) throw std::runtime_error("results file refused");
            writing += seconds_since(w0);
        }
        return writing;
    }
    throw std::runtime_error("unknown step " + step);
}

// One step in a child process; the child sends its figures back on a pipe.
bool measure(const std::string& step, const std::vector<fs::path>& files, Figures& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        std::string line;
        try {
            const double seconds = run_step(step, files);
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            line = std::to_string(seconds) + " " + std::to_string(cpu) + " " +
                   std::to_string(static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6);
        } catch (const std::exception& e) {
            line = std::string("error ") + e.what();
        }
        const ssize_t written = write(fds[1], line.data(), line.size());
        _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (reply.empty() || reply.rfind("error ", 0) == 0) {
        std::cerr << step << ": " << (reply.empty() ? "the child process failed" : reply) << "\n";
        return false;
    }
    std::istringstream in(reply);
    in >> out.seconds >> out.cpu >> out.peak_mb;
    return true;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3, count = 8;
    fs::path dir = "bench-data";
    std::string sample, size = "100", step;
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
        } else if (a == "--count") {
            count = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--dir") {
            dir = value();
        } else if (a == "--sample") {
            sample = value();
        } else if (a == "--size-mb") {
            size = value();
        } else if (a == "--step") {
            step = value();
        } else {
            std::cout << "bench_average [--runs N] [--dir DIR] [--sample FILE] [--size-mb 100] [--count 8] [--step "
                         "load|compute|write]\n";
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    set_log_level(LogLevel::Warning);  // not a line per saved file

    const fs::path output = dir / ("big-" + size + ".PRN");
    const fs::path folder = dir / ("average-" + size);
    const std::vector<fs::path> files = run_files(folder, count);
    fs::create_directories(folder);
    if (!fs::exists(output)) {
        std::vector<std::string> cmd = {"/usr/bin/python3",
                                        (fs::path(__FILE__).parent_path() / "make_big_output.py").string(),
                                        "--size-mb",
                                        size,
                                        "--out",
                                        output.string()};
        if (!sample.empty()) {
            cmd.push_back("--sample");
            cmd.push_back(sample);
        }
        if (!run_program(cmd)) {
            std::cerr << "could not make " << output << "\n";
            return 1;
        }
    }
    if (!std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); })) {
        // In a child process, so that the memory of reading the output file
        // does not stay with the process whose children are measured.
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                if (make_runs(output, files)) _exit(0);
                std::cerr << "could not save the results files in " << folder << "\n";
            } catch (const std::exception& e) {
                std::cerr << e.what() << "\n";
            }
            _exit(1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }

    if (!step.empty()) {
        // One step in this process, for a profiler.
        try {
            std::printf("%s: %.3f s\n", step.c_str(), run_step(step, files));
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    std::printf("%d results files %s ... %s, made from the tables of %s (%.1f MB)\n", count,
                files.front().string().c_str(), files.back().filename().string().c_str(), output.string().c_str(),
                static_cast<double>(fs::file_size(output)) / 1e6);
    std::printf("%-44s %10s %10s %10s\n", "step (median of runs)", "seconds", "cpu s", "peak MB");

    struct Step {
        const char* name;
        const char* label;
        double seconds = 0, cpu = 0, peak = 0;
    };
    Step steps[] = {{"base", "the process alone"},
                    {"one", "one run's tables loaded"},
                    {"load", "(a) load the results files"},
                    {"compute", "(b) the average's computation"},
                    {"write", "(c) write 3 workbooks and 3 results files"}};
    for (Step& s : steps) {
        std::vector<double> secs, cpus;
        for (int k = 0; k < runs; ++k) {
            Figures f;
            if (!measure(s.name, files, f)) return 1;
            secs.push_back(f.seconds);
            cpus.push_back(f.cpu);
            s.peak = std::max(s.peak, f.peak_mb);
        }
        s.seconds = median_of(secs);
        s.cpu = median_of(cpus);
        std::printf("%-44s %10.3f %10.3f %10.1f\n", s.label, s.seconds, s.cpu, s.peak);
    }
    const double base = steps[0].peak;
    const double one = steps[1].peak - base;
    std::printf("one run's tables in memory: %.1f MB\n", one);
    std::printf("(b) / (a) = %.2f (target: at most 2)\n", steps[3].seconds / steps[2].seconds);
    std::printf("peak memory of (b) = %.1f MB over the process = %.2f x one run's tables (target: at most 3)\n",
                steps[3].peak - base, (steps[3].peak - base) / one);
    std::printf("peak memory of the whole average (c) = %.1f MB over the process = %.2f x one run's tables\n",
                steps[4].peak - base, (steps[4].peak - base) / one);
    return 0;
}
