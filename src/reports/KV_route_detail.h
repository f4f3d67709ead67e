// Internals of the route workbook that tests reach.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "KV_results.h"
#include "KV_table.h"

namespace kv::detail {

// The position along a route of one sub-segment's midpoint.
struct SubsegmentMidpoint {
    std::int64_t route;
    std::int64_t segment;  // always positive
    std::int64_t sub;
    double mid_point;
};

// The position along a route of one pressure section's midpoint.
struct SectionMidpoint {
    std::int64_t route;
    std::int64_t section;
    double mid_point;
};

// The position along a route of one whole segment's midpoint (runs without SST).
struct SegmentMidpoint {
    std::int64_t route;
    std::int64_t segment;  // always positive
    double mid_point;
};

// Sub-segments per segment at the last time of SST; each count is also
// given to the negative segment number.
std::map<std::int64_t, std::int64_t> subsegment_counts(const Table& sst);

// Midpoints of every sub-segment on every route, in route order and, within
// a route, in its direction of travel: cut toward zero, then converted for
// `ses_version` and rounded to one decimal. Throws std::runtime_error for a
// route segment without a count.
std::vector<SubsegmentMidpoint> subsegment_midpoints(const Table& form_8f_segment,
                                                     const std::map<std::int64_t, std::int64_t>& counts,
                                                     std::string_view ses_version);

// Midpoints of every section on every route (not cut), converted and rounded
// like the sub-segments'.
std::vector<SectionMidpoint> section_midpoints(const Table& form_8f_section, std::string_view ses_version);

// Midpoints of every segment on every route, in route order and, within a
// route, in the order of its stationing: (Backward + Forward) / 2, not cut,
// converted and rounded like the sub-segments'.
std::vector<SegmentMidpoint> segment_midpoints(const Table& form_8f_segment, std::string_view ses_version);

// A length in the output file's unit, in the report's unit: feet to metres
// for "SI from IP", metres to feet for "IP from SI", else unchanged; then
// rounded to one decimal, halves to even.
double report_length(double length, std::string_view ses_version);

}  // namespace kv::detail
