/*
 * Reads a written diagram's page list and names the pictures of its pages, and hands conversion
 * and opening to the platform's exporter. read_pages parses the package member
 * visio/pages/pages.xml with pugixml into DiagramPage records in index order. picture_names turns
 * those records into PNG and SVG paths for the foreground pages only. convert_visio and open_visio
 * each build a fresh exporter: Windows automation, or LibreOffice elsewhere.
 */
#include "KV_visio_export.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "KV_paths.h"
#include "KV_visio_export_detail.h"
#include "KV_vsdx_package.h"

namespace kv {

namespace fs = std::filesystem;

namespace detail {

std::vector<PagePictures> picture_names(const fs::path& diagram, const std::vector<DiagramPage>& pages) {
    std::vector<PagePictures> out;
    const fs::path folder = diagram.parent_path();
    const std::string stem = utf8_stem(diagram);
    // Counts only foreground pages, so pages [fg, bg, fg] give page 1 and 3 with foreground 1 and
    // 2.
    std::size_t foreground = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].background) continue;
        PagePictures p;
        p.page = i + 1;
        p.foreground = ++foreground;
        // The size includes background pages, so one foreground page plus one background page
        // still gets page-named pictures.
        if (pages.size() == 1) {
            p.png = fs::path(diagram).replace_extension(".png");
            p.svg = fs::path(diagram).replace_extension(".svg");
        } else {
            // Built as text so that a dot in the page name is not taken for
            // the start of an extension.
            p.png = folder / path_from_utf8(stem + "-" + pages[i].name + ".png");
            p.svg = folder / path_from_utf8(stem + "-" + pages[i].name + ".svg");
        }
        out.push_back(std::move(p));
    }
    return out;
}

namespace {
// Drops any namespace prefix, so "v:Page" and "Page" both match.
std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool is_true(std::string_view v) { return v == "1" || v == "true" || v == "TRUE" || v == "True"; }
}  // namespace

std::vector<DiagramPage> read_pages(const fs::path& diagram) {
    constexpr std::string_view kIndex = "visio/pages/pages.xml";
    const std::optional<std::string> xml = read_package_member(diagram, kIndex);
    if (!xml) throw std::runtime_error(utf8_of(diagram) + " has no page index " + std::string(kIndex));
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml->data(), xml->size());
    if (!parsed)
        throw std::runtime_error("the page index " + std::string(kIndex) + " of " + utf8_of(diagram) +
                                 " is not well-formed XML: " + parsed.description() + " at byte " +
                                 std::to_string(parsed.offset));
    std::vector<DiagramPage> pages;
    for (pugi::xml_node page : doc.document_element().children()) {
        // Text, comments and elements other than Page are skipped and leave no record.
        if (page.type() != pugi::node_element || local_name(page.name()) != "Page") continue;
        DiagramPage p;
        const pugi::xml_attribute name = page.attribute("Name");
        // Name is preferred; a page with neither attribute gets an empty name.
        p.name = name ? name.value() : page.attribute("NameU").value();
        p.background = is_true(page.attribute("Background").value());
        pages.push_back(std::move(p));
    }
    return pages;
}

}  // namespace detail

std::unique_ptr<DiagramExporter> make_diagram_exporter() {
#ifdef _WIN32
    return detail::make_automation_exporter();
#else
    return std::make_unique<detail::LibreOfficeExporter>();
#endif
}

// Each call makes and drops its own exporter, so no state carries between calls.
void convert_visio(const fs::path& diagram, const std::vector<std::string>& options, StatusSink* gui) {
    make_diagram_exporter()->convert(diagram, options, gui);
}

void open_visio(const fs::path& diagram, StatusSink* gui) { make_diagram_exporter()->open(diagram, gui); }

}  // namespace kv
