// Internals of the diagram export, for the tests.
#pragma once

#include <chrono>
#include <memory>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KV_visio_export.h"

namespace kv::detail {

// One page of a diagram, in the order of the diagram's page index.
struct DiagramPage {
    std::string name;
    bool background = false;
};

// The pictures of one foreground page.
struct PagePictures {
    std::size_t page = 0;        // position among all pages, from 1
    std::size_t foreground = 0;  // position among the foreground pages, from 1
    std::filesystem::path png;
    std::filesystem::path svg;
};

// The picture names of the foreground pages of `diagram`, in page order. A
// diagram of exactly one page (background pages count) gives the diagram's
// path with ".png" and ".svg"; otherwise each picture is named, in the
// diagram's folder, the diagram's name without ".vsdx" + "-" + the page name
// + ".png" (or ".svg"). Dots in either part stay as they are.
std::vector<PagePictures> picture_names(const std::filesystem::path& diagram, const std::vector<DiagramPage>& pages);

// The pages of the diagram from its page index (visio/pages/pages.xml): each
// Page element's Name (NameU when it has none) and its Background flag.
// Throws std::runtime_error, naming the diagram and the cause, when the
// index is missing or is not well-formed XML.
std::vector<DiagramPage> read_pages(const std::filesystem::path& diagram);

// The longest a step of the export may run before it is stopped.
inline constexpr std::chrono::seconds kSofficeTimeLimit{120};
inline constexpr std::chrono::seconds kPdftocairoTimeLimit{60};

// The export through LibreOffice Draw and pdftocairo, and opening through
// the desktop's opener. The programs are looked up on the PATH when they are
// bare names; tests give other programs and shorter limits.
class LibreOfficeExporter : public DiagramExporter {
public:
    struct Tools {
        std::string soffice = "soffice";
        std::string pdftocairo = "pdftocairo";
        std::string opener = "xdg-open";
        std::chrono::milliseconds soffice_limit = kSofficeTimeLimit;
        std::chrono::milliseconds pdftocairo_limit = kPdftocairoTimeLimit;
    };
    LibreOfficeExporter() = default;
    explicit LibreOfficeExporter(Tools tools) : tools_(std::move(tools)) {}
    void convert(const std::filesystem::path& diagram, const std::vector<std::string>& options,
                 StatusSink* gui) override;
    void open(const std::filesystem::path& diagram, StatusSink* gui) override;

private:
    Tools tools_;
};

#ifdef _WIN32
// The export and opening through the drawing application's automation.
std::unique_ptr<DiagramExporter> make_automation_exporter();
#endif

}  // namespace kv::detail
