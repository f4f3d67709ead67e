// The segment summary over many small runs.
//
//   bench_summary [--files N] [--runs N] [--sample FILE] [--folder DIR]
//
// Reads the sample SES output file once (default: ses41/SES-043-fire-3.PRN
// of the shared data beside the repository), saves N results files from its
// tables (default 100), each with its airflows, temperatures and train
// locations changed a little so that no two runs are alike, and then times,
// over those files:
//   load     reading every results file with the summary's selections
//            (the seven tables and the fire sources), nothing else
//   summary  create_excel_summary over the same files: loading, choosing
//            the rows, joining, stacking and writing Summary.xlsx
// Each figure is the median of the runs (default 3). The summary is
// load-bound when the work beyond loading costs little: target, summary at
// most 1.25 times load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_summary.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

using namespace kv::bench;

// Status lines would only slow the loop down; the count tells that they came.
class QuietSink : public StatusSink {
public:
    int lines = 0;
    void gui_text(std::string_view) override { ++lines; }
};

// Scales every value of the named real columns a little.
void nudge(Table& t, const std::vector<std::string>& columns, double factor) {
    for (const auto& name : columns)
        if (t.has_column(name) && t.column(name).is_real())
            for (double& v : t.column(name).values<double>()) v *= factor;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 100, runs = 3;
    fs::path sample =
        fs::path(KV_SOURCE_DIR) / ".." / "shared" / "data" / "ses-output" / "ses41" / "SES-043-fire-3.PRN";
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            files = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sample" && i + 1 < argc)
            sample = argv[++i];
        else if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_summary [--files N] [--runs N] [--sample FILE] [--folder DIR]\n");
            return 2;
        }
    }
    set_log_level(LogLevel::Warning);
    if (!fs::exists(sample)) {
        std::fprintf(stderr, "bench_summary: the sample %s is not there; give one with --sample\n",
                     sample.string().c_str());
        return 2;
    }
    const bool own_folder = folder.empty();
    if (own_folder) folder = fs::temp_directory_path() / ("kv-bench-summary-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);

    QuietSink quiet;
    const Results base = parse_file(sample, &quiet);
    std::printf("sample %s (%.1f MB):\n", sample.filename().string().c_str(),
                static_cast<double>(fs::file_size(sample)) / 1e6);
    for (const auto& [code, t] : base.data)
        std::printf("  %-4s %7zu rows, %2zu columns\n", code.c_str(), t.rows(), t.columns().size());

    // The runs: the sample's tables, each run a little different.
    List entries;
    std::uintmax_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        Results run = base;
        const double factor = 1.0 + 0.001 * (i + 1);
        for (auto& [code, t] : run.data)
            nudge(t, {"Airflow", "Air_Velocity", "Air_Temp", "Location", "Pressure_Change", "Max_Airflow"}, factor);
        char name[32];
        std::snprintf(name, sizeof name, "run%03d.OUT", i + 1);
        run.meta.set("file_path", Fact(Value((folder / name).string())));
        if (!save_h5_file(run.data, run.meta, nullptr)) {
            std::fprintf(stderr, "bench_summary: cannot write the results files in %s\n", folder.string().c_str());
            return 1;
        }
        bytes += fs::file_size(get_file_path_with_suffix(folder / name, ".h5"));
        entries.emplace_back((folder / name).string());
    }
    std::printf("%d results files, %.1f MB in all\n", files, static_cast<double>(bytes) / 1e6);

    // Five segments across the sample's network, and its fire.
    const Table& ssa = *base.data.get("SSA");
    List segments;
    for (int k = 0; k < 5; ++k) {
        const std::size_t row = ssa.rows() * static_cast<std::size_t>(k) / 5;
        segments.emplace_back(ssa.level("Segment").integer(row));
    }
    Settings settings;
    settings.set("ses_output_str", Value(entries));
    settings.set("segments_2_lookup", Value(segments));
    settings.set("lookup_fire_data", Value(true));
    settings.set("sim_time", Value(-1));

    const std::vector<std::string> tables = {"SSA", "SSP", "SA", "TRA", "SST", "ST", "HSA"};
    std::vector<Seconds> load_t, summary_t;
    bool written = true;
    for (int r = 0; r < runs; ++r) {
        load_t.push_back(seconds_of([&] {
            for (const Value& e : entries) (void)read_h5_file(e.as_text(), tables, {"form4_df"}, true);
        }));
        summary_t.push_back(
            seconds_of([&] { written = create_excel_summary(settings, &quiet).has_value() && written; }));
    }
    const Seconds load = median(load_t), summary = median(summary_t);
    const fs::path workbook = folder / "Summary.xlsx";
    std::printf("load:    %.3f s (cpu %.3f s), %.2f ms per file\n", load.wall, load.cpu, 1000 * load.wall / files);
    std::printf("summary: %.3f s (cpu %.3f s), Summary.xlsx %.1f kB\n", summary.wall, summary.cpu,
                written ? static_cast<double>(fs::file_size(workbook)) / 1e3 : 0.0);
    const double ratio = summary.cpu / load.cpu;
    std::printf("summary / load: %.2f in processor time, %.2f wall (target: at most 1.25)\n", ratio,
                summary.wall / load.wall);

    if (own_folder) fs::remove_all(folder);
    return written ? 0 : 1;
}
