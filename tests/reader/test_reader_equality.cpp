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
#include "kv_test_python.h"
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

// The digest of reading `file` with the given threads (each taking a part
// of at least a byte: as many parts as the time lines allow), or its error.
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
        EXPECT_EQ(read_digest(file, 32), one) << name << ": many parts read it otherwise than one";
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
    if (const std::string lacks = test::python_lacks(); !lacks.empty())
        GTEST_SKIP() << "the large files are made by bench/make_big_output.py: " << lacks;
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
        const test::PythonRun made =
            test::run_python(generator, {"--sample", shared / "ses-output" / sample, "--size-mb", size, "--out", file});
        ASSERT_TRUE(made.ok()) << "bench/make_big_output.py could not make " << file.string() << " from " << sample
                               << ": " << made.describe();
        std::vector<std::string> one = read_digest(file, 1);
        std::size_t parts = 0;
        EXPECT_EQ(read_digest(file, 2, &parts), one) << sample << ": two threads read it otherwise than one";
        EXPECT_EQ(parts, 2u) << sample << ": its prints were not split between the threads";
        found["generated " + size + " MB from " + sample] = std::move(one);
    }
    compare_with_recorded(found);
}

// The digest of reading `bytes` (named `name`) from memory with the given
// threads, or its error; `parts` as in read_digest.
std::vector<std::string> bytes_digest(const std::string& bytes, const std::string& name, unsigned threads,
                                      std::size_t* parts = nullptr) {
    detail::ReaderThreads use(threads, threads > 1 ? 1 : 0);
    const fs::path file = fs::path("/cut") / name;
    try {
        std::vector<std::string> out = digest(detail::parse_bytes(bytes, {name, file.string(), ""}, nullptr, ""), file);
        if (parts) *parts = detail::last_scan_parts();
        return out;
    } catch (const std::exception& e) {
        if (parts) *parts = 0;
        Fnv f;
        f.text(neutral(e.what(), file));
        return {"error " + f.hex()};
    }
}

// Where a file may be cut off: the start of every line that opens a block
// (a time line, a summary heading, a line after an empty one), and lines
// inside blocks, at most about `most` of them spread over the prints.
std::vector<std::size_t> cut_points(const std::string& text, std::size_t most) {
    std::vector<std::size_t> opens, inside;
    const std::size_t prints = text.find("\nTIME ");
    if (prints == std::string::npos) return {};
    std::size_t line = 0;
    for (std::size_t at = prints + 1; at < text.size(); at = text.find('\n', at) + 1) {
        if (at == 0) break;
        const std::string_view l = std::string_view(text).substr(at, 40);
        if (l.starts_with("TIME") || l.find("SUMMARY OF") != std::string_view::npos || text[at - 2] == '\n')
            opens.push_back(at);
        else if (++line % 37 == 0)
            inside.push_back(at + (line % 3 == 0 ? 5 : 0));  // some in the middle of a line
    }
    std::vector<std::size_t> out;
    for (const auto* list : {&opens, &inside}) {
        const std::size_t step = std::max<std::size_t>(1, list->size() / (most / 2));
        for (std::size_t k = 0; k < list->size(); k += step) out.push_back((*list)[k]);
    }
    out.push_back(text.size());
    return out;
}

void check_cuts(const std::string& text, const std::string& name) {
    std::size_t split = 0, cuts = 0;
    for (std::size_t cut : cut_points(text, 80)) {
        const std::string bytes = text.substr(0, cut);
        std::size_t parts = 0;
        const std::vector<std::string> one = bytes_digest(bytes, name, 1);
        EXPECT_EQ(bytes_digest(bytes, name, 2, &parts), one) << name << " cut at byte " << cut;
        // Split at (nearly) every time line, so that every boundary is joined.
        EXPECT_EQ(bytes_digest(bytes, name, 32), one) << name << " cut at byte " << cut << ", in many parts";
        split += parts > 1 ? 1 : 0;
        ++cuts;
    }
    ASSERT_GT(cuts, 10u) << name;
    // A cut before the second print leaves nothing to split; the others
    // must have been read in parts and joined, not just read in one pass.
    EXPECT_GE(split * 4, cuts) << name << ": only " << split << " of " << cuts << " cuts were read in parts";
}

TEST(ReaderEquality, OurFixtureCutAtEveryKindOfBoundaryReadsAlikeWithOneAndTwoThreads) {
    check_cuts(test::read_file(test::fixture("reader/prints/si-prints.OUT")), "si-prints.OUT");
}

// Values SES could not print (asterisks) in later prints. Where a part has
// a clean line of the kind before the damaged one, the parts are joined and
// the warning's line numbers count from the start of the file; where the
// damaged line is the first of its kind in its part, the prints are read
// again in one pass, since how such a line is judged depends on lines
// before it.
TEST(ReaderEquality, DamagedValuesInLaterPrintsReadAlikeWithOneAndManyParts) {
    const std::string fixture = test::read_file(test::fixture("reader/prints/si-prints.OUT"));
    struct Case {
        std::vector<std::pair<std::string, std::string>> damage;
        bool joined;
    };
    const std::vector<Case> cases = {
        {{{"    12 3.0000", "    12 ******"}, {"2200.0          60.0", "******          60.0"}}, true},
        {{{"  1   1 1    200.00  40.00", "  1   1 1    ******  40.00"}}, false},
    };
    for (const Case& c : cases) {
        std::string text = fixture;
        for (const auto& [from, to] : c.damage) {
            const std::size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        const std::vector<std::string> one = bytes_digest(text, "damaged.OUT", 1);
        ASSERT_TRUE(std::find(one.begin(), one.end(), "complete no") != one.end()) << "the damage was not noticed";
        std::size_t parts = 0;
        EXPECT_EQ(bytes_digest(text, "damaged.OUT", 32, &parts), one) << c.damage.front().second;
        if (c.joined)
            EXPECT_GT(parts, 1u) << c.damage.front().second;
        else
            EXPECT_EQ(parts, 1u) << c.damage.front().second;
    }
}

// Summaries, trains, supplementary lines, pressure changes, a fire and a
// run stopped by a simulation error, each cut short at every kind of place.
TEST(ReaderEquality, RealFilesCutAtEveryKindOfBoundaryReadAlikeWithOneAndTwoThreads) {
    KV_SHARED_DATA_OR_SKIP(shared);
    for (const char* name : {"openses/normal-41.PRN", "ses41/SES-043-fire-3.PRN",
                             "ses41/SES-064-density-adjustments.PRN", "simerr/SES-055-thermo-criterion-simerr.OUT"})
        check_cuts(test::read_file(shared / "ses-output" / name), fs::path(name).filename().string());
}

}  // namespace
}  // namespace kv
