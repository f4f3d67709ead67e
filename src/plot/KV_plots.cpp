/*
 * Builds the plots for one results file, or for an overlay of several, and passes them to
 * write_plots, which draws the PDF and the pictures. create_plots puts route profiles at one
 * simulation time first, then time histories of the chosen segments. create_overlay_plots reads
 * each listed results file, skips the ones that fail, and overlays the rest. Both return no files
 * when the PDF cannot be written or no plot results, and both end with the message from
 * written_text.
 */
#include "KV_plots.h"

#include <stdexcept>

#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_simtime.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

void report(StatusSink* gui, const PlotSet& set) {
    for (const std::string& w : set.warnings) run_note(gui, w, Severity::Warning);
}

// With no pictures the folder cannot be taken from the first picture's parent, so the text says
// "its folder". Three plots give six pictures, an SVG and a PNG each.
std::string written_text(const PlotFiles& files) {
    std::string text =
        "Created plots " + utf8_filename(files.pdf) + " and " + std::to_string(files.pictures.size()) +
        " pictures in " +
        (files.pictures.empty() ? std::string("its folder") : utf8_filename(files.pictures.front().parent_path())) +
        ".";
    if (!files.removed.empty())
        text += " Removed " + std::to_string(files.removed.size()) + " pictures of an earlier run there.";
    return text;
}

}  // namespace

std::optional<PlotFiles> create_plots(Settings& settings, const Data& data, Meta& meta, StatusSink* gui) {
    const Table* ssa = data.get("SSA");
    if (!ssa || !ssa->has_level("Time"))
        throw std::runtime_error(
            "the results hold no second-by-second airflow table (SSA), so there is nothing to plot");
    const double time = valid_simtime(requested_simtime(settings), *ssa, gui);
    const fs::path pdf = get_results_path2(meta, "-plots.pdf");
    const fs::path folder = get_results_path2(meta, "-plots");
    // Checked before any plot is built, so a locked PDF costs no drawing work.
    if (!can_write_file(pdf, gui)) return std::nullopt;
    run_msg(gui, "Creating plots " + utf8_filename(pdf) + " for simulation time " + simtime_text(time) + ".");

    PlotSet routes = route_profile_plots(data, meta, time);
    PlotSet histories = time_history_plots(data, meta, plot_segments(settings, meta));
    report(gui, routes);
    report(gui, histories);
    // Route plots come first, so their pages come before the time histories in the PDF.
    std::vector<Plot> plots = std::move(routes.plots);
    for (Plot& p : histories.plots) plots.push_back(std::move(p));
    if (plots.empty()) {
        run_note(gui,
                 "No plots for " + utf8_filename(pdf) +
                     ": the results have no train routes (Form 8F) and no segments to plot. Name segments in the "
                     "setting 'plot_segments'.",
                 Severity::Warning);
        return std::nullopt;
    }
    PlotFiles files = write_plots(plots, pdf, folder);
    run_msg(gui, written_text(files));
    return files;
}

std::optional<PlotFiles> create_overlay_plots(Settings& settings, StatusSink* gui) {
    std::vector<std::string> entries;
    if (const Value* v = settings.get("ses_output_str"); v && v->is_list())
        for (const Value& item : v->as_list())
            if (item.is_text() && !item.as_text().empty()) entries.push_back(item.as_text());
    if (entries.empty()) throw std::invalid_argument("no results files to overlay: 'ses_output_str' is empty");
    // The overlay files go beside the first listed results file.
    const fs::path pdf = path_from_utf8(entries.front()).parent_path() / "Overlay-plots.pdf";
    const fs::path folder = path_from_utf8(entries.front()).parent_path() / "Overlay-plots";
    if (!can_write_file(pdf, gui)) return std::nullopt;
    run_msg(gui, "Creating overlay plots " + utf8_of(pdf));

    std::vector<Results> loaded;
    std::vector<std::string> names;
    loaded.reserve(entries.size());
    for (const std::string& entry : entries) {
        // A file that fails to read adds nothing to either list and is reported as an error; the
        // other files still load.
        try {
            loaded.push_back(read_h5_file(path_from_utf8(entry), {"SSA", "SST"}, {"form4_df", "form5_fan_data"}, true));
            names.push_back(utf8_stem(path_from_utf8(entry)));
        } catch (const std::exception& e) {
            run_msg(gui, "Error processing file " + entry + ": " + e.what(), Severity::Error);
        }
    }
    if (loaded.empty()) return std::nullopt;
    std::vector<OverlayRun> runs;
    // The runs point into `loaded`, which is not resized after this, so the pointers stay valid
    // while the plots are built.
    for (std::size_t i = 0; i < loaded.size(); ++i) runs.push_back({names[i], &loaded[i].data, &loaded[i].meta});

    // The segments are chosen with the first run's meta, which applies to every run.
    PlotSet set = overlay_plots(runs, plot_segments(settings, loaded.front().meta));
    report(gui, set);
    if (set.plots.empty()) {
        run_note(gui,
                 "No overlay plots: none of the runs holds a segment to plot. Name segments in the setting "
                 "'plot_segments'.",
                 Severity::Warning);
        return std::nullopt;
    }
    PlotFiles files = write_plots(set.plots, pdf, folder);
    run_msg(gui, written_text(files));
    return files;
}

}  // namespace kv
