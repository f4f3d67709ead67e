#include "KV_file_tools.h"

namespace kv {

bool save_h5_file(const Data&, const Meta&, const Settings*) {
    throw StoreError("HDF5 results files are not available in this build yet");
}
Results read_h5_file(const std::filesystem::path&, const std::vector<std::string>&, const std::vector<std::string>&,
                     bool) {
    throw StoreError("HDF5 results files are not available in this build yet");
}

}  // namespace kv
