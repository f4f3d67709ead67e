// The HDF5 results file: one group per table, one compressed 1-D dataset per
// index level and per column. docs/results-file.md describes the layout.
#include <hdf5.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <thread>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <blosc.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <nlohmann/json.hpp>

#include "KV_atomic_file.h"
#include "KV_blosc_filter.h"
#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_profile.h"
#include "KV_threads.h"
#include "KV_file_tools_detail.h"
#include "KV_log.h"

namespace kv {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// ---- HDF5 plumbing --------------------------------------------------------------

class H5Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

herr_t collect_error(unsigned, const H5E_error2_t* err, void* data) {
    auto* out = static_cast<std::string*>(data);
    // Walking downward, the last entry is the innermost one: the actual cause.
    *out = err->desc ? err->desc : "";
    return 0;
}

// The innermost message of HDF5's error stack, which names the real cause
// (for example the operating system's refusal to open a file).
std::string hdf5_cause() {
    std::string cause;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &cause);
    H5Eclear2(H5E_DEFAULT);
    return cause;
}

[[noreturn]] void fail(const std::string& what) {
    std::string cause = hdf5_cause();
    throw H5Failure(cause.empty() ? what : what + " (" + cause + ")");
}

// An HDF5 identifier of one kind, closed with that kind's own function when
// it goes out of scope. (H5Idec_ref is no substitute: when closing a dataset
// fails, it leaves a half-closed object that HDF5 trips over at exit.)
template <herr_t (*Close)(hid_t)>
class Handle {
public:
    Handle() = default;
    explicit Handle(hid_t id) : id_(id) {}
    ~Handle() {
        if (id_ >= 0) Close(id_);
    }
    Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            if (id_ >= 0) Close(id_);
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t get() const { return id_; }
    operator hid_t() const { return id_; }
    // Closes the object now and returns HDF5's result: while writing, a close
    // that fails means the file is not whole.
    herr_t close() { return id_ >= 0 ? Close(std::exchange(id_, H5I_INVALID_HID)) : 0; }

private:
    hid_t id_ = H5I_INVALID_HID;
};

using File = Handle<H5Fclose>;
using Group = Handle<H5Gclose>;
using Dataset = Handle<H5Dclose>;
using Attribute = Handle<H5Aclose>;
using Space = Handle<H5Sclose>;
using Type = Handle<H5Tclose>;
using PropList = Handle<H5Pclose>;

template <class H>
H checked(hid_t id, const std::string& what) {
    if (id < 0) fail(what);
    return H(id);
}

void checked(herr_t status, const std::string& what) {
    if (status < 0) fail(what);
}

// HDF5 prints its error stack to standard error by default; we turn every
// failure into one exception text instead. Restores the previous handler.
class QuietHdf5Errors {
public:
    QuietHdf5Errors() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5Errors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietHdf5Errors(const QuietHdf5Errors&) = delete;
    QuietHdf5Errors& operator=(const QuietHdf5Errors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// The filter the datasets are compressed with: Kelvane's own Blosc filter.
constexpr H5Z_filter_t FILTER_BLOSC = kBloscFilterId;

// Registers the Blosc filter with the HDF5 library of this process, once.
void require_blosc() {
    try {
        register_blosc_filter();
    } catch (const std::exception& e) {
        throw H5Failure(e.what());
    }
}

// File access: lock files as HDF5 does by default, but do not fail on file
// systems that do not support locking (some network shares).
PropList file_access_list() {
    PropList fapl = checked<PropList>(H5Pcreate(H5P_FILE_ACCESS), "cannot make a file access list");
#if H5_VERSION_GE(1, 10, 7)
    checked(H5Pset_file_locking(fapl, true, true), "cannot set file locking");
#endif
    return fapl;
}

Type utf8_vlen_string_type() {
    Type t = checked<Type>(H5Tcopy(H5T_C_S1), "cannot make a string type");
    checked(H5Tset_size(t, H5T_VARIABLE), "cannot make a string type");
    checked(H5Tset_cset(t, H5T_CSET_UTF8), "cannot make a string type");
    return t;
}

Type fixed_string_type(std::size_t width) {
    Type t = checked<Type>(H5Tcopy(H5T_C_S1), "cannot make a string type");
    checked(H5Tset_size(t, width), "cannot make a string type");
    checked(H5Tset_strpad(t, H5T_STR_NULLPAD), "cannot make a string type");
    checked(H5Tset_cset(t, H5T_CSET_UTF8), "cannot make a string type");
    return t;
}

// The memory type for reading texts of the string type `ftype`: the same
// character set (HDF5 converts between none), NUL-padded when fixed-width.
Type string_read_type(hid_t ftype) {
    Type t = checked<Type>(H5Tcopy(ftype), "cannot make a string type");
    if (H5Tis_variable_str(t) <= 0) checked(H5Tset_strpad(t, H5T_STR_NULLPAD), "cannot make a string type");
    return t;
}

bool has_link(hid_t loc, const std::string& name) {
    htri_t r = H5Lexists(loc, name.c_str(), H5P_DEFAULT);
    if (r < 0) fail("cannot look for '" + name + "'");
    return r > 0;
}

// ---- attributes ------------------------------------------------------------------

void write_text_attribute(hid_t loc, const char* name, const std::string& text) {
    Type type = utf8_vlen_string_type();
    Space space = checked<Space>(H5Screate(H5S_SCALAR), "cannot make a dataspace");
    Attribute attr = checked<Attribute>(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT),
                                        std::string("cannot create the attribute '") + name + "'");
    const char* p = text.c_str();
    checked(H5Awrite(attr, type, &p), std::string("cannot write the attribute '") + name + "'");
    checked(attr.close(), std::string("cannot write the attribute '") + name + "'");
}

void write_names_attribute(hid_t loc, const char* name, const std::vector<std::string>& names) {
    Type type = utf8_vlen_string_type();
    hsize_t n = names.size();
    Space space = checked<Space>(H5Screate_simple(1, &n, nullptr), "cannot make a dataspace");
    Attribute attr = checked<Attribute>(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT),
                                        std::string("cannot create the attribute '") + name + "'");
    std::vector<const char*> ptrs;
    ptrs.reserve(names.size());
    for (const auto& s : names) ptrs.push_back(s.c_str());
    checked(H5Awrite(attr, type, ptrs.data()), std::string("cannot write the attribute '") + name + "'");
    checked(attr.close(), std::string("cannot write the attribute '") + name + "'");
}

