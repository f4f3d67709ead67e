// Links every cross-built library and uses each one a little, so that a
// broken or half-built Windows prefix shows up before Kelvane is built
// against it. Prints one "OK <what>" line per check and exits 0, or prints
// "FAIL <what>: <why>" and exits 1.

#define PCRE2_CODE_UNIT_WIDTH 8
#ifndef PCRE2_STATIC
#define PCRE2_STATIC
#endif
#ifndef ZIP_STATIC
#define ZIP_STATIC
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <blosc.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>
#include <pcre2.h>
#include <png.h>
#include <pugixml.hpp>
#include <toml++/toml.h>
#include <zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Count of failed checks so far; main turns any nonzero count into the "FAILED" summary line and
// exit status 1.
int failures = 0;

// Prints `what` with an explicit length because a string_view need not end in a NUL; `why` is
// printed only on failure, so callers may build it either way.
void check(bool ok, std::string_view what, const std::string& why = {}) {
    if (ok) {
        std::printf("OK %.*s\n", static_cast<int>(what.size()), what.data());
    } else {
        std::printf("FAIL %.*s: %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
        ++failures;
    }
    // Flushed after every line so the lines already printed are not lost in a buffer if a later
    // library call ends the process abnormally.
    std::fflush(stdout);
}

// A folder name outside ASCII, as users' folders often are.
fs::path work_folder() {
    // A char8_t literal keeps the name's bytes UTF-8 whatever the compiler's execution character
    // set, and fs::path converts them to the platform's native form.
    const char8_t name[] = u8"kv-smoke-Tunnelüberwachung-日本";
    return fs::temp_directory_path() / fs::path(name);
}

// Starts from an empty folder: a leftover from an earlier run is removed with its error ignored,
// so a missing folder is not a failure; create_directories throws if the folder cannot be made.
void check_filesystem_and_threads(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    {
        // Scoped so the stream is flushed and closed before the directory is listed and the file's
        // size is read.
        std::ofstream out(dir / "probe.txt");
        out << "kelvane";
    }
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == "probe.txt") found = true;
    }
    // Converting the native path back to UTF-8 must give the same bytes that were put in, which
    // proves the round trip through the platform's wide names.
    const auto back = dir.filename().u8string();
    const std::u8string expected = u8"kv-smoke-Tunnelüberwachung-日本";
    // A size of 7 is the length of the text written above.
    check(found && back == expected && fs::file_size(dir / "probe.txt") == 7, "std::filesystem (non-ASCII folder)");

    std::mutex m;
    long total = 0;
    std::atomic<int> started{0};
    std::vector<std::thread> pool;
    // Four threads each add their own t+1 ten thousand times under the mutex; the expected total
    // 10000 × (1+2+3+4) = 100000 only comes out if no increment was lost.
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < 10000; ++i) {
                std::lock_guard lock(m);
                total += t + 1;
            }
        });
    }
    for (auto& th : pool) th.join();
    // started == 4 also shows that every thread actually ran its body.
    check(started == 4 && total == 10000L * (1 + 2 + 3 + 4), "std::thread");
}

