// Throughput of the results workbook on the tables of a large output file.
//
// Builds a synthetic table set of the shape a ~100 MB SES output file gives
// (SST ~3 million rows: Time, Segment, Sub, ID and five reals; SSA ~300k
// rows; TRA) and times create_excel on it. SST does not fit one sheet and is
// split over three. Prints the seconds and the cells per second, and the
// resident memory before writing and its peak while writing (the writer
// streams, so the peak should barely pass the tables' own memory).
//
// Usage: bench_excel [--times N] [--segments N] [--subs N] [--trains N] [--dir FOLDER] [--keep]
//        bench_excel --from FILE.OUT [--dir FOLDER] [--keep]
//   defaults: 1000 print times x 300 segments x 10 sub-segments, 20 trains,
//   a fresh folder under the system's temporary folder (removed unless --keep).
//   --from reads a real output file first (not timed) and writes the workbook
//   of its tables instead of the synthetic ones.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "KV_Excel_R01.h"
#include "KV_parser.h"
#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"
#include "KV_text.h"

namespace {

using namespace kv;

struct Shape {
    std::int64_t times = 1000;
    std::int64_t segments = 300;
    std::int64_t subs = 10;
    std::int64_t trains = 20;
};

// Values with the few decimals SES prints, so the workbook holds numbers of
// the usual length.
double printed(std::mt19937& rng, int lo, int hi, double scale) {
    std::uniform_int_distribution<int> d(lo, hi);
    return d(rng) / scale;
}

Data make_tables(const Shape& s) {
    std::mt19937 rng(12345);
    Data data;

    Table ssa("SSA");
    {
        std::vector<double> time, airflow, velocity;
        std::vector<std::int64_t> seg;
        std::vector<std::string> id, title;
        for (std::int64_t t = 0; t < s.times; ++t)
            for (std::int64_t g = 1; g <= s.segments; ++g) {
                double tm = static_cast<double>(t) * 10.0;
                time.push_back(tm);
                seg.push_back(g);
                id.push_back(shortest_real_text(tm) + "_" + std::to_string(g));
                title.push_back("TUNNEL SEGMENT " + std::to_string(g));
                airflow.push_back(printed(rng, -30000, 30000, 100.0));
                velocity.push_back(printed(rng, -1500, 1500, 100.0));
            }
        ssa.add_level(Column::reals("Time", std::move(time)));
        Column sc = Column::ints("Segment", std::move(seg));
        sc.narrow_integers();
        ssa.add_level(std::move(sc));
        ssa.add_column(Column::texts("ID", std::move(id)));
        ssa.add_column(Column::texts("Title", std::move(title)));
        ssa.add_column(Column::reals("Airflow", std::move(airflow)));
        ssa.add_column(Column::reals("Air_Velocity", std::move(velocity)));
    }

    Table sst("SST");
    {
        std::vector<double> time, temp, hum, sens, lat, actual;
        std::vector<std::int64_t> seg, sub;
        std::vector<std::string> id;
        const std::size_t n = static_cast<std::size_t>(s.times * s.segments * s.subs);
        for (auto* v : {&time, &temp, &hum, &sens, &lat, &actual}) v->reserve(n);
        seg.reserve(n);
        sub.reserve(n);
        id.reserve(n);
        for (std::int64_t t = 0; t < s.times; ++t)
            for (std::int64_t g = 1; g <= s.segments; ++g)
                for (std::int64_t u = 1; u <= s.subs; ++u) {
                    double tm = static_cast<double>(t) * 10.0;
                    time.push_back(tm);
                    seg.push_back(g);
                    sub.push_back(u);
                    id.push_back(shortest_real_text(tm) + "_" + std::to_string(g) + "_" + std::to_string(u));
                    temp.push_back(printed(rng, 1000, 4500, 100.0));
                    hum.push_back(printed(rng, 5000, 20000, 1000000.0));
                    sens.push_back(printed(rng, -50000, 50000, 10.0));
                    lat.push_back(printed(rng, -5000, 5000, 10.0));
                    actual.push_back(printed(rng, -300000, 300000, 1000.0));
                }
        sst.add_level(Column::reals("Time", std::move(time)));
        Column sc = Column::ints("Segment", std::move(seg));
        sc.narrow_integers();
        sst.add_level(std::move(sc));
        Column uc = Column::ints("Sub", std::move(sub));
        uc.narrow_integers();
        sst.add_level(std::move(uc));
        sst.add_column(Column::texts("ID", std::move(id)));
        sst.add_column(Column::reals("Air_Temp", std::move(temp)));
        sst.add_column(Column::reals("Humidity", std::move(hum)));
        sst.add_column(Column::reals("Sensible", std::move(sens)));
        sst.add_column(Column::reals("Latent", std::move(lat)));
        sst.add_column(Column::reals("Actual_Airflow_KV", std::move(actual)));
    }

    Table tra("TRA");
    {
        const char* names[] = {"Route_Number",    "Train_Type_Number", "Location",       "Speed",
                               "Accel",           "Air_Drag",          "Air_Drag_Coeff", "Tractive_Effort",
                               "Motor_Current",   "Line_Current",      "Fly_Wheel",      "Motor_Eff",
                               "Grid_Temp_Accel", "Grid_Temp_Decel",   "Heat_Gen",       "Heat_Reject"};
        std::vector<double> time;
        std::vector<std::int64_t> train;
        std::vector<std::vector<double>> cols(std::size(names));
        for (std::int64_t t = 0; t < s.times; ++t)
            for (std::int64_t k = 1; k <= s.trains; ++k) {
                time.push_back(static_cast<double>(t) * 10.0);
                train.push_back(k);
                for (auto& c : cols) c.push_back(printed(rng, 0, 100000, 100.0));
            }
        tra.add_level(Column::reals("Time", std::move(time)));
        tra.add_level(Column::ints("Train_Number", std::move(train)));
        for (std::size_t i = 0; i < cols.size(); ++i) tra.add_column(Column::reals(names[i], std::move(cols[i])));
    }

    data.set("SSA", std::move(ssa));
    data.set("SST", std::move(sst));
    data.set("TRA", std::move(tra));
    return data;
}

// Resident memory in MB from /proc/self/status ("VmRSS" now, "VmHWM" the
// peak); 0 where the system does not tell.
double memory_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    return 0.0;
}