// Reads a text attribute (scalar or 1-D, variable or fixed length) as texts.
std::vector<std::string> read_text_attribute(hid_t loc, const char* name) {
    Attribute attr =
        checked<Attribute>(H5Aopen(loc, name, H5P_DEFAULT), std::string("cannot open the attribute '") + name + "'");
    Type ftype = checked<Type>(H5Aget_type(attr), "cannot read an attribute type");
    if (H5Tget_class(ftype) != H5T_STRING)
        throw H5Failure(std::string("the attribute '") + name + "' does not hold text");
    Space space = checked<Space>(H5Aget_space(attr), "cannot read an attribute dataspace");
    hssize_t count = H5Sget_simple_extent_npoints(space);
    if (count < 0) fail("cannot read an attribute dataspace");
    std::vector<std::string> out;
    if (count == 0) return out;
    const auto n = static_cast<std::size_t>(count);
    if (H5Tis_variable_str(ftype) > 0) {
        Type mtype = string_read_type(ftype);
        std::vector<char*> ptrs(n, nullptr);
        checked(H5Aread(attr, mtype, ptrs.data()), std::string("cannot read the attribute '") + name + "'");
        for (char* p : ptrs) out.emplace_back(p ? p : "");
        H5Dvlen_reclaim(mtype, space, H5P_DEFAULT, ptrs.data());
    } else {
        std::size_t width = H5Tget_size(ftype);
        Type mtype = string_read_type(ftype);
        std::string buf(n * width, '\0');
        checked(H5Aread(attr, mtype, buf.data()), std::string("cannot read the attribute '") + name + "'");
        for (std::size_t i = 0; i < n; ++i) {
            std::string_view v(buf.data() + i * width, width);
            out.emplace_back(v.substr(0, v.find_last_not_of('\0') + 1));
        }
    }
    return out;
}

// ---- columns -----------------------------------------------------------------------

template <class T>
hid_t native_type() {
    if constexpr (std::is_same_v<T, std::int8_t>) return H5T_NATIVE_INT8;
    if constexpr (std::is_same_v<T, std::int16_t>) return H5T_NATIVE_INT16;
    if constexpr (std::is_same_v<T, std::int32_t>) return H5T_NATIVE_INT32;
    if constexpr (std::is_same_v<T, std::int64_t>) return H5T_NATIVE_INT64;
    if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_NATIVE_UINT8;
    if constexpr (std::is_same_v<T, double>) return H5T_NATIVE_DOUBLE;
}

template <class T>
hid_t file_type() {
    if constexpr (std::is_same_v<T, std::int8_t>) return H5T_STD_I8LE;
    if constexpr (std::is_same_v<T, std::int16_t>) return H5T_STD_I16LE;
    if constexpr (std::is_same_v<T, std::int32_t>) return H5T_STD_I32LE;
    if constexpr (std::is_same_v<T, std::int64_t>) return H5T_STD_I64LE;
    if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_STD_U8LE;
    if constexpr (std::is_same_v<T, double>) return H5T_IEEE_F64LE;
}

// Chunks of about 1 MiB: large enough for Blosc to compress well and for few
// chunk lookups on long tables, small enough to stay in HDF5's chunk cache.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Blosc at level 3; the filter's own defaults for shuffle and codec.
constexpr unsigned kBloscLevel = 3;

// Compresses the chunks of a dataset as its Blosc filter would (level 3,
// byte shuffle, the default codec; a chunk that does not shrink is stored as
// it is, flagged as not filtered) on the work threads, and stores them
// directly: HDF5's own pipeline compresses one chunk at a time and copies
// each once more. The last chunk is whole, its rows past the end zero.
void write_chunks(hid_t dset, const char* data, std::size_t rows, std::size_t element_bytes, std::size_t chunk_rows,
                  const std::string& what) {
    const std::size_t chunk_bytes = chunk_rows * element_bytes;
    const std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    const int typesize = element_bytes > BLOSC_MAX_TYPESIZE ? 1 : static_cast<int>(element_bytes);
    struct Stored {
        std::vector<char> bytes;
        bool raw = false;
    };
    std::vector<Stored> stored(chunks);
    // Each thread compresses into a buffer of its own, used again for each
    // of its chunks, and keeps only the compressed bytes.
    auto compress = [&](std::size_t c, std::vector<char>& scratch) {
        const std::size_t first = c * chunk_rows;
        const std::size_t count = std::min(chunk_rows, rows - first);
        const char* src = data + first * element_bytes;
        std::vector<char> padded;
        if (count < chunk_rows) {
            padded.assign(chunk_bytes, 0);
            std::memcpy(padded.data(), src, count * element_bytes);
            src = padded.data();
        }
        Stored& out = stored[c];
        scratch.resize(chunk_bytes);
        const int n = blosc_compress_ctx(static_cast<int>(kBloscLevel), BLOSC_SHUFFLE, typesize, chunk_bytes, src,
                                         scratch.data(), chunk_bytes, BLOSC_BLOSCLZ_COMPNAME, 0, 1);
        if (n > 0) {
            out.bytes.assign(scratch.data(), scratch.data() + n);
        } else {
            out.raw = true;
            out.bytes.assign(src, src + chunk_bytes);
        }
    };
    std::vector<std::vector<char>> scratch(work_threads());
    for_each_spread(chunks, scratch.size(), [&](std::size_t c, std::size_t slot) { compress(c, scratch[slot]); });
    for (std::size_t c = 0; c < chunks; ++c) {
        const hsize_t offset = static_cast<hsize_t>(c * chunk_rows);
        checked(H5Dwrite_chunk(dset, H5P_DEFAULT, stored[c].raw ? 1u : 0u, &offset, stored[c].bytes.size(),
                               stored[c].bytes.data()),
                "cannot write " + what);
    }
}

// Creates a chunked, Blosc-compressed 1-D dataset of `rows` elements of
// `element_bytes` each and writes `data` (in memory type `mtype`) to it.
void write_dataset(hid_t group, const std::string& link, hid_t ftype, hid_t mtype, std::size_t rows,
                   std::size_t element_bytes, const void* data, const std::string& what) {
    hsize_t dims = rows;
    Space space = checked<Space>(H5Screate_simple(1, &dims, nullptr), "cannot make a dataspace for " + what);
    PropList dcpl = checked<PropList>(H5Pcreate(H5P_DATASET_CREATE), "cannot make a dataset property list");
    hsize_t chunk = std::clamp<hsize_t>(kChunkBytes / std::max<std::size_t>(element_bytes, 1), 1, dims);
    checked(H5Pset_chunk(dcpl, 1, &chunk), "cannot set the chunk size of " + what);
    // cd_values 0-3 are filled in by the filter itself; 4 is the level.
    const unsigned cd_values[5] = {0, 0, 0, 0, kBloscLevel};
    checked(H5Pset_filter(dcpl, FILTER_BLOSC, H5Z_FLAG_OPTIONAL, 5, cd_values),
            "cannot set the compression of " + what);
    checked(H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER), "cannot set the fill time of " + what);
    Dataset dset = checked<Dataset>(H5Dcreate2(group, link.c_str(), ftype, space, H5P_DEFAULT, dcpl, H5P_DEFAULT),
                                    "cannot create the dataset for " + what);
    if (rows > 0 && H5Tequal(ftype, mtype) > 0) {
        write_chunks(dset, static_cast<const char*>(data), rows, element_bytes, static_cast<std::size_t>(chunk), what);
        checked(dset.close(), "cannot write " + what);
        return;
    }
    checked(H5Dwrite(dset, mtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "cannot write " + what);
    // Closing compresses and stores the chunks still in HDF5's chunk cache.
    checked(dset.close(), "cannot write " + what);
}