void check_pcre2() {
    // Set to 1 when the library was built with JIT support; the final check requires it.
    int jit = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    int err = 0;
    PCRE2_SIZE off = 0;
    // Two capture groups: the fan number, and a signed decimal with an optional exponent.
    auto* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(^\s*FAN\s+(\d+)\s*:\s*([-+0-9.Ee]+))"),
                             PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (re == nullptr) {
        check(false, "pcre2", "compile failed");
        return;
    }
    int jrc = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    auto* md = pcre2_match_data_create_from_pattern(re, nullptr);
    const std::string subject = "  FAN 12 : -3.5E+01";
    // rc is the highest matched group number plus one, so 3 means both groups matched.
    int rc = pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    std::string group;
    if (rc == 3) {
        auto* ov = pcre2_get_ovector_pointer(md);
        // Ovector entries 4 and 5 are the start and end of group 2; for "  FAN 12 : -3.5E+01" that
        // is "-3.5E+01".
        group = subject.substr(ov[4], ov[5] - ov[4]);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    // The failure text gives all three return codes, to tell a missing JIT from a failed compile
    // or match.
    check(jit == 1 && jrc == 0 && group == "-3.5E+01", "pcre2 (JIT match)",
          "jit=" + std::to_string(jit) + " jit_compile=" + std::to_string(jrc) + " match=" + std::to_string(rc));
}

void check_hdf5(const fs::path& dir) {
    // HDF5 takes file names as UTF-8 on Windows.
    const auto u8 = (dir / "results.h5").u8string();
    // Copies the char8_t bytes unchanged into a std::string, because the C API takes char*.
    const std::string name(u8.begin(), u8.end());
    constexpr hsize_t n = 1000;
    std::vector<double> values(n);
    // Values 0, 0.5, 1.0 … 499.5 are exact in double, so the read-back can be compared with ==.
    for (hsize_t i = 0; i < n; ++i) values[i] = 0.5 * static_cast<double>(i);

    hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) {
        check(false, "hdf5", "cannot create " + name);
        return;
    }
    hsize_t dims[1] = {n};
    // Deflate needs a chunked layout, so the chunk size is set before the filter; 1000 = 7 × 128 +
    // 104 also exercises a partial last chunk.
    hsize_t chunk[1] = {128};
    hid_t space = H5Screate_simple(1, dims, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_deflate(dcpl, 6);
    hid_t dset = H5Dcreate2(file, "airflow", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    herr_t wrc = H5Dwrite(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    // Everything is closed before reopening, so the read goes through the file on disk.
    H5Dclose(dset);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);

    std::vector<double> back(n, -1.0);
    file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    dset = H5Dopen2(file, "airflow", H5P_DEFAULT);
    hid_t plist = H5Dget_create_plist(dset);
    const bool chunked = H5Pget_layout(plist) == H5D_CHUNKED;
    // The only filter on the creation list is the deflate set above; finding it on reopen shows
    // the library was built with zlib.
    const bool deflated = H5Pget_nfilters(plist) == 1;
    H5Pclose(plist);
    herr_t rrc = H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data());
    H5Dclose(dset);
    H5Fclose(file);
    // The read buffer was filled with -1.0, so any element left unread makes the comparison fail.
    check(file >= 0 && wrc >= 0 && rrc >= 0 && chunked && deflated && back == values,
          "hdf5 (chunked, deflated dataset written and read back)");
}

void check_libzip(const fs::path& dir) {
    // libzip takes file names as UTF-8 on Windows.
    const auto u8 = (dir / "book.zip").u8string();
    const std::string name(u8.begin(), u8.end());
    const std::string text(5000, 'k');
    int err = 0;
    zip_t* za = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        check(false, "libzip", "cannot create " + name);
        return;
    }
    // Freep 0 leaves ownership of the buffer with `text`, which must outlive zip_close, where the
    // data is actually written.
    zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
    zip_int64_t idx = zip_file_add(za, "xl/sheet1.xml", src, ZIP_FL_ENC_UTF_8);
    // zip_close writes the archive; a nonzero result means there is nothing usable to reopen.
    bool ok = idx >= 0 && zip_close(za) == 0;

    za = zip_open(name.c_str(), ZIP_RDONLY, &err);
    std::string back;
    if (ok && za != nullptr) {
        zip_file_t* f = zip_fopen(za, "xl/sheet1.xml", 0);
        if (f != nullptr) {
            char buf[1024];
            zip_int64_t got;
            while ((got = zip_fread(f, buf, sizeof buf)) > 0) back.append(buf, got);
            zip_fclose(f);
        }
        zip_close(za);
    }
    check(ok && back == text, "libzip (zip written and read back)");
}

