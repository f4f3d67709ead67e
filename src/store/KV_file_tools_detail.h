// Internals of the results file that tests reach directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KV_results.h"
#include "KV_value.h"

namespace kv::detail {

// The HDF5 link name of a table, level or column name: '%' and '/' are
// written as %25 and %2F, and the name "." as %2E, so that any name can be
// a node of its own. h5_node_name reverses it.
std::string h5_link_name(std::string_view name);
std::string h5_node_name(std::string_view link);

// True for a path whose extension is .h5 in any letter case.
bool has_h5_extension(const std::filesystem::path& p);

// The text of the `metadata` attribute: a JSON object of every fact that is
// not a table, in order. Maps and lists are stored as their own JSON text
// (whole-number keys become decimal texts); texts, numbers, flags and the
// empty value are stored as they are. Nothing when there is no such fact.
// Throws StoreError for a value JSON cannot hold (an infinite or NaN real).
std::optional<std::string> metadata_json(const Meta& meta);

// One stored fact as it is restored: a text that begins with "{" or "[" and
// parses as JSON becomes the parsed value (the keys of damper_position and
// form3_pressure back to whole numbers); any other value stays as it is.
Value restore_fact(std::string_view name, const Value& stored);

// Adds the facts of a `metadata` attribute to `meta`, skipping names that are
// already there. Throws when the text is not a JSON object.
void restore_metadata(std::string_view json_text, Meta& meta);

}  // namespace kv::detail
