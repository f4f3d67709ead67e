// Kelvane's own HDF5 filter for Blosc compression (filter id 32001), built on
// c-blosc alone, so that every platform writes and reads the results file
// with the same code and no HDF5 plugin has to be found at run time.
//
// The filter parameters (cd_values) follow the layout every reader of filter
// 32001 expects:
//   [0] filter revision            (filled in when the dataset is made)
//   [1] Blosc format version       (filled in when the dataset is made)
//   [2] type size in bytes         (filled in; 1 for types over 255 bytes)
//   [3] chunk size in bytes        (filled in)
//   [4] compression level 0-9      (optional, default 5)
//   [5] shuffle: 0 none, 1 byte, 2 bit (optional, default 1)
//   [6] compressor code, as blosc_compname_to_compcode gives it
//       (optional, default blosclz)
// Give H5Pset_filter the values up to the last one you want to set; [0]-[3]
// may be zero, they are replaced when the dataset is created.
#pragma once

#include <hdf5.h>

namespace kv {

// The HDF5 filter id registered for Blosc.
inline constexpr H5Z_filter_t kBloscFilterId = 32001;

// The revision of the filter's parameter layout written to cd_values[0]:
// revision 2 has the compressor code in cd_values[6].
inline constexpr unsigned kBloscFilterRevision = 2;

// Indices into the filter's parameters.
enum BloscFilterValue : unsigned {
    kBloscRevisionValue = 0,
    kBloscFormatValue = 1,
    kBloscTypeSizeValue = 2,
    kBloscChunkBytesValue = 3,
    kBloscLevelValue = 4,
    kBloscShuffleValue = 5,
    kBloscCompressorValue = 6,
    kBloscValueCount = 7,
};

// The filter's description for H5Zregister. register_blosc_filter() is the
// usual way in; this is for code that has to register it again itself (after
// H5Zunregister, for example).
const H5Z_class2_t& blosc_filter_class();

// Registers the filter with this process's HDF5 library. The first call
// registers it; later calls (from any thread) do nothing. Throws
// std::runtime_error naming the cause when HDF5 refuses the filter (a later
// call then tries again).
void register_blosc_filter();

}  // namespace kv
