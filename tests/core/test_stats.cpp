// Descriptive statistics: the edge cases that decide what a summary block
// shows, and agreement to the last bit with the numerical library of
// engineers' scripts (Debian's python3-pandas), where that is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "KV_stats.h"
#include "kv_test_support.h"

namespace kv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal to the last bit, NaN equal to NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::string show(const std::array<double, 8>& v) {
    std::ostringstream out;
    out.precision(17);
    for (double x : v) out << x << ' ';
    return out.str();
}

TEST(Describe, EdgeCasesOfASummaryBlock) {
    struct Case {
        const char* what;
        std::vector<double> values;
        std::array<double, 8> expected;  // count, mean, std, min, 25%, 50%, 75%, max
    };
    const Case cases[] = {
        {"no present values", {kNaN, kNaN}, {0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"one value: no spread", {5.0}, {1, 5, kNaN, 5, 5, 5, 5, 5}},
        {"missing values are left out", {1, kNaN, 2, 3, 4}, {4, 2.5, 1.2909944487358056, 1, 1.75, 2.5, 3.25, 4}},
        // An infinity (a difference over a zero base) is a value: the mean
        // and the maximum are infinite, the spread is not defined.
        {"an infinity", {0.1, 0.2, kInf}, {3, kInf, kNaN, 0.1, 0.15000000000000002, 0.2, kInf, kInf}},
        {"an infinity among four", {kInf, 0.5, 0.2, 0.1}, {4, kInf, kNaN, 0.1, 0.17500000000000002, 0.35, kInf, kInf}},
        {"only infinities", {kInf, kInf}, {2, kInf, kNaN, kInf, kInf, kInf, kInf, kInf}},
        {"both infinities", {-kInf, kInf}, {2, kNaN, kNaN, -kInf, kNaN, kNaN, kNaN, kInf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<double, 8> got = describe(Column::reals("x", c.values)).values();
        for (std::size_t k = 0; k < 8; ++k)
            EXPECT_TRUE(same(got[k], c.expected[k])) << kDescriptionLabels[k] << ": " << show(got);
    }
    EXPECT_THROW(describe(Column::texts("ID", {"a"})), TableError);
    // Whole numbers are described as reals.
    EXPECT_EQ(describe(Column::ints("n", {1, 2, 3, 4})).values(), describe(Column::reals("n", {1, 2, 3, 4})).values());
}

// The order statistics come from selection, not from sorting the column:
// columns full of ties, infinities and gaps give what the sorted values give.
TEST(Describe, PercentilesAreThoseOfTheSortedValues) {
    const double pool[] = {-kInf, -2.5, -0.0, 0.0, 1.0, 1.0, 3.25, 7.0, kInf, kNaN};
    std::mt19937_64 rng(11);
    for (int c = 0; c < 300; ++c) {
        const std::size_t n = 1 + rng() % (c < 200 ? 12 : 3000);
        std::vector<double> v(n);
        for (double& x : v) x = pool[rng() % std::size(pool)];
        std::vector<double> sorted;
        for (double x : v)
            if (!std::isnan(x)) sorted.push_back(x);
        std::sort(sorted.begin(), sorted.end());
        const Description d = describe(Column::reals("x", v));
        ASSERT_EQ(d.count, static_cast<double>(sorted.size()));
        if (sorted.empty()) continue;
        SCOPED_TRACE("column " + std::to_string(c) + " of " + std::to_string(n));
        EXPECT_TRUE(same(d.min, sorted.front()));
        EXPECT_TRUE(same(d.max, sorted.back()));
        EXPECT_TRUE(same(d.p25, percentile_of_sorted(sorted, 0.25)));
        EXPECT_TRUE(same(d.p50, percentile_of_sorted(sorted, 0.5)));
        EXPECT_TRUE(same(d.p75, percentile_of_sorted(sorted, 0.75)));
    }
}

// Columns of random lengths, magnitudes and gaps against pandas' describe():
// the sums are pairwise, the variance two-pass and the percentiles
// interpolated from the nearer end, so every figure must agree to the bit.
TEST(Describe, AgreesWithTheNumericalLibraryOfEngineersScriptsToTheLastBit) {
#ifdef _WIN32
    GTEST_SKIP() << "runs /usr/bin/python3 through a POSIX shell command line (quoting with ', 2>&1), which "
                    "the Windows command interpreter does not understand";
#endif
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) GTEST_SKIP() << python << " not found";
    test::TempDir dir;
    std::mt19937_64 rng(2026);
    std::vector<std::vector<double>> columns;
    for (int c = 0; c < 60; ++c) {
        std::size_t n = 1 + rng() % (c < 30 ? 40 : 700);
        double scale = std::pow(10.0, static_cast<double>(rng() % 16) - 6);
        std::vector<double> v(n);
        for (double& x : v) {
            x = (static_cast<double>(rng() % 2000001) - 1000000.0) / 1000000.0 * scale;
            if (rng() % 17 == 0) x = kNaN;
        }
        columns.push_back(std::move(v));
    }
    {
        std::ofstream in(dir / "columns.txt");
        for (const auto& v : columns) {
            for (double x : v) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%a ", x);
                in << buf;
            }
            in << '\n';
        }
    }
    test::write_file(dir / "describe.py",
                     "import sys\n"
                     "import pandas as pd\n"
                     "for line in open(sys.argv[1]):\n"
                     "    s = pd.Series([float.fromhex(t) for t in line.split()], dtype=float)\n"
                     "    print(' '.join(float(x).hex() for x in s.describe().tolist()))\n");
    const std::string command = std::string(python) + " '" + (dir / "describe.py").string() + "' '" +
                                (dir / "columns.txt").string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = test::read_file(dir / "out.txt");
    if (status != 0 && out.find("ModuleNotFoundError") != std::string::npos)
        GTEST_SKIP() << python << " lacks pandas (Debian package python3-pandas)";
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        const std::array<double, 8> got = describe(Column::reals("x", columns[c])).values();
        for (std::size_t k = 0; k < 8; ++k) {
            std::string word;
            words >> word;
            const double expected = std::strtod(word.c_str(), nullptr);
            EXPECT_TRUE(same(got[k], expected)) << "column " << c << " (" << columns[c].size() << " values), "
                                                << kDescriptionLabels[k] << ": " << got[k] << " vs " << expected;
        }
    }
}

}  // namespace
}  // namespace kv
