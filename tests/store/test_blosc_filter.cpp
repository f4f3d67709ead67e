// Kelvane's Blosc filter for HDF5 (KV_blosc_filter.h): the settings it keeps,
// the form each stored chunk takes, damaged chunks, and files exchanged both
// ways with Debian's Blosc filter (hdf5-filter-plugin-blosc-serial), which is
// what other programs on Debian read the results files with.
#include <hdf5.h>

#include <blosc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(KV_DEBIAN_BLOSC_FILTER)
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KV_blosc_filter.h"
#include "KV_file_tools.h"
#include "kv_test_python.h"
#include "kv_test_support.h"
#include "synthetic_results.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Bytes = std::vector<unsigned char>;

// ---- HDF5 handles and errors ----------------------------------------------------

template <herr_t (*Close)(hid_t)>
class Id {
public:
    explicit Id(hid_t id = H5I_INVALID_HID) : id_(id) {}
    ~Id() {
        if (id_ >= 0) Close(id_);
    }
    Id(Id&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    operator hid_t() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
};
using File = Id<H5Fclose>;
using Dataset = Id<H5Dclose>;
using Space = Id<H5Sclose>;
using Type = Id<H5Tclose>;
using PropList = Id<H5Pclose>;

herr_t keep_innermost(unsigned, const H5E_error2_t* err, void* data) {
    *static_cast<std::string*>(data) = err->desc ? err->desc : "";
    return 0;
}

// The innermost message of HDF5's error stack (the cause of the last
// failure); clears the stack.
std::string hdf5_cause() {
    std::string cause;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keep_innermost, &cause);
    H5Eclear2(H5E_DEFAULT);
    return cause;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---- which Blosc filter the process has ------------------------------------------

enum class Filter { Ours, Debians };

// register_blosc() of Debian's <blosc_filter.h>: 1 on success, and two texts
// for the caller to free.
using RegisterFn = int (*)(char** version, char** date);

struct DebiansFilter {
    RegisterFn register_fn = nullptr;
    std::string missing;  // why it cannot be used
};

// Debian's filter library, loaded once.
const DebiansFilter& debians_filter() {
    static const DebiansFilter loaded = [] {
        DebiansFilter f;
#if defined(KV_DEBIAN_BLOSC_FILTER)
        void* lib = dlopen(KV_DEBIAN_BLOSC_FILTER, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            f.missing = std::string("cannot load Debian's Blosc filter library: ") + dlerror();
            return f;
        }
        f.register_fn = reinterpret_cast<RegisterFn>(dlsym(lib, "register_blosc"));
        if (!f.register_fn) f.missing = std::string(KV_DEBIAN_BLOSC_FILTER) + " has no register_blosc()";
#else
        f.missing =
            "Debian's Blosc filter library (libblosc_filter.so, package hdf5-filter-plugin-blosc-serial) was "
            "not found when the build was configured";
#endif
        return f;
    }();
    return loaded;
}

#define SKIP_WITHOUT_DEBIANS_FILTER() \
    if (!debians_filter().register_fn) GTEST_SKIP() << debians_filter().missing << "; skipping the check against it"

// Makes `which` the one Blosc filter (id 32001) of this process. No file
// may be open.
::testing::AssertionResult use(Filter which) {
    if (H5Zfilter_avail(kBloscFilterId) > 0 && H5Zunregister(kBloscFilterId) < 0)
        return ::testing::AssertionFailure() << "cannot unregister the Blosc filter: " << hdf5_cause();
    hdf5_cause();
    if (which == Filter::Ours) {
        if (H5Zregister(&blosc_filter_class()) < 0)
            return ::testing::AssertionFailure() << "cannot register our Blosc filter: " << hdf5_cause();
    } else {
        char* version = nullptr;
        char* date = nullptr;
        const int status = debians_filter().register_fn(&version, &date);
        std::free(version);
        std::free(date);
        if (status < 0)
            return ::testing::AssertionFailure() << "cannot register Debian's Blosc filter: " << hdf5_cause();
    }
    if (H5Zfilter_avail(kBloscFilterId) <= 0) return ::testing::AssertionFailure() << "no Blosc filter registered";
    return ::testing::AssertionSuccess();
}

// Every test starts with our filter registered, HDF5 quiet, and HDF5's
// plugin loading off: otherwise, whenever no Blosc filter is registered,
// HDF5 would quietly load Debian's from its plugin folder, and a check
// meant for one filter could run on the other.
class BloscFilter : public ::testing::Test {
protected:
    void SetUp() override {
        H5Eget_auto2(H5E_DEFAULT, &print_, &print_data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        H5PLget_loading_state(&plugins_);
        H5PLset_loading_state(0);
        ASSERT_TRUE(use(Filter::Ours));
    }
    void TearDown() override {
        EXPECT_TRUE(use(Filter::Ours));
        H5PLset_loading_state(plugins_);
        H5Eset_auto2(H5E_DEFAULT, print_, print_data_);
    }

private:
    H5E_auto2_t print_ = nullptr;
    void* print_data_ = nullptr;
    unsigned plugins_ = 0;
};

// ---- the datasets ------------------------------------------------------------------

struct ElementType {
    const char* name;
    hid_t (*make)();
    unsigned shuffle_bytes;  // what cd_values[2] must say
};

hid_t packed_compound() {
    hid_t t = H5Tcreate(H5T_COMPOUND, 10);
    H5Tinsert(t, "segment", 0, H5T_STD_I16LE);
    H5Tinsert(t, "flow", 2, H5T_IEEE_F64LE);
    return t;
}

hid_t int32_triple() {
    const hsize_t n = 3;
    return H5Tarray_create2(H5T_STD_I32LE, 1, &n);
}

hid_t opaque_300() {
    hid_t t = H5Tcreate(H5T_OPAQUE, 300);
    H5Tset_tag(t, "test record");
    return t;
}

const ElementType kTypes[] = {
    {"uint8", [] { return H5Tcopy(H5T_STD_U8LE); }, 1},
    {"int16", [] { return H5Tcopy(H5T_STD_I16LE); }, 2},
    {"int32", [] { return H5Tcopy(H5T_STD_I32LE); }, 4},
    {"float64", [] { return H5Tcopy(H5T_IEEE_F64LE); }, 8},
    {"packed 10-byte compound", packed_compound, 10},
    {"array of 3 int32", int32_triple, 4},  // shuffled by the array's elements
    {"300-byte opaque", opaque_300, 1},     // over Blosc's 255-byte limit: plain bytes
};

struct Shape {
    const char* name;
    std::vector<hsize_t> dims, chunk;
};

const Shape kShapes[] = {
    {"1-D, whole chunks", {4096}, {1024}},
    {"1-D, last chunk partial", {3001}, {1024}},
    {"2-D, edge chunks partial", {70, 50}, {32, 16}},
    {"3-D", {5, 12, 40}, {2, 8, 40}},
    // For the small types a chunk is smaller than Blosc's own 16-byte
    // header, so it can never shrink.
    {"3-element chunks", {50}, {3}},
};
constexpr std::size_t kTinyShape = 4;

struct Setting {
    const char* name;
    std::vector<unsigned> values;  // given to H5Pset_filter
    const char* library;           // what the chunk header must name
    int shuffle;
    bool compresses;
};

const Setting kSettings[] = {
    {"no settings (the defaults)", {}, BLOSC_BLOSCLZ_LIBNAME, BLOSC_SHUFFLE, true},
    {"blosclz, level 5, byte shuffle",
     {0, 0, 0, 0, 5, BLOSC_SHUFFLE, BLOSC_BLOSCLZ},
     BLOSC_BLOSCLZ_LIBNAME,
     BLOSC_SHUFFLE,
     true},
    {"lz4, level 9, no shuffle", {0, 0, 0, 0, 9, BLOSC_NOSHUFFLE, BLOSC_LZ4}, BLOSC_LZ4_LIBNAME, BLOSC_NOSHUFFLE, true},
    {"zstd, level 5, bit shuffle",
     {0, 0, 0, 0, 5, BLOSC_BITSHUFFLE, BLOSC_ZSTD},
     BLOSC_ZSTD_LIBNAME,
     BLOSC_BITSHUFFLE,
     true},
    {"zlib, level 1, byte shuffle",
     {0, 0, 0, 0, 1, BLOSC_SHUFFLE, BLOSC_ZLIB},
     BLOSC_ZLIB_LIBNAME,
     BLOSC_SHUFFLE,
     true},
    {"level 0 (no compression)", {0, 0, 0, 0, 0}, nullptr, BLOSC_SHUFFLE, false},
};

enum class Content { Runs, Noise };

struct Case {
    std::size_t type, shape, setting;
    Content content;
    unsigned flags;  // H5Z_FLAG_OPTIONAL or H5Z_FLAG_MANDATORY

