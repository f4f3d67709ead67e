// How long one refresh of the batch monitor takes with a large batch: 200
// files (by default), two workers, a file ending at every refresh, an error
// now and then. The window refreshes every 200 ms; a refresh that takes a
// good part of that would make it sluggish.
//
// Usage: bench_monitor [--files N] [--refreshes N]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KV_GUI_monitor.h"

using namespace kv;

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int files = 200, refreshes = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--files" && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else if (a == "--refreshes" && i + 1 < argc) {
            refreshes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_monitor [--files N] [--refreshes N]\n");
            return 2;
        }
    }
    Settings settings;
    settings.set("file_type", Value("input_file"));
    List list;
    for (int i = 0; i < files; ++i) list.emplace_back("/runs/run" + std::to_string(i) + ".inp");
    settings.set("ses_output_str", Value(std::move(list)));
    settings.set("output", Value(List{Value("Excel"), Value("Route"), Value("Visio")}));
    settings.set("output_conversion", Value(""));
    settings.set("simtime", Value(-1));
    settings.set("visio_template", Value("t.vsdx"));
    Monitor_GUI monitor(nullptr, settings, nullptr, AnalysisSteps::defaults(), false);
    monitor.show();
    BatchState& state = monitor.state();
    std::vector<double> ms;
    int next = 0;
    for (int r = 0; r < refreshes; ++r) {
        // One file ends and the next starts on one of the two workers.
        if (next < files) {
            const std::string stem = "run" + std::to_string(next);
            state.start(stem);
            state.publish(1000 + next % 2, {stem, "Done", "Processing", "Queued", "Queued", "Queued"});
            if (next > 0) state.finish("run" + std::to_string(next - 1));
            if (next % 25 == 0) state.add_error(stem + ": SES simulation failed");
            ++next;
        }
        const auto start = std::chrono::steady_clock::now();
        monitor.update_monitor_table();
        QCoreApplication::processEvents();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%d files, %d refreshes: median %.2f ms, 95th percentile %.2f ms, longest %.2f ms per refresh\n", files,
                refreshes, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
    monitor.close_answer_for_tests = true;
    return 0;
}
