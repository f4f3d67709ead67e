// Saving and loading the results file of a large run.
//
//   bench_store                 tables shaped like those of a 100 MB output
//                               file, made up here (see make_tables)
//   bench_store FILE.OUT        the tables that the reader makes of FILE, and
//                               the time to read FILE, for comparison; make a
//                               large one with bench/make_big_output.py
//   bench_store --step parse FILE.OUT
//   bench_store --step load FILE.h5
//                               one step once, in a fresh process, for timing
//                               the whole process from outside
//   options: --runs N (default 3; each figure is the median of the runs)
//            --folder DIR (where the results file is written; default: a new
//            folder under the system's temporary folder, removed at the end)
//
// Prints the seconds of each step (wall clock and processor time, medians of
// the runs; the first run of each step pays for fresh memory, later runs
// reuse the memory the previous one freed), the results file's size and,
// with a file, how many times faster loading is than reading it again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "KV_memory.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

using namespace kv::bench;

// A value as the reader gets it from a fixed-format print: a smooth signal
// with some noise, rounded to the printed decimals.
double printed(double v, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

std::string time_text(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", t);
    return buf;
}

// About what a 100 MB IP output file of detailed prints gives: 3000 prints
// of 100 segments with 10 sub-segments each, two or three trains per print.
Data make_tables() {
    const int prints = 3000, segments = 100, subs = 10;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);

    Table sst("SST"), ssa("SSA"), tra("TRA");
    {
        const std::size_t n = static_cast<std::size_t>(prints) * segments * subs;
        std::vector<double> time(n), air(n), hum(n), sens(n), lat(n), actual(n);
        std::vector<std::int16_t> seg(n);
        std::vector<std::int8_t> sub(n);
        std::vector<std::string> id(n);
        std::size_t i = 0;
        for (int p = 0; p < prints; ++p)
            for (int s = 0; s < segments; ++s)
                for (int u = 1; u <= subs; ++u, ++i) {
                    double t = 5.0 * (p + 1);
                    time[i] = t;
                    seg[i] = static_cast<std::int16_t>(101 + s);
                    sub[i] = static_cast<std::int8_t>(u);
                    id[i] = time_text(t) + "_" + std::to_string(101 + s) + "_" + std::to_string(u);
                    double base = 70.0 + 10.0 * std::sin(t / 900.0 + s * 0.1) + 0.3 * u;
                    air[i] = printed(base + 0.05 * noise(rng), 1);
                    hum[i] = printed(0.0110 + 0.0004 * std::sin(t / 600.0) + 0.00002 * noise(rng), 5);
                    sens[i] = printed(std::max(0.0, 1.2 * noise(rng)), 1);
                    lat[i] = printed(std::max(0.0, 0.4 * noise(rng)), 1);
                    actual[i] = 120.0 * (air[i] + 459.69) / (65.0 + 459.69);
                }
        sst.add_level(Column::reals("Time", std::move(time)));
        sst.add_level(Column("Segment", std::move(seg)));
        sst.add_level(Column("Sub", std::move(sub)));
        sst.add_column(Column::texts("ID", std::move(id)));
        sst.add_column(Column::reals("Air_Temp", std::move(air)));
        sst.add_column(Column::reals("Humidity", std::move(hum)));
        sst.add_column(Column::reals("Sensible", std::move(sens)));
        sst.add_column(Column::reals("Latent", std::move(lat)));
        sst.add_column(Column::reals("Actual_Airflow_KV", std::move(actual)));
    }
    {
        const std::size_t n = static_cast<std::size_t>(prints) * segments;
        std::vector<double> time(n), flow(n), vel(n);
        std::vector<std::int16_t> seg(n);
        std::vector<std::string> id(n), title(n);
        std::vector<std::uint8_t> untitled(n);
        std::size_t i = 0;
        for (int p = 0; p < prints; ++p)
            for (int s = 0; s < segments; ++s, ++i) {
                double t = 5.0 * (p + 1);
                time[i] = t;
                seg[i] = static_cast<std::int16_t>(101 + s);
                id[i] = time_text(t) + "_" + std::to_string(101 + s);
                untitled[i] = s % 10 == 9;
                if (!untitled[i]) title[i] = "TUNNEL SECTION " + std::to_string(s) + " EASTBOUND";
                flow[i] = printed(150.0 * std::sin(t / 1200.0 + s) + noise(rng), 3);
                vel[i] = printed(flow[i] * 1000.0 / 400.0 / 60.0, 1);
            }
        ssa.add_level(Column::reals("Time", std::move(time)));
        ssa.add_level(Column("Segment", std::move(seg)));
        ssa.add_column(Column::texts("ID", std::move(id)));
        ssa.add_column(Column::texts("Title", std::move(title), std::move(untitled)));
        ssa.add_column(Column::reals("Airflow", std::move(flow)));
        ssa.add_column(Column::reals("Air_Velocity", std::move(vel)));
    }
    {
        const char* reals[] = {"Location",        "Speed",           "Accel",        "Air_Drag",   "Air_Drag_Coeff",
                               "Tractive_Effort", "Motor_Current",   "Line_Current", "Fly_Wheel",  "Motor_Eff",
                               "Grid_Temp_Accel", "Grid_Temp_Decel", "Heat_Gen",     "Heat_Reject"};
        std::vector<double> time;
        std::vector<std::int8_t> train, route, type;
        for (int p = 0; p < prints; ++p)
            for (int k = 0; k < 2 + p % 2; ++k) {
                time.push_back(5.0 * (p + 1));
                train.push_back(static_cast<std::int8_t>(1 + (p / 18 + k) % 99));
                route.push_back(static_cast<std::int8_t>(1 + k % 2));
                type.push_back(1);
            }
        const std::size_t n = time.size();
        tra.add_level(Column::reals("Time", std::move(time)));
        tra.add_level(Column("Train_Number", std::move(train)));
        tra.add_column(Column("Route_Number", std::move(route)));
        tra.add_column(Column("Train_Type_Number", std::move(type)));
        for (const char* name : reals) {
            std::vector<double> v(n);
            for (auto& x : v) x = std::string(name) == "Motor_Eff" ? NAN : printed(100.0 + 20.0 * noise(rng), 2);
            tra.add_column(Column::reals(name, std::move(v)));
        }
    }
    Data d;
    d.set("SSA", std::move(ssa));
    d.set("SST", std::move(sst));
    d.set("TRA", std::move(tra));
    return d;
}