    const ElementType& element() const { return kTypes[type]; }
    const Shape& form() const { return kShapes[shape]; }
    const Setting& settings() const { return kSettings[setting]; }
    std::size_t element_bytes() const {
        Type t(element().make());
        return H5Tget_size(t);
    }
    std::size_t elements() const {
        std::size_t n = 1;
        for (hsize_t d : form().dims) n *= static_cast<std::size_t>(d);
        return n;
    }
    std::size_t chunk_bytes() const {
        std::size_t n = element_bytes();
        for (hsize_t d : form().chunk) n *= static_cast<std::size_t>(d);
        return n;
    }
    std::string describe() const {
        return std::string(element().name) + ", " + form().name + ", " + settings().name + ", " +
               (content == Content::Runs ? "runs" : "noise") + ", " +
               (flags == H5Z_FLAG_OPTIONAL ? "optional" : "mandatory");
    }
    // The dataset's bytes: runs of 32 equal elements that grow slowly (what
    // every compressor shrinks), or random bytes (what none does).
    Bytes data(unsigned seed) const {
        const std::size_t width = element_bytes();
        Bytes out(elements() * width);
        if (content == Content::Noise) {
            std::mt19937 rng(seed);
            for (auto& b : out) b = static_cast<unsigned char>(rng());
            return out;
        }
        for (std::size_t i = 0; i < elements(); ++i) {
            const std::uint64_t v = (i / 32) * 3 + seed;
            for (std::size_t j = 0; j < width; ++j)
                out[i * width + j] = static_cast<unsigned char>(j < 8 ? v >> (8 * j) : (j + i / 32) & 0xff);
        }
        return out;
    }
};

std::string dataset_name(std::size_t i) { return "c" + std::to_string(i); }

std::vector<Case> every_case() {
    std::vector<Case> cases;
    for (std::size_t t = 0; t < std::size(kTypes); ++t)
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::size_t k = 0; k < std::size(kSettings); ++k)
                for (Content c : {Content::Runs, Content::Noise})
                    for (unsigned f : {H5Z_FLAG_OPTIONAL, H5Z_FLAG_MANDATORY}) cases.push_back({t, s, k, c, f});
    return cases;
}

// Writes each case as dataset c<i> of a new file through whichever Blosc
// filter is registered. With `all_optional` the filter is optional for
// every case: Debian's filter gives up on a chunk that does not shrink
// even when the filter is mandatory, and the write then fails.
void write_cases(const fs::path& path, const std::vector<Case>& cases, bool all_optional = false) {
    File file(H5Fcreate(path.string().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file.ok()) << hdf5_cause();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(dataset_name(i) + ": " + c.describe());
        Type type(c.element().make());
        const auto& shape = c.form();
        Space space(H5Screate_simple(static_cast<int>(shape.dims.size()), shape.dims.data(), nullptr));
        PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
        ASSERT_GE(H5Pset_chunk(dcpl, static_cast<int>(shape.chunk.size()), shape.chunk.data()), 0);
        const auto& values = c.settings().values;
        ASSERT_GE(H5Pset_filter(dcpl, kBloscFilterId, all_optional ? H5Z_FLAG_OPTIONAL : c.flags, values.size(),
                                values.data()),
                  0)
            << hdf5_cause();
        Dataset dset(H5Dcreate2(file, dataset_name(i).c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        ASSERT_TRUE(dset.ok()) << hdf5_cause();
        const Bytes data = c.data(static_cast<unsigned>(i));
        ASSERT_GE(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0) << hdf5_cause();
    }
    ASSERT_GE(H5Fflush(file, H5F_SCOPE_GLOBAL), 0) << hdf5_cause();
}

// The whole of a dataset, in its own type.
Bytes read_all(hid_t dset) {
    Type type(H5Dget_type(dset));
    Space space(H5Dget_space(dset));
    Bytes out(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(type));
    if (H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) return {};
    return out;
}

// Reads each case back through whichever Blosc filter is registered.
void expect_cases_read_back(const fs::path& path, const std::vector<Case>& cases) {
    File file(H5Fopen(path.string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    ASSERT_TRUE(file.ok()) << hdf5_cause();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(dataset_name(i) + ": " + cases[i].describe());
        Dataset dset(H5Dopen2(file, dataset_name(i).c_str(), H5P_DEFAULT));
        ASSERT_TRUE(dset.ok()) << hdf5_cause();
        const Bytes got = read_all(dset);
        EXPECT_FALSE(got.empty()) << hdf5_cause();
        EXPECT_TRUE(got == cases[i].data(static_cast<unsigned>(i))) << "the data read back differ";
    }
}

// The filter's parameters as the dataset keeps them.
std::vector<unsigned> filter_values(hid_t dset) {
    PropList dcpl(H5Dget_create_plist(dset));
    unsigned flags = 0;
    std::size_t count = 16;
    std::vector<unsigned> values(count);
    if (H5Pget_filter_by_id2(dcpl, kBloscFilterId, &flags, &count, values.data(), 0, nullptr, nullptr) < 0) return {};
    values.resize(count);
    return values;
}

struct StoredChunk {
    Bytes bytes;
    std::uint32_t skipped = 0;  // bit 0: stored without the filter
};

StoredChunk stored_chunk(hid_t dset, const std::vector<hsize_t>& offset) {
    StoredChunk c;
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(dset, offset.data(), &size) < 0) return c;
    c.bytes.resize(static_cast<std::size_t>(size));
    if (H5Dread_chunk(dset, H5P_DEFAULT, offset.data(), &c.skipped, c.bytes.data()) < 0) c.bytes.clear();
    return c;
}

// ---- what our filter stores ----------------------------------------------------------

// Every type, chunk shape, setting and kind of content, with the filter
// optional and mandatory: the dataset keeps the settings with [0]-[3]
// filled in, the first chunk is stored in the form the settings ask for,
// and everything reads back byte for byte.
TEST_F(BloscFilter, StoresEachChunkAsItsSettingsSay) {
    TempDir dir;
    const std::vector<Case> cases = every_case();
    write_cases(dir / "ours.h5", cases);
    ASSERT_FALSE(HasFatalFailure());

    {
        File file(H5Fopen((dir / "ours.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        ASSERT_TRUE(file.ok()) << hdf5_cause();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(dataset_name(i) + ": " + c.describe());
            Dataset dset(H5Dopen2(file, dataset_name(i).c_str(), H5P_DEFAULT));
            ASSERT_TRUE(dset.ok());

            std::vector<unsigned> expected = {kBloscFilterRevision, BLOSC_VERSION_FORMAT, c.element().shuffle_bytes,
                                              static_cast<unsigned>(c.chunk_bytes())};
            for (std::size_t k = 4; k < c.settings().values.size(); ++k) expected.push_back(c.settings().values[k]);
            EXPECT_EQ(filter_values(dset), expected);

            const StoredChunk chunk = stored_chunk(dset, std::vector<hsize_t>(c.form().dims.size(), 0));
            ASSERT_FALSE(chunk.bytes.empty());
            const std::size_t plain = c.chunk_bytes();
            const bool cannot_shrink =
                c.content == Content::Noise || !c.settings().compresses || plain <= BLOSC_MIN_HEADER_LENGTH;
            const bool must_shrink = c.content == Content::Runs && c.settings().compresses && c.shape != kTinyShape;
            if (chunk.skipped & 1u) {
                // Only an optional filter may leave a chunk as it is, and only
                // one that did not shrink.
                EXPECT_EQ(c.flags, unsigned{H5Z_FLAG_OPTIONAL});
                EXPECT_FALSE(must_shrink) << "a chunk that shrinks was stored uncompressed";
                EXPECT_EQ(chunk.bytes.size(), plain);
                continue;
            }
            ASSERT_GE(chunk.bytes.size(), std::size_t{BLOSC_MIN_HEADER_LENGTH});
            std::size_t nbytes = 0;
            ASSERT_EQ(blosc_cbuffer_validate(chunk.bytes.data(), chunk.bytes.size(), &nbytes), 0);
            EXPECT_EQ(nbytes, plain);
            std::size_t typesize = 0;
            int flags = 0;
            blosc_cbuffer_metainfo(chunk.bytes.data(), &typesize, &flags);
            EXPECT_EQ(typesize, c.element().shuffle_bytes);
            if (flags & BLOSC_MEMCPYED) {
                // Copied into a Blosc frame: what a mandatory filter must do
                // with a chunk that does not shrink.
                EXPECT_EQ(c.flags, unsigned{H5Z_FLAG_MANDATORY})
                    << "an optional filter kept a chunk that did not shrink";
                EXPECT_FALSE(must_shrink) << "a chunk that shrinks was stored uncompressed";
                EXPECT_EQ(chunk.bytes.size(), plain + BLOSC_MAX_OVERHEAD);
                continue;
            }
            EXPECT_FALSE(cannot_shrink) << "a chunk that cannot shrink was stored compressed";
            EXPECT_LT(chunk.bytes.size(), plain);
            EXPECT_STREQ(blosc_cbuffer_complib(chunk.bytes.data()), c.settings().library);
            if (typesize > 1) {
                EXPECT_EQ((flags & BLOSC_DOSHUFFLE) != 0, c.settings().shuffle == BLOSC_SHUFFLE);
                EXPECT_EQ((flags & BLOSC_DOBITSHUFFLE) != 0, c.settings().shuffle == BLOSC_BITSHUFFLE);
            }
        }
    }
    expect_cases_read_back(dir / "ours.h5", cases);
}

// Settings the filter cannot honour are refused when the dataset is made,
// with the reason, rather than when the first chunk is written.
TEST_F(BloscFilter, RefusesSettingsItCannotHonour) {
    const struct {
        const char* name;
        std::vector<unsigned> values;
        std::vector<hsize_t> dims, chunk;
        const char* reason;
    } cases[] = {
        {"level 10", {0, 0, 0, 0, 10}, {100}, {10}, "Blosc compression level 10 is out of range: use 0 (none) to 9"},
        {"shuffle 3", {0, 0, 0, 0, 5, 3}, {100}, {10}, "Blosc shuffle setting 3 is unknown"},
        {"compressor 9", {0, 0, 0, 0, 5, 1, 9}, {100}, {10}, "Blosc compressor code 9 is not one this build"},
        // 2^28 float64 values are 2 GiB, past what Blosc takes at once.
        {"a 2 GiB chunk", {}, {hsize_t{1} << 29}, {hsize_t{1} << 28}, "Blosc compresses at most 2147483631 bytes"},
    };
    TempDir dir;
    File file(H5Fcreate((dir / "refused.h5").string().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Space space(H5Screate_simple(static_cast<int>(c.dims.size()), c.dims.data(), nullptr));
        PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
        ASSERT_GE(H5Pset_chunk(dcpl, static_cast<int>(c.chunk.size()), c.chunk.data()), 0);
        ASSERT_GE(H5Pset_filter(dcpl, kBloscFilterId, H5Z_FLAG_OPTIONAL, c.values.size(), c.values.data()), 0);
        Dataset dset(H5Dcreate2(file, c.name, H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        EXPECT_FALSE(dset.ok());
        const std::string cause = hdf5_cause();
        EXPECT_NE(cause.find(c.reason), std::string::npos) << cause;
    }
}

// ---- damaged chunks -----------------------------------------------------------------

constexpr hsize_t kRows = 40000;
constexpr hsize_t kChunkRows = 8000;  // 32000 bytes of int32

// One int32 dataset "x" of runs, compressed with `compressor`.
void write_damage_target(const fs::path& path, unsigned compressor) {
    File file(H5Fcreate(path.string().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file.ok());
    Space space(H5Screate_simple(1, &kRows, nullptr));
    PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &kChunkRows), 0);
    const unsigned values[] = {0, 0, 0, 0, 5, BLOSC_SHUFFLE, compressor};
    ASSERT_GE(H5Pset_filter(dcpl, kBloscFilterId, H5Z_FLAG_OPTIONAL, 7, values), 0);
    Dataset dset(H5Dcreate2(file, "x", H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
    ASSERT_TRUE(dset.ok()) << hdf5_cause();
    std::vector<std::int32_t> v(kRows);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i / 5);
    ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
}

// The file's second chunk, and a way to put other bytes in its place and
// read the whole dataset again.
class DamagedChunk {
public:
    explicit DamagedChunk(const fs::path& path) : file_(H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT)) {
        Dataset dset(H5Dopen2(file_, "x", H5P_DEFAULT));
        original_ = stored_chunk(dset, {kChunkRows});
    }
    bool ok() const { return file_.ok() && !original_.bytes.empty() && original_.skipped == 0; }
    const Bytes& original() const { return original_.bytes; }

    // Stores `bytes` as the second chunk and reads the dataset: the cause
    // HDF5 gives when the read fails, or "" when it succeeds.
    std::string read_with(const Bytes& bytes) {
        const hsize_t offset = kChunkRows;
        {
            Dataset dset(H5Dopen2(file_, "x", H5P_DEFAULT));
            if (H5Dwrite_chunk(dset, H5P_DEFAULT, 0, &offset, bytes.size(), bytes.data()) < 0)
                return "cannot store the damaged chunk: " + hdf5_cause();
        }
        Dataset dset(H5Dopen2(file_, "x", H5P_DEFAULT));  // freshly opened: nothing cached
        std::vector<std::int32_t> v(kRows);
        if (H5Dread(dset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) {
            const std::string cause = hdf5_cause();
            return cause.empty() ? "the read failed without a cause" : cause;
        }
        return {};
    }

private:
    File file_;
    StoredChunk original_;
};

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

const struct {
    const char* name;
    unsigned code;
} kCompressors[] = {{"blosclz", BLOSC_BLOSCLZ}, {"lz4", BLOSC_LZ4}, {"zstd", BLOSC_ZSTD}};

// A damaged chunk is a read error whose cause says what is wrong with it:
// never a crash, never a read past the chunk. (Blosc's chunk header: bytes
// 0-3 format version, codec version, flags with the codec in bits 5-7,
// type size; 4-7 plain size; 8-11 block size; 12-15 stored size; then the
// offset of each block.)
TEST_F(BloscFilter, DamagedChunkIsAReadErrorNamingTheCause) {
    const struct {
        const char* name;
        void (*damage)(Bytes&);
        const char* cause;
    } damages[] = {
        {"cut to 10 bytes", [](Bytes& b) { b.resize(10); },
         "a stored chunk of 10 bytes is too short to be Blosc-compressed data"},
        {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }, "is not valid Blosc data (its header states"},
        {"a header of an unknown format", [](Bytes& b) { b[0] = 99; }, "does not start with a Blosc header"},
        {"plain size halved", [](Bytes& b) { put_u32(b, 4, 16000); },
         "decompresses to 16000 bytes, but the dataset's chunks hold 32000"},
        {"plain size doubled", [](Bytes& b) { put_u32(b, 4, 64000); }, "could not be decompressed"},
        {"an unknown codec", [](Bytes& b) { b[2] = static_cast<unsigned char>(b[2] | 0xe0); },
         "could not be decompressed"},
        {"first block past the end", [](Bytes& b) { put_u32(b, 16, 0x00ffffff); }, "could not be decompressed"},
    };
    TempDir dir;
    for (const auto& compressor : kCompressors) {
        SCOPED_TRACE(compressor.name);
        write_damage_target(dir / "x.h5", compressor.code);
        ASSERT_FALSE(HasFatalFailure());
        DamagedChunk chunk(dir / "x.h5");
        ASSERT_TRUE(chunk.ok());
        ASSERT_EQ(chunk.read_with(chunk.original()), "");
        for (const auto& d : damages) {
            SCOPED_TRACE(d.name);
            Bytes bytes = chunk.original();
            d.damage(bytes);
            const std::string cause = chunk.read_with(bytes);
            EXPECT_NE(cause.find(d.cause), std::string::npos) << cause;
            EXPECT_TRUE(ends_with(cause, ": the file is damaged")) << cause;
        }
    }
}

// Flipping bits all over a stored chunk (every header byte, every 11th
// byte after it) gives either a read or a read error from the filter; under
// the address sanitizer, also no access outside the chunk. Any change to
// the format version or the stored size is always caught.
TEST_F(BloscFilter, NoDamageToAChunkCrashesTheRead) {
    TempDir dir;
    for (const auto& compressor : kCompressors) {
        SCOPED_TRACE(compressor.name);
        write_damage_target(dir / "x.h5", compressor.code);
        ASSERT_FALSE(HasFatalFailure());
        DamagedChunk chunk(dir / "x.h5");
        ASSERT_TRUE(chunk.ok());
        const std::size_t size = chunk.original().size();
        for (std::size_t at = 0; at < size; at += at < 64 ? 1 : 11)
            for (unsigned char mask : {0x01, 0x80, 0xff}) {
                Bytes bytes = chunk.original();
                bytes[at] ^= mask;
                const std::string cause = chunk.read_with(bytes);
                if (!cause.empty()) {
                    EXPECT_TRUE(ends_with(cause, ": the file is damaged")) << "byte " << at << ": " << cause;
                }
                if (at == 0 || (at >= 12 && at < 16)) {
                    EXPECT_NE(cause, "") << "byte " << at << " changed by " << int(mask) << " went unnoticed";
                }
            }
    }
}

// ---- registering -----------------------------------------------------------------------

// Many threads asking for the filter at once all get it, and it works.
TEST_F(BloscFilter, RegistersOnceFromManyThreads) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                register_blosc_filter();
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");

    unsigned config = 0;
    ASSERT_GE(H5Zget_filter_info(kBloscFilterId, &config), 0);
    EXPECT_TRUE(config & H5Z_FILTER_CONFIG_ENCODE_ENABLED);
    EXPECT_TRUE(config & H5Z_FILTER_CONFIG_DECODE_ENABLED);
    TempDir dir;
    const std::vector<Case> cases = {{2, 0, 3, Content::Runs, H5Z_FLAG_OPTIONAL}};
    write_cases(dir / "after.h5", cases);
    expect_cases_read_back(dir / "after.h5", cases);
}

// ---- against Debian's filter --------------------------------------------------------

// Every case written by our filter reads back through Debian's, and the
// same cases written by Debian's read back through ours; both keep the same
// parameters for each dataset.
TEST_F(BloscFilter, FilesExchangeWithDebiansFilterBothWays) {
    SKIP_WITHOUT_DEBIANS_FILTER();
    TempDir dir;
    const std::vector<Case> cases = every_case();
    write_cases(dir / "ours.h5", cases);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(use(Filter::Debians));
    {
        SCOPED_TRACE("written by ours, read by Debian's");
        expect_cases_read_back(dir / "ours.h5", cases);
    }
    write_cases(dir / "debians.h5", cases, /*all_optional=*/true);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(use(Filter::Ours));
    {
        SCOPED_TRACE("written by Debian's, read by ours");
        expect_cases_read_back(dir / "debians.h5", cases);
    }
    File ours(H5Fopen((dir / "ours.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    File debians(H5Fopen((dir / "debians.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    ASSERT_TRUE(ours.ok() && debians.ok());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(dataset_name(i) + ": " + cases[i].describe());
        Dataset a(H5Dopen2(ours, dataset_name(i).c_str(), H5P_DEFAULT));
        Dataset b(H5Dopen2(debians, dataset_name(i).c_str(), H5P_DEFAULT));
        EXPECT_EQ(filter_values(a), filter_values(b));
    }
}

// Every dataset of a results file Kelvane saved reads the same through
// Debian's filter as through ours.
TEST_F(BloscFilter, DebiansFilterReadsEveryDatasetOfAResultsFile) {
    SKIP_WITHOUT_DEBIANS_FILTER();
    TempDir dir;
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    ASSERT_TRUE(use(Filter::Ours));  // whatever saving registered: ours again, for certain

    auto read_every_dataset = [&](std::map<std::string, Bytes>& out) {
        File file(H5Fopen((dir / "run01.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        ASSERT_TRUE(file.ok()) << hdf5_cause();
        std::vector<std::string> names;
        auto collect = [](hid_t group, const char* name, const H5L_info_t*, void* data) -> herr_t {
            const hid_t object = H5Oopen(group, name, H5P_DEFAULT);
            if (object < 0) return -1;
            if (H5Iget_type(object) == H5I_DATASET) static_cast<std::vector<std::string>*>(data)->push_back(name);
            H5Oclose(object);
            return 0;
        };
        ASSERT_GE(H5Lvisit(file, H5_INDEX_NAME, H5_ITER_INC, collect, &names), 0);
        for (const auto& name : names) {
            Dataset dset(H5Dopen2(file, name.c_str(), H5P_DEFAULT));
            ASSERT_TRUE(dset.ok()) << name;
            out[name] = read_all(dset);
            EXPECT_FALSE(out[name].empty()) << name << ": " << hdf5_cause();
        }
    };
    std::map<std::string, Bytes> ours, debians;
    read_every_dataset(ours);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(use(Filter::Debians));
    read_every_dataset(debians);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(ours.size(), 10u);
    EXPECT_TRUE(ours == debians);
}

// ---- through Kelvane's reader ---------------------------------------------------------

// Kelvane reads a column the filter has to decode (one another program
// wrote big-endian, so its stored chunks cannot be taken as they are), and a
// damaged chunk in it fails the load with the column and the cause named.
TEST_F(BloscFilter, KelvaneReadsAColumnThroughTheFilter) {
    TempDir dir;
    const std::size_t n = 5000;
    Table t("SSA");
    std::vector<double> time(n), temp(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = 0.5 * static_cast<double>(i / 10);
        temp[i] = 20.0 + 0.001 * static_cast<double>(i);
    }
    t.add_level(Column::reals("Time", time));
    t.add_column(Column::reals("Air_Temp", temp));
    Data data;
    data.set("SSA", t);
    const fs::path path = dir / "run01.h5";
    ASSERT_TRUE(save_h5_file(data, test::make_meta((dir / "run01.OUT").string()), nullptr));

    const char* column = "/data/SSA/columns/Air_Temp";
    const hsize_t rows = n, chunk_rows = 1000;
    {
        File file(H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
        ASSERT_TRUE(file.ok()) << hdf5_cause();
        ASSERT_GT(H5Lexists(file, column, H5P_DEFAULT), 0);
        ASSERT_GE(H5Ldelete(file, column, H5P_DEFAULT), 0);
        Space space(H5Screate_simple(1, &rows, nullptr));
        PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
        ASSERT_GE(H5Pset_chunk(dcpl, 1, &chunk_rows), 0);
        const unsigned values[] = {0, 0, 0, 0, 7, BLOSC_BITSHUFFLE, BLOSC_ZSTD};
        ASSERT_GE(H5Pset_filter(dcpl, kBloscFilterId, H5Z_FLAG_OPTIONAL, 7, values), 0);
        Dataset dset(H5Dcreate2(file, column, H5T_IEEE_F64BE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        ASSERT_TRUE(dset.ok()) << hdf5_cause();
        ASSERT_GE(H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, temp.data()), 0);
    }
    Results loaded = read_h5_file(path);
    ASSERT_NE(loaded.data.get("SSA"), nullptr);
    EXPECT_EQ(*loaded.data.get("SSA"), t);

    {
        File file(H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
        Dataset dset(H5Dopen2(file, column, H5P_DEFAULT));
        StoredChunk c = stored_chunk(dset, {2 * chunk_rows});
        ASSERT_EQ(c.skipped, 0u);
        ASSERT_GE(c.bytes.size(), std::size_t{BLOSC_MIN_HEADER_LENGTH});
        put_u32(c.bytes, 4, 4000);  // half the chunk's 8000 bytes
        const hsize_t offset = 2 * chunk_rows;
        ASSERT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, &offset, c.bytes.size(), c.bytes.data()), 0);
    }
    try {
        read_h5_file(path);
        FAIL() << "no exception";
    } catch (const StoreError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("cannot read column 'Air_Temp' of table /data/SSA"), std::string::npos) << text;
        EXPECT_NE(text.find("decompresses to 4000 bytes, but the dataset's chunks hold 8000: the file is damaged"),
                  std::string::npos)
            << text;
    }
}

// ---- an independent reader -----------------------------------------------------------

// Prints every dataset of a file as {"path": "hex of its bytes"}, read in
// the dataset's own type (h5py would not convert the opaque type). The
// second argument is the plugin folder, which HDF5 reads from the
// environment when h5py loads it.
const char* kDumpScript = R"(import json, os, sys
os.environ["HDF5_PLUGIN_PATH"] = sys.argv[2]
import h5py, numpy
out = {}
def visit(name, obj):
    if isinstance(obj, h5py.Dataset):
        data = numpy.empty(obj.shape, dtype=obj.dtype)
        obj.id.read(h5py.h5s.ALL, h5py.h5s.ALL, data, mtype=obj.id.get_type())
        out[name] = data.tobytes().hex()
with h5py.File(sys.argv[1], "r") as f:
    f.visititems(visit)
print(json.dumps(out))
)";

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Debian's python3-h5py, with Debian's Blosc plugin found through
// HDF5_PLUGIN_PATH, reads a file our filter wrote (a few of the cases, and a
// results file Kelvane saved) exactly as written.
TEST_F(BloscFilter, H5pyReadsWhatOurFilterWrote) {
#if !defined(KV_DEBIAN_BLOSC_PLUGIN_DIR)
    GTEST_SKIP() << "needs Debian's Blosc plugin folder, which this build was not given (tests/store/CMakeLists.txt "
                    "sets it where Debian's libblosc_filter.so is found)";
#else
    if (const std::string lacks = test::python_lacks({"h5py", "numpy"}); !lacks.empty())
        GTEST_SKIP() << "the independent reader is missing: " << lacks;
    TempDir dir;
    const std::vector<Case> cases = {
        {0, 0, 0, Content::Runs, H5Z_FLAG_OPTIONAL},  {1, 2, 3, Content::Runs, H5Z_FLAG_MANDATORY},
        {3, 1, 2, Content::Runs, H5Z_FLAG_OPTIONAL},  {4, 3, 4, Content::Runs, H5Z_FLAG_MANDATORY},
        {5, 0, 5, Content::Runs, H5Z_FLAG_MANDATORY}, {2, 4, 0, Content::Noise, H5Z_FLAG_MANDATORY},
        {6, 4, 1, Content::Runs, H5Z_FLAG_OPTIONAL},  {2, 0, 0, Content::Noise, H5Z_FLAG_OPTIONAL},
    };
    write_cases(dir / "cases.h5", cases);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    test::write_file(dir / "dump.py", kDumpScript);

    auto dump = [&](const fs::path& file, nlohmann::json& out) {
        // The plugin folder is a folder of the Linux system python runs on,
        // so it is handed over as a text.
        const test::PythonRun run = test::run_python(dir / "dump.py", {file, KV_DEBIAN_BLOSC_PLUGIN_DIR});
        ASSERT_TRUE(run.ok()) << run.describe();
        out = nlohmann::json::parse(run.output);
    };

    nlohmann::json got;
    dump(dir / "cases.h5", got);
    if (HasFatalFailure()) return;
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(dataset_name(i) + ": " + cases[i].describe());
        ASSERT_TRUE(got.contains(dataset_name(i)));
        EXPECT_TRUE(got[dataset_name(i)].get<std::string>() == hex(cases[i].data(static_cast<unsigned>(i))));
    }

    dump(dir / "run01.h5", got);
    if (HasFatalFailure()) return;
    File file(H5Fopen((dir / "run01.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    ASSERT_TRUE(file.ok());
    EXPECT_GT(got.size(), 10u);
    for (const auto& [name, bytes] : got.items()) {
        SCOPED_TRACE(name);
        Dataset dset(H5Dopen2(file, name.c_str(), H5P_DEFAULT));
        ASSERT_TRUE(dset.ok());
        EXPECT_TRUE(bytes.get<std::string>() == hex(read_all(dset)));
    }
#endif
}

}  // namespace
}  // namespace kv
