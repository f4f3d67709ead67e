/*
 * Fills each analysis with a lambda that calls the free function of the same name, passing on the
 * settings and the status sink it receives.
 */
#include "KV_average.h"
#include "KV_batch.h"
#include "KV_compare.h"
#include "KV_plots.h"
#include "KV_summary.h"

namespace kv {

AnalysisSteps AnalysisSteps::defaults() {
    AnalysisSteps a;
    // The qualified name is needed: unqualified, lookup inside this member would find the data
    // member of the same name instead.
    a.average_outputs = [](Settings& settings, StatusSink* gui) { ::kv::average_outputs(settings, gui); };
    a.compare_outputs = [](Settings& settings, StatusSink* gui) { ::kv::compare_outputs(settings, gui); };
    a.create_excel_summary = [](Settings& settings, StatusSink* gui) { ::kv::create_excel_summary(settings, gui); };
    a.create_overlay_plots = [](Settings& settings, StatusSink* gui) { ::kv::create_overlay_plots(settings, gui); };
    return a;
}

}  // namespace kv
