// The SES output file reader.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KV_results.h"
#include "KV_status.h"

namespace kv {

// A failure that ends the reading of a file. Its text is the one the user
// sees (tagged with the file name where the reader has a text of its own).
class ReaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one SES output file into result tables and per-file facts, reporting
// progress through `gui`. `conversion` is "", "IP_TO_SI" or "SI_TO_IP".
Results parse_file(const std::filesystem::path& file, StatusSink* gui = nullptr, std::string_view conversion = "");

}  // namespace kv