Meta make_meta() {
    Meta m;
    m.set("ses_version", Fact(Value("IP")));
    m.set("file_time", Fact(Value("2024-03-01, 14:05:09")));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    kv::start_with_big_pages(argv);
    int runs = 3;
    fs::path source, folder;
    std::string step;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (a == "--step" && i + 1 < argc)
            step = argv[++i];
        else if (!a.empty() && a[0] != '-')
            source = a;
        else {
            std::fprintf(stderr, "usage: bench_store [--runs N] [--folder DIR] [--step parse|load] [FILE]\n");
            return 2;
        }
    }
    set_log_level(LogLevel::Warning);

    if (!step.empty()) {
        if (source.empty() || (step != "parse" && step != "load")) {
            std::fprintf(stderr, "bench_store: --step parse FILE.OUT or --step load FILE.h5\n");
            return 2;
        }
        std::size_t rows = 0;
        const Seconds s = seconds_of([&] {
            Results r = step == "parse" ? parse_file(source) : read_h5_file(source);
            for (const auto& [code, t] : r.data) rows += t.rows();
        });
        std::printf("%s %s: %s, %zu rows\n", step.c_str(), source.filename().string().c_str(), text_of(s).c_str(),
                    rows);
        return 0;
    }

    bool own_folder = folder.empty();
    if (own_folder) {
        folder = fs::temp_directory_path() / ("kv-bench-store-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
    }

    Results results;
    Seconds parse_s;
    if (!source.empty()) {
        std::vector<Seconds> t;
        for (int r = 0; r < runs; ++r) t.push_back(seconds_of([&] { results = parse_file(source); }));
        parse_s = median(t);
        std::printf("parse %s (%.1f MB): %s\n", source.filename().string().c_str(),
                    static_cast<double>(fs::file_size(source)) / 1e6, text_of(parse_s).c_str());
    } else {
        results.data = make_tables();
        results.meta = make_meta();
        std::printf("made-up tables of a 100 MB output file\n");
    }
    for (const auto& [code, t] : results.data)
        std::printf("  %-4s %9zu rows, %2zu levels, %2zu columns\n", code.c_str(), t.rows(), t.index().size(),
                    t.columns().size());

    const fs::path out_name = folder / (source.empty() ? fs::path("bench.OUT") : source.filename());
    results.meta.set("file_path", Fact(Value(out_name.string())));

    std::vector<Seconds> save_t, load_t;
    Results loaded;
    for (int r = 0; r < runs; ++r) {
        save_t.push_back(seconds_of([&] {
            if (!save_h5_file(results.data, results.meta, nullptr)) std::exit(1);
        }));
        load_t.push_back(seconds_of([&] { loaded = read_h5_file(out_name); }));
    }
    const fs::path h5 = get_file_path_with_suffix(out_name, ".h5");
    const double size_mb = static_cast<double>(fs::file_size(h5)) / 1e6;
    const Seconds save_s = median(save_t), load_s = median(load_t);
    std::printf("save: %s\nload: %s\nresults file: %.1f MB\n", text_of(save_s).c_str(), text_of(load_s).c_str(),
                size_mb);
    if (parse_s.wall > 0)
        std::printf("loading is %.1f times faster than parsing (%.1f times in processor time)\n",
                    parse_s.wall / load_s.wall, parse_s.cpu / load_s.cpu);

    bool same = loaded.data.size() == results.data.size();
    for (const auto& [code, t] : results.data) same = same && loaded.data.get(code) && *loaded.data.get(code) == t;
    std::printf("loaded tables equal the saved ones: %s\n", same ? "yes" : "NO");

    if (own_folder) fs::remove_all(folder);
    return same ? 0 : 1;
}