void write_text_values(hid_t group, const std::string& link, const TextData& t, const std::string& what) {
    const std::size_t rows = t.values.size();
    std::size_t width = 1;  // HDF5 has no zero-width strings
    for (std::size_t i = 0; i < rows; ++i) {
        if (t.missing[i]) continue;
        const std::string& v = t.values[i];
        // Fixed-width strings are padded with NUL bytes, so a text that ends
        // in one would come back shorter.
        if (!v.empty() && v.back() == '\0')
            throw H5Failure(what + " holds a text ending in a NUL character, which the file cannot keep");
        width = std::max(width, v.size());
    }
    std::vector<char> buf(rows * width, '\0');
    for (std::size_t i = 0; i < rows; ++i)
        if (!t.missing[i]) std::memcpy(buf.data() + i * width, t.values[i].data(), t.values[i].size());
    Type type = fixed_string_type(width);
    write_dataset(group, link, type, type, rows, width, buf.data(), what);
}

// Writes one level or column into `values_group`. A text column with
// missing values also gets a flag dataset of the same name in the group
// `missing_name` of `table_group`, made on first use.
void write_column(hid_t values_group, Group& missing_group, hid_t table_group, const char* missing_name,
                  const Column& c, const std::string& what) {
    const std::string link = detail::h5_link_name(c.name());
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TextData>) {
                write_text_values(values_group, link, v, what);
                if (std::none_of(v.missing.begin(), v.missing.end(), [](std::uint8_t m) { return m != 0; })) return;
                if (missing_group.get() < 0)
                    missing_group =
                        checked<Group>(H5Gcreate2(table_group, missing_name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                       std::string("cannot create the group '") + missing_name + "'");
                std::vector<std::uint8_t> flags(v.missing.size());
                for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = v.missing[i] ? 1 : 0;
                write_dataset(missing_group, link, file_type<std::uint8_t>(), native_type<std::uint8_t>(), flags.size(),
                              1, flags.data(), "the missing-value flags of " + what);
            } else {
                using T = typename V::value_type;
                write_dataset(values_group, link, file_type<T>(), native_type<T>(), v.size(), sizeof(T), v.data(),
                              what);
            }
        },
        c.storage());
}

void check_unique_names(const std::vector<std::string>& names, const std::string& what, const std::string& table) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) throw H5Failure("table " + table + " has " + what + " without a name");
        for (std::size_t j = 0; j < i; ++j)
            if (names[i] == names[j])
                throw H5Failure("table " + table + " has two " + what + "s named '" + names[i] + "'");
    }
}

