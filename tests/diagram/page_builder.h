// Small page XML for the diagram tests: template shapes of each kind with
// their user rows and sub-shapes, a parser with the options the diagram
// uses, lookups by shape name and a status sink that keeps its lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "KV_status.h"

namespace kv::test {

inline constexpr const char* kVisioNamespace = "http://schemas.microsoft.com/office/visio/2012/main";

struct StatusLines : StatusSink {
    std::vector<std::string> lines;
    void gui_text(std::string_view t) override { lines.emplace_back(t); }
};

// A parsed page or fragment; fails the test on malformed XML.
std::unique_ptr<pugi::xml_document> parse_xml(const std::string& xml);
// A PageContents in the Visio namespace (default, no prefix) holding `shapes`.
std::string page_xml(const std::string& shapes);
// The node as compact XML (no indentation, no declaration).
std::string raw_xml(pugi::xml_node node);

// <Shape ID= Name=> with `body` (cells, sections, text) and, when `subs` is
// not empty, <Shapes> holding them.
std::string shape_xml(std::string_view name, int id, const std::string& body,
                      const std::vector<std::string>& subs = {});
// <Section N='User'> with one row per (row name, value) pair; each row's
// first cell is Value with that V.
std::string user_rows(const std::vector<std::pair<std::string, std::string>>& rows);
// A Cell with N and V (and F when given).
std::string cell_xml(std::string_view n, std::string_view v, std::string_view f = "");

// Template shapes of each kind, IDs from `id` up, named "<kind> <id>", with
// the kind's user row holding `segment` and every sub-shape the updater
// uses, with cells and old texts to be replaced.
std::string damper_shape(int id, std::string_view segment);
std::string fan_shape(int id, std::string_view segment);
std::string jet_fan_shape(int id, std::string_view segment);
std::string airflow_shape(int id, std::string_view segment);
std::string velocity_shape(int id, std::string_view segment);
std::string temperature_shape(int id, std::string_view segment, std::string_view sub);
std::string tunnel_shape(int id, std::string_view segment);
std::string pressure_shape(int id, std::string_view segment);

// The first shape below `root` named exactly `name`; fails the test when
// there is none.
pugi::xml_node shape_named(pugi::xml_node root, std::string_view name);
// The V (or another attribute) of the shape's own cell `n`, or "<none>".
std::string own_cell(pugi::xml_node shape, std::string_view n, const char* attribute = "V");
// The character content of the shape's own Text element, markers shown as
// their raw XML, or "<none>" without one.
std::string own_text(pugi::xml_node shape);

}  // namespace kv::test
