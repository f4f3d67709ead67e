// Page XML: what survives a parse and a write, and what a damaged part says.
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "KV_vsdx_package.h"
#include "KV_vsdx_xml.h"
#include "vsdx_test_support.h"

namespace kv {
namespace {

// Every case is parsed under the same page part name, which appears in the error messages tested
// below.
std::string round_trip(std::string_view bytes) {
    pugi::xml_document doc;
    parse_vsdx_xml(bytes, "visio/pages/page1.xml", doc);
    return serialise_vsdx_xml(doc);
}

TEST(VsdxXml, WritesOneUtf8DeclarationAndTheNodesAsTheyWere) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Every output must start with this one declaration, whatever the input declared: double
    // quotes, utf-8 in lower case, and nothing after it, not even the line break the first case
    // has.
    const std::string decl = R"(<?xml version="1.0" encoding="utf-8"?>)";
    // The Visio namespace is written as the default namespace, with no prefix.
    const std::string ns = R"(xmlns="http://schemas.microsoft.com/office/visio/2012/main")";
    // The relationships namespace is written under the prefix r, even when the input used another
    // prefix such as rel.
    const std::string rel = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    // In the escaping case a double quote and < are escaped in attributes while > and the
    // apostrophe are written bare, and in text &gt; stays escaped while quotes are bare; CR LF in
    // text becomes LF while &#10; and &#13; in attributes stay references; in the prefixed case v:
    // is dropped and rel: becomes r:.
    const Case cases[] = {
        {"a page as drawing programs write it: single quotes, xml:space, blanks between markers",
         "<?xml version='1.0' encoding='utf-8' ?>\r\n<PageContents xmlns='http://schemas.microsoft.com/office/visio/"
         "2012/main' xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships' "
         "xml:space='preserve'><Shapes><Shape ID='1' Name='Box'><Cell N='PinX' V='1.5' F='Inh'/>"
         "<Text><cp IX='0'/> <pp IX='0'/>  two blanks\n</Text></Shape></Shapes></PageContents>",
         decl + "<PageContents " + ns + " " + rel +
             R"( xml:space="preserve"><Shapes><Shape ID="1" Name="Box"><Cell N="PinX" V="1.5" F="Inh"/>)" +
             "<Text><cp IX=\"0\"/> <pp IX=\"0\"/>  two blanks\n</Text></Shape></Shapes></PageContents>"},
        {"no declaration at all", "<Pages/>", decl + "<Pages/>"},
        {"a declaration of another encoding, in that encoding",
         std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Text>caf\xE9</Text>"),
         decl + "<Text>caf\xC3\xA9</Text>"},
        {"characters that must be escaped, in text and in attributes",
         R"(<Cell N='Prompt' V='a "quoted" &lt;b&gt; &amp; it&apos;s'>1 &lt; 2 &amp;&amp; 3 &gt; 2 it's "so"</Cell>)",
         decl +
             R"(<Cell N="Prompt" V="a &quot;quoted&quot; &lt;b> &amp; it's">1 &lt; 2 &amp;&amp; 3 &gt; 2 it's "so"</Cell>)"},
        {"line breaks as character references in an attribute, a tab and a line break in text",
         "<Cell F='IF(A,&#10;B)' V='x&#13;y'>a\tb\r\nc</Cell>",
         decl + "<Cell F=\"IF(A,&#10;B)\" V=\"x&#13;y\">a\tb\nc</Cell>"},
        {"a comment, a processing instruction and CDATA", "<Text><!-- kept --><?pi kept?><![CDATA[<raw> & ]]></Text>",
         decl + "<Text><!-- kept --><?pi kept?><![CDATA[<raw> & ]]></Text>"},
        {"a prefixed Visio namespace and a relationships prefix other than r",
         "<v:PageContents xmlns:v='http://schemas.microsoft.com/office/visio/2012/main' "
         "xmlns:rel='http://schemas.openxmlformats.org/officeDocument/2006/relationships'>"
         "<v:Shapes><v:Shape ID='1'><v:Text>t</v:Text><v:ForeignData rel:id='rId1'/></v:Shape></v:Shapes>"
         "</v:PageContents>",
         decl + "<PageContents " + ns + " " + rel +
             R"(><Shapes><Shape ID="1"><Text>t</Text><ForeignData r:id="rId1"/></Shape></Shapes></PageContents>)"},
    };
    // Each mismatch is reported with the case's description and the loop goes on, so one run shows
    // every failing case.
    for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.what;
}

TEST(VsdxXml, AddedElementsWithoutPrefixFallInTheVisioNamespace) {
    pugi::xml_document doc;
    parse_vsdx_xml(
        "<PageContents xmlns='http://schemas.microsoft.com/office/visio/2012/main'><Shapes><Shape ID='1'/></Shapes>"
        "</PageContents>",
        "visio/pages/page1.xml", doc);
    // Elements appended with no prefix carry no xmlns of their own, so they take the default
    // namespace of PageContents, and the output must not add one.
    pugi::xml_node shape = doc.document_element().child("Shapes").child("Shape");
    pugi::xml_node text = shape.append_child("Text");
    text.append_child("cp").append_attribute("IX").set_value("0");
    // The text node holding one blank must be written as it is, not trimmed, so the space between
    // cp and pp survives.
    text.append_child(pugi::node_pcdata).set_value(" ");
    text.append_child("pp").append_attribute("IX").set_value("0");
    text.append_child(pugi::node_pcdata).set_value("100.0 m3/s");
    EXPECT_EQ(serialise_vsdx_xml(doc),
              R"(<?xml version="1.0" encoding="utf-8"?><PageContents xmlns="http://schemas.microsoft.com/office/)"
              R"(visio/2012/main"><Shapes><Shape ID="1"><Text><cp IX="0"/> <pp IX="0"/>100.0 m3/s</Text></Shape>)"
              R"(</Shapes></PageContents>)");
}

TEST(VsdxXml, APartThatIsNotWellFormedNamesThePartAndTheByte) {
    struct Case {
        std::string in;
        std::string message;
    };
    // Offsets are where the parser stopped: 24 is the 14 bytes of <PageContents> plus the 8 of
    // <Shapes> plus the two of </, which lands on the closing tag's name; 23 is the name Shape
    // after its <; empty input gives 0 and "not XML" gives 7, its length.
    const Case cases[] = {
        {"<PageContents><Shapes></PageContents>",
         "The page part visio/pages/page1.xml is not well-formed XML (at byte 24: Start-end tags mismatch)"},
        {"<PageContents><Shapes><Shape ID='1' ID='2'/></Shapes></PageContents>",
         "The page part visio/pages/page1.xml is not well-formed XML (at byte 23: the element Shape has the "
         "attribute ID twice)"},
        {"", "The page part visio/pages/page1.xml is not well-formed XML (at byte 0: No document element found)"},
        {"not XML",
         "The page part visio/pages/page1.xml is not well-formed XML (at byte 7: No document element found)"},
    };
    for (const Case& c : cases) {
        pugi::xml_document doc;
        try {
            parse_vsdx_xml(c.in, "visio/pages/page1.xml", doc);
            // Reached only if parsing did not throw, which counts as a failure for that case.
            ADD_FAILURE() << "no error for " << c.in;
        } catch (const PackageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.in;
        }
    }
}

}  // namespace
}  // namespace kv