// One table node: a group with the table's name and the names of its index
// levels and columns as attributes, and one dataset per level and column.
void write_table(hid_t parent, const std::string& node, const Table& t) {
    const std::string label = node;
    const auto level_names = t.index_names();
    const auto column_names = t.column_names();
    check_unique_names(level_names, "index level", label);
    check_unique_names(column_names, "column", label);

    Group group =
        checked<Group>(H5Gcreate2(parent, detail::h5_link_name(node).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                       "cannot create the table node " + label);
    write_text_attribute(group, "name", t.name());
    write_names_attribute(group, "index_names", level_names);
    write_names_attribute(group, "column_names", column_names);

    const struct {
        const char* values;
        const char* missing;
        const std::vector<Column>& cols;
        const char* kind;
    } parts[] = {{"index", "index_missing", t.index(), "index level"},
                 {"columns", "columns_missing", t.columns(), "column"}};
    for (const auto& part : parts) {
        Group values = checked<Group>(H5Gcreate2(group, part.values, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                      "cannot create the " + std::string(part.values) + " group of " + label);
        Group missing;
        for (const Column& c : part.cols)
            write_column(values, missing, group, part.missing, c,
                         std::string(part.kind) + " '" + c.name() + "' of table " + label);
        checked(missing.close(), "cannot finish the " + std::string(part.missing) + " group of " + label);
        checked(values.close(), "cannot finish the " + std::string(part.values) + " group of " + label);
    }
    checked(group.close(), "cannot finish the table node " + label);
}

// A loaded table is hundreds of megabytes of fresh memory, and on Linux the
// page faults of touching it 4 KiB at a time cost more than reading and
// decompressing the file. Before a large buffer is first written we ask for
// transparent huge pages on it and have the kernel map it in one call
// (MADV_POPULATE_WRITE, Linux 5.14 on; older kernels refuse it and the pages
// fault in as usual). Both are only advice: nothing changes if refused.
void prepare_for_filling(const void* data, std::size_t bytes) {
#ifdef __linux__
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 64 * kPage) return;  // small buffers come from memory the process already has
    const auto p = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t huge_begin = (p + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t huge_end = (p + bytes) & ~(kHuge - 1);
    if (huge_end > huge_begin) ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t begin = p & ~(kPage - 1);
    const std::uintptr_t end = (p + bytes + kPage - 1) & ~(kPage - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#else
    (void)data;
    (void)bytes;
#endif
}

// A vector of `rows` value-initialised elements, allocated for filling.
template <class T>
std::vector<T> vector_for_filling(std::size_t rows) {
    std::vector<T> v;
    v.reserve(rows);
    prepare_for_filling(v.data(), rows * sizeof(T));
    v.resize(rows);
    return v;
}

// The datasets that save_h5_file writes (1-D, chunked, Blosc as the only
// filter) are loaded in two steps. First their stored chunks are read as
// they are, one dataset after another (HDF5 is used from one thread, and
// the compressed chunks are small). Then each column is made on a work
// thread: its memory taken, its chunks decompressed with Blosc itself and
// its texts built. Most of a load is the fresh memory of the tables, and
// two threads take it in nearly twice as fast as one; HDF5's own filter
// pipeline would also allocate and copy every chunk once more. Any other
// layout is read by HDF5 at once.
struct StoredChunk {
    std::vector<char> bytes;
    bool raw = false;  // Blosc gave up on it (it did not shrink): stored as it is
};

struct StoredColumn {
    std::size_t rows = 0;
    std::size_t element_bytes = 0;
    std::size_t chunk_rows = 0;
    std::vector<StoredChunk> chunks;
};

// True for a 1-D chunked dataset whose only filter is Blosc and whose chunks
// are all there.
bool own_layout(hid_t dset, std::size_t rows, hsize_t& chunk_rows) {
    PropList dcpl = checked<PropList>(H5Dget_create_plist(dset), "cannot read a dataset layout");
    if (H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_chunk(dcpl, 1, &chunk_rows) != 1 || chunk_rows == 0) return false;
    if (H5Pget_nfilters(dcpl) != 1) return false;
    unsigned flags = 0, config = 0;
    std::size_t nvalues = 0;
    if (H5Pget_filter2(dcpl, 0, &flags, &nvalues, nullptr, 0, nullptr, &config) != FILTER_BLOSC) return false;
    hsize_t chunks = 0;
    Space space = checked<Space>(H5Dget_space(dset), "cannot read a dataset size");
    if (H5Dget_num_chunks(dset, space, &chunks) < 0) {
        hdf5_cause();  // not a failure: HDF5 reads it the usual way
        return false;
    }
    return chunks == (rows + chunk_rows - 1) / chunk_rows;
}

// The stored chunks of a dataset in Kelvane's own layout; false (nothing
// read) for any other layout.
bool read_stored_chunks(hid_t dset, std::size_t rows, std::size_t element_bytes, StoredColumn& out,
                        const std::string& what) {
    hsize_t chunk_rows = 0;
    if (rows == 0 || !own_layout(dset, rows, chunk_rows)) return false;
    out.rows = rows;
    out.element_bytes = element_bytes;
    out.chunk_rows = static_cast<std::size_t>(chunk_rows);
    out.chunks.resize((rows + out.chunk_rows - 1) / out.chunk_rows);
    for (std::size_t c = 0; c < out.chunks.size(); ++c) {
        hsize_t offset = static_cast<hsize_t>(c) * chunk_rows;
        hsize_t size = 0;
        checked(H5Dget_chunk_storage_size(dset, &offset, &size), "cannot read the chunks of " + what);
        StoredChunk& chunk = out.chunks[c];
        chunk.bytes.resize(static_cast<std::size_t>(size));
        std::uint32_t skipped = 0;
        checked(H5Dread_chunk(dset, H5P_DEFAULT, &offset, &skipped, chunk.bytes.data()),
                "cannot read the chunks of " + what);
        chunk.raw = (skipped & 1u) != 0;
    }
    return true;
}

// Writes the first `bytes` bytes of a chunk of `chunk_bytes` to `out`
// (straight when the whole chunk is wanted, else through `scratch`); false
// when the chunk is damaged.
bool unpack(const StoredChunk& in, std::size_t bytes, std::size_t chunk_bytes, char* out, std::vector<char>& scratch) {
    if (in.raw) {
        if (in.bytes.size() < bytes) return false;
        std::memcpy(out, in.bytes.data(), bytes);
        return true;
    }
    std::size_t nbytes = 0;
    if (blosc_cbuffer_validate(in.bytes.data(), in.bytes.size(), &nbytes) != 0 || nbytes != chunk_bytes) return false;
    char* target = out;
    if (bytes < chunk_bytes) {
        scratch.resize(chunk_bytes);
        target = scratch.data();
    }
    if (blosc_decompress_ctx(in.bytes.data(), target, nbytes, 1) != static_cast<int>(nbytes)) return false;
    if (target != out) std::memcpy(out, target, bytes);
    return true;
}

// Calls take(bytes, count) for each chunk in turn, decompressed into
// `plain`; false when a chunk is damaged.
template <class Take>
bool unpack_each(const StoredColumn& stored, std::vector<char>& plain, std::vector<char>& scratch, Take take) {
    const std::size_t chunk_bytes = stored.chunk_rows * stored.element_bytes;
    for (std::size_t c = 0; c < stored.chunks.size(); ++c) {
        const std::size_t first = c * stored.chunk_rows;
        const std::size_t count = std::min(stored.chunk_rows, stored.rows - first);
        plain.resize(count * stored.element_bytes);
        if (!unpack(stored.chunks[c], count * stored.element_bytes, chunk_bytes, plain.data(), scratch)) return false;
        take(plain.data(), count);
    }
    return true;
}

// Rows per read of a fixed-width text dataset: whole chunks, so that every
// chunk is decompressed once, into a buffer that stays small.
hsize_t text_rows_per_read(hid_t dset, std::size_t width) {
    PropList dcpl = checked<PropList>(H5Dget_create_plist(dset), "cannot read a dataset layout");
    hsize_t chunk = 0;
    if (H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, 1, &chunk) == 1 && chunk > 0) return chunk;
    return std::max<hsize_t>(1, kChunkBytes / std::max<std::size_t>(width, 1));
}

// Appends one text per fixed-width, NUL-padded element of `bytes`.
void append_fixed_texts(const char* bytes, std::size_t count, std::size_t width, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* p = bytes + i * width;
        std::size_t len = width;
        while (len > 0 && p[len - 1] == '\0') --len;
        out.emplace_back(p, len);
    }
}

// A column being loaded: either made already (`column`) or waiting for its
// stored chunks to be unpacked on a work thread.
struct PendingColumn {
    std::string name;
    std::string what;  // "column 'x' of table /data/SST", for messages
    bool level = false;
    bool stored = false;  // `chunks` holds the column, not yet unpacked
    DType dtype = DType::Real;
    StoredColumn chunks;
    std::vector<std::uint8_t> missing;  // texts: the missing flags, when the file has them
    Column column;
    std::string failure;  // set by a work thread
};

// Marks the missing texts and clears their values.
void apply_missing(TextData& t, std::vector<std::uint8_t> flags) {
    if (flags.empty()) {
        t.missing.assign(t.values.size(), 0);
        return;
    }
    t.missing = std::move(flags);
    for (std::size_t i = 0; i < t.values.size(); ++i)
        if (t.missing[i]) t.values[i].clear();
}

// Makes a stored column (on a work thread): takes its memory and unpacks its
// chunks into it. Sets `failure` instead of throwing.
void unpack_column(PendingColumn& p, std::vector<char>& plain, std::vector<char>& scratch) {
    const StoredColumn& stored = p.chunks;
    bool whole = true;
    auto fill = [&]<class T>(std::type_identity<T>) {
        auto v = vector_for_filling<T>(stored.rows);
        const std::size_t chunk_bytes = stored.chunk_rows * sizeof(T);
        char* dest = reinterpret_cast<char*>(v.data());
        for (std::size_t c = 0; c < stored.chunks.size() && whole; ++c) {
            const std::size_t first = c * stored.chunk_rows;
            const std::size_t count = std::min(stored.chunk_rows, stored.rows - first);
            whole = unpack(stored.chunks[c], count * sizeof(T), chunk_bytes, dest + first * sizeof(T), scratch);
        }
        p.column = Column(p.name, std::move(v));
    };
    switch (p.dtype) {
        case DType::Int8:
            fill(std::type_identity<std::int8_t>{});
            break;
        case DType::Int16:
            fill(std::type_identity<std::int16_t>{});
            break;
        case DType::Int32:
            fill(std::type_identity<std::int32_t>{});
            break;
        case DType::Int64:
            fill(std::type_identity<std::int64_t>{});
            break;
        case DType::Real:
            fill(std::type_identity<double>{});
            break;
        case DType::Text: {
            TextData t;
            t.values.reserve(stored.rows);
            prepare_for_filling(t.values.data(), stored.rows * sizeof(std::string));
            const std::size_t width = stored.element_bytes;
            whole = unpack_each(stored, plain, scratch, [&](const char* bytes, std::size_t count) {
                append_fixed_texts(bytes, count, width, t.values);
            });
            if (whole) apply_missing(t, std::move(p.missing));
            p.column = Column(p.name, std::move(t));
            break;
        }
    }
    if (!whole) p.failure = p.what + " has a damaged chunk";
    // The compressed chunks are not needed any more.
    p.chunks.chunks = {};
}

// Reads the missing-value flags of a text column, if the file has them.
std::vector<std::uint8_t> read_missing_flags(hid_t group, const char* missing_name, const std::string& link,
                                             std::size_t rows, const std::string& what) {
    if (!has_link(group, missing_name)) return {};
    Group missing = checked<Group>(H5Gopen2(group, missing_name, H5P_DEFAULT), "cannot open the missing-value flags");
    if (!has_link(missing, link)) return {};
    Dataset mset = checked<Dataset>(H5Dopen2(missing, link.c_str(), H5P_DEFAULT),
                                    "cannot open the missing-value flags of " + what);
    Space mspace = checked<Space>(H5Dget_space(mset), "cannot read the missing-value flags of " + what);
    if (H5Sget_simple_extent_npoints(mspace) != static_cast<hssize_t>(rows))
        throw H5Failure("the missing-value flags of " + what + " do not match its length");
    std::vector<std::uint8_t> flags(rows, 0);
    if (rows)
        checked(H5Dread(mset, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, flags.data()),
                "cannot read the missing-value flags of " + what);
    return flags;
}

// Reads one column: its stored chunks when the dataset has Kelvane's own
// layout in this machine's byte order (made later by unpack_column), else
// the whole column through HDF5.
void read_column(hid_t values_group, hid_t group, const char* missing_name, PendingColumn& p) {
    const std::string& what = p.what;
    const std::string link = detail::h5_link_name(p.name);
    if (!has_link(values_group, link)) throw H5Failure(what + " is missing");
    Dataset dset = checked<Dataset>(H5Dopen2(values_group, link.c_str(), H5P_DEFAULT), "cannot open " + what);
    Type ftype = checked<Type>(H5Dget_type(dset), "cannot read the type of " + what);
    Space space = checked<Space>(H5Dget_space(dset), "cannot read the size of " + what);
    if (H5Sget_simple_extent_ndims(space) != 1) throw H5Failure(what + " is not a 1-D dataset");
    hsize_t dims = 0;
    H5Sget_simple_extent_dims(space, &dims, nullptr);
    const auto rows = static_cast<std::size_t>(dims);

    auto read_numbers = [&]<class T>(std::type_identity<T>, DType dtype) {
        p.dtype = dtype;
        // The raw chunks hold the file's type; take them as they are only
        // when that is this machine's own.
        if (H5Tequal(ftype, native_type<T>()) > 0 && read_stored_chunks(dset, rows, sizeof(T), p.chunks, what)) {
            p.stored = true;
            return;
        }
        auto v = vector_for_filling<T>(rows);
        if (rows)
            checked(H5Dread(dset, native_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "cannot read " + what);
        p.column = Column(p.name, std::move(v));
    };

    switch (H5Tget_class(ftype)) {
        case H5T_INTEGER: {
            const std::size_t size = H5Tget_size(ftype);
            if (H5Tget_sign(ftype) == H5T_SGN_2) {
                if (size == 1) return read_numbers(std::type_identity<std::int8_t>{}, DType::Int8);
                if (size == 2) return read_numbers(std::type_identity<std::int16_t>{}, DType::Int16);
                if (size == 4) return read_numbers(std::type_identity<std::int32_t>{}, DType::Int32);
            }
            if (size <= 8) return read_numbers(std::type_identity<std::int64_t>{}, DType::Int64);
            throw H5Failure(what + " has an integer type wider than 64 bits");
        }
        case H5T_FLOAT:
            return read_numbers(std::type_identity<double>{}, DType::Real);
        case H5T_STRING: {
            p.dtype = DType::Text;
            std::vector<std::uint8_t> missing = read_missing_flags(group, missing_name, link, rows, what);
            const bool variable = H5Tis_variable_str(ftype) > 0;
            const std::size_t width = variable ? 0 : H5Tget_size(ftype);
            if (!variable && H5Tget_strpad(ftype) == H5T_STR_NULLPAD &&
                read_stored_chunks(dset, rows, width, p.chunks, what)) {
                p.stored = true;
                p.missing = std::move(missing);
                return;
            }
            TextData t;
            t.values.reserve(rows);
            prepare_for_filling(t.values.data(), rows * sizeof(std::string));
            Type mtype = string_read_type(ftype);
            if (variable) {
                std::vector<char*> ptrs(rows, nullptr);
                if (rows)
                    checked(H5Dread(dset, mtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), "cannot read " + what);
                for (char* s : ptrs) t.values.emplace_back(s ? s : "");
                if (rows) H5Dvlen_reclaim(mtype, space, H5P_DEFAULT, ptrs.data());
            } else {
                const hsize_t step = text_rows_per_read(dset, width);
                std::vector<char> buf(static_cast<std::size_t>(std::min<hsize_t>(step, rows)) * width);
                for (hsize_t start = 0; start < rows; start += step) {
                    hsize_t count = std::min<hsize_t>(step, rows - start);
                    checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr),
                            "cannot select rows of " + what);
                    Space mspace = checked<Space>(H5Screate_simple(1, &count, nullptr), "cannot make a dataspace");
                    checked(H5Dread(dset, mtype, mspace, space, H5P_DEFAULT, buf.data()), "cannot read " + what);
                    append_fixed_texts(buf.data(), count, width, t.values);
                }
            }
            apply_missing(t, std::move(missing));
            p.column = Column(p.name, std::move(t));
            return;
        }
        default:
            throw H5Failure(what + " holds neither numbers nor texts");
    }
}

