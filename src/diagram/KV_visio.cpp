/*
 * Produces one diagram for one simulation time. It takes a valid time from the requested one and
 * SSA, records that time and the output path in the settings, and has update_page restyle every
 * page part read from the template. It then writes the package. After a successful write, the
 * output words decide whether the diagram is converted and whether it is opened. An unwritable
 * path or a failed write ends the run after a message, without throwing.
 */
#include "KV_visio.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_simtime.h"
#include "KV_visio_export.h"
#include "KV_visio_page.h"
#include "KV_vsdx_package.h"
#include "KV_vsdx_xml.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A missing or non-list "output" gives an empty list, and non-text entries are skipped.
std::vector<std::string> output_words(const Settings& settings) {
    std::vector<std::string> out;
    if (const Value* v = settings.get("output"); v && v->is_list())
        for (const Value& w : v->as_list())
            if (w.is_text()) out.push_back(w.as_text());
    return out;
}

// Later steps of the run read the time used and the diagram's path.
void put_setting(Settings& settings, const std::string& key, const Value& value) {
    if (Value* v = settings.get(key))
        *v = value;
    else
        settings.set(key, value);
}

std::string template_path(const Settings& settings) {
    const Value* v = settings.get("visio_template");
    // An empty path counts as no template.
    if (!v || !v->is_text() || v->as_text().empty())
        throw std::invalid_argument("No Visio template was given: set 'visio_template' to the template's .vsdx file.");
    return v->as_text();
}

}  // namespace

std::string visio_suffix(double time) {
    // Appended piece by piece: GCC 12 at -O3 warns (wrongly) of an overlap in
    // "-" + std::to_string(...).
    std::string suffix = "-";
    // The time is truncated toward zero, so 123.9 gives "-123.vsdx"; two times within the same
    // whole second share one file name.
    suffix += std::to_string(static_cast<std::int64_t>(std::trunc(time)));
    suffix += ".vsdx";
    return suffix;
}

void create_visio(Settings& settings, const Data& data, Meta& meta, StatusSink* gui) {
    const auto ssa = data.find("SSA");
    if (ssa == data.end())
        throw std::runtime_error(
            "the results hold no second-by-second airflow table (SSA), so there is no time to draw");
    const double time = valid_simtime(requested_simtime(settings), ssa->second, gui);
    put_setting(settings, "simtime", Value(time));

    const fs::path diagram = get_results_path2(meta, visio_suffix(time));
    // new_visio is recorded before the writability check, so it holds the path even when nothing
    // gets written.
    put_setting(settings, "new_visio", Value(utf8_of(diagram)));
    if (!can_write_file(diagram, gui)) return;
    const std::string name = utf8_filename(diagram);
    run_msg(gui, "Creating Visio diagram " + name + " for simulation time " + simtime_text(time) + ".");

    const fs::path source = path_from_utf8(template_path(settings));
    std::vector<PackagePart> parts = read_page_parts(source);
    // The stem comes from the results file's path, or from the diagram's own path when meta has no
    // file_path.
    const std::string stem = utf8_stem(path_from_utf8(meta_text(meta, "file_path").value_or(utf8_of(diagram))));
    for (PackagePart& part : parts) {
        pugi::xml_document page;
        // All parts are updated before anything is written, so an exception from parsing or
        // update_page leaves no new file.
        parse_vsdx_xml(part.bytes, part.name, page);
        update_page(page, data, stem, time, meta, gui);
        part.bytes = serialise_vsdx_xml(page);
    }

    try {
        write_package(source, diagram, parts);
    } catch (const std::exception& e) {
        run_msg(gui, "Error writing " + utf8_of(diagram) + ". Try closing the file and process again.",
                Severity::Error);
        run_note(gui, e.what(), Severity::Error);
        // The diagram was not written (an earlier one at this path is left as
        // it was), so there is nothing new to convert or open.
        return;
    }
    run_msg(gui, "Created Visio diagram " + name + ".");

    const std::vector<std::string> words = output_words(settings);
    bool convert = false, open = false;
    for (const std::string& w : words) {
        // Any word containing "visio_2_" asks for conversion, and convert_visio receives every
        // word.
        convert = convert || w.find("visio_2_") != std::string::npos;
        open = open || w == "visio_open";
    }
    if (convert) convert_visio(diagram, words, gui);
    if (open) {
        // A console run has nobody at a desktop to look at the diagram.
        if (gui)
            open_visio(diagram, gui);
        else
            run_note(gui, utf8_of(diagram) + " was not opened: a run without windows opens no program.",
                     Severity::Info);
    }
}

}  // namespace kv
