// Statistics over the columns of result tables: the descriptive statistics
// of a summary block, and the sums they are built from.
//
// The sums and the variance follow the arithmetic of the usual numerical
// libraries for engineers' scripts (pairwise summation, two passes for the
// variance, the same interpolation formula for percentiles), so that a
// figure computed here and one computed in a spreadsheet script agree to the
// last bit where both are defined.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "KV_table.h"

namespace kv {

// The eight statistics of a summary block, in their order; missing values
// (NaN) where a statistic is not defined.
struct Description {
    double count = 0;  // number of present values
    double mean = 0;
    double std = 0;  // sample standard deviation (divisor n - 1)
    double min = 0;
    double p25 = 0, p50 = 0, p75 = 0;
    double max = 0;

    // The eight in order, for writing them row by row.
    std::array<double, 8> values() const { return {count, mean, std, min, p25, p50, p75, max}; }
};

// The row labels of the eight statistics.
inline constexpr std::array<std::string_view, 8> kDescriptionLabels = {"count", "mean", "std", "min",
                                                                       "25%",   "50%",  "75%", "max"};

// The statistics of the present values of a numeric column; missing values
// are left out of every statistic. Infinities take part as values: a column
// with an infinity has an infinite mean (missing when both infinities are
// present) and a missing standard deviation. A column without present
// values has count 0 and missing values for the rest; one present value has
// a missing standard deviation. Throws TableError for a text column.
Description describe(const Column& column);

// Percentile q (0 to 1) of values sorted ascending, by linear interpolation
// at position (n - 1) * q. An exact position gives that value; between an
// infinity and another value the interpolation gives the infinity, and
// between the two infinities it is missing. NaN for no values.
double percentile_of_sorted(std::span<const double> sorted, double q);

// The sum of the values in the order and grouping of pairwise summation
// (blocks of eight, halves above 128 values).
double pairwise_sum(std::span<const double> values);

}  // namespace kv
