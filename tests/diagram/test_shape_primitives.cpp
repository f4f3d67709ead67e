// Lookups, editing primitives, number texts and the style table of the
// diagram's shape updaters, on small XML fragments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KV_shape_updaters.h"
#include "KV_visio_settings.h"
#include "page_builder.h"

namespace kv {
namespace {

using test::parse_xml;
using test::raw_xml;

// The first element of a parsed fragment.
pugi::xml_node root_of(const std::unique_ptr<pugi::xml_document>& doc) { return doc->document_element(); }

// Compares a node with XML written out by hand, both printed the same way.
void expect_xml(pugi::xml_node node, const std::string& expected) {
    // The expected text is parsed with the same options and both sides are printed raw, so quote
    // style does not matter; structure, attribute order and text must match.
    auto want = parse_xml(expected);
    EXPECT_EQ(raw_xml(node), raw_xml(want->document_element()));
}

// ---- Lookups --------------------------------------------------------------------

TEST(FindSubShape, FirstExactNameInDocumentOrderAtAnyDepthNotTheShapeItself) {
    // The first exact match in document order is ID 3, nested inside Group, which comes before the
    // direct child ID 4. ID 1 carries the name too but is the shape searched from, so it is never
    // returned.
    auto doc = parse_xml(
        "<Shape ID='1' Name='Arrow_ZP02'><Shapes>"
        "<Shape ID='2' Name='Group'><Shapes><Shape ID='3' Name='Arrow_ZP02'/></Shapes></Shape>"
        "<Shape ID='4' Name='Arrow_ZP02'/><Shape ID='5' Name='Arrow_ZP02x'/>"
        "</Shapes></Shape>");
    test::StatusLines gui;
    EXPECT_EQ(std::string(find_sub_shape(root_of(doc), "Arrow_ZP02", &gui).attribute("ID").value()), "3");
    // Names must match whole and with the same case, so a prefix or a lower-case spelling finds
    // nothing.
    EXPECT_FALSE(find_sub_shape(root_of(doc), "Arrow", &gui));
    EXPECT_FALSE(find_sub_shape(root_of(doc), "arrow_zp02", &gui));
    // Plain lookups, found or not, write nothing to the status sink.
    EXPECT_EQ(gui.lines, std::vector<std::string>{});
}

TEST(FindSubShape, ACopyWithVisiosNumberSuffixIsNamedButNotUsed) {
    struct Case {
        const char* subs;
        const char* found_id;  // "" when nothing is found
        bool noted;
    };
    // A copy whose name is the exact name followed by a dot and digits is reported once when no
    // exact shape exists, naming both the copy and the outer shape with their IDs. When an exact
    // name exists as well, that shape is used and nothing is reported. A dot followed by letters,
    // a bare dot, or another base name is neither used nor reported.
    const Case cases[] = {
        {"<Shape ID='7' Name='Arrow_ZP02.23'/>", "", true},
        {"<Shape ID='7' Name='Arrow_ZP02.23'/><Shape ID='8' Name='Arrow_ZP02'/>", "8", false},
        {"<Shape ID='7' Name='Arrow_ZP02.x'/>", "", false},
        {"<Shape ID='7' Name='Arrow_ZP02.'/>", "", false},
        {"<Shape ID='7' Name='Arrow_ZP02_2.23'/>", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subs);
        auto doc = parse_xml(std::string("<Shape ID='1' Name='Airflow 1'><Shapes>") + c.subs + "</Shapes></Shape>");
        test::StatusLines gui;
        // A null node yields an empty ID value, which matches the "" found_id of the not-found
        // cases.
        EXPECT_EQ(std::string(find_sub_shape(root_of(doc), "Arrow_ZP02", &gui).attribute("ID").value()), c.found_id);
        if (c.noted) {
            ASSERT_EQ(gui.lines.size(), 1u);
            EXPECT_NE(gui.lines[0].find("'Arrow_ZP02.23' (ID 7)"), std::string::npos) << gui.lines[0];
            EXPECT_NE(gui.lines[0].find("'Airflow 1' (ID 1)"), std::string::npos) << gui.lines[0];
        } else {
            EXPECT_EQ(gui.lines, std::vector<std::string>{});
        }
    }
}

TEST(FindCell, OwnCellsAndSectionsComeBeforeSubShapes) {
    // The shape's own PinX wins over the sub-shape's, Color is found in a row of the shape's own
    // section, and LineColor exists only in the sub-shape yet is still found. Own cells and
    // sections are therefore searched before sub-shapes.
    auto doc = parse_xml(
        "<Shape ID='1'><Cell N='PinX' V='own'/><Section N='Character'><Row IX='0'><Cell N='Color' V='row'/></Row>"
        "</Section><Shapes><Shape ID='2'><Cell N='PinX' V='sub'/><Cell N='LineColor' V='sub'/></Shape></Shapes>"
        "</Shape>");
    const pugi::xml_node shape = root_of(doc);
    EXPECT_EQ(std::string(find_cell(shape, "PinX").attribute("V").value()), "own");
    EXPECT_EQ(std::string(find_cell(shape, "Color").attribute("V").value()), "row");
    EXPECT_EQ(std::string(find_cell(shape, "LineColor").attribute("V").value()), "sub");
    // A cell absent everywhere gives a null node, not an exception.
    EXPECT_FALSE(find_cell(shape, "FillPattern"));
}

TEST(SegmentNumber, ReadsTheFirstCellOfTheRowAsAWholeNumber) {
    struct Case {
        const char* row;
        long long segment;  // when `error` is empty
        const char* error;
    };
    // The first cell is read whatever its N, so Prompt after Value is ignored. A cell with only a
    // formula and no V yields -1. '12.0' is rejected even though it reads as twelve, because it is
    // not a whole number. A missing cell or row throws with the shape's name and ID in the
    // message.
    const Case cases[] = {
        {"<Row N='Fan_Segment'><Cell N='Value' V='12'/></Row>", 12, ""},
        {"<Row N='Fan_Segment'><Cell N='Value' V='-3'/><Cell N='Prompt' V='9'/></Row>", -3, ""},
        {"<Row N='Fan_Segment'><Cell N='Value' F='Inh'/></Row>", -1, ""},
        {"<Row N='Fan_Segment'><Cell N='Value' V='12.0'/></Row>", 0,
         "shape 'Fan 1' (ID 1): its user row Fan_Segment holds '12.0', which is not a whole segment number"},
        {"<Row N='Fan_Segment'><Cell N='Value' V='A'/></Row>", 0,
         "shape 'Fan 1' (ID 1): its user row Fan_Segment holds 'A', which is not a whole segment number"},
        {"<Row N='Fan_Segment'/>", 0, "shape 'Fan 1' (ID 1): its user row Fan_Segment has no cell"},
        {"<Row N='Damper_Segment'><Cell N='Value' V='4'/></Row>", 0,
         "shape 'Fan 1' (ID 1): it has no user row Fan_Segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        auto doc =
            parse_xml(std::string("<Shape ID='1' Name='Fan 1'><Section N='User'>") + c.row + "</Section></Shape>");
        // Testing the first character checks for a non-empty message without building a string.
        if (*c.error) {
            try {
                segment_number(root_of(doc), "Fan_Segment");
                // Reached only when no exception is thrown; otherwise the catch compares the exact
                // message.
                ADD_FAILURE() << "no exception";
            } catch (const ShapeUpdateError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            EXPECT_EQ(segment_number(root_of(doc), "Fan_Segment"), c.segment);
        }
    }
}

TEST(SegmentNumber, ANamedCellIsLookedUpByName) {
    auto doc = parse_xml(
        "<Shape ID='1'><Section N='User'><Row N='Tunnel_Segment_ZP01'><Cell N='Prompt' V='x'/>"
        "<Cell N='Value' V='106'/></Row></Section></Shape>");
    // With a cell name given, the Value cell is used even though Prompt comes first, and an
    // unknown cell name throws.
    EXPECT_EQ(segment_number(root_of(doc), "Tunnel_Segment_ZP01", "Value"), 106);
    EXPECT_THROW(segment_number(root_of(doc), "Tunnel_Segment_ZP01", "Other"), ShapeUpdateError);
}

// ---- Editing primitives ---------------------------------------------------------

TEST(ZP02Text, ReplacesTheLeadingTextAndKeepsMarkersAndWhatFollowsThem) {
    struct Case {
        const char* text;
        const char* before;
        const char* after;
    };
    // Only the text before the first child element is replaced; that marker and everything after
    // it, including later markers and text, stay. An empty new text removes the leading text, and
    // an empty Text element gains the text. Whitespace-only leading text is replaced like any
    // other, and '<' and '&' come out escaped when printed.
    const Case cases[] = {
        {"new", "<Text>old</Text>", "<Text>new</Text>"},
        {"new", "<Text><cp IX='0'/>old</Text>", "<Text>new<cp IX='0'/>old</Text>"},
        {"new", "<Text>lead<cp IX='0'/>tail<pp IX='0'/>more</Text>",
         "<Text>new<cp IX='0'/>tail<pp IX='0'/>more</Text>"},
        {"new", "<Text><fld IX='0'>field</fld></Text>", "<Text>new<fld IX='0'>field</fld></Text>"},
        {"new", "<Text/>", "<Text>new</Text>"},
        {"", "<Text>old<cp IX='0'/>tail</Text>", "<Text><cp IX='0'/>tail</Text>"},
        {"2\nPA", "<Text>\n  old\n</Text>", "<Text>2\nPA</Text>"},
        {"a < b & c", "<Text>old</Text>", "<Text>a &lt; b &amp; c</Text>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The PinX cell before Text checks that the edit touches Text and leaves the shape's cells
        // alone.
        auto doc = parse_xml(std::string("<Shape ID='1'><Cell N='PinX' V='1'/>") + c.before + "</Shape>");
        ZP02_text(c.text, root_of(doc));
        expect_xml(root_of(doc), std::string("<Shape ID='1'><Cell N='PinX' V='1'/>") + c.after + "</Shape>");
    }
}

TEST(ZP02Text, WritesTheFirstTextInsideTheShapeOrAddsOneAndIgnoresAnEmptyNode) {
    // The group has no text of its own: its first Text is its sub-shape's.
    auto group = parse_xml("<Shape ID='1'><Shapes><Shape ID='2'><Text>sub</Text></Shape></Shapes></Shape>");
    ZP02_text("new", root_of(group));
    expect_xml(root_of(group), "<Shape ID='1'><Shapes><Shape ID='2'><Text>new</Text></Shape></Shapes></Shape>");

    // A master instance without any local content gets a local Text.
    auto instance = parse_xml("<Shape ID='3' Name='airflow_text_ZP02' MasterShape='7'/>");
    ZP02_text("1.5", root_of(instance));
    // The new Text is the instance's only child, so its master content stays inherited apart from
    // the text.
    expect_xml(root_of(instance), "<Shape ID='3' Name='airflow_text_ZP02' MasterShape='7'><Text>1.5</Text></Shape>");

    // A null shape is a no-op here, unlike update_shape_ZP01, which throws.
    ZP02_text("nothing happens", pugi::xml_node());
}

TEST(SchemaOrder, NewElementsGoWhereTheSchemaPutsThemInAShape) {
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // A new cell goes directly after the last existing Cell, or first when there are none, ahead
    // of sections, Text, Shapes and Trigger. A new Text goes after the sections and before Data1
    // or ForeignData. A new section goes after the existing sections and before Text. In the
    // whitespace case the new cell lands right before Shapes, after the whitespace that followed
    // PinX, and no whitespace is added.
    const Case cases[] = {
        {"cell", "<Shape ID='1'><Cell N='PinX' V='1'/><Section N='User'/><Text>t</Text><Shapes/></Shape>",
         "<Shape ID='1'><Cell N='PinX' V='1'/><Cell N='FillPattern' V='1'/><Section N='User'/><Text>t</Text>"
         "<Shapes/></Shape>"},
        {"cell", "<Shape ID='1' Master='2'><Shapes><Shape ID='2' MasterShape='5'/></Shapes></Shape>",
         "<Shape ID='1' Master='2'><Cell N='FillPattern' V='1'/><Shapes><Shape ID='2' MasterShape='5'/></Shapes>"
         "</Shape>"},
        {"cell", "<Shape ID='1'><Trigger N='Refresh'/><Text>t</Text></Shape>",
         "<Shape ID='1'><Cell N='FillPattern' V='1'/><Trigger N='Refresh'/><Text>t</Text></Shape>"},
        {"text", "<Shape ID='1'><Cell N='PinX' V='1'/><Section N='User'/><Data1>d</Data1><Shapes/></Shape>",
         "<Shape ID='1'><Cell N='PinX' V='1'/><Section N='User'/><Text>t</Text><Data1>d</Data1><Shapes/></Shape>"},
        {"text", "<Shape ID='1'><ForeignData/></Shape>", "<Shape ID='1'><Text>t</Text><ForeignData/></Shape>"},
        {"section", "<Shape ID='1'><Cell N='PinX' V='1'/><Section N='User'/><Text>t</Text><Shapes/></Shape>",
         "<Shape ID='1'><Cell N='PinX' V='1'/><Section N='User'/><Section N='Character'><Row IX='0'>"
         "<Cell N='Color' V='#ffffff'/></Row></Section><Text>t</Text><Shapes/></Shape>"},
        // Whitespace kept by the parser stays where it was.
        {"cell", "<Shape ID='1'>\n <Cell N='PinX' V='1'/>\n <Shapes/>\n</Shape>",
         "<Shape ID='1'>\n <Cell N='PinX' V='1'/>\n <Cell N='FillPattern' V='1'/><Shapes/>\n</Shape>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        auto doc = parse_xml(c.before);
        const std::string what = c.what;
        // FillPattern is absent in every cell case, so update_shape_ZP01 has to create it.
        if (what == "cell") update_shape_ZP01(root_of(doc), Style{{"FillPattern", "V", "1"}});
        if (what == "text") ZP02_text("t", root_of(doc));
        if (what == "section")
            add_or_update_section(root_of(doc), "Character", "0", {{"N", "Color"}, {"V", "#ffffff"}});
        expect_xml(root_of(doc), c.after);
    }
}

TEST(SchemaOrder, NewElementsTakeThePrefixOfTheShapeTheyGoInto) {
    // The shape and its children use a v: prefix bound to the namespace, and the created Cell and
    // Text are expected with v: too, so they stay in that namespace.
    auto doc = parse_xml(std::string("<v:Shape xmlns:v='") + test::kVisioNamespace +
                         "' ID='1'><v:Cell N='PinX' V='1'/><v:Shapes/></v:Shape>");
    update_shape_ZP01(root_of(doc), line_black());
    ZP02_text("t", root_of(doc));
    expect_xml(root_of(doc), std::string("<v:Shape xmlns:v='") + test::kVisioNamespace +
                                 "' ID='1'><v:Cell N='PinX' V='1'/><v:Cell N='LineColor' V='#000000' "
                                 "F='THEMEGUARD(RGB(0,0,0))'/><v:Text>t</v:Text><v:Shapes/></v:Shape>");
}

TEST(UpdateShape, SetsValuesKeepsFormulasAddsMissingCellsAndSkipsAMissingSubShape) {
    const std::string before =
        "<Shape ID='1'><Shapes><Shape ID='2' Name='Arrow_ZP02'><Cell N='EndArrow' V='0' F='Inh'/>"
        "<Shapes><Shape ID='3'><Cell N='BeginArrow' V='1'/></Shape></Shapes></Shape></Shapes></Shape>";
    auto doc = parse_xml(before);
    // The existing EndArrow gets the new V but keeps F='Inh'. The new LineWeight is placed after
    // the arrow's last own cell and before its Shapes.
    update_shape(root_of(doc), "Arrow_ZP02", {{"EndArrow", "5"}, {"BeginArrow", "0"}, {"LineWeight", "2"}});
    // BeginArrow is found in the arrow's own sub-shape; LineWeight is new.
    expect_xml(root_of(doc),
               "<Shape ID='1'><Shapes><Shape ID='2' Name='Arrow_ZP02'><Cell N='EndArrow' V='5' F='Inh'/>"
               "<Cell N='LineWeight' V='2'/><Shapes><Shape ID='3'><Cell N='BeginArrow' V='0'/></Shape></Shapes>"
               "</Shape></Shapes></Shape>");

    auto untouched = parse_xml(before);
    // No sub-shape is named Fire, so the call changes nothing and throws nothing.
    update_shape(root_of(untouched), "Fire", {{"FillForegndTrans", "0"}});
    expect_xml(root_of(untouched), before);
}

TEST(UpdateShapeZP01, AppliesSettingsInOrderCreatingACellOnceAndFailsForNoShape) {
    auto doc = parse_xml("<Shape ID='1'><Cell N='LineColor' V='#123456' F='Inh' U='COLOR'/></Shape>");
    // Settings apply in order. The first FillForegnd entry creates the cell with its V, and the
    // second finds that cell and adds F, so FillForegnd appears only once. The existing LineColor
    // keeps its U while both V and F are replaced.
    update_shape_ZP01(root_of(doc), Style{{"FillPattern", "V", "1"},
                                          {"FillForegnd", "V", "#00b050"},
                                          {"FillForegnd", "F", "THEMEGUARD(RGB(0,176,80))"}});
    update_shape_ZP01(root_of(doc), line_white());
    expect_xml(root_of(doc),
               "<Shape ID='1'><Cell N='LineColor' V='#ffffff' F='THEMEGUARD(RGB(255,255,255))' U='COLOR'/>"
               "<Cell N='FillPattern' V='1'/><Cell N='FillForegnd' V='#00b050' F='THEMEGUARD(RGB(0,176,80))'/>"
               "</Shape>");
    // A null shape throws here, whereas ZP02_text ignores it.
    EXPECT_THROW(update_shape_ZP01(pugi::xml_node(), line_black()), ShapeUpdateError);
}

TEST(AddOrUpdateSection, ChangesOnlyTheNamedCellOfTheIndexedRow) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The N pair picks the cell within the row, and the other pairs are written onto that cell.
    const CellValues colour = {{"N", "Color"}, {"V", "#ffffff"}, {"F", "THEMEGUARD(RGB(255,255,255))"}};
    // Only the row with IX='0' is touched, and attributes not given, such as U, stay. A missing
    // row is appended after the existing rows, and a missing cell is appended to its row. A
    // sub-shape's section does not count, so the shape gets its own section before Shapes.
    const Case cases[] = {
        // Row 0 exists: its Color changes, its other cells and row 1 stay.
        {"<Shape ID='1'><Section N='Character'><Row IX='0'><Cell N='Font' V='4'/>"
         "<Cell N='Color' V='#000000' F='Inh' U='COLOR'/></Row><Row IX='1'><Cell N='Color' V='#ff0000'/></Row>"
         "</Section><Text>t</Text></Shape>",
         "<Shape ID='1'><Section N='Character'><Row IX='0'><Cell N='Font' V='4'/>"
         "<Cell N='Color' V='#ffffff' F='THEMEGUARD(RGB(255,255,255))' U='COLOR'/></Row><Row IX='1'>"
         "<Cell N='Color' V='#ff0000'/></Row></Section><Text>t</Text></Shape>"},
        // Only row 1: row 0 is added.
        {"<Shape ID='1'><Section N='Character'><Row IX='1'><Cell N='Color' V='#ff0000'/></Row></Section></Shape>",
         "<Shape ID='1'><Section N='Character'><Row IX='1'><Cell N='Color' V='#ff0000'/></Row><Row IX='0'>"
         "<Cell N='Color' V='#ffffff' F='THEMEGUARD(RGB(255,255,255))'/></Row></Section></Shape>"},
        // Row 0 without Color: the cell is added to it.
        {"<Shape ID='1'><Section N='Character'><Row IX='0'><Cell N='Font' V='4'/></Row></Section></Shape>",
         "<Shape ID='1'><Section N='Character'><Row IX='0'><Cell N='Font' V='4'/>"
         "<Cell N='Color' V='#ffffff' F='THEMEGUARD(RGB(255,255,255))'/></Row></Section></Shape>"},
        // A Character section of a sub-shape is not the shape's own.
        {"<Shape ID='1'><Shapes><Shape ID='2'><Section N='Character'/></Shape></Shapes></Shape>",
         "<Shape ID='1'><Section N='Character'><Row IX='0'><Cell N='Color' V='#ffffff' "
         "F='THEMEGUARD(RGB(255,255,255))'/></Row></Section><Shapes><Shape ID='2'><Section N='Character'/></Shape>"
         "</Shapes></Shape>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        auto doc = parse_xml(c.before);
        add_or_update_section(root_of(doc), "Character", "0", colour);
        expect_xml(root_of(doc), c.after);
    }
}

// ---- Number texts ---------------------------------------------------------------

TEST(NumberTexts, RoundTenthsHalfToEvenInShortestForm) {
    struct Case {
        double value;
        const char* flow;
        const char* temperature;
    };
    // Rounding to tenths works on the shortest decimal text, not on the binary value. 0.35 and
    // 0.15 are stored just below the half yet round up to 0.4 and 0.2, while an exact 0.25 goes to
    // the even 0.2 and 1234.56 becomes 1234.6. Flow texts drop the sign, while temperatures keep
    // it, even as -0.0 for -0.04, and add a suffix.
    const Case cases[] = {
        {-2.25, "2.2", "-2.2\xC2\xB0"},        {0.0, "0.0", "0.0\xC2\xB0"},     {0.25, "0.2", "0.2\xC2\xB0"},
        {0.35, "0.4", "0.4\xC2\xB0"},          {0.15, "0.2", "0.2\xC2\xB0"},    {12.0, "12.0", "12.0\xC2\xB0"},
        {0.3, "0.3", "0.3\xC2\xB0"},           {73.64, "73.6", "73.6\xC2\xB0"}, {-0.04, "0.0", "-0.0\xC2\xB0"},
        {1234.56, "1234.6", "1234.6\xC2\xB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(flow_text(c.value), c.flow);
        EXPECT_EQ(temperature_text(c.value), c.temperature);
    }
}

TEST(NumberTexts, PressuresAreWholeWithALineBreakAndPA) {
    // Values round to whole numbers with halves going to even (2.5 to 2, -3.5 to -4, 0.5 to 0),
    // then the sign is dropped and a line feed and PA follow.
    EXPECT_EQ(pressure_text(2.5), "2\nPA");
    EXPECT_EQ(pressure_text(-3.5), "4\nPA");
    EXPECT_EQ(pressure_text(0.5), "0\nPA");
    EXPECT_EQ(pressure_text(-120.4), "120\nPA");
}

TEST(NumberTexts, ArrowheadsFollowTheSignOfTheFlow) {
    const CellValues forward = {{"EndArrow", "5"}, {"BeginArrow", "0"}};
    const CellValues back = {{"EndArrow", "0"}, {"BeginArrow", "5"}};
    // Only a negative flow reverses the arrowheads; -0.0, zero and no value all point forward.
    EXPECT_EQ(flow_arrowheads(-2.25), back);
    EXPECT_EQ(flow_arrowheads(-0.0), forward);
    EXPECT_EQ(flow_arrowheads(0.0), forward);
    EXPECT_EQ(flow_arrowheads(3.0), forward);
    EXPECT_EQ(flow_arrowheads(std::nullopt), forward);
}

// ---- Style table ----------------------------------------------------------------

TEST(VisioSettings, StylesAreTheCellWritesInOrder) {
    // A missing key records a failure but returns an empty Style, so the comparison after it still
    // runs.
    auto style = [](const StyleGroup& g, MapKey key) {
        const Style* s = g.get(key);
        EXPECT_TRUE(s) << key_text(key);
        return s ? *s : Style{};
    };
    EXPECT_EQ(style(damper_settings(), "CLOSED"),
              (Style{{"LineColor", "V", "#FF0000"}, {"LineColor", "F", "THEMEGUARD(RGB(255,0,0))"}}));
    EXPECT_EQ(style(damper_settings(), "OPEN"),
              (Style{{"LineColor", "V", "#ffffff"}, {"LineColor", "F", "THEMEGUARD(RGB(255,255,255))"}}));
    EXPECT_EQ(style(damper_settings(), "STATUS?"),
              (Style{{"LineColor", "V", "#ffff00"}, {"LineColor", "F", "THEMEGUARD(RGB(255,255,0))"}}));
    EXPECT_EQ(style(fan_settings(), "on"), (Style{{"FillPattern", "V", "1"},
                                                  {"FillForegnd", "V", "#00b050"},
                                                  {"FillForegnd", "F", "THEMEGUARD(RGB(0,176,80))"}}));
    EXPECT_EQ(style(fan_settings(), "off"), (Style{{"FillPattern", "V", "0"},
                                                   {"FillForegnd", "V", "#ffffff"},
                                                   {"FillForegnd", "F", "THEMEGUARD(RGB(255,255,255))"}}));
    EXPECT_EQ(style(fan_settings(), "unknown"), (Style{{"FillPattern", "V", "1"},
                                                       {"FillForegnd", "V", "#ffffff"},
                                                       {"FillForegnd", "F", "THEMEGUARD(RGB(255,255,255))"}}));
    // Integer keys 1 and -1 pick the arrow direction, and 0 has no entry at all.
    EXPECT_EQ(style(fan_settings(), std::int64_t{1}), (Style{{"BeginArrow", "V", "1"}, {"EndArrow", "V", "0"}}));
    EXPECT_EQ(style(fan_settings(), std::int64_t{-1}), (Style{{"BeginArrow", "V", "0"}, {"EndArrow", "V", "1"}}));
    EXPECT_EQ(style(fan_settings(), "fan_arrow_off"), (Style{{"BeginArrow", "V", "0"}, {"EndArrow", "V", "0"}}));
    EXPECT_FALSE(fan_settings().get(MapKey{std::int64_t{0}}));
    EXPECT_EQ(style(jet_fan_power(), "on"),
              (Style{{"FillForegnd", "V", "#00b050"}, {"FillForegnd", "F", "THEMEGUARD(RGB(0,176,80))"}}));
    EXPECT_EQ(style(jet_fan_power(), "off"),
              (Style{{"FillForegnd", "V", "#ffffff"}, {"FillForegnd", "F", "THEMEGUARD(RGB(255,255,255))"}}));
    EXPECT_EQ(line_black(), (Style{{"LineColor", "V", "#000000"}, {"LineColor", "F", "THEMEGUARD(RGB(0,0,0))"}}));
    EXPECT_EQ(line_white(), (Style{{"LineColor", "V", "#ffffff"}, {"LineColor", "F", "THEMEGUARD(RGB(255,255,255))"}}));
    // The fire value text is '0' for true, '1' for false and '0.75' when there is no value.
    EXPECT_EQ(train_fire_values(true), "0");
    EXPECT_EQ(train_fire_values(false), "1");
    EXPECT_EQ(train_fire_values(std::nullopt), "0.75");
}

}  // namespace
}  // namespace kv
