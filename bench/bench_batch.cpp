// Throughput of a many-file batch: copies of the example output file read
// and written (results workbook and results file) one after another in this
// process, then by pools of 1, 2, ... worker processes. Prints the seconds
// and the files per second of each, so that the cost of the workers (start,
// messages) and the gain of running files at once can be seen.
//
// Usage: bench_batch [--files N] [--workers 1,2,4] [--runs N] [--source FILE] [--dir FOLDER] [--keep]
//   defaults: 12 copies of the example output file (--source: of another
//   output file, for files with more work in them), pools of 1 and of every worker count up to the
//   logical processors, 3 runs each (the median is shown), a fresh folder
//   under the system's temporary folder (removed unless --keep).
// The program serves as its own worker (kelvane --batch-worker does the same).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KV_batch.h"
#include "KV_batch_pool.h"
#include "KV_log.h"
#include "KV_status.h"
#include "bench_common.h"

namespace {

using namespace kv;
namespace fs = std::filesystem;

std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// One batch over `files` with `runner`; the products of the run before are
// removed first, so that every run writes them anew.
bench::Seconds one_batch(const std::vector<std::string>& files, TaskRunner& runner) {
    for (const std::string& f : files) {
        fs::path p(f);
        for (const char* ext : {".xlsx", ".h5"}) fs::remove(fs::path(p).replace_extension(ext));
    }
    Settings settings;
    settings.set("file_type", Value("output_file"));
    List list;
    for (const std::string& f : files) list.emplace_back(f);
    settings.set("ses_output_str", Value(std::move(list)));
    List output;
    output.emplace_back("Excel");
    output.emplace_back("H5_file");
    settings.set("output", Value(std::move(output)));
    settings.set("output_conversion", Value(""));
    const Value last_time(-1);
    settings.set("simtime", last_time);
    BatchState state;
    state.queue({});
    const ProcessSettings plan = create_process_settings(settings);
    const bench::Seconds s =
        bench::seconds_of([&] { runner.run_tasks(files, plan, settings, state, [](const std::string&) {}); });
    if (!state.error_messages().empty()) {
        std::fprintf(stderr, "bench_batch: the batch failed: %s\n", state.error_messages().front().c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == kWorkerArgument) return run_batch_worker();

    int file_count = 12, runs = 3;
    std::vector<int> pools;
    fs::path dir, source = fs::path(KV_SOURCE_DIR) / "examples" / "harbour-line.OUT";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--files" && i + 1 < argc) {
            file_count = std::atoi(argv[++i]);
        } else if (a == "--workers" && i + 1 < argc) {
            pools = parse_counts(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--source" && i + 1 < argc) {
            source = argv[++i];
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_batch [--files N] [--workers 1,2,4] [--runs N] [--source FILE] [--dir FOLDER] "
                         "[--keep]\n");
            return 2;
        }
    }
    if (pools.empty())
        for (unsigned n = 1; n <= std::max(1u, std::thread::hardware_concurrency()); n *= 2)
            pools.push_back(static_cast<int>(n));
    if (dir.empty()) dir = fs::temp_directory_path() / ("kv-bench-batch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path example = source;
    const std::string extension = source.extension().string();
    std::vector<std::string> files;
    for (int i = 0; i < file_count; ++i) {
        const fs::path f = dir / ("run" + std::to_string(i + 1) + extension);
        fs::copy_file(example, f, fs::copy_options::overwrite_existing);
        files.push_back(f.string());
    }
    // The products' own status lines are not what is measured.
    std::ostringstream quiet;
    set_console_stream(&quiet);
    set_note_stream(&quiet);
    set_log_stream(&quiet);

    std::printf("%d copies of %s, %d runs each (median)\n", file_count, example.filename().c_str(), runs);
    const auto report = [&](const std::string& what, TaskRunner& runner) {
        std::vector<bench::Seconds> times;
        for (int r = 0; r < runs; ++r) times.push_back(one_batch(files, runner));
        const bench::Seconds m = bench::median(times);
        std::printf("%-28s %s  %7.2f files/s\n", what.c_str(), bench::text_of(m, 7).c_str(), file_count / m.wall);
        std::fflush(stdout);
        return m.wall;
    };
    InProcessRunner here(PipelineSteps::defaults());
    const double in_process = report("in this process", here);
    double one_worker = 0;
    for (int n : pools) {
        LocalWorkerPool pool(PoolOptions{n, {}, "/proc/self/exe"});
        const double wall = report(std::to_string(n) + (n == 1 ? " worker process" : " worker processes"), pool);
        if (n == 1) {
            one_worker = wall;
            // What a worker process adds to a file: its start, the messages
            // and the parent's bookkeeping, the file's own work taken away.
            std::printf("  pool cost per file: %.1f ms\n", (wall - in_process) / file_count * 1000.0);
        } else if (one_worker > 0) {
            std::printf("  %d workers against 1: %.2f x faster\n", n, one_worker / wall);
        }
        std::fflush(stdout);
    }
    set_console_stream(nullptr);
    set_note_stream(nullptr);
    set_log_stream(nullptr);
    if (!keep) fs::remove_all(dir);
    return 0;
}
