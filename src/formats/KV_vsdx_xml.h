// The XML of VSDX page parts: parsing that keeps every blank of the texts,
// and writing back in the form drawing programs expect.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace kv {

// The Visio main namespace (2012 schema) and the relationships namespace.
inline constexpr const char* kVisioNamespace = "http://schemas.microsoft.com/office/visio/2012/main";
inline constexpr const char* kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Parses a page part into `doc`. Text made only of blanks is kept (a single
// blank between two markers of a Text element is part of the text). The
// template's XML declaration is not kept: serialise_vsdx_xml() writes its
// own. Throws PackageError naming the part and the byte offset when the
// bytes are not well-formed XML.
void parse_vsdx_xml(std::string_view bytes, std::string_view part_name, pugi::xml_document& doc);

// The document as UTF-8 bytes: the declaration <?xml version="1.0"
// encoding="utf-8"?> and then the nodes exactly as they are, with no
// indentation or line breaks added (so nothing changes inside Text).
// Attribute values come out double-quoted. Element and attribute names are
// written as they are held, so the Visio namespace stays the default
// namespace without prefixes and the relationships namespace keeps its
// prefix "r", as the template has them; elements added without a prefix
// fall in the Visio namespace.
std::string serialise_vsdx_xml(const pugi::xml_document& doc);

}  // namespace kv