void check_pugixml() {
    pugi::xml_document doc;
    // Two fan elements, only the first with a flow attribute, so the count and the XPath lookup
    // are checked independently.
    auto res = doc.load_string("<tunnel name='T1'><fan id='3' flow='12.5'/><fan id='4'/></tunnel>");
    int fans = 0;
    for (auto fan : doc.child("tunnel").children("fan")) {
        (void)fan;
        ++fans;
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    check(res && fans == 2 && doc.select_node("//fan[@id='3']").node().attribute("flow").as_double() == 12.5 &&
              out.str().find("tunnel") != std::string::npos,
          "pugixml");
}

void check_libpng() {
    constexpr int w = 16, h = 8;
    // 16 × 8 RGBA pixels make 512 bytes, filled with i*7 truncated to a byte so that neighbouring
    // bytes differ.
    std::vector<unsigned char> rgba(w * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 7);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer this call only stores the needed size in `size`; the second call writes
    // into a buffer of that size.
    png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<unsigned char> png(size);
    bool ok = size > 0 && png_image_write_to_memory(&img, png.data(), &size, 0, rgba.data(), 0, nullptr);
    png_image_free(&img);

    png_image rd{};
    rd.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> back;
    if (ok && png_image_begin_read_from_memory(&rd, png.data(), size)) {
        // Asks for RGBA so the decoded bytes have the input's layout and can be compared directly.
        rd.format = PNG_FORMAT_RGBA;
        back.resize(PNG_IMAGE_SIZE(rd));
        ok = png_image_finish_read(&rd, nullptr, back.data(), 0, nullptr) != 0;
    } else {
        ok = false;
    }
    // The memcmp also checks the PNG signature's first four bytes at the start of the encoded
    // data.
    check(ok && back == rgba && std::memcmp(png.data(), "\x89PNG", 4) == 0,
          "libpng (image encoded in memory and decoded)");
}

void check_zlib() {
    const std::string text(10000, 'z');
    // compressBound gives the worst-case size; compress2 then shrinks clen to the actual
    // compressed length.
    uLongf clen = compressBound(text.size());
    std::vector<Bytef> comp(clen);
    int rc = compress2(comp.data(), &clen, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    std::string back(text.size(), '\0');
    // blen goes in as the buffer's capacity and comes back as the number of bytes written.
    uLongf blen = back.size();
    int rc2 = uncompress(reinterpret_cast<Bytef*>(back.data()), &blen, comp.data(), clen);
    // Ten thousand copies of one byte must compress below 200 bytes at level 9; the label carries
    // the runtime zlib version.
    check(rc == Z_OK && rc2 == Z_OK && back == text && clen < 200, std::string("zlib ") + zlibVersion());
}

void check_blosc() {
    // blosc_init comes before any other call and blosc_destroy after the last; two threads
    // exercise the library's thread pool.
    blosc_init();
    blosc_set_nthreads(2);
    std::vector<double> values(100000);
    // Values repeat every 977 elements, so a working codec with byte shuffling gets below half the
    // size.
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25 * static_cast<double>(i % 977);
    const size_t bytes = values.size() * sizeof(double);
    std::string done;
    for (const char* codec : {"lz4", "zstd", "zlib", "blosclz"}) {
        if (blosc_set_compressor(codec) < 0) {
            check(false, std::string("c-blosc ") + codec, "codec missing");
            continue;
        }
        // BLOSC_MAX_OVERHEAD is added so that even incompressible data fits the destination.
        std::vector<char> comp(bytes + BLOSC_MAX_OVERHEAD);
        int clen = blosc_compress(5, BLOSC_SHUFFLE, sizeof(double), bytes, values.data(), comp.data(), comp.size());
        std::vector<double> back(values.size());
        int dlen = blosc_decompress(comp.data(), back.data(), bytes);
        if (clen > 0 && static_cast<size_t>(clen) < bytes / 2 && dlen == static_cast<int>(bytes) && back == values) {
            // Working codecs are collected in order; a failing codec prints its own FAIL line and
            // also makes the summary check below fail, so it counts twice.
            done += done.empty() ? codec : std::string(", ") + codec;
        } else {
            check(false, std::string("c-blosc ") + codec,
                  "clen=" + std::to_string(clen) + " dlen=" + std::to_string(dlen));
        }
    }
    blosc_destroy();
    check(done == "lz4, zstd, zlib, blosclz",
          "c-blosc " + std::string(BLOSC_VERSION_STRING) + " (" + done + ", 2 threads)");
}

void check_headers_only() {
    // Both libraries are header-only, so this shows they are found and compile and parse, not that
    // anything links.
    auto j = nlohmann::json::parse(R"({"fans": [1, 2, 3], "name": "T1"})");
    auto t = toml::parse("[run]\nsteps = 42\nname = \"Tunnel\"\n");
    check(j["fans"].size() == 3 && t["run"]["steps"].value_or(0) == 42, "nlohmann-json and toml++");
}

}  // namespace

int main() {
    // The filesystem, HDF5 and zip checks share this folder; it is removed at the end with errors
    // ignored.
    const fs::path dir = work_folder();
    check_filesystem_and_threads(dir);
    check_pcre2();
    check_hdf5(dir);
    check_libzip(dir);
    check_pugixml();
    check_libpng();
    check_zlib();
    check_blosc();
    check_headers_only();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (failures != 0) {
        std::printf("FAILED: %d check(s)\n", failures);
        return 1;
    }
    std::printf("OK all\n");
    return 0;
}
