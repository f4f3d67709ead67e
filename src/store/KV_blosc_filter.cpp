// The Blosc filter for HDF5: compresses each chunk of a dataset with
// c-blosc on write and decompresses it on read, with the parameter layout of
// filter id 32001 (see KV_blosc_filter.h).
#include "KV_blosc_filter.h"

#include <blosc.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

// Defaults for the optional parameters, as every reader of filter 32001
// assumes them when a dataset leaves them out.
constexpr unsigned kDefaultLevel = 5;
constexpr unsigned kDefaultShuffle = BLOSC_SHUFFLE;
constexpr const char* kDefaultCompressor = BLOSC_BLOSCLZ_COMPNAME;

// set_local keeps whatever parameters past [3] the caller gave; this many
// fit (the layout has 7).
constexpr std::size_t kMaxValues = 16;

// Puts `message` on HDF5's error stack, where the caller's error handling
// finds it as the innermost cause of the failed HDF5 call.
void report(const char* function, const std::string& message) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CALLBACK, "%s", message.c_str());
}

std::string known_compressors() { return blosc_list_compressors(); }

// The compressor name for a code from cd_values[6], or null when this build
// of c-blosc has no such compressor.
const char* compressor_name(unsigned code) {
    const char* name = nullptr;
    if (code > static_cast<unsigned>(std::numeric_limits<int>::max())) return nullptr;
    if (blosc_compcode_to_compname(static_cast<int>(code), &name) < 0) return nullptr;
    return name;
}

// Checks the optional parameters a caller may set; empty when they are fine.
std::string check_settings(std::size_t count, const unsigned values[]) {
    if (count > kBloscLevelValue && values[kBloscLevelValue] > 9)
        return "Blosc compression level " + std::to_string(values[kBloscLevelValue]) +
               " is out of range: use 0 (none) to 9 (most)";
    if (count > kBloscShuffleValue && values[kBloscShuffleValue] > BLOSC_BITSHUFFLE)
        return "Blosc shuffle setting " + std::to_string(values[kBloscShuffleValue]) +
               " is unknown: use 0 (none), 1 (byte shuffle) or 2 (bit shuffle)";
    if (count > kBloscCompressorValue && !compressor_name(values[kBloscCompressorValue]))
        return "Blosc compressor code " + std::to_string(values[kBloscCompressorValue]) +
               " is not one this build of c-blosc has (it has " + known_compressors() + ")";
    return {};
}

// Fills in the parameters that depend on the dataset: the filter revision
// and Blosc format, the type size that shuffle works on, and the size of a
// whole chunk in bytes.
herr_t set_local(hid_t dcpl, hid_t type, hid_t /*chunk_space*/) noexcept {
    constexpr const char* fn = "kv::blosc set_local";
    try {
        unsigned flags = 0;
        std::size_t count = kMaxValues;
        unsigned values[kMaxValues] = {};
        if (H5Pget_filter_by_id2(dcpl, kBloscFilterId, &flags, &count, values, 0, nullptr, nullptr) < 0) {
            report(fn, "cannot read the Blosc filter's settings of the new dataset");
            return -1;
        }
        if (count > kMaxValues) {
            report(fn, "the Blosc filter was given " + std::to_string(count) + " parameters, more than the " +
                           std::to_string(kMaxValues) + " it keeps (it uses " +
                           std::to_string(static_cast<unsigned>(kBloscValueCount)) + ")");
            return -1;
        }
        if (std::string problem = check_settings(count, values); !problem.empty()) {
            report(fn, problem);
            return -1;
        }

        const std::size_t type_bytes = H5Tget_size(type);
        if (type_bytes == 0) {
            report(fn, "cannot read the size of the new dataset's element type");
            return -1;
        }
        // Shuffle groups the bytes of each element; for an array type that
        // is each element of the array.
        std::size_t shuffle_bytes = type_bytes;
        if (H5Tget_class(type) == H5T_ARRAY) {
            const hid_t base = H5Tget_super(type);
            if (base >= 0) {
                const std::size_t base_bytes = H5Tget_size(base);
                if (base_bytes > 0) shuffle_bytes = base_bytes;
                H5Tclose(base);
            }
        }
        // Blosc keeps the type size in one byte; larger types are compressed
        // as plain bytes.
        if (shuffle_bytes > BLOSC_MAX_TYPESIZE) shuffle_bytes = 1;

        hsize_t dims[H5S_MAX_RANK] = {};
        const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims);
        if (rank <= 0) {
            report(fn, "Blosc compression needs a chunked dataset; set a chunk shape with H5Pset_chunk");
            return -1;
        }
        std::uint64_t chunk_bytes = type_bytes;
        for (int i = 0; i < rank; ++i) {
            if (dims[i] != 0 && chunk_bytes > std::numeric_limits<std::uint64_t>::max() / dims[i]) {
                chunk_bytes = std::numeric_limits<std::uint64_t>::max();
                break;
            }
            chunk_bytes *= dims[i];
        }
        if (chunk_bytes > static_cast<std::uint64_t>(BLOSC_MAX_BUFFERSIZE)) {
            report(fn, "the dataset's chunks would hold " + std::to_string(chunk_bytes) +
                           " bytes; Blosc compresses at most " + std::to_string(BLOSC_MAX_BUFFERSIZE) +
                           " bytes at a time: choose a smaller chunk shape");
            return -1;
        }

        values[kBloscRevisionValue] = kBloscFilterRevision;
        values[kBloscFormatValue] = BLOSC_VERSION_FORMAT;
        values[kBloscTypeSizeValue] = static_cast<unsigned>(shuffle_bytes);
        values[kBloscChunkBytesValue] = static_cast<unsigned>(chunk_bytes);
        if (count <= kBloscChunkBytesValue) count = kBloscChunkBytesValue + 1;
        if (H5Pmodify_filter(dcpl, kBloscFilterId, flags, count, values) < 0) {
            report(fn, "cannot store the Blosc filter's settings of the new dataset");
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        report(fn, std::string("cannot set up Blosc compression: ") + e.what());
        return -1;
    }
}

