// Time to draw every plot of one run: the route profiles at the last time
// and the time histories of N segments, each as a PDF page, an SVG and a PNG.
// Reading the run is not timed.
//
// Usage: bench_plots FILE [--segments N] [--runs R] [--dir FOLDER]
//   FILE: an SES output file (.OUT, .PRN) or a results file (.h5).
//   defaults: the first 10 segments of SSA, 3 runs, a fresh folder under
//   the system's temporary folder (removed at the end).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "KV_file_tools.h"
#include "KV_parser.h"
#include "KV_plots.h"
#include "bench_common.h"

int main(int argc, char** argv) {
    using namespace kv;
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_plots FILE [--segments N] [--runs R] [--dir FOLDER]\n");
        return 2;
    }
    const fs::path file = argv[1];
    std::size_t segments = 10;
    int runs = 3;
    fs::path dir;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--segments"))
            segments = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    const bool own_dir = dir.empty();
    if (own_dir) dir = fs::temp_directory_path() / ("kv-bench-plots-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    Results results;
    const bench::Seconds read = bench::seconds_of(
        [&] { results = file.extension() == ".h5" ? read_h5_file(file) : parse_file(file, nullptr, ""); });
    // The products go to the bench folder, named after the run.
    results.meta.set("file_path", Fact(Value((dir / (file.stem().string() + ".OUT")).string())));

    std::set<std::int64_t> distinct;
    List chosen;
    if (const Table* ssa = results.data.get("SSA"))
        for (std::size_t r = 0; r < ssa->rows() && chosen.size() < segments; ++r)
            if (distinct.insert(ssa->level("Segment").integer(r)).second)
                chosen.emplace_back(ssa->level("Segment").integer(r));
    Settings settings;
    settings.set("simtime", Value(-1));
    settings.set("plot_segments", Value(chosen));

    std::vector<bench::Seconds> times;
    std::size_t pictures = 0;
    for (int i = 0; i < runs; ++i)
        times.push_back(bench::seconds_of([&] {
            std::optional<PlotFiles> files = create_plots(settings, results.data, results.meta, nullptr);
            pictures = files ? files->pictures.size() : 0;
        }));
    std::printf("file %s (read in %s, not timed)\n", file.c_str(), bench::text_of(read).c_str());
    std::printf("plot segments %zu, plots %zu (each a PDF page, an SVG and a PNG)\n", chosen.size(), pictures / 2);
    std::printf("all plots, median of %d: %s; goal at most 2 s\n", runs, bench::text_of(bench::median(times)).c_str());
    if (own_dir) fs::remove_all(dir);
    return pictures ? 0 : 1;
}
