/*
 * Builds the small page XML strings the diagram tests feed to the updaters, and reads results back
 * out of parsed documents. The string builders nest: cell_xml and user_rows make a shape body, and
 * shape_xml wraps a body and optional sub-shapes into a Shape. The per-kind templates combine
 * these with fixed sub-shape names and consecutive IDs from the given one. page_xml wraps finished
 * shapes into a page, parse_xml turns it into a document, and shape_named, own_cell and own_text
 * inspect the result. Values are pasted in unescaped between single quotes, so a quote, '<' or '&'
 * in them would break the XML.
 */
#include "page_builder.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kv::test {

std::unique_ptr<pugi::xml_document> parse_xml(const std::string& xml) {
    auto doc = std::make_unique<pugi::xml_document>();
    // parse_ws_pcdata keeps whitespace-only text nodes, so blanks between elements survive and
    // show up in raw_xml comparisons.
    const pugi::xml_parse_result r = doc->load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
    // A parse failure is a non-fatal test failure that reports the offset and the whole input, and
    // the document is still returned so the caller carries on.
    EXPECT_TRUE(r) << r.description() << " at offset " << r.offset << " in " << xml;
    return doc;
}

std::string page_xml(const std::string& shapes) {
    return std::string("<PageContents xmlns='") + kVisioNamespace +
           "' xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships' "
           "xml:space='preserve'><Shapes>" +
           shapes + "</Shapes></PageContents>";
}

std::string raw_xml(pugi::xml_node node) {
    std::ostringstream out;
    // An empty indent with format_raw prints the subtree on one line without a declaration, so two
    // nodes print alike only when their structure and text match.
    node.print(out, "", pugi::format_raw);
    return out.str();
}

std::string shape_xml(std::string_view name, int id, const std::string& body, const std::vector<std::string>& subs) {
    // Type is Group exactly when sub-shapes are given; for example, id 5 with one sub gives <Shape
    // ID='5' Type='Group'> followed by a Shapes element.
    std::string out = "<Shape ID='" + std::to_string(id) + "' Type='" + (subs.empty() ? "Shape" : "Group") + "'";
    // An empty name leaves out the Name attribute, which is how the templates make unnamed
    // sub-shapes.
    if (!name.empty()) out += " Name='" + std::string(name) + "'";
    out += ">" + body;
    if (!subs.empty()) {
        out += "<Shapes>";
        for (const auto& s : subs) out += s;
        out += "</Shapes>";
    }
    return out + "</Shape>";
}

std::string cell_xml(std::string_view n, std::string_view v, std::string_view f) {
    std::string out = "<Cell N='" + std::string(n) + "' V='" + std::string(v) + "'";
    // F is written only when non-empty, so a cell cannot be given an empty formula through this
    // helper.
    if (!f.empty()) out += " F='" + std::string(f) + "'";
    return out + "/>";
}

std::string user_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out = "<Section N='User'>";
    for (const auto& [name, value] : rows)
        out += "<Row N='" + name + "'><Cell N='Value' V='" + value + "'/><Cell N='Prompt' V=''/></Row>";
    return out + "</Section>";
}

namespace {

// For example, name_of("Fan", 10) gives "Fan 10", the name each template gives its outer shape.
std::string name_of(std::string_view kind, int id) { return std::string(kind) + " " + std::to_string(id); }

std::string text_shape(std::string_view name, int id) {
    // The PinX cell sits ahead of Text, and 'old' is the text an updater is expected to replace.
    return shape_xml(name, id, cell_xml("PinX", "1") + "<Text>old</Text>");
}

std::string arrow_shape(std::string_view name, int id) {
    // Both arrowheads start at 0 and the line colour carries a formula, so tests can see new
    // values written while F is kept.
    return shape_xml(name, id,
                     cell_xml("BeginArrow", "0") + cell_xml("EndArrow", "0") +
                         cell_xml("LineColor", "#7f7f7f", "THEMEGUARD(RGB(127,127,127))"));
}

std::string filled_shape(std::string_view name, int id) {
    // The fill starts on, with a grey foreground whose formula is Inh.
    return shape_xml(name, id, cell_xml("FillPattern", "1") + cell_xml("FillForegnd", "#7f7f7f", "Inh"));
}

}  // namespace

std::string damper_shape(int id, std::string_view segment) {
    // The closed lines hold a nested group, so some lines sit two levels down.
    const std::string lines =
        shape_xml("Damper_Closed_Lines", id + 2, cell_xml("PinX", "1"),
                  {shape_xml("", id + 3, cell_xml("LineColor", "#000000", "THEMEGUARD(RGB(0,0,0))")),
                   shape_xml("Inner", id + 4, "", {shape_xml("", id + 5, cell_xml("LineWeight", "0.01"))})});
    return shape_xml(name_of("Damper", id), id, user_rows({{"Damper_Segment", std::string(segment)}}),
                     {text_shape("ZP01_Damper_Position", id + 1), lines});
}

