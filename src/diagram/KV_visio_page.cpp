/*
 * Rewrites one parsed page part in place. It first sets the three header shapes' texts, then takes
 * the aerodynamic (SSA) rows for the chosen time, then visits each shape that owns one of the
 * recognised user rows and calls that kind's updater under a guard. A failing shape adds status
 * lines and the loop goes on. A missing SSA table, or a time absent from an SSA table that does
 * exist, abandons the whole page with DiagramError. Missing optional facts reach the updaters as
 * null pointers. The temperature and tunnel segment inputs are built only when the page has shapes
 * of those kinds.
 */
#include "KV_visio_page.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "KV_diagram_detail.h"
#include "KV_shape_updaters.h"
#include "KV_simtime.h"
#include "KV_tunnel_segment.h"

namespace kv {

using detail::for_each_element;
using detail::is_element;

namespace {

// The shapes that own a user row named `row_name` (a row's grandparent:
// Row, Section, Shape), each once, in document order.
std::vector<pugi::xml_node> shapes_with_row(pugi::xml_node root, std::string_view row_name) {
    std::vector<pugi::xml_node> shapes;
    for_each_element(root, [&](pugi::xml_node n) {
        if (!is_element(n, "Row") || std::string_view(n.attribute("N").value()) != row_name) return true;
        // Two parent() steps reach the Shape for a Row under a Section. A Row whose grandparent is
        // the document node or nothing is not an element and is skipped.
        const pugi::xml_node owner = n.parent().parent();
        // The linear find keeps a shape once even when it owns several rows with this name.
        if (owner.type() == pugi::node_element && std::find(shapes.begin(), shapes.end(), owner) == shapes.end())
            shapes.push_back(owner);
        return true;
    });
    return shapes;
}

// Runs one shape's update; a failure costs that shape its kind's status line
// and a line with the cause, and the next shape is still updated.
template <class Fn>
void guarded(std::string_view failure, pugi::xml_node shape, const std::string& stem, StatusSink* gui, Fn&& fn) {
    // Only exceptions derived from std::exception are caught; anything else leaves update_page.
    try {
        fn();
    } catch (const ShapeUpdateError& e) {
        run_msg(gui, failure, Severity::Error);
        run_note(gui, "Diagram of " + stem + ": " + e.what(), Severity::Error);
    } catch (const std::exception& e) {
        run_msg(gui, failure, Severity::Error);
        run_note(gui, "Diagram of " + stem + ": " + describe_shape(shape) + ": " + e.what(), Severity::Error);
    }
}

template <class Fn>
void update_each(pugi::xml_node root, std::string_view row_name, std::string_view failure, const std::string& stem,
                 StatusSink* gui, Fn&& update) {
    // The shape list is fixed before the first update runs, and shapes are updated in document
    // order.
    for (pugi::xml_node shape : shapes_with_row(root, row_name))
        guarded(failure, shape, stem, gui, [&] { update(shape); });
}

// Every shape named `name` gets `text`. A copy that Visio renamed with a
// ".number" suffix would keep its old text without a word, so it is named.
void set_header(pugi::xml_node root, std::string_view name, const std::string& text, StatusSink* gui) {
    for_each_element(root, [&](pugi::xml_node n) {
        if (!is_element(n, "Shape")) return true;
        const std::string_view shape_name = n.attribute("Name").value();
        // Every shape with exactly this name gets the text. For ZP01_SimNam, a shape named
        // ZP01_SimNam.12 draws the warning. ZP01_SimNam. (nothing after the dot) and
        // ZP01_SimNam.a2 are passed over silently.
        if (shape_name == name) {
            ZP02_text(text, n);
        } else if (shape_name.size() > name.size() + 1 && shape_name.starts_with(name) &&
                   shape_name[name.size()] == '.' &&
                   shape_name.find_first_not_of("0123456789", name.size() + 1) == std::string_view::npos) {
            run_note(gui,
                     "Template " + describe_shape(n) + " is left as it is: the diagram writes its header text into " +
                         "shapes named exactly '" + std::string(name) + "'. Rename it in the template.",
                     Severity::Warning);
        }
        return true;
    });
}

const Map* fact_map(const Meta& meta, std::string_view key) {
    const Value* v = meta_value(meta, key);
    // A fact that is missing or is not a map gives nullptr.
    return v && v->is_map() ? &v->as_map() : nullptr;
}

const Table* result_table(const Data& data, std::string_view code) {
    const Table* t = data.get(code);
    // A table that is absent or blank counts as missing.
    return t && !t->blank() ? t : nullptr;
}

}  // namespace

std::string simulation_name(const std::string& stem, const Meta& meta, StatusSink* gui) {
    const std::optional<std::string> version = meta_text(meta, "ses_version");
    if (!version) {
        run_msg(gui, "Error checking SES version", Severity::Warning);
        return stem;
    }
    // The version text must match exactly: stem run1 with "SI from IP" gives run1_SI. Any other
    // present value gives the bare stem with no warning.
    if (*version == "SI from IP") return stem + "_SI";
    if (*version == "IP from SI") return stem + "_IP";
    return stem;
}

void update_page(pugi::xml_document& page, const Data& data, const std::string& stem, double time, const Meta& meta,
                 StatusSink* gui) {
    const pugi::xml_node root = page;
    // The headers are written before the SSA check, so an abandoned page already holds its new
    // header texts in the tree.
    set_header(root, "ZP01_SimNam", simulation_name(stem, meta, gui), gui);
    // A missing file_time makes the header text empty.
    set_header(root, "ZP01_FileTime", meta_text(meta, "file_time").value_or(""), gui);
    set_header(root, "ZP01_SimTime", simtime_text(time), gui);

    const Table* ssa = result_table(data, "SSA");
    // An SSA table without a Time level is refused just like a missing one.
    if (!ssa || !ssa->has_level("Time"))
        throw DiagramError("Cannot make the diagram of " + detail::output_file_name(meta) +
                           ": the results have no aerodynamic table (SSA)");
    // The rows at the chosen time are cut once and shared by the airflow, velocity and temperature
    // updaters.
    const Table ssa_rows = rows_at_time(*ssa, time);

    const Map* damper_position = fact_map(meta, "damper_position");
    update_each(root, "Damper_Segment", kDamperFailure, stem, gui,
                [&](pugi::xml_node shape) { update_damper(shape, damper_position, gui); });

    const Fact* fan_data = meta.get("form5_fan_data");
    update_each(root, "Fan_Segment", kFanFailure, stem, gui,
                [&](pugi::xml_node shape) { update_fan(shape, fan_data, time, gui); });

    const Table* jet_fan_data = meta_table(meta, "jet_fan_data");
    update_each(root, "Jet_Fan_Segment", kJetFanFailure, stem, gui,
                [&](pugi::xml_node shape) { update_jet_fan(shape, jet_fan_data, time, gui); });

    update_each(root, "Airflow_ZP02", kAirflowFailure, stem, gui,
                [&](pugi::xml_node shape) { update_airflow_ZP02(ssa_rows, shape, gui); });
    update_each(root, "Velocity_ZP02", kVelocityFailure, stem, gui,
                [&](pugi::xml_node shape) { update_velocity_ZP02(ssa_rows, shape, gui); });

    // Scanning for the rows here keeps the SST lookup and its possible DiagramError away from
    // pages that have no temperature shapes.
    if (!shapes_with_row(root, "Temperature_seg_ZP02").empty()) {
        // Aerodynamic-only runs have no temperatures: their temperature
        // blocks keep the default texts and every other shape is updated.
        Table sst_rows;
        if (const Table* sst = result_table(data, "SST")) {
            sst_rows = rows_at_time(*sst, time);
            // An SST table that exists but has no rows at this time abandons the page. A missing
            // SST only adds an Info note, and sst_rows stays empty.
            if (sst_rows.empty())
                throw DiagramError("Cannot make the diagram of " + detail::output_file_name(meta) + ": the time " +
                                   simtime_text(time) + " s is missing from its temperature table (SST)");
        } else {
            run_note(gui,
                     "Diagram of " + stem + ": the results of " + detail::output_file_name(meta) +
                         " have no temperatures (SST), so the temperature blocks show no values.",
                     Severity::Info);
        }
        update_each(root, "Temperature_seg_ZP02", kTemperatureFailure, stem, gui,
                    [&](pugi::xml_node shape) { update_temperature_ZP02(ssa_rows, sst_rows, shape, gui); });
    }

    if (!shapes_with_row(root, "Tunnel_Segment_ZP01").empty()) {
        // The segment table is built once per page, outside any guard, so an exception from
        // create_segment_info leaves update_page.
        const Table segment_state = create_segment_info(data, meta, time);
        update_each(root, "Tunnel_Segment_ZP01", kTunnelSegmentFailure, stem, gui,
                    [&](pugi::xml_node shape) { update_tunnel_segment(shape, segment_state, gui); });
    }

    const Map* form3_pressure = fact_map(meta, "form3_pressure");
    update_each(root, "Pressure_Segment", kPressureFailure, stem, gui,
                [&](pugi::xml_node shape) { update_pressure_segment(shape, form3_pressure, gui); });
}

}  // namespace kv
