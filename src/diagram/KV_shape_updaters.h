// Restyling of template shapes from the results at one simulation time.
//
// A template shape of a kind (damper, fan, jet fan, airflow or velocity
// arrow, temperature block, tunnel segment, pressure segment) carries a user
// row naming its segment and named sub-shapes that the updaters recolour,
// flip, show, hide or fill with text. Everything works on the parsed page
// XML; elements are matched by their local name, so the Visio main
// namespace may be the default one (no prefix) or carry a prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_table.h"
#include "KV_value.h"
#include "KV_visio_settings.h"

namespace kv {

// One template shape could not be updated: a fact that it needs is missing,
// its user row is missing or does not hold a whole segment number, a
// sub-shape that it styles is missing, or a status has no style. The message
// names the shape and the cause. Edits made before the failure stay.
class ShapeUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cell names to values (or attribute names to values), in writing order.
using CellValues = std::vector<std::pair<std::string, std::string>>;

// ---- Lookups --------------------------------------------------------------------
// All in document order within the given shape, the shape itself excluded.

// The shape's Name and ID for messages: "shape 'Fan 3' (ID 12)".
std::string describe_shape(pugi::xml_node shape);

// The first nested shape whose Name is exactly `name`, or an empty node.
// When there is none but a shape named `name` + "." + digits exists (Visio's
// suffix on a copied shape), a status line names that shape, since it is
// left as it is.
pugi::xml_node find_sub_shape(pugi::xml_node shape, std::string_view name, StatusSink* gui = nullptr);

// The first Cell anywhere inside the shape (its own cells, its sections'
// rows, its sub-shapes) whose N is `name`, or an empty node. A shape's own
// cells come first in document order, so they win.
pugi::xml_node find_cell(pugi::xml_node shape, std::string_view name);

// The segment number of user row `row_name`: the V of the first Cell of the
// first Row inside the shape with that N (or, given `cell_name`, of the
// row's cell with that N), read as a whole number; a cell without V gives
// -1. Throws ShapeUpdateError for a missing row or cell and for a V that is
// not a whole number (12.0, a letter).
std::int64_t segment_number(pugi::xml_node shape, std::string_view row_name,
                            std::optional<std::string_view> cell_name = std::nullopt);

// ---- Editing primitives ---------------------------------------------------------
// New Cell, Section and Text elements go to their place in the schema order
// of a Shape's children (Cell, Trigger, Section, Text, Data1-3, ForeignData,
// Shapes), with the prefix of the element they go into.

// Sets a shape's text: the leading character content of the first Text
// element inside the shape (the text before its first marker element) is
// replaced, markers and the text after them stay. A shape without a Text
// element gets one. Nothing happens for an empty node (a sub-shape that the
// template lacks).
void ZP02_text(std::string_view text, pugi::xml_node shape);

// Sets the V of the named cells of the named sub-shape, in order, keeping
// their formulas; a cell that the sub-shape lacks is added with N and V.
// Nothing happens when the sub-shape is missing.
void update_shape(pugi::xml_node shape, std::string_view sub_shape_name, const CellValues& cells,
                  StatusSink* gui = nullptr);

// Applies a style to a shape: each setting sets one attribute of the cell so
// named, adding the cell (N and that attribute) when the shape lacks it.
// Throws ShapeUpdateError for an empty node.
void update_shape_ZP01(pugi::xml_node shape, const Style& style);

// Sets one cell of an indexed row of a named section among the shape's own
// children, adding the section, the row (IX = `row_index`) and the cell as
// needed. `cell_attributes` must hold N; a new cell gets all attributes in
// order, an existing one has the given ones overwritten and keeps the rest.
void add_or_update_section(pugi::xml_node shape, std::string_view section_name, std::string_view row_index,
                           const CellValues& cell_attributes);

// ---- Number texts ---------------------------------------------------------------

// The value rounded to one decimal place (exact halves of the tenth to the
// even tenth) in shortest form with at least one decimal: 12.0, 0.3, -0.0.
std::string tenths_text(double value);
// Flows and velocities: the absolute value as tenths_text.
std::string flow_text(double value);
// Temperatures: tenths_text with the degree sign appended.
std::string temperature_text(double value);
// A fixed pressure: its absolute value rounded to a whole number (halves to
// even), a line break and "PA".
std::string pressure_text(double value);
// EndArrow and BeginArrow, in that order, for a flow: a negative flow points
// back, anything else (and no flow at all) points forward.
CellValues flow_arrowheads(std::optional<double> flow);

// ---- Updaters -------------------------------------------------------------------
// Each takes the shape that owns the kind's user row and throws
// ShapeUpdateError when it cannot update it.

// `damper_position`: shaft segment -> "OPEN" / "CLOSED"; nullptr when the
// results lack the fact.
void update_damper(pugi::xml_node shape, const Map* damper_position, StatusSink* gui = nullptr);

// `fan_data`: the form5_fan_data fact (a table, or none for a file without
// fans); nullptr when the results lack the fact.
void update_fan(pugi::xml_node shape, const Fact* fan_data, double time, StatusSink* gui = nullptr);

// `jet_fan_data`: the impulse fan table, or nullptr for none.
void update_jet_fan(pugi::xml_node shape, const Table* jet_fan_data, double time, StatusSink* gui = nullptr);

// `ssa_rows`: the SSA rows at the time, indexed by Segment.
void update_airflow_ZP02(const Table& ssa_rows, pugi::xml_node shape, StatusSink* gui = nullptr);
void update_velocity_ZP02(const Table& ssa_rows, pugi::xml_node shape, StatusSink* gui = nullptr);

// `sst_rows`: the SST rows at the time, indexed by Segment and Sub (an empty
// table for a run without temperatures: the blocks show their default texts).
void update_temperature_ZP02(const Table& ssa_rows, const Table& sst_rows, pugi::xml_node shape,
                             StatusSink* gui = nullptr);

// `segment_state`: the table of create_segment_info.
void update_tunnel_segment(pugi::xml_node shape, const Table& segment_state, StatusSink* gui = nullptr);

// `form3_pressure`: line segment -> fixed pressure; nullptr when the results
// lack the fact.
void update_pressure_segment(pugi::xml_node shape, const Map* form3_pressure, StatusSink* gui = nullptr);

}  // namespace kv
