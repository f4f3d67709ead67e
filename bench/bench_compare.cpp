// The comparison of two large runs: loading their results files, the
// comparison's figures, and its workbook.
//
//   bench_compare [--runs N] [--dir DIR] [--skip-workbook] [FILE.OUT]
//
// The two runs are the tables of one large output file (default
// DIR/big-100.PRN, made with make_big_output.py beside this source when
// missing): DIR/compare/base.h5 holds them as read, DIR/compare/run2.h5 the
// same tables with every real value moved a little, as a second run of the
// model would. Both results files are made once and kept for later runs.
//
// Prints, each the median of the runs (wall clock and processor time):
//   load      read_h5_file of both results files
//   compare   the difference, percent error and statistics of every pair
//             (no workbook), and its ratio to loading (target: at most 3)
//   workbook  the comparison workbook, with its cells per second, beside the
//             results workbook of the base run's tables written in the same
//             process (target: the same cells per second)
// See docs/benchmarks.md.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "KV_Excel_R01.h"
#include "KV_compare_detail.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_status.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

using namespace kv::bench;

struct Quiet : StatusSink {
    int errors = 0;
    void gui_text(std::string_view text) override {
        if (text.starts_with("Created") || text.starts_with("Comparing") || text.starts_with("Creating")) return;
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
    void note_severity(Severity s) override {
        if (s == Severity::Error) ++errors;
    }
};

// The second run: every real value moved by up to half a percent, some by
// nothing, as a changed input moves a model's results.
void perturb(Data& data) {
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> step(-5, 5);
    for (auto& [code, table] : data)
        for (Column& c : table.columns())
            if (c.is_real())
                for (double& v : c.values<double>()) v += v * 0.001 * step(rng);
}

// Both results files, made once from the output file.
bool make_results_files(const fs::path& output, const fs::path& folder) {
    const fs::path base = folder / "base.h5", second = folder / "run2.h5";
    if (fs::exists(base) && fs::exists(second)) return true;
    fs::create_directories(folder);
    std::printf("making %s and %s from %s\n", base.c_str(), second.c_str(), output.c_str());
    Results r = parse_file(output);
    r.meta.set("file_path", Fact(Value((folder / "base.OUT").string())));
    if (!save_h5_file(r.data, r.meta, nullptr)) return false;
    perturb(r.data);
    r.meta.set("file_path", Fact(Value((folder / "run2.OUT").string())));
    return save_h5_file(r.data, r.meta, nullptr);
}

std::size_t table_cells(const Table& t) { return t.rows() * (t.index().size() + t.columns().size()); }

// The cells of the comparison workbook's four blocks (the statistics above
// them are a few hundred more).
std::size_t comparison_cells(const std::vector<detail::TableComparison>& pairs) {
    std::size_t cells = 0;
    for (const auto& p : pairs)
        cells += table_cells(p.difference) + table_cells(p.percent_error) + table_cells(p.second) + table_cells(p.base);
    return cells;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    fs::path dir = "bench-data", output;
    bool workbook = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--skip-workbook")
            workbook = false;
        else if (a == "-h" || a == "--help") {
            std::printf("bench_compare [--runs N] [--dir DIR] [--skip-workbook] [FILE.OUT]\n");
            return 0;
        } else if (!a.starts_with("--"))
            output = a;
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    set_log_level(LogLevel::Warning);

    if (output.empty()) {
        fs::create_directories(dir);
        output = dir / "big-100.PRN";
        if (!fs::exists(output)) {
            const fs::path generator = fs::path(__FILE__).parent_path() / "make_big_output.py";
            if (!run_program({"/usr/bin/python3", generator.string(), "--size-mb", "100", "--out", output.string()})) {
                std::fprintf(stderr, "could not make %s\n", output.c_str());
                return 1;
            }
        }
    }
    const fs::path folder = dir / "compare";
    try {
        if (!make_results_files(output, folder)) {
            std::fprintf(stderr, "could not write the results files in %s\n", folder.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const fs::path base_file = folder / "base.h5", second_file = folder / "run2.h5";
    const double mb = static_cast<double>(fs::file_size(base_file) + fs::file_size(second_file)) / 1e6;

    // Loading both results files.
    std::vector<Seconds> load_runs;
    Results base, second;
    for (int k = 0; k < runs; ++k) {
        base = {};
        second = {};
        load_runs.push_back(seconds_of([&] {
            base = read_h5_file(base_file);
            second = read_h5_file(second_file);
        }));
    }
    for (const auto& [code, t] : base.data)
        std::printf("%-4s %9zu rows %3zu columns\n", code.c_str(), t.rows(), t.columns().size());

    // The comparison's figures, each run on fresh copies of the loaded tables.
    std::vector<Seconds> compare_runs;
    std::vector<detail::TableComparison> pairs;
    for (int k = 0; k < runs; ++k) {
        Data b = base.data, s = second.data;
        pairs.clear();
        compare_runs.push_back(seconds_of([&] {
            pairs = detail::compare_results(std::move(b), std::move(s), base_file.string(), second_file.string());
        }));
    }

    const Seconds load = median(load_runs), compare = median(compare_runs);
    std::printf("results files     %.1f MB together\n", mb);
    std::printf("load              %s\n", text_of(load, 7).c_str());
    std::printf("compare           %s  = %.2f x loading (cpu %.2f x)\n", text_of(compare, 7).c_str(),
                compare.wall / load.wall, compare.cpu / load.cpu);
    std::printf("peak memory       %.0f MB so far\n", peak_memory_mb());
    if (!workbook) return 0;

    // The comparison workbook, and the results workbook of the base run for
    // the cells per second of both at the same time on the same machine.
    const fs::path out = fs::temp_directory_path() / ("kv-bench-compare-" + std::to_string(::getpid()));
    fs::create_directories(out);
    Quiet gui;
    const std::size_t cells = comparison_cells(pairs);
    std::vector<Seconds> write_runs;
    for (int k = 0; k < runs; ++k)
        write_runs.push_back(seconds_of([&] {
            detail::write_comparison_workbook(out / "base_to_run2.xlsx", pairs, "base.out", "run2.out", &gui);
        }));
    const std::uintmax_t book_size = fs::file_size(out / "base_to_run2.xlsx");
    pairs.clear();

    std::size_t excel_cells = 0;
    for (const auto& [code, t] : base.data) excel_cells += table_cells(t);
    Meta meta = base.meta;
    meta.set("file_path", Fact(Value((out / "base.OUT").string())));
    Settings settings;
    std::vector<Seconds> excel_runs;
    for (int k = 0; k < runs; ++k)
        excel_runs.push_back(seconds_of([&] { create_excel(settings, base.data, meta, &gui); }));
    fs::remove_all(out);

    const Seconds write = median(write_runs), excel = median(excel_runs);
    std::printf("comparison book   %s  %zu cells, %.2f million cells/s (cpu %.2f), %.1f MB\n",
                text_of(write, 7).c_str(), cells, cells / write.wall / 1e6, cells / write.cpu / 1e6,
                static_cast<double>(book_size) / 1e6);
    std::printf("results workbook  %s  %zu cells, %.2f million cells/s (cpu %.2f)\n", text_of(excel, 7).c_str(),
                excel_cells, excel_cells / excel.wall / 1e6, excel_cells / excel.cpu / 1e6);
    std::printf("peak memory       %.0f MB\n", peak_memory_mb());
    return gui.errors == 0 ? 0 : 1;
}
