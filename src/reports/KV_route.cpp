#include "KV_route.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KV_Excel_R01.h"
#include "KV_paths.h"
#include "KV_route_detail.h"
#include "KV_text.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr double kFootInMetres = 0.3048;

// Route tables are made for these codes, in this order.
constexpr std::string_view kRouteCodes[] = {"SST", "SSP", "ST", "SA", "HSA"};

// Without SST the route tables are made per segment: for these codes, in this order.
constexpr std::string_view kSegmentRouteCodes[] = {"SSA", "SSP", "SA"};

// Tables besides SST whose rows are sub-segments: they need SST's counts.
constexpr std::string_view kSubsegmentCodes[] = {"ST", "HSA"};

std::int64_t whole(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// The route numbers in order of first appearance.
std::vector<std::int64_t> route_order(const Table& form_8f_segment) {
    std::vector<std::int64_t> routes;
    const Column& route = form_8f_segment.field("Route_Number");
    for (std::size_t r = 0; r < form_8f_segment.rows(); ++r) {
        std::int64_t n = whole(route.real(r));
        if (std::find(routes.begin(), routes.end(), n) == routes.end()) routes.push_back(n);
    }
    return routes;
}

std::uint64_t sub_key(std::int64_t segment, std::int64_t sub) {
    return (static_cast<std::uint64_t>(segment) << 32) ^ static_cast<std::uint64_t>(sub & 0xFFFFFFFF);
}

// The midpoints of one route, for joining.
struct RouteMidpoints {
    std::unordered_map<std::uint64_t, std::vector<double>> by_subsegment;
    // Per segment, its sub-segments on the route (in route order) with their midpoints.
    std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, double>>> by_segment;
    std::unordered_map<std::int64_t, std::vector<double>> by_section;
    // Whole segments (runs without SST): segment midpoints.
    std::unordered_map<std::int64_t, std::vector<double>> by_whole_segment;
};

// Rows of a sub-segment table (SST, ST, HSA) on the route, with their midpoints.
Table join_subsegments(const Table& t, const RouteMidpoints& route) {
    const Column& seg = t.field("Segment");
    const Column& sub = t.field("Sub");
    std::vector<std::size_t> rows;
    std::vector<double> mids;
    for (std::size_t r = 0; r < t.rows(); ++r) {
        double s = seg.real(r), u = sub.real(r);
        if (std::isnan(s) || std::isnan(u)) continue;
        auto it = route.by_subsegment.find(sub_key(whole(s), whole(u)));
        if (it == route.by_subsegment.end()) continue;
        for (double m : it->second) {
            rows.push_back(r);
            mids.push_back(m);
        }
    }
    Table out = t.take(rows);
    out.add_column(Column::reals("Mid_Point", std::move(mids)));
    return out;
}

// Rows of a table whose `level` (Section, or Segment for tables made per
// segment) is on the route, with their midpoints.
Table join_whole(const Table& t, std::string_view level,
                 const std::unordered_map<std::int64_t, std::vector<double>>& midpoints) {
    const Column& key = t.field(level);
    std::vector<std::size_t> rows;
    std::vector<double> mids;
    for (std::size_t r = 0; r < t.rows(); ++r) {
        double s = key.real(r);
        if (std::isnan(s)) continue;
        auto it = midpoints.find(whole(s));
        if (it == midpoints.end()) continue;
        for (double m : it->second) {
            rows.push_back(r);
            mids.push_back(m);
        }
    }
    Table out = t.take(rows);
    out.add_column(Column::reals("Mid_Point", std::move(mids)));
    return out;
}

// SA has no sub-segment level: each row is repeated for every sub-segment of
// its segment on the route, which gains a Sub level after Segment.
Table join_segments(const Table& t, const RouteMidpoints& route) {
    const Column& seg = t.field("Segment");
    std::vector<std::size_t> rows;
    std::vector<std::int64_t> subs;
    std::vector<double> mids;
    for (std::size_t r = 0; r < t.rows(); ++r) {
        double s = seg.real(r);
        if (std::isnan(s)) continue;
        auto it = route.by_segment.find(whole(s));
        if (it == route.by_segment.end()) continue;
        for (const auto& [sub, m] : it->second) {
            rows.push_back(r);
            subs.push_back(sub);
            mids.push_back(m);
        }
    }
    Table out = t.take(rows);
    Column sub = Column::ints("Sub", std::move(subs));
    sub.narrow_integers();
    auto& levels = out.index();
    std::size_t pos = t.has_level("Segment") ? t.level_position("Segment") + 1 : levels.size();
    levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(pos), std::move(sub));
    out.add_column(Column::reals("Mid_Point", std::move(mids)));
    return out;
}

