#include "KV_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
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

namespace {

// The percentile between the two ordered values around its position, t the
// fraction of the way from `a` to `b`.
double interpolate_percentile(double a, double b, double t) {
    if (t == 0.0 || a == b) return a;
    if (std::isinf(a) || std::isinf(b)) {
        // Between an infinity and any other value every point but the ends
        // is that infinity; between the two infinities nothing is defined.
        if (std::isinf(a) && std::isinf(b)) return kNaN;
        return std::isinf(a) ? a : b;
    }
    return lerp_from_nearer_end(a, b, t);
}

// Where percentile q of n values falls: the rank below it, and how far
// toward the next rank (both ranks from 0).
struct PercentilePlace {
    std::size_t below = 0;
    std::size_t above = 0;
    double t = 0;
};

PercentilePlace percentile_place(std::size_t n, double q) {
    const double position = static_cast<double>(n) * q + (1.0 - q) - 1.0;  // (n - 1) * q
    double whole = std::floor(position);
    if (whole < 0) whole = 0;
    PercentilePlace p;
    p.below = std::min(static_cast<std::size_t>(whole), n - 1);
    p.above = std::min(static_cast<std::size_t>(whole) + 1, n - 1);
    p.t = position - whole;
    return p;
}

}  // namespace

double percentile_of_sorted(std::span<const double> sorted, double q) {
    const std::size_t n = sorted.size();
    if (n == 0) return kNaN;
    const PercentilePlace p = percentile_place(n, q);
    return interpolate_percentile(sorted[p.below], sorted[p.above], p.t);
}

Description describe(const Column& column) {
    if (column.is_text()) throw TableError("column " + column.name() + " holds texts, which have no statistics");
    const std::size_t n = column.size();

    // The column as reals, with missing values as zeros for the sums, which
    // keeps the pairing of the sums that of the whole column. A real column
    // without missing values is summed where it lies.
    std::vector<double> converted;
    std::span<const double> values;
    std::size_t count = n;
    const double* reals = nullptr;  // the column's own values when it holds reals
    if (column.is_real()) {
        reals = column.values<double>().data();
        count = static_cast<std::size_t>(std::count_if(reals, reals + n, [](double v) { return !std::isnan(v); }));
        if (count == n) {
            values = std::span<const double>(reals, n);
        } else {
            converted.resize(n);
            for (std::size_t i = 0; i < n; ++i) converted[i] = std::isnan(reals[i]) ? 0.0 : reals[i];
            values = converted;
        }
    } else {
        // Whole numbers have no missing values.
        converted.resize(n);
        for (std::size_t i = 0; i < n; ++i) converted[i] = column.real(i);
        values = converted;
    }
    const auto missing = [&](std::size_t i) { return count != n && std::isnan(reals[i]); };

    Description d;
    d.count = static_cast<double>(count);
    if (count == 0) {
        d.mean = d.std = d.min = d.p25 = d.p50 = d.p75 = d.max = kNaN;
        return d;
    }
    d.mean = pairwise_sum(values) / d.count;

    // One buffer serves the squared distances and then the present values.
    std::vector<double> buffer(n);
    if (count > 1) {
        // Two passes: the squared distances from the mean, then their sum.
        for (std::size_t i = 0; i < n; ++i) {
            if (missing(i)) {
                buffer[i] = 0.0;
                continue;
            }
            const double distance = d.mean - values[i];
            buffer[i] = distance * distance;
        }
        d.std = std::sqrt(pairwise_sum(buffer) / static_cast<double>(count - 1));
    } else {
        d.std = kNaN;
    }

    // The ordered values that the percentiles need, found by selection: the
    // same values a full sort puts at those ranks, in linear time.
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!missing(i)) buffer[m++] = values[i];
    const auto first = buffer.begin(), last = buffer.begin() + static_cast<std::ptrdiff_t>(count);
    const auto [lo, hi] = std::minmax_element(first, last);
    d.min = *lo;
    d.max = *hi;
    // Ranks ascend from one percentile to the next, so each selection only
    // searches the values above the previous one.
    auto from = first;
    double* const results[3] = {&d.p25, &d.p50, &d.p75};
    const double qs[3] = {0.25, 0.5, 0.75};
    for (int k = 0; k < 3; ++k) {
        const PercentilePlace p = percentile_place(count, qs[k]);
        const auto below = first + static_cast<std::ptrdiff_t>(p.below);
        std::nth_element(from, below, last);
        from = below;
        // The next rank up is the least of the values above.
        const double a = *below;
        const double b = p.t == 0.0 || p.above == p.below ? a : *std::min_element(below + 1, last);
        *results[k] = interpolate_percentile(a, b, p.t);
    }
    return d;
}

}  // namespace kv
