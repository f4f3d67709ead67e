/*
 * Updates the shapes of a Visio page's XML to show results at one time: dampers, fans, jet fans,
 * airflow and velocity arrows, temperatures, tunnel and pressure segments. Each updater reads a
 * segment number from a user row of its shape, finds that segment in a results table or map, and
 * writes texts, arrowheads and style cells into named sub-shapes through ZP02_text, update_shape,
 * update_shape_ZP01 and add_or_update_section. New elements are placed where the schema orders
 * them, in the parent's namespace. Data a shape cannot do without throws ShapeUpdateError naming
 * the shape's kind; other missing values show placeholder texts such as "Airflow?".
 */
#include "KV_shape_updaters.h"

#include <cmath>
#include <variant>

#include "KV_diagram_detail.h"
#include "KV_text.h"

namespace kv {

using detail::first_element;
using detail::for_each_element;
using detail::is_element;
using detail::local_name;

namespace {

// Place of a child element in a Shape (and of Cell, Trigger and Row in a
// Section or Row), by the VSDX schema; -1 for elements it does not order.
int schema_rank(std::string_view name) {
    // Row shares rank 2 with Section, so a new Row is kept before Text but not ordered against
    // Sections.
    static constexpr std::pair<std::string_view, int> kOrder[] = {
        {"Cell", 0},  {"Trigger", 1}, {"Section", 2}, {"Row", 2},         {"Text", 3},
        {"Data1", 4}, {"Data2", 5},   {"Data3", 6},   {"ForeignData", 7}, {"Shapes", 8},
    };
    for (const auto& [n, rank] : kOrder)
        if (n == name) return rank;
    // Unlisted names rank -1, so insert_child puts such an element before the first listed child
    // of any rank.
    return -1;
}

// A new child element `name` of `parent`, before the first child that the
// schema puts after it (at the end when there is none), named with the
// parent's prefix so that it lands in the parent's namespace.
pugi::xml_node insert_child(pugi::xml_node parent, std::string_view name) {
    const int rank = schema_rank(name);
    // For a parent named "v:Shape" the new child is "v:Cell"; a parent without prefix gives a bare
    // name.
    const std::string qualified = detail::prefix_of(parent) + std::string(name);
    // Children of equal or lower rank are passed over, so a new Cell (rank 0) follows the existing
    // Cells and lands before the first Section, Row or Text.
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && schema_rank(local_name(child)) > rank)
            return parent.insert_child_before(qualified.c_str(), child);
    return parent.append_child(qualified.c_str());
}

void set_attribute(pugi::xml_node node, const std::string& name, std::string_view value) {
    pugi::xml_attribute a = node.attribute(name.c_str());
    // Reusing an existing attribute keeps the cell from getting two attributes of one name.
    if (!a) a = node.append_attribute(name.c_str());
    // Copied into a std::string because the view need not end in a null character and pugixml
    // takes a C string.
    a.set_value(std::string(value).c_str());
}

bool has_name(pugi::xml_node node, std::string_view name) {
    // A missing N attribute reads as an empty text, so it matches only an empty name.
    return std::string_view(node.attribute("N").value()) == name;
}

// A name that Visio made unique by appending "." and digits to `name`.
bool is_suffixed_name(std::string_view candidate, std::string_view name) {
    // At least one digit must follow the dot: for "Fan", "Fan.12" matches, but "Fan.", "Fan.1a"
    // and "Fans.1" do not.
    if (candidate.size() < name.size() + 2 || !candidate.starts_with(name) || candidate[name.size()] != '.')
        return false;
    for (char c : candidate.substr(name.size() + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

ShapeUpdateError shape_error(std::string_view kind, pugi::xml_node shape, const std::string& cause) {
    // Messages read like "Fan shape 'F1' (ID 4): cause".
    return ShapeUpdateError(std::string(kind) + " " + describe_shape(shape) + ": " + cause);
}

// A sub-shape that the updater styles: missing, it fails the update.
pugi::xml_node styled_sub_shape(std::string_view kind, pugi::xml_node shape, std::string_view name, StatusSink* gui) {
    pugi::xml_node sub = find_sub_shape(shape, name, gui);
    // Unlike update_shape, which skips a missing sub-shape, a missing styled sub-shape aborts the
    // update.
    if (!sub) throw shape_error(kind, shape, "it has no sub-shape named '" + std::string(name) + "' to style");
    return sub;
}

const Style& style_of(std::string_view kind, pugi::xml_node shape, const StyleGroup& group, const MapKey& key,
                      std::string_view what) {
    if (const Style* s = group.get(key)) return *s;
    // A number key shows as its digits, e.g. "there is no style for the fan direction '2'".
    throw shape_error(kind, shape, "there is no style for the " + std::string(what) + " '" + key_text(key) + "'");
}

// A cell of a fact table read as a number: numbers as they are, texts as
// they read. A missing value or a text that is no number fails the update.
double table_number(std::string_view kind, pugi::xml_node shape, const Table& table, std::string_view column,
                    std::size_t row, std::int64_t segment) {
    // Built once for every message below, e.g. "the fan_on of segment 12 in the results" for an
    // unnamed table.
    const std::string where = "the " + std::string(column) + " of segment " + std::to_string(segment) + " in " +
                              (table.name().empty() ? std::string("the results") : table.name());
    if (!table.has_column(column))
        throw shape_error(kind, shape, "there is no column " + std::string(column) + " for " + where);
    const Column& c = table.column(column);
    double value = NAN;
    if (c.is_text()) {
        // Text cells go through read_number, so " 12 " or "1e3" are accepted; real is set for
        // Whole and Real alike.
        const NumberText n = read_number(c.text(row));
        if (n.kind == NumberText::NotNumber)
            throw shape_error(kind, shape, where + " is '" + std::string(c.text(row)) + "', not a number");
        value = n.real;
    } else {
        value = c.real(row);
    }
    // A NaN value counts as missing, whether it came from a real column or from a text.
    if (std::isnan(value)) throw shape_error(kind, shape, where + " is missing");
    return value;
}

// The value of a real column at a row, or nothing when the column or the
// value is missing.
std::optional<double> present_value(const Table& table, std::string_view column, std::size_t row) {
    // kNoRow is accepted so that callers can pass segment_row's result without checking it first.
    if (row == kNoRow || !table.has_column(column)) return std::nullopt;
    const double v = table.column(column).real(row);
    if (std::isnan(v)) return std::nullopt;
    return v;
}

// The row of a one-level fact table for a segment: the first one, since a
// shaft or segment with several entries shows the first.
std::size_t segment_row(const Table& table, std::int64_t segment) {
    // The segment number is compared as a double against the first index level.
    return detail::index_row(table, {static_cast<double>(segment)});
}

constexpr std::string_view kDamper = "Damper";
constexpr std::string_view kFan = "Fan";
constexpr std::string_view kJetFan = "Jet fan";
constexpr std::string_view kAirflow = "Airflow";
constexpr std::string_view kVelocity = "Velocity";
constexpr std::string_view kTemperature = "Temperature";
constexpr std::string_view kTunnel = "Tunnel segment";
constexpr std::string_view kPressure = "Pressure segment";

// Reads a segment number, naming the kind of shape when it fails.
std::int64_t segment_of(std::string_view kind, pugi::xml_node shape, std::string_view row,
                        std::optional<std::string_view> cell = std::nullopt) {
    try {
        // The caught message gets the kind in front, e.g. "Fan shape 'F1': it has no user row
        // Fan_Segment".
        return segment_number(shape, row, cell);
    } catch (const ShapeUpdateError& e) {
        throw ShapeUpdateError(std::string(kind) + " " + e.what());
    }
}

// Airflow or velocity text and arrowheads of a segment at the time.
struct FlowView {
    std::string text;
    CellValues arrowheads;
};

FlowView flow_view(const Table& ssa_rows, std::int64_t segment, std::string_view column, std::string_view unknown) {
    // A segment without a row gives kNoRow, which present_value turns into no flow.
    const std::size_t row = segment_row(ssa_rows, segment);
    const std::optional<double> flow = present_value(ssa_rows, column, row);
    // No row or no value gives the placeholder text and forward-pointing arrowheads.
    if (!flow) return {std::string(unknown), flow_arrowheads(std::nullopt)};
    // The text is the flow's magnitude; the sign shows only in the arrowheads.
    return {flow_text(*flow), flow_arrowheads(*flow)};
}

void update_flow_arrow(const Table& ssa_rows, pugi::xml_node shape, std::string_view kind, std::string_view row_name,
                       std::string_view column, std::string_view unknown, std::string_view text_shape,
                       StatusSink* gui) {
    const std::int64_t segment = segment_of(kind, shape, row_name);
    const FlowView view = flow_view(ssa_rows, segment, column, unknown);
    update_shape(shape, "Arrow_ZP02", view.arrowheads, gui);
    // A missing text sub-shape gives an empty node, and ZP02_text then does nothing.
    ZP02_text(view.text, find_sub_shape(shape, text_shape, gui));
}

}  // namespace

// ---- Lookups --------------------------------------------------------------------

std::string describe_shape(pugi::xml_node shape) {
    const char* name = shape.attribute("Name").value();
    const char* id = shape.attribute("ID").value();
    std::string out = "shape";
    if (*name) out += " '" + std::string(name) + "'";
    // Name 'A' and ID 7 give "shape 'A' (ID 7)"; ID 7 alone gives "shape with ID 7".
    if (*id) out += std::string(*name ? " (ID " : " with ID ") + id + (*name ? ")" : "");
    if (!*name && !*id) out += " without name or ID";
    return out;
}

pugi::xml_node find_sub_shape(pugi::xml_node shape, std::string_view name, StatusSink* gui) {
    pugi::xml_node suffixed;
    // Searches all descendants in document order and stops at the first exact name; the first
    // suffixed name seen is kept only for the warning below and never returned.
    pugi::xml_node found = first_element(shape, [&](pugi::xml_node n) {
        if (!is_element(n, "Shape")) return false;
        const std::string_view shape_name = n.attribute("Name").value();
        if (shape_name == name) return true;
        if (!suffixed && is_suffixed_name(shape_name, name)) suffixed = n;
        return false;
    });
    // The warning is given only when no exact name exists.
    if (!found && suffixed)
        run_note(gui,
                 "Template " + describe_shape(suffixed) + " inside " + describe_shape(shape) +
                     " is left as it is: the diagram updates a sub-shape named exactly '" + std::string(name) +
                     "'. Rename it in the template (Visio added the suffix when the shape was copied).",
                 Severity::Warning);
    return found;
}

pugi::xml_node find_cell(pugi::xml_node shape, std::string_view name) {
    // The search covers all descendants, so a Cell inside a Section or a nested shape can match.
    return first_element(shape, [&](pugi::xml_node n) { return is_element(n, "Cell") && has_name(n, name); });
}

std::int64_t segment_number(pugi::xml_node shape, std::string_view row_name,
                            std::optional<std::string_view> cell_name) {
    // The user row is searched among all descendants of the shape.
    const pugi::xml_node row =
        first_element(shape, [&](pugi::xml_node n) { return is_element(n, "Row") && has_name(n, row_name); });
    if (!row) throw ShapeUpdateError(describe_shape(shape) + ": it has no user row " + std::string(row_name));
    pugi::xml_node cell;
    // Without cell_name the first Cell of the row is taken.
    for (pugi::xml_node c = row.first_child(); c && !cell; c = c.next_sibling())
        if (is_element(c, "Cell") && (!cell_name || has_name(c, *cell_name))) cell = c;
    if (!cell)
        throw ShapeUpdateError(describe_shape(shape) + ": its user row " + std::string(row_name) +
                               (cell_name ? " has no cell " + std::string(*cell_name) : std::string(" has no cell")));
    const pugi::xml_attribute v = cell.attribute("V");
    // A cell without a V attribute yields -1 rather than an error.
    if (!v) return -1;
    const NumberText n = read_number(v.value());
    // Only a whole number passes: "12.0" and "1e1" read as reals and fail.
    if (n.kind != NumberText::Whole)
        throw ShapeUpdateError(describe_shape(shape) + ": its user row " + std::string(row_name) + " holds '" +
                               v.value() + "', which is not a whole segment number");
    return n.whole;
}

// ---- Editing primitives ---------------------------------------------------------

void ZP02_text(std::string_view text, pugi::xml_node shape) {
    // A missing shape, as find_sub_shape returns, is ignored.
    if (!shape) return;
    pugi::xml_node element = first_element(shape, [](pugi::xml_node n) { return is_element(n, "Text"); });
    // A shape without Text gets one, placed by insert_child before Data, ForeignData and Shapes.
    if (!element) element = insert_child(shape, "Text");
    // The leading character content ends at the first marker element (cp,
    // pp, tp, fld); the markers and the text after them are the user's.
    for (pugi::xml_node child = element.first_child(); child && child.type() != pugi::node_element;) {
        const pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) element.remove_child(child);
        child = next;
    }
    // An empty text leaves only the leading content removed, which is how a shape's text is
    // cleared.
    if (text.empty()) return;
    const std::string value(text);
    pugi::xml_node first = element.first_child();
    pugi::xml_node leading =
        first ? element.insert_child_before(pugi::node_pcdata, first) : element.append_child(pugi::node_pcdata);
    leading.set_value(value.c_str());
}

void update_shape(pugi::xml_node shape, std::string_view sub_shape_name, const CellValues& cells, StatusSink* gui) {
    pugi::xml_node sub = find_sub_shape(shape, sub_shape_name, gui);
    // A missing sub-shape is skipped, after find_sub_shape's warning when a suffixed one exists.
    if (!sub) return;
    for (const auto& [name, value] : cells) {
        pugi::xml_node cell = find_cell(sub, name);
        if (!cell) {
            // A new cell gets its N name here; insert_child puts it before any Section, Row or
            // Text.
            cell = insert_child(sub, "Cell");
            cell.append_attribute("N").set_value(name.c_str());
        }
        set_attribute(cell, "V", value);
    }
}

void update_shape_ZP01(pugi::xml_node shape, const Style& style) {
    // Reached, for example, when styled_sub_shape is bypassed and a caller passes an empty node.
    if (!shape) throw ShapeUpdateError("a shape to be styled is missing from the template");
    for (const Setting& s : style) {
        pugi::xml_node cell = find_cell(shape, s.cell);
        if (!cell) {
            cell = insert_child(shape, "Cell");
            cell.append_attribute("N").set_value(s.cell.c_str());
        }
        // Each setting names the cell, the attribute to write and its text.
        set_attribute(cell, s.attribute, s.value);
    }
}

void add_or_update_section(pugi::xml_node shape, std::string_view section_name, std::string_view row_index,
                           const CellValues& cell_attributes) {
    std::string cell_name;
    bool named = false;
    // The cell's name is the last N pair given; every pair, N included, is written to the cell at
    // the end.
    for (const auto& [attribute, value] : cell_attributes)
        if (attribute == "N") {
            cell_name = value;
            named = true;
        }
    if (!named) throw std::invalid_argument("add_or_update_section needs the cell's name (N)");

    pugi::xml_node section;
    // Sections and Rows are looked for among direct children only, unlike find_cell.
    for (pugi::xml_node c = shape.first_child(); c && !section; c = c.next_sibling())
        if (is_element(c, "Section") && has_name(c, section_name)) section = c;
    if (!section) {
        section = insert_child(shape, "Section");
        section.append_attribute("N").set_value(std::string(section_name).c_str());
    }

    pugi::xml_node row;
    for (pugi::xml_node c = section.first_child(); c && !row; c = c.next_sibling())
        if (is_element(c, "Row") && std::string_view(c.attribute("IX").value()) == row_index) row = c;
    if (!row) {
        row = insert_child(section, "Row");
        row.append_attribute("IX").set_value(std::string(row_index).c_str());
    }

    pugi::xml_node cell;
    for (pugi::xml_node c = row.first_child(); c && !cell; c = c.next_sibling())
        if (is_element(c, "Cell") && has_name(c, cell_name)) cell = c;
    // A new cell gets its N from the attribute loop below.
    if (!cell) cell = insert_child(row, "Cell");
    for (const auto& [attribute, value] : cell_attributes) set_attribute(cell, attribute, value);
}

// ---- Number texts ---------------------------------------------------------------

std::string tenths_text(double value) {
    // nearbyint rounds exact halves to the even neighbour in the default
    // rounding mode.
    return shortest_real_text(std::nearbyint(value * 10.0) / 10.0);
}

// Airflow shows the magnitude rounded to tenths: -12.34 gives "12.3".
std::string flow_text(double value) { return tenths_text(std::fabs(value)); }

// 21.25 gives 21.2 before the suffix, since halves round to the even neighbour.
std::string temperature_text(double value) { return tenths_text(value) + "\xC2\xB0"; }

std::string pressure_text(double value) {
    // Whole units of the magnitude, then a line feed and PA: -12.5 gives "12\nPA", 13.5 gives
    // "14\nPA".
    return int_text(static_cast<std::int64_t>(std::nearbyint(std::fabs(value)))) + "\nPA";
}

CellValues flow_arrowheads(std::optional<double> flow) {
    // Only a negative flow turns the arrow round; zero and a missing flow point forward.
    if (flow && *flow < 0) return {{"EndArrow", "0"}, {"BeginArrow", "5"}};
    return {{"EndArrow", "5"}, {"BeginArrow", "0"}};
}

// ---- Updaters -------------------------------------------------------------------

void update_damper(pugi::xml_node shape, const Map* damper_position, StatusSink* gui) {
    if (!damper_position)
        throw shape_error(kDamper, shape, "the results have no damper positions (Form 5 was not read)");
    const std::int64_t segment = segment_of(kDamper, shape, "Damper_Segment");
    std::string status = "STATUS?";
    // A segment without a position, or with a position that is not a text, shows STATUS? and needs
    // a STATUS? style in damper_settings.
    if (const Value* v = damper_position->get(MapKey{segment}); v && v->is_text()) status = v->as_text();

    ZP02_text(status, find_sub_shape(shape, "ZP01_Damper_Position", gui));
    const pugi::xml_node lines = styled_sub_shape(kDamper, shape, "Damper_Closed_Lines", gui);
    const Style& style = style_of(kDamper, shape, damper_settings(), MapKey{status}, "damper status");
    // Every Shape below Damper_Closed_Lines gets the style, nested ones included.
    for_each_element(lines, [&](pugi::xml_node n) {
        if (is_element(n, "Shape")) update_shape_ZP01(n, style);
        return true;
    });
}

void update_fan(pugi::xml_node shape, const Fact* fan_data, double time, StatusSink* gui) {
    if (!fan_data) throw shape_error(kFan, shape, "the results have no fan data (Form 5 was not read)");
    const std::int64_t segment = segment_of(kFan, shape, "Fan_Segment");

    // Without the segment's row the status stays "unknown" and the direction 1.
    std::string status = "unknown";
    // The direction: a whole number, or "fan_arrow_off" for a fan that is off.
    std::optional<MapKey> direction = MapKey{std::int64_t{1}};
    std::size_t row = kNoRow;
    // A fan_data that holds no Table is treated like one without the segment's row.
    const Table* table = std::get_if<Table>(fan_data);
    if (table) row = segment_row(*table, segment);
    if (row != kNoRow) {
        const double on = table_number(kFan, shape, *table, "fan_on", row, segment);
        const double off = table_number(kFan, shape, *table, "fan_off", row, segment);
        // On only strictly between the two times: with fan_on 10 and fan_off 20, a time of 10 or
        // 20 gives off.
        status = on < time && time < off ? "on" : "off";
        // An on fan leaves the direction empty, to be read from fan_direction below; an off fan
        // uses the fan_arrow_off style.
        direction = status == "on" ? std::nullopt : std::optional<MapKey>(MapKey{"fan_arrow_off"});
    }

    const pugi::xml_node blades = styled_sub_shape(kFan, shape, "Fan_Blades", gui);
    const Style& blade_style = style_of(kFan, shape, fan_settings(), MapKey{status}, "fan status");
    for_each_element(blades, [&](pugi::xml_node n) {
        if (is_element(n, "Shape")) update_shape_ZP01(n, blade_style);
        return true;
    });

    if (!direction) {
        // Reached only for an on fan, so table and row are set.
        const double d = table_number(kFan, shape, *table, "fan_direction", row, segment);
        // Whole values up to 1e9 in magnitude pass, keeping the cast in range; a whole value
        // without a style, such as 2, fails later in style_of.
        if (d != std::floor(d) || std::fabs(d) > 1e9)
            throw shape_error(kFan, shape,
                              "the fan direction of segment " + std::to_string(segment) + " is " +
                                  shortest_real_text(d) + ", not 1 (exhaust) or -1 (supply)");
        direction = MapKey{static_cast<std::int64_t>(d)};
    }
    const Style& arrow_style = style_of(kFan, shape, fan_settings(), *direction, "fan direction");
    update_shape_ZP01(styled_sub_shape(kFan, shape, "Fan_center_line", gui), arrow_style);
}

void update_jet_fan(pugi::xml_node shape, const Table* jet_fan_data, double time, StatusSink* gui) {
    const std::int64_t segment = segment_of(kJetFan, shape, "Jet_Fan_Segment");
    // No jet fan data or no row leaves the fan off with the positive arrow dark.
    std::string status = "off";
    bool positive = true;
    const std::size_t row = jet_fan_data ? segment_row(*jet_fan_data, segment) : kNoRow;
    if (row != kNoRow) {
        const double on = table_number(kJetFan, shape, *jet_fan_data, "jet_fan_on", row, segment);
        const double off = table_number(kJetFan, shape, *jet_fan_data, "jet_fan_off", row, segment);
        if (on < time && time < off) {
            status = "on";
            const std::optional<double> velocity = present_value(*jet_fan_data, "discharge_velocity", row);
            // A missing discharge velocity counts as positive.
            if (velocity && *velocity < 0) positive = false;
        }
    }

    const Style& shell_style = style_of(kJetFan, shape, jet_fan_power(), MapKey{status}, "jet fan status");
    update_shape_ZP01(styled_sub_shape(kJetFan, shape, "jet_fan_outter_shell", gui), shell_style);
    const pugi::xml_node arrow_positive = styled_sub_shape(kJetFan, shape, "Arrow_positive", gui);
    const pugi::xml_node arrow_negative = styled_sub_shape(kJetFan, shape, "Arrow_negative", gui);
    // The two arrows take opposite styles, so one is black and the other white.
    update_shape_ZP01(arrow_positive, positive ? line_black() : line_white());
    update_shape_ZP01(arrow_negative, positive ? line_white() : line_black());
}

void update_airflow_ZP02(const Table& ssa_rows, pugi::xml_node shape, StatusSink* gui) {
    update_flow_arrow(ssa_rows, shape, kAirflow, "Airflow_ZP02", "Airflow", "Airflow?", "airflow_text_ZP02", gui);
}

void update_velocity_ZP02(const Table& ssa_rows, pugi::xml_node shape, StatusSink* gui) {
    update_flow_arrow(ssa_rows, shape, kVelocity, "Velocity_ZP02", "Air_Velocity", "Velocity?", "velocity_text_ZP02",
                      gui);
}

void update_temperature_ZP02(const Table& ssa_rows, const Table& sst_rows, pugi::xml_node shape, StatusSink* gui) {
    const std::int64_t segment = segment_of(kTemperature, shape, "Temperature_seg_ZP02");
    // The second user row holds the sub-segment number of the two-level temperature table.
    const std::int64_t sub = segment_of(kTemperature, shape, "temperature_sub_ZP02");
    const FlowView flow = flow_view(ssa_rows, segment, "Airflow", "Airflow?");

    std::string air = "Air Temp?", wall = "Wall Temp?", actual = "Actual Flow?";
    // The first row whose first two index levels are the segment and sub-segment; a table with
    // fewer levels gives none.
    const std::size_t row = detail::index_row(sst_rows, {static_cast<double>(segment), static_cast<double>(sub)});
    if (row != kNoRow) {
        if (auto v = present_value(sst_rows, "Air_Temp", row)) air = temperature_text(*v);
        if (auto v = present_value(sst_rows, "Wall_Temp", row)) wall = temperature_text(*v);
        // Actual airflow goes through flow_text, so it shows as a magnitude too.
        if (auto v = present_value(sst_rows, "Actual_Airflow_KV", row)) actual = flow_text(*v);
    }

    update_shape(shape, "Arrow_ZP02", flow.arrowheads, gui);
    ZP02_text(flow.text, find_sub_shape(shape, "airflow_text_ZP02", gui));
    ZP02_text(air, find_sub_shape(shape, "air_temp_text_ZP02", gui));
    ZP02_text(wall, find_sub_shape(shape, "wall_temp_text_ZP02", gui));
    ZP02_text(actual, find_sub_shape(shape, "actual_airflow_text_ZP02", gui));
}

void update_tunnel_segment(pugi::xml_node shape, const Table& segment_state, StatusSink* gui) {
    // Takes the cell named Value of the user row, not simply its first cell.
    const std::int64_t segment = segment_of(kTunnel, shape, "Tunnel_Segment_ZP01", "Value");
    const std::size_t row = segment_row(segment_state, segment);
    const FlowView flow = flow_view(segment_state, segment, "Airflow", "Airflow?");
    std::optional<bool> fire, train;
    if (row != kNoRow) {
        // Any nonzero value counts as true; a missing column or value leaves the flag empty for
        // train_fire_values.
        if (auto v = present_value(segment_state, "active_fire", row)) fire = *v != 0;
        if (auto v = present_value(segment_state, "train_present", row)) train = *v != 0;
    }

    update_shape(shape, "Arrow_ZP02", flow.arrowheads, gui);
    const std::string fire_value(train_fire_values(fire));
    const std::string train_value(train_fire_values(train));
    // Both fill transparencies get the same value.
    update_shape(shape, "Fire", {{"FillForegndTrans", fire_value}, {"FillBkgndTrans", fire_value}}, gui);
    update_shape(shape, "Train", {{"FillForegndTrans", train_value}, {"FillBkgndTrans", train_value}}, gui);
    ZP02_text(flow.text, find_sub_shape(shape, "airflow_text_ZP02", gui));
}

void update_pressure_segment(pugi::xml_node shape, const Map* form3_pressure, StatusSink*) {
    if (!form3_pressure)
        throw shape_error(kPressure, shape, "the results have no fixed pressures (Form 3 was not read)");
    const std::int64_t segment = segment_of(kPressure, shape, "Pressure_Segment");
    const Value* p = form3_pressure->get(MapKey{segment});
    // An absent entry means no fixed pressure; an entry that is no number fails.
    if (p && !p->is_number())
        throw shape_error(
            kPressure, shape,
            "the fixed pressure of segment " + std::to_string(segment) + " is " + p->repr() + ", not a number");

    // No pressure: the text is cleared, the fill pattern set to 0 and the white line style
    // applied.
    if (!p) {
        ZP02_text("", shape);
        update_shape_ZP01(shape, Style{{"FillPattern", "V", "0"}});
        update_shape_ZP01(shape, line_white());
        return;
    }
    const double pressure = p->as_number();
    // White on the black fill, written as value and as formula so that both
    // say the same.
    add_or_update_section(shape, "Character", "0",
                          {{"N", "Color"}, {"V", "#ffffff"}, {"F", "THEMEGUARD(RGB(255,255,255))"}});
    ZP02_text(pressure_text(pressure), shape);
    update_shape_ZP01(shape, Style{{"FillPattern", "V", "1"}});
    update_shape_ZP01(shape, line_black());
    // FlipX mirrors the shape for a negative pressure, while the text shows the magnitude.
    update_shape_ZP01(shape, Style{{"FlipX", "V", pressure < 0 ? "1" : "0"}});
}

}  // namespace kv
