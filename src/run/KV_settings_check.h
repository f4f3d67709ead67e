// The strict check of a run-settings map: every key Kelvane reads, the
// values it allows, the files a run reads and the files it would write. It
// runs before anything is read or written, so that a mistyped setting or a
// missing file ends the run with one clear message instead of a run that
// quietly does something else.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KV_value.h"

namespace kv {

// The problems found in `settings`, one line each (ending in a line feed),
// in the order of the keys. Empty when the settings can be run.
std::vector<std::string> check_settings(const Settings& settings);

// A file a run would write and what it is.
struct PlannedProduct {
    std::string what;  // "results workbook", "results file", ...
    std::filesystem::path path;
};

// The files that processing `file` (of the settings' file type) writes,
// as far as they are known before the file is read.
std::vector<PlannedProduct> planned_products(const Settings& settings, const std::string& file);

// Values the settings allow, for messages and the main window.
const std::vector<std::string>& known_products();
const std::vector<std::string>& known_file_types();

}  // namespace kv
