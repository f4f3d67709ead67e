// Copies of a written diagram as PDF, PNG and SVG, and opening the diagram
// for the user. On Windows the drawing application does both through its
// automation interface; elsewhere LibreOffice Draw makes the PDF, poppler's
// pdftocairo turns its pages into pictures and the desktop opens the diagram.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KV_status.h"

namespace kv {

class DiagramExporter {
public:
    virtual ~DiagramExporter() = default;
    // Makes the copies that the option words of the run ask for
    // ("visio_2_pdf", "visio_2_png", "visio_2_svg") beside the diagram and
    // reports them. A failure is reported, never thrown; the diagram itself
    // is not touched, and a copy from an earlier run stays as it was unless
    // a new one replaces it whole.
    virtual void convert(const std::filesystem::path& diagram, const std::vector<std::string>& options,
                         StatusSink* gui) = 0;
    // Opens the diagram for the user with the desktop's program; nothing
    // waits for it. A failure is reported, never thrown.
    virtual void open(const std::filesystem::path& diagram, StatusSink* gui) = 0;
};

// The exporter of this platform.
std::unique_ptr<DiagramExporter> make_diagram_exporter();

// The steps of the diagram writer, through the exporter of this platform.
void convert_visio(const std::filesystem::path& diagram, const std::vector<std::string>& options, StatusSink* gui);
void open_visio(const std::filesystem::path& diagram, StatusSink* gui);

}  // namespace kv