// Swaps HDF5's buffer for `out` (of `out_size` bytes allocated) holding
// `valid` bytes, and returns `valid`.
std::size_t replace_buffer(void* out, std::size_t out_size, std::size_t valid, std::size_t* buf_size, void** buf) {
    H5free_memory(*buf);
    *buf = out;
    *buf_size = out_size;
    return valid;
}

std::size_t compress(unsigned flags, std::size_t count, const unsigned values[], std::size_t nbytes,
                     std::size_t* buf_size, void** buf) {
    constexpr const char* fn = "kv::blosc compress";
    if (std::string problem = check_settings(count, values); !problem.empty()) {
        report(fn, problem);
        return 0;
    }
    std::size_t type_bytes = count > kBloscTypeSizeValue ? values[kBloscTypeSizeValue] : 1;
    if (type_bytes == 0 || type_bytes > BLOSC_MAX_TYPESIZE) type_bytes = 1;
    const int level = static_cast<int>(count > kBloscLevelValue ? values[kBloscLevelValue] : kDefaultLevel);
    const int shuffle = static_cast<int>(count > kBloscShuffleValue ? values[kBloscShuffleValue] : kDefaultShuffle);
    const char* compressor =
        count > kBloscCompressorValue ? compressor_name(values[kBloscCompressorValue]) : kDefaultCompressor;
    if (nbytes > static_cast<std::size_t>(BLOSC_MAX_BUFFERSIZE)) {
        report(fn, "a chunk of " + std::to_string(nbytes) + " bytes is larger than Blosc compresses at once (" +
                       std::to_string(BLOSC_MAX_BUFFERSIZE) + " bytes)");
        return 0;
    }

    // An optional filter may give up on a chunk: HDF5 then stores it as it
    // is and marks it as not filtered, so a chunk that does not shrink is
    // not worth storing compressed. A mandatory filter must always deliver,
    // and with room for Blosc's overhead compression cannot fail (a chunk
    // that does not shrink is then stored copied inside a Blosc frame).
    const bool optional = (flags & H5Z_FLAG_OPTIONAL) != 0;
    const std::size_t out_size = optional ? nbytes : nbytes + BLOSC_MAX_OVERHEAD;
    void* out = H5allocate_memory(out_size, false);
    if (!out) {
        report(fn, "out of memory for a compressed chunk of up to " + std::to_string(out_size) + " bytes");
        return 0;
    }
    const int n = blosc_compress_ctx(level, shuffle, type_bytes, nbytes, *buf, out, out_size, compressor, 0, 1);
    if (n <= 0 || (optional && static_cast<std::size_t>(n) >= nbytes)) {
        H5free_memory(out);
        // Not shrinking is no error for an optional filter: no message.
        if (n < 0 || !optional)
            report(fn, "c-blosc failed to compress a chunk of " + std::to_string(nbytes) + " bytes with " + compressor +
                           " (error " + std::to_string(n) + ")");
        return 0;
    }
    return replace_buffer(out, out_size, static_cast<std::size_t>(n), buf_size, buf);
}

