// The reader's results stay exactly what they were: every real SES file
// beside the repository and large files made from them are read and their
// tables, facts and notes compared with fingerprints recorded before the
// reader was made faster (tests/data/reader/table-digests.txt). Each file is
// read with one thread and with its prints split between two, and both
// readings must equal the recorded one.
//
// To record the fingerprints again after a change that is meant to alter
// results, run this binary with KV_WRITE_TABLE_DIGESTS=<file>: it writes
// what it reads instead of comparing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_detail.h"
#include "KV_text.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// FNV-1a over bytes: a fingerprint, not a security measure.
struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    void text(std::string_view s) {
        std::uint64_t n = s.size();
        bytes(&n, sizeof n);
        bytes(s.data(), s.size());
    }
    std::string hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        return buf;
    }
};

void add_column(Fnv& f, const Column& c) {
    f.text(c.name());
    f.text(dtype_name(c.dtype()));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TextData>) {
                for (std::size_t i = 0; i < v.values.size(); ++i) {
                    f.text(v.values[i]);
                    f.bytes(&v.missing[i], 1);
                }
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                for (double d : v) {
                    // Every NaN is one missing value, whatever its bits.
                    const double x = std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
                    f.bytes(&x, sizeof x);
                }
            } else {
                f.bytes(v.data(), v.size() * sizeof(v[0]));
            }
        },
        c.storage());
}

std::string table_digest(const Table& t) {
    Fnv f;
    for (const Column& c : t.index()) add_column(f, c);
    f.text("|");
    for (const Column& c : t.columns()) add_column(f, c);
    return std::to_string(t.rows()) + "x" + std::to_string(t.columns().size()) + " " + f.hex();
}

// The text with every mention of the file (its path, then its name) made neutral.
std::string neutral(std::string text, const fs::path& file) {
    for (const std::string& s : {file.string(), file.filename().string()}) {
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at))
            text.replace(at, s.size(), "<file>");
    }
    return text;
}

// One line per table, fact and note; the facts that say where and when the
// file was are left out.
std::vector<std::string> digest(const Results& r, const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& [code, table] : r.data) out.push_back("data " + code + " " + table_digest(table));
    for (const auto& [key, fact] : r.meta) {
        if (key == "file_path" || key == "file_time") continue;
        if (const Table* t = std::get_if<Table>(&fact)) {
            out.push_back("meta " + key + " " + table_digest(*t));
        } else {
            Fnv f;
            f.text(neutral(std::get<Value>(fact).repr(), file));
            out.push_back("meta " + key + " " + f.hex());
        }
    }
    out.push_back(std::string("complete ") + (r.notes.complete ? "yes" : "no"));
    for (const std::string& w : r.notes.warnings) {
        Fnv f;
        f.text(neutral(w, file));
        out.push_back("warning " + f.hex());
    }
    return out;
}

// The digest of reading `file` with the given threads, or its error.
// `parts` is how many parts the prints were read in.
std::vector<std::string> read_digest(const fs::path& file, unsigned threads, std::size_t* parts = nullptr) {
    detail::ReaderThreads use(threads, threads > 1 ? 1 : 0);
    try {
        std::vector<std::string> out = digest(parse_file(file), file);
        if (parts) *parts = detail::last_scan_parts();
        return out;
    } catch (const std::exception& e) {
        Fnv f;
        f.text(neutral(e.what(), file));
        return {"error " + f.hex()};
    }
}

using Digests = std::map<std::string, std::vector<std::string>>;

fs::path digests_file() { return test::fixture("reader/table-digests.txt"); }

// "== <name>" then its lines, for every file.
Digests load_digests(const fs::path& path) {
    Digests out;
    std::ifstream in(path);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0)
            current = line.substr(3);
        else if (!line.empty())
            out[current].push_back(line);
    }
    return out;
}

// Writes the digests when KV_WRITE_TABLE_DIGESTS names a file to write;
// returns true when it did (the caller then compares nothing).
bool maybe_record(const Digests& found) {
    const char* target = std::getenv("KV_WRITE_TABLE_DIGESTS");
    if (target == nullptr || *target == '\0') return false;
    Digests all = load_digests(target);
    for (const auto& [name, lines] : found) all[name] = lines;
    std::ofstream out(target);
    for (const auto& [name, lines] : all) {
        out << "== " << name << "\n";
        for (const std::string& l : lines) out << l << "\n";
    }
    return true;
}

void compare_with_recorded(const Digests& found) {
    if (maybe_record(found)) return;
    const Digests recorded = load_digests(digests_file());
    ASSERT_FALSE(recorded.empty()) << "no fingerprints in " << digests_file();
    for (const auto& [name, lines] : found) {
        auto it = recorded.find(name);
        ASSERT_NE(it, recorded.end()) << name << " has no recorded fingerprint in " << digests_file();
        EXPECT_EQ(lines, it->second) << name;
    }
}

std::vector<fs::path> real_output_files(const fs::path& shared) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(shared / "ses-output")) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (ext == ".PRN" || ext == ".OUT") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReaderEquality, EveryRealFileReadsAsBeforeWithOneAndTwoThreads) {
    KV_SHARED_DATA_OR_SKIP(shared);
    Digests found;
    for (const fs::path& file : real_output_files(shared)) {
        const std::string name = fs::relative(file, shared).generic_string();
        std::vector<std::string> one = read_digest(file, 1);
        std::size_t parts = 0;
        EXPECT_EQ(read_digest(file, 2, &parts), one) << name << ": two threads read it otherwise than one";
        std::printf("%s: read in %zu part(s) with two threads\n", name.c_str(), parts);
        found[name] = std::move(one);
    }
    ASSERT_GE(found.size(), 10u);
    compare_with_recorded(found);
}

// Large files made by repeating the prints of real samples (summaries,
// trains, fires, supplementary lines), as the benchmarks make them.
TEST(ReaderEquality, GeneratedLargeFilesReadAsBeforeWithOneAndTwoThreads) {
    KV_SHARED_DATA_OR_SKIP(shared);
    test::TempDir dir;
    const fs::path generator = test::source_dir() / "bench" / "make_big_output.py";
    const std::vector<std::pair<std::string, std::string>> samples = {
        {"openses/normal-41.PRN", "12"},
        {"ses41/SES-043-fire-3.PRN", "12"},
        {"ses41/SES-000-impl-impl-0.PRN", "12"},
    };
    Digests found;
    for (const auto& [sample, size] : samples) {
        const fs::path file = dir / ("big-" + fs::path(sample).stem().string() + ".PRN");
        const std::string command = "/usr/bin/python3 '" + generator.string() + "' --sample '" +
                                    (shared / "ses-output" / sample).string() + "' --size-mb " + size + " --out '" +
                                    file.string() + "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> one = read_digest(file, 1);
        std::size_t parts = 0;
        EXPECT_EQ(read_digest(file, 2, &parts), one) << sample << ": two threads read it otherwise than one";
        EXPECT_EQ(parts, 2u) << sample << ": its prints were not split between the threads";
        found["generated " + size + " MB from " + sample] = std::move(one);
    }
    compare_with_recorded(found);
}

}  // namespace
}  // namespace kv
