// The diagram of a large run: create_visio on a template with many shapes.
//
//   bench_visio [--runs N] [--dir DIR] [--sample FILE] [--size-mb 100] [--shapes 500]
//               [--drawing FILE] [--template FILE]
//
// Makes DIR/big-<size>.PRN with make_big_output.py (beside this source) when
// it is missing, and DIR/visio-<shapes>.vsdx with
// tests/diagram/make_test_template.py --large <shapes> on a real Visio
// drawing (default ../shared/data/vsdx/test3_house.vsdx beside the
// repository) when it is missing: the drawing's own shapes, the header
// shapes and <shapes> shapes with user rows, the eight kinds in turn, aimed
// at the segments of the default sample (ses41/SES-043-fire-3.PRN). A
// template of your own can be given with --template.
//
// Reads the output file once (timed, but not counted), then runs
// create_visio N times at the last printed time, each writing
// DIR/big-<size>-<time>.vsdx, and prints the median wall-clock and processor
// seconds and the size of the diagram.
//
// Target: create_visio in at most 0.5 s beyond loading the tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_status.h"
#include "KV_visio.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

using namespace kv::bench;

struct Quiet : StatusSink {
    void gui_text(std::string_view) override {}
};

const fs::path kSourceDir = KV_SOURCE_DIR;

bool make_output(const fs::path& output, const std::string& size, const std::string& sample) {
    std::vector<std::string> cmd = {
        "/usr/bin/python3", (kSourceDir / "bench" / "make_big_output.py").string(), "--size-mb", size, "--out",
        output.string()};
    if (!sample.empty()) {
        cmd.push_back("--sample");
        cmd.push_back(sample);
    }
    return run_program(cmd);
}

bool make_template(const fs::path& drawing, const fs::path& target, int shapes) {
    if (!fs::exists(drawing)) {
        std::cerr << "the Visio drawing " << drawing << " was not found (the shared data beside the repository); "
                  << "give one with --drawing or a template with --template\n";
        return false;
    }
    return run_program({"/usr/bin/python3", (kSourceDir / "tests" / "diagram" / "make_test_template.py").string(),
                        drawing.string(), target.string(), "--large", std::to_string(shapes)});
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3, shapes = 500;
    fs::path dir = "bench-data";
    fs::path drawing = kSourceDir.parent_path() / "shared" / "data" / "vsdx" / "test3_house.vsdx";
    fs::path templ;
    std::string sample, size = "100";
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
        } else if (a == "--shapes") {
            shapes = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--dir") {
            dir = value();
        } else if (a == "--sample") {
            sample = value();
        } else if (a == "--size-mb") {
            size = value();
        } else if (a == "--drawing") {
            drawing = value();
        } else if (a == "--template") {
            templ = value();
        } else {
            std::cout << "bench_visio [--runs N] [--dir DIR] [--sample FILE] [--size-mb 100] [--shapes 500] "
                         "[--drawing FILE] [--template FILE]\n";
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    set_log_level(LogLevel::Warning);

    fs::create_directories(dir);
    const fs::path output = dir / ("big-" + size + ".PRN");
    if (!fs::exists(output) && !make_output(output, size, sample)) {
        std::cerr << "could not make " << output << "\n";
        return 1;
    }
    if (templ.empty()) {
        templ = dir / ("visio-" + std::to_string(shapes) + ".vsdx");
        if (!fs::exists(templ) && !make_template(drawing, templ, shapes)) {
            std::cerr << "could not make " << templ << "\n";
            return 1;
        }
    }

    Quiet quiet;
    Results results;
    const Seconds load = seconds_of([&] { results = parse_file(output, &quiet); });
    std::printf("tables of %s (%.1f MB) loaded in %s, not counted\n", output.string().c_str(),
                static_cast<double>(fs::file_size(output)) / 1e6, text_of(load).c_str());
    std::printf("template %s (%.1f kB)\n", templ.string().c_str(), static_cast<double>(fs::file_size(templ)) / 1e3);

    std::vector<Seconds> timings;
    std::string diagram;
    for (int k = 0; k < runs; ++k) {
        Settings settings;
        settings.set("file_type", Value("output_file"));
        settings.set("ses_output_str", Value(List{Value(output.string())}));
        settings.set("output", Value(List{Value("Visio")}));
        settings.set("simtime", Value(-1));
        settings.set("visio_template", Value(templ.string()));
        try {
            timings.push_back(seconds_of([&] { create_visio(settings, results.data, results.meta, &quiet); }));
        } catch (const std::exception& e) {
            std::cerr << "create_visio failed: " << e.what() << "\n";
            return 1;
        }
        if (const Value* v = settings.get("new_visio"); v && v->is_text()) diagram = v->as_text();
        std::printf("run %d: %s\n", k + 1, text_of(timings.back(), 7).c_str());
    }
    if (diagram.empty() || !fs::exists(diagram)) {
        std::cerr << "create_visio wrote no diagram\n";
        return 1;
    }
    const Seconds m = median(timings);
    std::printf("diagram %s (%.1f kB)\n", diagram.c_str(), static_cast<double>(fs::file_size(diagram)) / 1e3);
    std::printf("create_visio, median of %d: %s (target: at most 0.5 s)\n", runs, text_of(m).c_str());
    return 0;
}
