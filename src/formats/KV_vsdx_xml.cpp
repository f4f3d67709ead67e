#include "KV_vsdx_xml.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "KV_vsdx_package.h"

namespace kv {

namespace {

// Blank-only text is kept (parse_ws_pcdata); so are comments and processing
// instructions, so that a part comes back as it was.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

std::string_view prefix_of(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view local_of(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

template <class F>
void for_each_element(pugi::xml_node root, F&& f) {
    for (pugi::xml_node n = root; n;) {
        if (n.type() == pugi::node_element) f(n);
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (!n || n == root) break;
        n = n.next_sibling();
    }
}

// The namespace declarations of the document: prefix ("" for the default
// namespace) and URI, wherever they stand.
std::vector<std::pair<std::string, std::string>> declarations(pugi::xml_node root) {
    std::vector<std::pair<std::string, std::string>> out;
    for_each_element(root, [&](pugi::xml_node e) {
        for (pugi::xml_attribute a : e.attributes()) {
            const std::string_view name = a.name();
            if (name == "xmlns")
                out.emplace_back("", a.value());
            else if (name.substr(0, 6) == "xmlns:")
                out.emplace_back(std::string(name.substr(6)), a.value());
        }
    });
    return out;
}

// A part written with a prefix for the Visio namespace, or with another
// prefix than "r" for the relationships namespace, is brought to the form
// the rest of Kelvane looks for (elements found by their plain names, added
// elements without a prefix). Parts already in that form, as drawing
// programs write them, are left exactly as they are. A part whose prefixes
// cannot be renamed safely (another default namespace, "r" bound elsewhere)
// is also left as it is.
void normalise_namespaces(pugi::xml_document& doc) {
    pugi::xml_node root = doc.document_element();
    if (!root) return;
    const auto decls = declarations(root);
    std::set<std::string> visio_prefixes, rel_prefixes;
    bool other_default = false, r_elsewhere = false, r_is_rel = false;
    for (const auto& [prefix, uri] : decls) {
        if (uri == kVisioNamespace && !prefix.empty()) visio_prefixes.insert(prefix);
        if (prefix.empty() && uri != kVisioNamespace) other_default = true;
        if (uri == kRelationshipsNamespace && prefix != "r") rel_prefixes.insert(prefix);
        if (prefix == "r") (uri == kRelationshipsNamespace ? r_is_rel : r_elsewhere) = true;
    }
    if (other_default) visio_prefixes.clear();
    if (r_elsewhere) rel_prefixes.clear();
    if (visio_prefixes.empty() && rel_prefixes.empty()) return;

    for_each_element(root, [&](pugi::xml_node e) {
        const std::string name = e.name();
        const std::string prefix(prefix_of(name));
        if (visio_prefixes.count(prefix)) e.set_name(std::string(local_of(name)).c_str());
        if (rel_prefixes.count(prefix)) e.set_name(("r:" + std::string(local_of(name))).c_str());
        std::vector<pugi::xml_attribute> drop;
        for (pugi::xml_attribute a : e.attributes()) {
            const std::string aname = a.name();
            if (aname.substr(0, 6) == "xmlns:") {
                const std::string declared = aname.substr(6);
                if (visio_prefixes.count(declared) || (rel_prefixes.count(declared) && r_is_rel))
                    drop.push_back(a);
                else if (rel_prefixes.count(declared))
                    e.attribute("xmlns:r") ? drop.push_back(a) : void(a.set_name("xmlns:r"));
                continue;
            }
            if (rel_prefixes.count(std::string(prefix_of(aname))))
                a.set_name(("r:" + std::string(local_of(aname))).c_str());
        }
        for (pugi::xml_attribute a : drop) e.remove_attribute(a);
    });
    if (!visio_prefixes.empty() && !root.attribute("xmlns")) {
        pugi::xml_attribute a = root.prepend_attribute("xmlns");
        a.set_value(kVisioNamespace);
    }
    // Several prefixes for the relationships namespace become one declaration.
    if (!rel_prefixes.empty() && !r_is_rel && !root.attribute("xmlns:r")) {
        root.append_attribute("xmlns:r").set_value(kRelationshipsNamespace);
    }
}

// pugixml takes an element with the same attribute twice; XML does not,
// and neither would a drawing program that opens the written part.
void refuse_repeated_attributes(const pugi::xml_document& doc, std::string_view part_name) {
    for_each_element(doc.document_element(), [&](pugi::xml_node e) {
        for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
            for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute())
                if (std::strcmp(a.name(), b.name()) == 0)
                    throw PackageError("The page part " + std::string(part_name) + " is not well-formed XML (at byte " +
                                       std::to_string(e.offset_debug()) + ": the element " + e.name() +
                                       " has the attribute " + a.name() + " twice)");
    });
}

class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, std::size_t size) override { out_.append(static_cast<const char*>(data), size); }

private:
    std::string& out_;
};

}  // namespace

void parse_vsdx_xml(std::string_view bytes, std::string_view part_name, pugi::xml_document& doc) {
    const pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
    if (!r) {
        doc.reset();
        throw PackageError("The page part " + std::string(part_name) + " is not well-formed XML (at byte " +
                           std::to_string(r.offset) + ": " + r.description() + ")");
    }
    try {
        refuse_repeated_attributes(doc, part_name);
    } catch (const PackageError&) {
        doc.reset();
        throw;
    }
    normalise_namespaces(doc);
}

std::string serialise_vsdx_xml(const pugi::xml_document& doc) {
    std::string out(kDeclaration);
    StringWriter writer(out);
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        // Only our own declaration is written, whatever the document holds.
        if (n.type() == pugi::node_declaration) continue;
        n.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    }
    return out;
}

}  // namespace kv