const Table& required_fact(const Meta& meta, std::string_view key) {
    const Table* t = meta_table(meta, key);
    if (!t)
        throw std::runtime_error("the results have no route stationing (" + std::string(key) +
                                 "), so the route tables cannot be made");
    return *t;
}

// Puts a made-up `file_path` in place for the duration of a scope; the
// results must already carry one.
class FilePathSwap {
public:
    FilePathSwap(Meta& meta, std::string path) : meta_(meta) {
        Fact& fact = *meta_.get("file_path");
        saved_ = std::move(fact);
        fact = Value(std::move(path));
    }
    ~FilePathSwap() {
        if (Fact* fact = meta_.get("file_path")) *fact = std::move(saved_);
    }
    FilePathSwap(const FilePathSwap&) = delete;
    FilePathSwap& operator=(const FilePathSwap&) = delete;

private:
    Meta& meta_;
    Fact saved_;
};

}  // namespace

namespace detail {

double report_length(double length, std::string_view ses_version) {
    if (ses_version == "SI from IP")
        length *= kFootInMetres;
    else if (ses_version == "IP from SI")
        length /= kFootInMetres;
    // One decimal, halves to even (the default rounding mode of nearbyint).
    return std::nearbyint(length * 10.0) / 10.0;
}

std::map<std::int64_t, std::int64_t> subsegment_counts(const Table& sst) {
    const Column& time = sst.field("Time");
    const Column& seg = sst.field("Segment");
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < sst.rows(); ++r) {
        double t = time.real(r);
        if (!std::isnan(t) && t > last) last = t;
    }
    std::map<std::int64_t, std::int64_t> counts;
    for (std::size_t r = 0; r < sst.rows(); ++r)
        if (time.real(r) == last && !std::isnan(seg.real(r))) ++counts[whole(seg.real(r))];
    std::vector<std::pair<std::int64_t, std::int64_t>> negatives;
    for (const auto& [s, c] : counts) negatives.emplace_back(-s, c);
    for (const auto& [s, c] : negatives) counts.emplace(s, c);
    return counts;
}

std::vector<SubsegmentMidpoint> subsegment_midpoints(const Table& form_8f_segment,
                                                     const std::map<std::int64_t, std::int64_t>& counts,
                                                     std::string_view ses_version) {
    const Column& route_col = form_8f_segment.field("Route_Number");
    const Column& seg_col = form_8f_segment.field("Segment");
    const Column& back_col = form_8f_segment.field("Backward");
    const Column& fwd_col = form_8f_segment.field("Forward");

    std::vector<SubsegmentMidpoint> out;
    for (std::int64_t route : route_order(form_8f_segment)) {
        for (std::size_t r = 0; r < form_8f_segment.rows(); ++r) {
            if (whole(route_col.real(r)) != route) continue;
            const std::int64_t segment = whole(seg_col.real(r));
            auto it = counts.find(segment);
            if (it == counts.end())
                throw std::runtime_error("route " + std::to_string(route) + " runs through segment " +
                                         std::to_string(segment) +
                                         ", which has no sub-segments in SST at its last time");
            const std::int64_t count = it->second;
            const double backward = back_col.real(r);
            const double sub_length = (fwd_col.real(r) - backward) / static_cast<double>(count);
            for (std::int64_t i = 1; i <= count; ++i) {
                const std::int64_t sub = segment > 0 ? i : count + 1 - i;
                const double mid = std::trunc(backward + sub_length * static_cast<double>(i) - sub_length / 2);
                out.push_back({route, segment > 0 ? segment : -segment, sub, report_length(mid, ses_version)});
            }
        }
    }
    return out;
}

