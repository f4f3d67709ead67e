// Drawing the plots: one PDF with a page per plot, and an SVG and a PNG per
// plot in a folder, every file written whole or not at all. Drawn with a
// plotting library that needs no display, so a console run, a batch worker
// and a cluster task all draw them.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "KV_plot_data.h"

namespace kv {

// A plot that could not be drawn or written; what() names the file and the
// cause.
class PlotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlotFiles {
    std::filesystem::path pdf;
    std::vector<std::filesystem::path> pictures;  // the SVG and PNG files, in plot order
    std::vector<std::filesystem::path> removed;   // pictures of an earlier run that this one did not draw
};

// False in a build without the plotting library (the Windows build): there
// write_plots throws PlotError, and the settings check refuses "Plots".
bool plots_available();

// Writes `pdf` (one page per plot, in order) and, in `folder` (made when
// missing), "<name>.svg" and "<name>.png" for every plot. Pictures of an
// earlier run in the folder that this run does not draw are removed once
// every new file is in place. Throws PlotError; files already in place
// stay, the one being written is left as it was.
PlotFiles write_plots(const std::vector<Plot>& plots, const std::filesystem::path& pdf,
                      const std::filesystem::path& folder);

}  // namespace kv
