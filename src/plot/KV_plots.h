// The plots as products of a run: one file's plots beside its output file,
// and the overlays of several runs beside the analyses workbooks.
#pragma once

#include <filesystem>
#include <optional>

#include "KV_plot_render.h"
#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes "<stem>-plots.pdf" and the folder "<stem>-plots" beside the output
// file: the route profiles at the simulation time of `simtime` (chosen as the
// diagram chooses it) and the time histories of `plot_segments`. Segments
// the results lack are named in warnings. Returns the files written, or
// nothing when there was nothing to draw or the PDF cannot be written (each
// with its status line). Failures reach the caller as exceptions naming the
// file and the cause.
std::optional<PlotFiles> create_plots(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

// Loads the results file of every entry of `ses_output_str` and writes
// "Overlay-plots.pdf" and the folder "Overlay-plots" in the folder of the
// first entry: for each segment of `plot_segments` (by default those of the
// first run) and each quantity, a line per run. A run that cannot be loaded
// is reported and left out.
std::optional<PlotFiles> create_overlay_plots(Settings& settings, StatusSink* gui);

}  // namespace kv
