// Names of derived files, the write check, and the HDF5 results file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder of the `file_path` fact joined with its stem and `suffix`.
std::filesystem::path get_results_path2(const Meta& meta, std::string_view suffix);
// `file_path` with its last extension replaced by `suffix` (a dot is put in
// front of a suffix that lacks one).
std::filesystem::path get_file_path_with_suffix(const std::filesystem::path& file_path,
                                                std::string_view suffix = ".h5");
// True when the file can be written now; reports why not otherwise.
bool can_write_file(const std::filesystem::path& file_path, StatusSink* gui);

// Writes the results file beside the output file. Returns false when the
// write check refused the target (nothing written); throws StoreError with
// the failure text when writing fails ("Failed to save H5 file to <path>:
// <cause>"), leaving an earlier file as it was. The file is built in memory
// and written through AtomicFile.
bool save_h5_file(const Data& data, const Meta& meta, const Settings* settings);

// Loads a results file found beside `file_path`; throws StoreError. With
// `read_metadata_attributes`, the file must name its unit system: the fact
// `ses_version` in the `metadata` attribute of /data/SSA, one of "SI", "IP",
// "SI from IP" and "IP from SI". A file without it (written by another tool,
// or damaged) is refused, since every unit label depends on it. Without
// `read_metadata_attributes` only the tables are loaded, and none is needed.
Results read_h5_file(const std::filesystem::path& file_path, const std::vector<std::string>& data_keys = {},
                     const std::vector<std::string>& metadata_keys = {}, bool read_metadata_attributes = true);

// The codes of the tables in the results file that read_h5_file would load
// for `file_path`, in the order in which it loads them, without loading any.
// Throws StoreError with read_h5_file's failure texts.
std::vector<std::string> read_h5_table_codes(const std::filesystem::path& file_path);

}  // namespace kv
