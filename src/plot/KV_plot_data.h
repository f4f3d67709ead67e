// What the plots show, worked out from the result tables without drawing
// anything: route profiles at one simulation time, time histories of chosen
// segments, and overlays of several runs. The drawing itself is in
// KV_plot_render (a library of its own, since it needs the window toolkit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KV_results.h"
#include "KV_value.h"

namespace kv {

// One line of a plot, drawn through its points in order.
struct PlotSeries {
    std::string name;
    std::vector<double> x;
    std::vector<double> y;
};

// A vertical line across the plot at `x`, with its label.
struct PlotMarker {
    double x = 0;
    std::string label;
};

// A shaded stretch of the x axis (a train, the fire segment), with its label.
struct PlotBand {
    enum class Kind { Train, Fire };
    Kind kind = Kind::Train;
    double from = 0;
    double to = 0;
    std::string label;
};

struct Plot {
    // The file name without extension, saying what the plot shows:
    // "route-1-airflow-900s", "segment-106-temperature".
    std::string name;
    std::string title;
    std::string x_title;  // with the unit: "Chainage (m)"
    std::string y_title;
    std::vector<PlotSeries> series;
    std::vector<PlotMarker> markers;
    std::vector<PlotBand> bands;
    // Names of places along the x axis (portals, shafts), shown at the top.
    std::vector<PlotMarker> places;
};

// Plots and what could not be drawn (one line each, naming the file).
struct PlotSet {
    std::vector<Plot> plots;
    std::vector<std::string> warnings;
};

// For every train route of the stationing (Form 8F): airflow and air
// velocity of each route segment over its length (SSA; positive in the
// route's direction, so a segment the route runs through backwards has its
// sign turned), and air temperature
// at each sub-segment's midpoint (SST), against the route's chainage at
// `time`, which must be a time of SSA. Trains on the route and a burning fire
// are drawn as bands, portals and shafts named by the segment titles as
// places. Nothing without route stationing or without SSA.
PlotSet route_profile_plots(const Data& data, const Meta& meta, double time);

// For each segment: its airflow and air velocity over the whole run (one
// line, SSA), and its air temperature (one line per sub-segment, SST), with
// the fire's start and end and the fans' switching times marked. A segment
// the results do not hold is named in a warning.
PlotSet time_history_plots(const Data& data, const Meta& meta, const std::vector<std::int64_t>& segments);

// The segments plotted when the settings name none: the fire segments when
// the run has heat or fire sources, else every segment with a fan.
std::vector<std::int64_t> default_plot_segments(const Meta& meta);

// The setting `plot_segments` when present (a list of whole numbers),
// otherwise the default segments of this run.
std::vector<std::int64_t> plot_segments(const Settings& settings, const Meta& meta);

// One run of an overlay: its name (the file stem) and its results.
struct OverlayRun {
    std::string name;
    const Data* data = nullptr;
    const Meta* meta = nullptr;
};

// For each segment and quantity, one plot with a line per run (the runs that
// hold the segment): airflow and velocity of the segment, and the highest air
// temperature of its sub-segments at each time. Runs in other units than the
// first are named in a warning and left out.
PlotSet overlay_plots(const std::vector<OverlayRun>& runs, const std::vector<std::int64_t>& segments);

// A time as plot names show it: whole seconds without a decimal point
// ("900s"), other times in shortest form ("12.5s").
std::string plot_time_text(double time);

}  // namespace kv