// A table being loaded: its name and its columns, made or waiting. The
// columns stay where they are while the table grows (a work thread may be
// making one of them).
struct PendingTable {
    std::string code;
    bool is_data = true;
    Table table;  // the name only, until its columns are made
    std::deque<PendingColumn> columns;
};

// Makes the columns whose stored chunks have been read, on the work threads
// other than the calling one while the calling thread reads on, and on all
// of them once it has read everything (finish()): reading the chunks with
// HDF5, which only one thread may use, is a quarter of a load. A thread that
// is free takes the largest column waiting, so that no large one is left to
// the end. The destructor stops and waits for the threads, for a load that
// fails half-way.
class ColumnMaker {
public:
    ColumnMaker() : slots_(std::max<std::size_t>(work_threads(), 1)) {
        for (std::size_t t = 1; t < slots_.size(); ++t) helpers_.emplace_back([this, t] { work(t); });
    }
    ~ColumnMaker() {
        {
            std::lock_guard lock(mutex_);
            waiting_.clear();  // a load that failed: nothing more to make
        }
        stop();
        helpers_.clear();  // joins them
    }
    ColumnMaker(const ColumnMaker&) = delete;
    ColumnMaker& operator=(const ColumnMaker&) = delete;

    void add(PendingColumn& c) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(&c);
        }
        ready_.notify_one();
    }
    // Makes the columns still waiting with the calling thread too and waits
    // until all are made.
    void finish() {
        stop();
        work(0);
        helpers_.clear();
    }