std::vector<SectionMidpoint> section_midpoints(const Table& form_8f_section, std::string_view ses_version) {
    const Column& route_col = form_8f_section.field("Route_Number");
    const Column& sec_col = form_8f_section.field("Section");
    const Column& back_col = form_8f_section.field("Backward");
    const Column& fwd_col = form_8f_section.field("Forward");
    std::vector<SectionMidpoint> out;
    for (std::size_t r = 0; r < form_8f_section.rows(); ++r)
        out.push_back({whole(route_col.real(r)), whole(sec_col.real(r)),
                       report_length((fwd_col.real(r) + back_col.real(r)) / 2, ses_version)});
    return out;
}

std::vector<SegmentMidpoint> segment_midpoints(const Table& form_8f_segment, std::string_view ses_version) {
    const Column& route_col = form_8f_segment.field("Route_Number");
    const Column& seg_col = form_8f_segment.field("Segment");
    const Column& back_col = form_8f_segment.field("Backward");
    const Column& fwd_col = form_8f_segment.field("Forward");
    std::vector<SegmentMidpoint> out;
    for (std::int64_t route : route_order(form_8f_segment))
        for (std::size_t r = 0; r < form_8f_segment.rows(); ++r) {
            if (whole(route_col.real(r)) != route) continue;
            const std::int64_t segment = whole(seg_col.real(r));
            out.push_back({route, segment > 0 ? segment : -segment,
                           report_length((fwd_col.real(r) + back_col.real(r)) / 2, ses_version)});
        }
    return out;
}

}  // namespace detail

Table format_df(std::int64_t route, Table joined, std::string_view code) {
    joined.reset_index();
    joined.set_index({"Time", "Mid_Point"});
    joined.sort_by_index();
    joined.set_name(std::string(code) + "-RT" + std::to_string(route));
    return joined;
}

namespace {

// Joins every table in `codes` that the results hold with rows to each route
// and re-indexes it.
template <class Join>
void add_route_tables(Data& out, const Data& data, std::span<const std::string_view> codes,
                      const std::vector<std::int64_t>& routes,
                      std::unordered_map<std::int64_t, RouteMidpoints>& by_route, Join&& join) {
    for (std::string_view code : codes) {
        const Table* t = data.get(code);
        if (!t || t->empty()) continue;
        for (std::int64_t route : routes) {
            Table table = format_df(route, join(code, *t, by_route[route]), code);
            std::string name = table.name();
            out.set(std::move(name), std::move(table));
        }
    }
}

bool has_rows(const Data& data, std::string_view code) {
    const Table* t = data.get(code);
    return t && !t->empty();
}

// Runs whose output has no temperatures (aerodynamic-only runs) give no SST,
// so there is nothing to count each segment's sub-segments by. Their route
// tables are made per segment instead: every segment on a route gets the
// stationing of its midpoint, (Backward + Forward) / 2, not cut (as a
// section's), converted and rounded like the sub-segments'. SSA-RTn, SSA's
// airflow and velocity along the route, is the main table of such a run;
// SSP-RTn is made as with SST, and SA-RTn gets one row per segment (no Sub
// column), since there are no sub-segments to repeat it over. Values keep the
// sign SES printed: positive along the segment's own direction, also where
// the route runs against it, as in the other route tables. Runs with SST keep
// the sub-segment layout and get no SSA-RTn.
Data create_segment_route_data(const Data& data, const Table& form_segment, const Table& form_section,
                               const std::string& ses_version) {
    for (std::string_view code : kSubsegmentCodes)
        if (has_rows(data, code))
            throw std::runtime_error("the results have " + std::string(code) +
                                     " rows by sub-segment but no SST table to count each segment's sub-segments "
                                     "by, so the route tables cannot be made");
    const std::vector<std::int64_t> routes = route_order(form_segment);
    std::unordered_map<std::int64_t, RouteMidpoints> by_route;
    for (const auto& m : detail::segment_midpoints(form_segment, ses_version))
        by_route[m.route].by_whole_segment[m.segment].push_back(m.mid_point);
    for (const auto& m : detail::section_midpoints(form_section, ses_version))
        by_route[m.route].by_section[m.section].push_back(m.mid_point);

    Data out;
    add_route_tables(out, data, kSegmentRouteCodes, routes, by_route,
                     [](std::string_view code, const Table& t, const RouteMidpoints& rm) {
                         return code == "SSP" ? join_whole(t, "Section", rm.by_section)
                                              : join_whole(t, "Segment", rm.by_whole_segment);
                     });
    return out;
}

}  // namespace

