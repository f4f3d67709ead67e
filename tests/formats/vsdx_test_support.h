// Helpers of the VSDX tests: small ZIP packages made and read with libzip,
// XML trees compared node by node, and an independent check of a written
// package with Debian's python (tests/formats/vsdx_check.py).
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "kv_test_python.h"
#include "kv_test_support.h"

namespace kv::test {

struct ZipMember {
    std::string name;
    std::string bytes;
    zip_int32_t method = ZIP_CM_DEFLATE;
    std::time_t mtime = 0;  // 0: the time the package is made
    zip_uint8_t opsys = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = 0100644u << 16;
};

struct ZipContents {
    std::string comment;
    std::vector<ZipMember> members;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& m : members) out.push_back(m.name);
        return out;
    }
};

inline const ZipMember* find(const std::vector<ZipMember>& members, const std::string& name) {
    for (const auto& m : members)
        if (m.name == name) return &m;
    return nullptr;
}

// Seconds since the epoch of a local date and time.
inline std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Bytes that do not compress.
inline std::string noise(std::size_t size) {
    std::mt19937 rng(11);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The name libzip takes: UTF-8 on every system (on Windows libzip turns it
// into a wide name itself).
inline std::string zip_name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
    int err = 0;
    zip_t* z = zip_open(zip_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << "cannot create " << path;
    for (const auto& m : members) {
        zip_source_t* src = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
        const zip_int64_t i = zip_file_add(z, m.name.c_str(), src, 0);
        ASSERT_GE(i, 0) << m.name << ": " << zip_strerror(z);
        const auto index = static_cast<zip_uint64_t>(i);
        ASSERT_EQ(zip_set_file_compression(z, index, m.method, 0), 0);
        if (m.mtime) {
            ASSERT_EQ(zip_file_set_mtime(z, index, m.mtime, 0), 0);
        }
        ASSERT_EQ(zip_file_set_external_attributes(z, index, 0, m.opsys, m.attributes), 0);
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Opens the archive with libzip (checking it against its central directory)
// and reads every member to its end, which checks its CRC.
inline ZipContents read_zip(const std::filesystem::path& path) {
    ZipContents out;
    int err = 0;
    zip_t* z = zip_open(zip_name(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        ADD_FAILURE() << "libzip cannot open " << path << " (error " << err << ")";
        return out;
    }
    int length = 0;
    if (const char* c = zip_get_archive_comment(z, &length, ZIP_FL_ENC_RAW)) out.comment.assign(c, length);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        ZipMember m;
        m.name = st.name;
        m.method = static_cast<zip_int32_t>(st.comp_method);
        m.mtime = st.mtime;
        zip_file_get_external_attributes(z, i, 0, &m.opsys, &m.attributes);
        m.bytes.resize(st.size);
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f) {
            ADD_FAILURE() << "cannot open member " << st.name << ": " << zip_strerror(z);
            continue;
        }
        const zip_int64_t got = zip_fread(f, m.bytes.data(), m.bytes.size());
        char extra;
        EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name << ": " << zip_file_strerror(f);
        EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << st.name;
        zip_fclose(f);
        out.members.push_back(std::move(m));
    }
    zip_discard(z);
    return out;
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The first difference between two XML trees (element names, attributes in
// order, text including blanks, comments), or an empty text.
inline std::string xml_difference(const pugi::xml_node& a, const pugi::xml_node& b, const std::string& where = "") {
    const std::string here = where + "/" + (a.type() == pugi::node_element ? a.name() : "#text");
    if (a.type() != b.type()) return here + ": node kinds differ";
    if (std::string(a.name()) != b.name()) return here + ": named " + b.name();
    if (std::string(a.value()) != b.value()) return here + ": \"" + a.value() + "\" became \"" + b.value() + "\"";
    pugi::xml_attribute x = a.first_attribute(), y = b.first_attribute();
    for (; x && y; x = x.next_attribute(), y = y.next_attribute())
        if (std::string(x.name()) != y.name() || std::string(x.value()) != y.value())
            return here + ": attribute " + x.name() + "=\"" + x.value() + "\" became " + y.name() + "=\"" + y.value() +
                   "\"";
    if (x || y) return here + ": the number of attributes differs";
    pugi::xml_node c = a.first_child(), d = b.first_child();
    for (; c && d; c = c.next_sibling(), d = d.next_sibling())
        if (std::string diff = xml_difference(c, d, here); !diff.empty()) return diff;
    if (c || d) return here + ": the number of children differs";
    return "";
}

// Skips a test that checks packages with python's zipfile when Debian's
// python cannot be run here (a Windows system without Wine).
#define KV_SKIP_WITHOUT_PYTHON()                                                      \
    if (const std::string kv_lacks_ = ::kv::test::python_lacks(); !kv_lacks_.empty()) \
    GTEST_SKIP() << "checks the packages with python's zipfile: " << kv_lacks_

// Runs tests/formats/vsdx_check.py, which opens both packages with python's
// zipfile; returns what it found wrong (empty when all is well). With
// `xml_pages`, the page parts must be the original ones as XML trees.
inline std::string check_with_python(const std::filesystem::path& original, const std::filesystem::path& written,
                                     bool xml_pages) {
    std::vector<PythonArg> args{original, written};
    if (xml_pages) args.emplace_back("--xml-pages");
    const PythonRun run = run_python(source_dir() / "tests/formats/vsdx_check.py", args);
    if (!run.failure.empty()) return run.describe();
    if (run.status != 0 && run.output.empty()) return "the check ended with status " + std::to_string(run.status);
    return run.output;
}

}  // namespace kv::test