// Starts the peak over from the present use (Linux), so that the peak seen
// after writing belongs to the writing.
void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::int64_t arg_value(int& i, int argc, char** argv) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
    }
    return std::strtoll(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    Shape shape;
    fs::path dir, from;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--times")
            shape.times = arg_value(i, argc, argv);
        else if (a == "--segments")
            shape.segments = arg_value(i, argc, argv);
        else if (a == "--subs")
            shape.subs = arg_value(i, argc, argv);
        else if (a == "--trains")
            shape.trains = arg_value(i, argc, argv);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--from" && i + 1 < argc)
            from = argv[++i];
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        dir = fs::temp_directory_path() / ("kv-bench-excel-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }

    Data data;
    std::string ses_version = "SI";
    if (from.empty()) {
        data = make_tables(shape);
    } else {
        try {
            Results r = parse_file(from);
            data = std::move(r.data);
            if (auto v = meta_text(r.meta, "ses_version")) ses_version = *v;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    std::size_t cells = 0;
    for (const auto& [name, t] : data) {
        std::size_t c = t.rows() * (t.index().size() + t.columns().size());
        std::printf("%-4s %9zu rows %10zu cells\n", name.c_str(), t.rows(), c);
        cells += c;
    }

    Meta meta;
    meta.set("file_path", Fact(Value((dir / "bench.OUT").string())));
    meta.set("file_time", Fact(Value("2024-01-01, 00:00:00")));
    meta.set("ses_version", Fact(Value(ses_version)));
    Settings settings;
    ConsoleSink gui;

    const double memory_before = memory_mb("VmRSS:");
    reset_peak_memory();
    // Wall time, and the process's CPU time, which a busy machine disturbs less.
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu_start = std::clock();
    create_excel(settings, data, meta, &gui);
    double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    fs::path book = dir / "bench.xlsx";
    std::error_code ec;
    auto size = fs::file_size(book, ec);
    std::printf("workbook %s: %.1f MB\n", book.string().c_str(), ec ? 0.0 : static_cast<double>(size) / 1e6);
    std::printf("cells %zu, write %.2f s wall (%.2f million cells/s), %.2f s CPU (%.2f million cells/s)\n", cells,
                seconds, cells / seconds / 1e6, cpu_seconds, cells / cpu_seconds / 1e6);
    std::printf("resident memory %.1f MB before writing (the tables), peak %.1f MB while writing\n", memory_before,
                memory_mb("VmHWM:"));
    const bool ok = gui.errors() == 0 && !ec;

    if (own_dir && !keep) fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
