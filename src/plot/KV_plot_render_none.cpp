// The drawing of a build without the plotting library (the Windows build).
// The settings check refuses "Plots" there before anything runs; a caller
// that draws anyway gets an error that says why, never an empty file.
#include "KV_plot_render.h"

#include "KV_paths.h"

namespace kv {

bool plots_available() { return false; }

PlotFiles write_plots(const std::vector<Plot>&, const std::filesystem::path& pdf, const std::filesystem::path&) {
    throw PlotError("cannot draw " + utf8_filename(pdf) +
                    ": this build of Kelvane has no plotting library (the plots are drawn by the Linux build)");
}

}  // namespace kv