private:
    static std::size_t bytes(const PendingColumn* c) {
        return c->chunks.rows * (c->dtype == DType::Text ? sizeof(std::string) : c->chunks.element_bytes);
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
        }
        ready_.notify_all();
    }
    void work(std::size_t slot) {
        for (;;) {
            PendingColumn* c = nullptr;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !waiting_.empty() || !reading_; });
                if (waiting_.empty()) return;
                auto largest = std::max_element(waiting_.begin(), waiting_.end(),
                                                [](auto* a, auto* b) { return bytes(a) < bytes(b); });
                c = *largest;
                waiting_.erase(largest);
            }
            try {
                unpack_column(*c, slots_[slot].plain, slots_[slot].scratch);
            } catch (const std::bad_alloc&) {
                c->failure = "there is not enough memory for " + c->what;
            }
        }
    }

    struct Buffers {
        std::vector<char> plain, scratch;
    };
    std::vector<Buffers> slots_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<PendingColumn*> waiting_;
    bool reading_ = true;
    std::vector<std::jthread> helpers_;
};

// Reads a table node into `out`: its names, and each level's and column's
// data or stored chunks (handed to `maker`).
void read_table(hid_t parent, const std::string& node, const std::string& label, PendingTable& out,
                ColumnMaker& maker) {
    Group group = checked<Group>(H5Gopen2(parent, detail::h5_link_name(node).c_str(), H5P_DEFAULT),
                                 "cannot open the table node " + label);
    out.code = node;
    if (H5Aexists(group, "name") > 0) {
        auto name = read_text_attribute(group, "name");
        if (!name.empty()) out.table.set_name(name.front());
    }
    const struct {
        const char* names_attr;
        const char* values;
        const char* missing;
        const char* kind;
        bool level;
    } parts[] = {{"index_names", "index", "index_missing", "index level", true},
                 {"column_names", "columns", "columns_missing", "column", false}};
    for (const auto& part : parts) {
        if (H5Aexists(group, part.names_attr) <= 0)
            throw H5Failure("table node " + label + " has no attribute '" + part.names_attr + "'");
        const auto names = read_text_attribute(group, part.names_attr);
        if (names.empty()) continue;
        Group values = checked<Group>(H5Gopen2(group, part.values, H5P_DEFAULT),
                                      "cannot open the " + std::string(part.values) + " group of " + label);
        for (const auto& name : names) {
            PendingColumn& p = out.columns.emplace_back();
            p.name = name;
            p.what = std::string(part.kind) + " '" + name + "' of table " + label;
            p.level = part.level;
            read_column(values, group, part.missing, p);
            if (p.stored) maker.add(p);
        }
    }
}

// The tables, in their order, once every column is made.
std::vector<Table> assemble_tables(std::deque<PendingTable>& pending) {
    std::vector<Table> tables;
    tables.reserve(pending.size());
    for (auto& p : pending) {
        Table& t = tables.emplace_back(std::move(p.table));
        for (auto& c : p.columns) {
            if (!c.failure.empty()) throw H5Failure(c.failure);
            if (c.level)
                t.add_level(std::move(c.column));
            else
                t.add_column(std::move(c.column));
        }
        p.columns = {};
    }
    return tables;
}

herr_t collect_link_name(hid_t, const char* name, const H5L_info_t*, void* data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
}

// The names of the nodes in a group, in ascending byte order.
std::vector<std::string> child_names(hid_t group, const std::string& label) {
    std::vector<std::string> names;
    if (H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, collect_link_name, &names) < 0)
        fail("cannot list the nodes of " + label);
    for (auto& n : names) n = detail::h5_node_name(n);
    std::sort(names.begin(), names.end());
    return names;
}

bool wanted(const std::vector<std::string>& keys, const std::string& name) {
    return keys.empty() || std::find(keys.begin(), keys.end(), name) != keys.end();
}

// ---- facts and the unit system ------------------------------------------------------

// The unit systems of SES results that Kelvane labels.
constexpr std::string_view kUnitSystems[] = {"SI", "IP", "SI from IP", "IP from SI"};

constexpr const char* kMakeAgain = ". Make the results file again from the SES output file.";

[[noreturn]] void no_unit_system(const fs::path& source, const std::string& why) {
    throw H5Failure(utf8_of(source) + " has no unit system: " + why + kMakeAgain);
}

