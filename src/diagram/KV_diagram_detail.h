// Internals shared by the diagram modules and their tests: walking page XML
// by local element names, and finding a row of a table by its index values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "KV_paths.h"
#include "KV_results.h"
#include "KV_table.h"

namespace kv::detail {

// The element name without its namespace prefix.
inline std::string_view local_name(pugi::xml_node node) {
    std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The prefix of the element's name with its colon ("v:" or empty).
inline std::string prefix_of(pugi::xml_node node) {
    std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

inline bool is_element(pugi::xml_node node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node) == name;
}

// The node after `node` in document order within `root`'s subtree, or an
// empty node at its end.
inline pugi::xml_node next_in_document(pugi::xml_node node, pugi::xml_node root) {
    if (pugi::xml_node child = node.first_child()) return child;
    while (node && node != root) {
        if (pugi::xml_node next = node.next_sibling()) return next;
        node = node.parent();
    }
    return {};
}

// Calls `fn` on every element below `root` (itself excluded), in document
// order; `fn` returns false to stop.
template <class Fn>
void for_each_element(pugi::xml_node root, Fn&& fn) {
    for (pugi::xml_node n = root.first_child(); n; n = next_in_document(n, root))
        if (n.type() == pugi::node_element && !fn(n)) return;
}

// The first element below `root` for which `pred` holds, or an empty node.
template <class Pred>
pugi::xml_node first_element(pugi::xml_node root, Pred&& pred) {
    pugi::xml_node found;
    for_each_element(root, [&](pugi::xml_node n) {
        if (!pred(n)) return true;
        found = n;
        return false;
    });
    return found;
}

// The first row whose leading index levels equal `key`, or kNoRow.
inline std::size_t index_row(const Table& table, std::initializer_list<double> key) {
    if (key.size() > table.index().size()) return kNoRow;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        std::size_t level = 0;
        bool same = true;
        for (double k : key) {
            if (table.index()[level++].real(r) != k) {
                same = false;
                break;
            }
        }
        if (same) return r;
    }
    return kNoRow;
}

// The output file's name for messages, from the file_path fact.
inline std::string output_file_name(const Meta& meta) {
    const std::optional<std::string> path = meta_text(meta, "file_path");
    if (!path || path->empty()) return "the output file";
    return utf8_filename(path_from_utf8(*path));
}

}  // namespace kv::detail