std::size_t decompress(std::size_t count, const unsigned values[], std::size_t nbytes, std::size_t* buf_size,
                       void** buf) {
    constexpr const char* fn = "kv::blosc decompress";
    const std::string stored = "a stored chunk of " + std::to_string(nbytes) + " bytes";
    if (nbytes < BLOSC_MIN_HEADER_LENGTH) {
        report(fn, stored + " is too short to be Blosc-compressed data (its header alone takes " +
                       std::to_string(BLOSC_MIN_HEADER_LENGTH) + "): the file is damaged");
        return 0;
    }
    // The header states the compressed and the plain size; c-blosc checks
    // them against the bytes actually there before anything is decompressed.
    std::size_t plain = 0;
    if (blosc_cbuffer_validate(*buf, nbytes, &plain) != 0) {
        // c-blosc reads the sizes as zero from a header of a format it does
        // not know.
        std::size_t header_plain = 0, header_compressed = 0, block = 0;
        blosc_cbuffer_sizes(*buf, &header_plain, &header_compressed, &block);
        if (header_plain == 0 && header_compressed == 0)
            report(fn, stored + " does not start with a Blosc header that c-blosc " + blosc_get_version_string() +
                           " can read: the file is damaged");
        else
            report(fn, stored + " is not valid Blosc data (its header states " + std::to_string(header_compressed) +
                           " compressed bytes for " + std::to_string(header_plain) +
                           " plain ones): the file is damaged");
        return 0;
    }
    // HDF5 takes the result for a whole chunk; one that comes out shorter
    // would leave it reading past the end of the buffer. (A longer one is
    // let through: for variable-length elements the stored chunk is larger
    // than the type size suggests.)
    const std::size_t expected = count > kBloscChunkBytesValue ? values[kBloscChunkBytesValue] : 0;
    if (plain == 0 || plain < expected) {
        report(fn, stored + " decompresses to " + std::to_string(plain) + " bytes, but the dataset's chunks hold " +
                       std::to_string(expected) + ": the file is damaged");
        return 0;
    }
    void* out = H5allocate_memory(plain, false);
    if (!out) {
        report(fn, "out of memory for a decompressed chunk of " + std::to_string(plain) + " bytes");
        return 0;
    }
    const int n = blosc_decompress_ctx(*buf, out, plain, 1);
    if (n < 0 || static_cast<std::size_t>(n) != plain) {
        H5free_memory(out);
        report(fn,
               stored + " could not be decompressed (c-blosc error " + std::to_string(n) + "): the file is damaged");
        return 0;
    }
    return replace_buffer(out, plain, plain, buf_size, buf);
}

// HDF5's entry point: 0 reports a failure and leaves the buffer alone.
std::size_t filter(unsigned flags, std::size_t count, const unsigned values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) noexcept {
    try {
        if (flags & H5Z_FLAG_REVERSE) return decompress(count, values, nbytes, buf_size, buf);
        return compress(flags, count, values, nbytes, buf_size, buf);
    } catch (const std::exception& e) {
        report("kv::blosc filter", std::string("Blosc filter failed: ") + e.what());
        return 0;
    }
}

herr_t collect_innermost(unsigned, const H5E_error2_t* err, void* data) {
    // Walking downward, the last entry is the innermost one: the cause.
    *static_cast<std::string*>(data) = err->desc ? err->desc : "";
    return 0;
}

}  // namespace

const H5Z_class2_t& blosc_filter_class() {
    static const H5Z_class2_t cls = {
        H5Z_CLASS_T_VERS,  // version of this structure
        kBloscFilterId,
        1,  // encoder present
        1,  // decoder present
        "blosc",
        nullptr,  // can_apply: every type and chunk shape is fine
        set_local,
        filter,
    };
    return cls;
}

void register_blosc_filter() {
    static std::once_flag once;
    // A throw leaves the flag unset, so the next call tries again.
    std::call_once(once, [] {
        // Keep HDF5 from printing its error stack; the exception says it all.
        H5E_auto2_t print = nullptr;
        void* print_data = nullptr;
        H5Eget_auto2(H5E_DEFAULT, &print, &print_data);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        const bool registered = H5Zregister(&blosc_filter_class()) >= 0 && H5Zfilter_avail(kBloscFilterId) > 0;
        std::string cause;
        if (!registered) {
            H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_innermost, &cause);
            H5Eclear2(H5E_DEFAULT);
        }
        H5Eset_auto2(H5E_DEFAULT, print, print_data);
        if (!registered)
            throw std::runtime_error(
                "the Blosc compression filter (HDF5 filter 32001) could not be registered with "
                "the HDF5 library" +
                (cause.empty() ? std::string() : ": " + cause));
    });
}

}  // namespace kv