// Adds the facts of the `metadata` attribute of /data/SSA to `meta`. Every
// unit label depends on the unit system among them (`ses_version`), so a
// file without one Kelvane knows is refused: guessing would label SI numbers
// as IP ones or the other way round.
void read_facts(hid_t file, const fs::path& source, Meta& meta) {
    if (!has_link(file, "data") || !has_link(file, "data/SSA"))
        no_unit_system(source, "it has no table /data/SSA, whose 'metadata' attribute holds it");
    Group ssa = checked<Group>(H5Gopen2(file, "data/SSA", H5P_DEFAULT), "cannot open /data/SSA");
    const htri_t exists = H5Aexists(ssa, "metadata");
    if (exists < 0) fail("cannot look for the attribute 'metadata' of /data/SSA");
    if (exists == 0) no_unit_system(source, "the 'metadata' attribute of /data/SSA is missing");
    std::string why;
    try {
        const auto text = read_text_attribute(ssa, "metadata");
        if (text.size() != 1) throw H5Failure("it holds " + std::to_string(text.size()) + " texts instead of one");
        detail::restore_metadata(text.front(), meta);
    } catch (const nlohmann::json::exception&) {
        why = "the 'metadata' attribute of /data/SSA does not hold JSON text";
    } catch (const std::exception& e) {
        hdf5_cause();  // clear the stack
        why = std::string("the 'metadata' attribute of /data/SSA cannot be read (") + e.what() + ")";
    }
    if (!why.empty()) no_unit_system(source, why);

    const Value* version = meta_value(meta, "ses_version");
    if (!version) no_unit_system(source, "the 'metadata' attribute of /data/SSA has no 'ses_version'");
    const bool known = version->is_text() && std::find(std::begin(kUnitSystems), std::end(kUnitSystems),
                                                       version->as_text()) != std::end(kUnitSystems);
    if (!known)
        throw H5Failure(utf8_of(source) +
                        " has an unknown unit system: 'ses_version' in the 'metadata' attribute of /data/SSA is " +
                        (version->is_text() ? "\"" + version->as_text() + "\"" : version->repr()) +
                        ", not one of \"SI\", \"IP\", \"SI from IP\" or \"IP from SI\"" + kMakeAgain);
}

// ---- saving ------------------------------------------------------------------------

// How much the in-memory file grows at a time.
constexpr std::size_t kImageIncrement = std::size_t{4} << 20;