Data create_route_data(const Data& data, const Meta& meta) {
    const bool with_sst = has_rows(data, "SST");
    if (!with_sst && !has_rows(data, "SSA"))
        throw std::runtime_error("the results have no SST table, so the route tables cannot be made");
    const Table& form_segment = required_fact(meta, "form_8f_segment");
    const Table& form_section = required_fact(meta, "form_8f_section");
    const std::string ses_version = meta_text(meta, "ses_version").value_or("");
    if (!with_sst) return create_segment_route_data(data, form_segment, form_section, ses_version);

    const auto counts = detail::subsegment_counts(*data.get("SST"));
    const auto sub_mids = detail::subsegment_midpoints(form_segment, counts, ses_version);
    const auto sec_mids = detail::section_midpoints(form_section, ses_version);
    const std::vector<std::int64_t> routes = route_order(form_segment);

    std::unordered_map<std::int64_t, RouteMidpoints> by_route;
    for (const auto& m : sub_mids) {
        RouteMidpoints& rm = by_route[m.route];
        rm.by_subsegment[sub_key(m.segment, m.sub)].push_back(m.mid_point);
        rm.by_segment[m.segment].emplace_back(m.sub, m.mid_point);
    }
    for (const auto& m : sec_mids) by_route[m.route].by_section[m.section].push_back(m.mid_point);

    Data out;
    add_route_tables(out, data, kRouteCodes, routes, by_route,
                     [](std::string_view code, const Table& t, const RouteMidpoints& rm) {
                         return code == "SSP"  ? join_whole(t, "Section", rm.by_section)
                                : code == "SA" ? join_segments(t, rm)
                                               : join_subsegments(t, rm);
                     });
    return out;
}

void create_route_excel(Settings& settings, const Data& data, Meta& meta, StatusSink* gui) {
    const Table* tra = data.get("TRA");
    if (!tra || tra->empty()) {
        run_msg(gui, "INFO: Route Data is skipped because trains are not operating in the output file.");
        return;
    }
    Data routes = create_route_data(data, meta);
    if (routes.empty()) throw std::runtime_error("the results hold no train routes to write");

    auto file_path = meta_text(meta, "file_path");
    if (!file_path) throw std::runtime_error("the results carry no file_path to name the route workbook by");
    // run01.OUT becomes run01-Routes.out, which names run01-Routes.xlsx.
    const fs::path p = path_from_utf8(*file_path);
    FilePathSwap swap(meta, utf8_of(p.parent_path() / path_from_utf8(utf8_stem(p) + "-Routes.out")));
    create_excel(settings, routes, meta, gui);
}

}  // namespace kv