std::string fan_shape(int id, std::string_view segment) {
    // The blades group at id+1 holds two unnamed filled shapes at id+2 and id+3, and the centre
    // line takes id+4.
    const std::string blades =
        shape_xml("Fan_Blades", id + 1, "", {filled_shape("", id + 2), filled_shape("", id + 3)});
    return shape_xml(name_of("Fan", id), id, user_rows({{"Fan_Segment", std::string(segment)}}),
                     {blades, arrow_shape("Fan_center_line", id + 4)});
}

std::string jet_fan_shape(int id, std::string_view segment) {
    return shape_xml(name_of("Jet fan", id), id, user_rows({{"Jet_Fan_Segment", std::string(segment)}}),
                     {filled_shape("jet_fan_outter_shell", id + 1), arrow_shape("Arrow_positive", id + 2),
                      arrow_shape("Arrow_negative", id + 3)});
}

std::string airflow_shape(int id, std::string_view segment) {
    return shape_xml(name_of("Airflow", id), id, user_rows({{"Airflow_ZP02", std::string(segment)}}),
                     {arrow_shape("Arrow_ZP02", id + 1), text_shape("airflow_text_ZP02", id + 2)});
}

std::string velocity_shape(int id, std::string_view segment) {
    return shape_xml(name_of("Velocity", id), id, user_rows({{"Velocity_ZP02", std::string(segment)}}),
                     {arrow_shape("Arrow_ZP02", id + 1), text_shape("velocity_text_ZP02", id + 2)});
}

std::string temperature_shape(int id, std::string_view segment, std::string_view sub) {
    // The temperature shape has two user rows, the segment first and then the sub value, and
    // sub-shape IDs id+1 to id+5.
    return shape_xml(
        name_of("Temperature", id), id,
        user_rows({{"Temperature_seg_ZP02", std::string(segment)}, {"temperature_sub_ZP02", std::string(sub)}}),
        {arrow_shape("Arrow_ZP02", id + 1), text_shape("airflow_text_ZP02", id + 2),
         text_shape("air_temp_text_ZP02", id + 3), text_shape("wall_temp_text_ZP02", id + 4),
         text_shape("actual_airflow_text_ZP02", id + 5)});
}

std::string tunnel_shape(int id, std::string_view segment) {
    // The segment is in the row's cell Value, which is not its first cell.
    const std::string row =
        "<Section N='User'><Row N='Tunnel_Segment_ZP01'><Cell N='Prompt' V='x'/><Cell N='Value' V='" +
        std::string(segment) + "'/></Row></Section>";
    return shape_xml(name_of("Tunnel", id), id, row,
                     {arrow_shape("Arrow_ZP02", id + 1), filled_shape("Fire", id + 2), filled_shape("Train", id + 3),
                      text_shape("airflow_text_ZP02", id + 4)});
}

std::string pressure_shape(int id, std::string_view segment) {
    // The pressure shape has no sub-shapes, so it stays Type='Shape', with its cells, user row and
    // text directly inside it.
    return shape_xml(name_of("Pressure", id), id,
                     cell_xml("FlipX", "0") + cell_xml("FillPattern", "0") +
                         cell_xml("LineColor", "#ffffff", "THEMEGUARD(RGB(255,255,255))") +
                         user_rows({{"Pressure_Segment", std::string(segment)}}) + "<Text>old</Text>");
}

pugi::xml_node shape_named(pugi::xml_node root, std::string_view name) {
    // local-name() matches Shape with or without a namespace prefix, and './/' searches every
    // descendant of root but not root itself. The name goes into a quoted literal, so it must not
    // contain a single quote.
    const std::string path = ".//*[local-name()='Shape'][@Name='" + std::string(name) + "']";
    pugi::xml_node n = root.select_node(path.c_str()).node();
    // A missing shape fails the test but still returns the null node, so later lookups on it find
    // nothing instead of crashing.
    EXPECT_TRUE(n) << "no shape named " << name;
    return n;
}

std::string own_cell(pugi::xml_node shape, std::string_view n, const char* attribute) {
    // Only direct children are scanned, so cells inside sections or sub-shapes are never reported.
    for (pugi::xml_node c = shape.first_child(); c; c = c.next_sibling())
        if (std::string_view(c.name()) == "Cell" && std::string_view(c.attribute("N").value()) == n) {
            pugi::xml_attribute a = c.attribute(attribute);
            return a ? a.value() : "<none>";
        }
    return "<none>";
}

std::string own_text(pugi::xml_node shape) {
    pugi::xml_node text = shape.child("Text");
    if (!text) return "<none>";
    std::string out;
    for (pugi::xml_node c = text.first_child(); c; c = c.next_sibling())
        out += c.type() == pugi::node_element ? raw_xml(c) : std::string(c.value());
    return out;
}

}  // namespace kv::test