// Builds the whole results file in memory and returns its bytes. HDF5 never
// writes to the disk here: when a write of HDF5's own fails (a full disk),
// HDF5 1.10 cannot close that file any more and crashes at exit, so the
// disk is left to AtomicFile, whose every failure is a clean error.
std::string results_file_image(const std::string& name, const Data& data, const Meta& meta) {
    require_blosc();
    PropList fapl = checked<PropList>(H5Pcreate(H5P_FILE_ACCESS), "cannot make a file access list");
    checked(H5Pset_fapl_core(fapl, kImageIncrement, /*backing_store=*/false), "cannot set up a file in memory");
    File file = checked<File>(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "cannot create " + name);

    Group data_group = checked<Group>(H5Gcreate2(file, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                      "cannot create the group /data");
    for (const auto& [code, table] : data) {
        if (table.empty()) continue;  // tables without rows are not kept
        write_table(data_group, code, table);
    }

    Group meta_group = checked<Group>(H5Gcreate2(file, "metadata", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                      "cannot create the group /metadata");
    for (const auto& [name, fact] : meta)
        if (const Table* t = std::get_if<Table>(&fact); t && !t->empty()) write_table(meta_group, name, *t);
    checked(meta_group.close(), "cannot finish the group /metadata");

    if (auto facts = detail::metadata_json(meta)) {
        if (!has_link(data_group, "SSA"))
            throw H5Failure("the results have no SSA table, whose node holds the file's facts");
        Group ssa = checked<Group>(H5Gopen2(data_group, "SSA", H5P_DEFAULT), "cannot open /data/SSA");
        write_text_attribute(ssa, "metadata", *facts);
        checked(ssa.close(), "cannot finish /data/SSA");
    }
    checked(data_group.close(), "cannot finish the group /data");

    // Everything HDF5 still holds in its caches goes into the image first;
    // then its size and its bytes.
    checked(H5Fflush(file, H5F_SCOPE_GLOBAL), "cannot finish " + name);
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    if (size < 0) fail("cannot finish " + name);
    std::string image(static_cast<std::size_t>(size), '\0');
    if (H5Fget_file_image(file, image.data(), image.size()) != size) fail("cannot finish " + name);
    checked(file.close(), "cannot finish " + name);
    return image;
}

}  // namespace

// ---- detail --------------------------------------------------------------------------

namespace detail {

std::string h5_link_name(std::string_view name) {
    if (name == ".") return "%2E";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

std::string h5_node_name(std::string_view link) {
    auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(link.size());
    for (std::size_t i = 0; i < link.size(); ++i) {
        if (link[i] == '%' && i + 2 < link.size()) {
            int hi = hex(link[i + 1]), lo = hex(link[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += link[i];
    }
    return out;
}

bool has_h5_extension(const std::filesystem::path& p) {
    std::string ext = utf8_of(p.extension());
    return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'h' || ext[1] == 'H') && ext[2] == '5';
}

namespace {

ojson value_to_json(const Value& v, const std::string& fact) {
    return std::visit(
        [&](const auto& x) -> ojson {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(x))
                    throw StoreError("the fact '" + fact + "' holds a number that JSON cannot hold (" +
                                     Value(x).repr() + ")");
                return x;
            } else if constexpr (std::is_same_v<T, List>) {
                ojson a = ojson::array();
                for (const auto& e : x) a.push_back(value_to_json(e, fact));
                return a;
            } else if constexpr (std::is_same_v<T, Map>) {
                ojson o = ojson::object();
                for (const auto& [k, e] : x) o[key_text(k)] = value_to_json(e, fact);
                return o;
            } else {
                return x;
            }
        },
        v.storage());
}

Value json_to_value(const ojson& j, bool whole_number_keys) {
    switch (j.type()) {
        case ojson::value_t::null:
            return Value();
        case ojson::value_t::boolean:
            return Value(j.get<bool>());
        case ojson::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case ojson::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case ojson::value_t::number_float:
            return Value(j.get<double>());
        case ojson::value_t::string:
            return Value(j.get<std::string>());
        case ojson::value_t::array: {
            List l;
            for (const auto& e : j) l.push_back(json_to_value(e, false));
            return Value(std::move(l));
        }
        case ojson::value_t::object: {
            Map m;
            for (const auto& [k, e] : j.items()) {
                MapKey key = k;
                if (whole_number_keys) {
                    std::int64_t n = 0;
                    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
                    if (ec == std::errc() && end == k.data() + k.size() && !k.empty()) key = n;
                }
                m.set(std::move(key), json_to_value(e, false));
            }
            return Value(std::move(m));
        }
        default:
            return Value(j.dump());
    }
}

}  // namespace

std::optional<std::string> metadata_json(const Meta& meta) {
    ojson facts = ojson::object();
    for (const auto& [name, fact] : meta) {
        const Value* v = std::get_if<Value>(&fact);
        if (!v) continue;
        if (v->is_list() || v->is_map())
            facts[name] = value_to_json(*v, name).dump(-1, ' ', false, ojson::error_handler_t::replace);
        else
            facts[name] = value_to_json(*v, name);
    }
    if (facts.empty()) return std::nullopt;
    return facts.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Value restore_fact(std::string_view name, const Value& stored) {
    if (!stored.is_text()) return stored;
    const std::string& s = stored.as_text();
    if (s.empty() || (s.front() != '{' && s.front() != '[')) return stored;
    ojson parsed = ojson::parse(s, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return stored;
    const bool whole_keys = parsed.is_object() && (name == "damper_position" || name == "form3_pressure");
    return json_to_value(parsed, whole_keys);
}

void restore_metadata(std::string_view json_text, Meta& meta) {
    ojson facts = ojson::parse(json_text);
    if (!facts.is_object()) throw StoreError("the metadata attribute does not hold a map of facts");
    for (const auto& [name, stored] : facts.items()) {
        if (meta.contains(name)) continue;  // a loaded table wins
        meta.set(name, Fact(restore_fact(name, json_to_value(stored, false))));
    }
}

}  // namespace detail

// ---- public -------------------------------------------------------------------------

bool save_h5_file(const Data& data, const Meta& meta, const Settings* settings) {
    KV_PROFILE_SCOPE("save_h5_file");
    const auto file_path = meta_text(meta, "file_path");
    if (!file_path) throw StoreError("Failed to save H5 file: the results name no output file (file_path)");
    const fs::path target =
        settings ? get_results_path2(meta, ".h5") : get_file_path_with_suffix(path_from_utf8(*file_path), ".h5");

    if (!can_write_file(target, nullptr)) return false;

    try {
        QuietHdf5Errors quiet;
        // Written beside the target and renamed over it only when complete,
        // so a failed save leaves any earlier results file as it was.
        AtomicFile out(target);
        {
            std::string image = results_file_image(utf8_of(out.temp_path()), data, meta);
            out.write(image);
        }  // the copy in memory goes before the disk is waited for
        out.commit();
    } catch (const AtomicFileError& e) {
        throw StoreError("Failed to save H5 file to " + utf8_of(target) + ": " + e.cause());
    } catch (const std::exception& e) {
        throw StoreError("Failed to save H5 file to " + utf8_of(target) + ": " + e.what());
    }
    log_info("Saved results file " + utf8_of(target));
    return true;
}

namespace {

// The results file beside `file_path` that a load reads; throws the
// not-found and legacy failures.
fs::path results_file_to_read(const fs::path& file_path) {
    const fs::path h5_path = get_file_path_with_suffix(file_path, ".h5");
    const fs::path legacy_path = get_file_path_with_suffix(file_path, ".kv");

    std::error_code ec;
    if (fs::exists(h5_path, ec)) return h5_path;
    if (detail::has_h5_extension(file_path) && fs::exists(file_path, ec)) {
        // run01.H5 names the same file as run01.h5 on Windows; elsewhere read
        // the file that was chosen rather than report it missing.
        return file_path;
    }
    if (fs::exists(legacy_path, ec)) {
        log_warning("Reading legacy .kv file format. Consider converting to .h5");
        throw StoreError("Cannot read " + utf8_of(legacy_path) +
                         ": legacy .kv results files are not supported. Read the SES output file again to make an "
                         ".h5 results file.");
    }
    throw StoreError("Neither " + utf8_of(h5_path) + " nor " + utf8_of(legacy_path) + " found");
}

}  // namespace

std::vector<std::string> read_h5_table_codes(const std::filesystem::path& file_path) {
    const fs::path source = results_file_to_read(file_path);
    try {
        QuietHdf5Errors quiet;
        PropList fapl = file_access_list();
        File file =
            checked<File>(H5Fopen(utf8_of(source).c_str(), H5F_ACC_RDONLY, fapl), "cannot open " + utf8_of(source));
        if (!has_link(file, "data")) return {};
        Group group = checked<Group>(H5Gopen2(file, "data", H5P_DEFAULT), "cannot open /data");
        return child_names(group, "/data");
    } catch (const std::exception& e) {
        throw StoreError(std::string("Failed to read H5 file: ") + e.what());
    }
}

Results read_h5_file(const std::filesystem::path& file_path, const std::vector<std::string>& data_keys,
                     const std::vector<std::string>& metadata_keys, bool read_metadata_attributes) {
    const fs::path source = results_file_to_read(file_path);

    Results out;
    try {
        QuietHdf5Errors quiet;
        require_blosc();
        PropList fapl = file_access_list();
        File file =
            checked<File>(H5Fopen(utf8_of(source).c_str(), H5F_ACC_RDONLY, fapl), "cannot open " + utf8_of(source));

        struct Part {
            const char* group;
            bool is_data;
        };
        std::deque<PendingTable> pending;
        std::vector<Table> tables;
        {
            ColumnMaker maker;  // declared after `pending`: stops before the columns go
            for (const Part part : {Part{"data", true}, Part{"metadata", false}}) {
                if (!has_link(file, part.group)) continue;
                Group group =
                    checked<Group>(H5Gopen2(file, part.group, H5P_DEFAULT), std::string("cannot open /") + part.group);
                for (const auto& name : child_names(group, std::string("/") + part.group)) {
                    if (!wanted(part.is_data ? data_keys : metadata_keys, name)) continue;
                    PendingTable& t = pending.emplace_back();
                    t.is_data = part.is_data;
                    read_table(group, name, "/" + std::string(part.group) + "/" + name, t, maker);
                }
            }
            maker.finish();
        }
        tables = assemble_tables(pending);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (pending[i].is_data) {
                tables[i].set_name(pending[i].code);
                out.data.set(pending[i].code, std::move(tables[i]));
            } else {
                out.meta.set(pending[i].code, Fact(std::move(tables[i])));
            }
        }

        if (read_metadata_attributes) read_facts(file, source, out.meta);
    } catch (const std::exception& e) {
        throw StoreError(std::string("Failed to read H5 file: ") + e.what());
    }

    out.meta.set("file_path", Fact(Value(utf8_of(get_file_path_with_suffix(source, ".out")))));
    return out;
}

}  // namespace kv
