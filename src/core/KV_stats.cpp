#include "KV_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Linear interpolation between a and b at t (0 <= t < 1), evaluated from the
// nearer end, which keeps the result within [a, b] to the last bit.
double lerp_from_nearer_end(double a, double b, double t) {
    const double diff = b - a;
    return t < 0.5 ? a + diff * t : b - diff * (1.0 - t);
}

}  // namespace

double pairwise_sum(std::span<const double> a) {
    const std::size_t n = a.size();
    if (n < 8) {
        double res = 0.0;
        for (double v : a) res += v;
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = a[k];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += a[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a.first(n2)) + pairwise_sum(a.subspan(n2));
}

double percentile_of_sorted(std::span<const double> sorted, double q) {
    const std::size_t n = sorted.size();
    if (n == 0) return kNaN;
    const double position = static_cast<double>(n) * q + (1.0 - q) - 1.0;  // (n - 1) * q
    double whole = std::floor(position);
    if (whole < 0) whole = 0;
    const auto below = static_cast<std::size_t>(whole);
    const std::size_t above = std::min(below + 1, n - 1);
    const double t = position - whole;
    const double a = sorted[std::min(below, n - 1)], b = sorted[above];
    if (t == 0.0 || a == b) return a;
    if (std::isinf(a) || std::isinf(b)) {
        // Between an infinity and any other value every point but the ends
        // is that infinity; between the two infinities nothing is defined.
        if (std::isinf(a) && std::isinf(b)) return kNaN;
        return std::isinf(a) ? a : b;
    }
    return lerp_from_nearer_end(a, b, t);
}

Description describe(const Column& column) {
    if (column.is_text()) throw TableError("column " + column.name() + " holds texts, which have no statistics");
    const std::size_t n = column.size();
    // Missing values count as zeros in the sums, which keeps the pairing of
    // the sums that of the whole column.
    std::vector<double> values(n);
    std::vector<double> present;
    present.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = column.real(i);
        if (std::isnan(v)) {
            values[i] = 0.0;
        } else {
            values[i] = v;
            present.push_back(v);
        }
    }
    Description d;
    const std::size_t count = present.size();
    d.count = static_cast<double>(count);
    if (count == 0) {
        d.mean = d.std = d.min = d.p25 = d.p50 = d.p75 = d.max = kNaN;
        return d;
    }
    d.mean = pairwise_sum(values) / d.count;
    if (count > 1) {
        // Two passes: the squared distances from the mean, then their sum.
        std::vector<double> squares(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(column.real(i))) continue;
            const double distance = d.mean - values[i];
            squares[i] = distance * distance;
        }
        d.std = std::sqrt(pairwise_sum(squares) / static_cast<double>(count - 1));
    } else {
        d.std = kNaN;
    }
    std::sort(present.begin(), present.end());
    d.min = present.front();
    d.max = present.back();
    d.p25 = percentile_of_sorted(present, 0.25);
    d.p50 = percentile_of_sorted(present, 0.5);
    d.p75 = percentile_of_sorted(present, 0.75);
    return d;
}

}  // namespace kv
