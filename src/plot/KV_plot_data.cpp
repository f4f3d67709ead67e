/*
 * Works out plot contents (lines, vertical markers, shaded bands and place labels) from the SSA,
 * SST and TRA result tables and the form tables held in Meta, without drawing anything. For route
 * profiles, routes_of orders each route's Form 8F segments by chainage, rows_at picks the SSA and
 * SST rows of one time, and add_route_plots joins them into step lines and midpoint lines, with
 * trains, burning sources and portal or shaft titles laid over them. Time histories and overlays
 * instead group rows per requested segment with rows_of_segments, and event_markers turns fire and
 * fan times within the results' time range into markers. Anything that cannot be plotted is
 * reported as a line in the returned PlotSet's warnings rather than thrown, except for a malformed
 * 'plot_segments' setting.
 */
#include "KV_plot_data.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "KV_constants.h"
#include "KV_route_detail.h"
#include "KV_text.h"

namespace kv {

namespace {

// Used only by report_units to turn form lengths between feet and metres.
constexpr double kFootInMetres = 0.3048;

// One plotted quantity under its three spellings: the column picks the values in SSA or SST, the
// word goes into plot names and the title into titles and axis labels.
struct Quantity {
    std::string_view column;  // in SSA or SST
    std::string_view word;    // in plot names
    std::string_view title;   // on axes and in titles
};

constexpr Quantity kAirflow{"Airflow", "airflow", "Airflow"};
constexpr Quantity kVelocity{"Air_Velocity", "velocity", "Air velocity"};
constexpr Quantity kTemperature{"Air_Temp", "temperature", "Air temperature"};

// A missing entry gives an empty text, which matches neither conversion in report_units, so
// lengths pass through unchanged.
std::string ses_version_of(const Meta& meta) { return meta_text(meta, "ses_version").value_or(""); }

// Keeps what follows the last '/' or '\', so "runs\a.out" gives "a.out"; a path without either is
// returned whole. It prefixes warnings so each names its file.
std::string file_name_of(const Meta& meta) {
    const std::string path = meta_text(meta, "file_path").value_or("");
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The unit is appended in brackets only when unit_label knows one for this column and version;
// otherwise the bare title is returned.
std::string axis_title(std::string_view title, std::string_view column, std::string_view ses_version) {
    std::string out(title);
    if (std::optional<std::string_view> unit = unit_label(column, ses_version)) {
        out += " (";
        out += *unit;
        out += ")";
    }
    return out;
}

std::string whole_text(double v) {
    // Whole finite values below 1e15 in size print as integers (900.0 gives "900"); the bound
    // keeps the cast within int64. Fractions, NaN and infinities go to shortest_real_text.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return int_text(static_cast<std::int64_t>(v));
    return shortest_real_text(v);
}

// A length of the form tables (always in the output file's own unit) in the
// unit of the result tables.
double report_units(double length, std::string_view ses_version) {
    // For example 100 ft of stationing in an "SI from IP" file becomes 30.48 m; "IP from SI"
    // divides instead.
    if (ses_version == "SI from IP") return length * kFootInMetres;
    if (ses_version == "IP from SI") return length / kFootInMetres;
    return length;
}

// The rows of a table with a Time level whose time is `time`.
std::vector<std::size_t> rows_at(const Table& table, double time) {
    std::vector<std::size_t> out;
    const Column& times = table.level("Time");
    for (std::size_t r = 0; r < table.rows(); ++r)
        if (times.real(r) == time) out.push_back(r);
    return out;
}

// A null result lets callers skip a quantity the table does not hold.
const Column* value_column(const Table& table, std::string_view name) {
    return table.has_column(name) ? &table.column(name) : nullptr;
}

// One route's segments in the order of its stationing, with their ends in
// the result tables' length unit.
struct RouteSegment {
    // The sign is kept here so add_route_plots can turn the sign of values; lookups by segment use
    // its absolute value.
    std::int64_t segment;  // as the stationing gives it (negative: travelled backwards)
    // The end at which the route enters the segment, in result-table units; routes_of sorts
    // segments by it.
    double backward;
    double forward;
};

// Rows missing a route or segment number are skipped. Each route is sorted by backward end, the
// stable sort keeping file order for equal ends; the map's ascending route numbers set the order
// of the route plots.
std::map<std::int64_t, std::vector<RouteSegment>> routes_of(const Table& form8, std::string_view ses_version) {
    std::map<std::int64_t, std::vector<RouteSegment>> out;
    const Column& route = form8.field("Route_Number");
    const Column& segment = form8.field("Segment");
    const Column& backward = form8.field("Backward");
    const Column& forward = form8.field("Forward");
    for (std::size_t r = 0; r < form8.rows(); ++r) {
        if (route.is_missing(r) || segment.is_missing(r)) continue;
        out[route.integer(r)].push_back({segment.integer(r), report_units(backward.real(r), ses_version),
                                         report_units(forward.real(r), ses_version)});
    }
    for (auto& [number, segments] : out)
        std::stable_sort(segments.begin(), segments.end(),
                         [](const RouteSegment& a, const RouteSegment& b) { return a.backward < b.backward; });
    return out;
}

// The heat and fire sources: segment, start and end.
struct Source {
    std::int64_t segment;
    // Start and end default to minus and plus infinity, so a source with no time column counts as
    // burning throughout.
    double active;
    double inactive;
};

// Returns nothing when Form 4 or its Segment level is absent. Segment numbers are made positive so
// they compare with the absolute route segment numbers.
std::vector<Source> sources_of(const Meta& meta) {
    std::vector<Source> out;
    const Table* form4 = meta_table(meta, "form4_df");
    if (!form4 || !form4->has_level("Segment")) return out;
    const Column& segment = form4->level("Segment");
    const Column* active = value_column(*form4, "source_active");
    const Column* inactive = value_column(*form4, "source_inactive");
    for (std::size_t r = 0; r < form4->rows(); ++r) {
        if (segment.is_missing(r)) continue;
        // A row for segment -12 with no source_active column gives {12, -inf, +inf}: burning at
        // every time.
        Source s{std::abs(segment.integer(r)), -INFINITY, INFINITY};
        if (active && !active->is_missing(r)) s.active = active->real(r);
        if (inactive && !inactive->is_missing(r)) s.inactive = inactive->real(r);
        out.push_back(s);
    }
    return out;
}

// A fan's switching time as the input verification prints it.
std::optional<double> fan_time(const Column& column, std::size_t row) {
    // Numeric columns are read directly; a text column is parsed with read_number, and text that
    // is not a number gives no time, so no marker.
    if (column.is_missing(row)) return std::nullopt;
    if (column.is_numeric()) return column.real(row);
    const NumberText n = read_number(column.text(row));
    if (n.kind == NumberText::NotNumber) return std::nullopt;
    return n.real;
}

// Labels of places along a route from its segments' titles: a portal at the
// route end its segment touches, a shaft at its segment's middle.
std::vector<PlotMarker> places_of(const std::vector<RouteSegment>& route,
                                  const std::map<std::int64_t, std::string>& titles) {
    // A portal title counts only on the first or last segment in stationing order, placed at the
    // first segment's backward end or the last's forward end. A title holding "portal" on an inner
    // segment falls through to the shaft test, matched case-insensitively; the label keeps the
    // trimmed original text. A "Shaft 2" segment from 100 to 140 gives a place at 120.
    std::vector<PlotMarker> out;
    for (std::size_t i = 0; i < route.size(); ++i) {
        auto t = titles.find(std::abs(route[i].segment));
        if (t == titles.end()) continue;
        const std::string lower = to_lower_ascii(t->second);
        const std::string title(trim(t->second));
        if (lower.find("portal") != std::string::npos && (i == 0 || i + 1 == route.size()))
            out.push_back({i == 0 ? route[i].backward : route[i].forward, title});
        else if (lower.find("shaft") != std::string::npos)
            out.push_back({(route[i].backward + route[i].forward) / 2, title});
    }
    return out;
}

std::map<std::int64_t, std::string> segment_titles(const Table& ssa) {
    std::map<std::int64_t, std::string> out;
    // No Title column, or one that is not text, leaves every segment untitled, so no places are
    // shown.
    if (!ssa.has_column("Title") || !ssa.column("Title").is_text()) return out;
    const Column& title = ssa.column("Title");
    const Column& segment = ssa.level("Segment");
    for (std::size_t r = 0; r < ssa.rows(); ++r)
        if (!segment.is_missing(r) && !title.is_missing(r)) out.emplace(segment.integer(r), std::string(title.text(r)));
    return out;
}

// Trains on `route` at `time`, as bands from their rear to their front.
std::vector<PlotBand> trains_on(const Data& data, const Meta& meta, std::int64_t route, double time,
                                std::vector<std::string>& warnings) {
    // Returns no bands when TRA is absent, empty or has no Time level.
    std::vector<PlotBand> out;
    const Table* tra = data.get("TRA");
    if (!tra || tra->empty() || !tra->has_level("Time")) return out;
    const Table* form9 = meta_table(meta, "form9_df");
    const std::string ses_version = ses_version_of(meta);
    const Column& routes = tra->field("Route_Number");
    const Column& location = tra->field("Location");
    const Column& number = tra->field("Train_Number");
    // Without a train type column, no length can be found and every train gets the warning below.
    const Column* type = tra->has_column("Train_Type_Number") ? &tra->column("Train_Type_Number") : nullptr;
    for (std::size_t r : rows_at(*tra, time)) {
        if (routes.is_missing(r) || routes.integer(r) != route || location.is_missing(r)) continue;
        const double front = location.real(r);
        double length = 0;
        bool found = false;
        // The first Form 9 row with the train's type gives its length, converted to result units
        // like the stationing.
        if (form9 && type && !type->is_missing(r)) {
            const Column& types = form9->field("train_type");
            const Column& lengths = form9->field("train_length");
            for (std::size_t k = 0; k < form9->rows() && !found; ++k)
                if (!types.is_missing(k) && types.integer(k) == type->integer(r)) {
                    length = report_units(lengths.real(k), ses_version);
                    found = true;
                }
        }
        // The train number goes through whole_text, so 3.0 reads "Train 3".
        const std::string name = "Train " + whole_text(number.real(r));
        if (!found)
            warnings.push_back("[" + file_name_of(meta) + "] " + name + " at " + plot_time_text(time) +
                               " has no train length (Form 9): it is drawn as a line at its front.");
        // With no length found, from equals to: a zero-width band at the train's front.
        out.push_back({PlotBand::Kind::Train, front - length, front, name});
    }
    return out;
}

void add_route_plots(PlotSet& set, const Data& data, const Meta& meta, double time, std::int64_t route,
                     const std::vector<RouteSegment>& segments, const std::vector<detail::SubsegmentMidpoint>* mids) {
    // Dereferenced unchecked: route_profile_plots only calls this after confirming SSA has Time
    // and Segment levels.
    const Table& ssa = *data.get("SSA");
    const std::string ses_version = ses_version_of(meta);
    // Falls back to "m" when unit_label gives no unit for locations.
    const std::string length_unit(unit_label("Location", ses_version).value_or("m"));
    const std::string x_title = "Chainage (" + length_unit + ")";
    // The compact form ("900s") goes into file names, the spaced form ("900 s") into titles.
    const std::string at = plot_time_text(time);
    const std::string at_words = whole_text(time) + " s";
    const std::string route_text = int_text(route);

    // One band list serves every plot of this route: trains first, then burning sources.
    std::vector<PlotBand> bands = trains_on(data, meta, route, time, set.warnings);
    for (const Source& s : sources_of(meta)) {
        // Both ends are inclusive: a source counts when active <= time <= inactive.
        if (time < s.active || time > s.inactive) continue;
        // Matched on absolute numbers, so a fire shows in a segment the route runs backwards; a
        // segment listed twice on the route gets two bands.
        for (const RouteSegment& rs : segments)
            if (std::abs(rs.segment) == s.segment)
                bands.push_back(
                    {PlotBand::Kind::Fire, rs.backward, rs.forward, "Fire, segment " + int_text(s.segment)});
    }
    const std::vector<PlotMarker> places = places_of(segments, segment_titles(ssa));

    // Segment values at this time by segment number.
    std::map<std::int64_t, std::size_t> ssa_row;
    const Column& ssa_segment = ssa.level("Segment");
    for (std::size_t r : rows_at(ssa, time))
        if (!ssa_segment.is_missing(r)) ssa_row.emplace(ssa_segment.integer(r), r);

    for (const Quantity* q : {&kAirflow, &kVelocity}) {
        const Column* values = value_column(ssa, q->column);
        // A quantity SSA does not hold gets no plot.
        if (!values) continue;
        Plot p;
        p.name = "route-" + route_text + "-" + std::string(q->word) + "-" + at;
        p.title = "Route " + route_text + ": " + std::string(q->title) + " at " + at_words;
        p.x_title = x_title;
        p.y_title = axis_title(std::string(q->title) + " in the route's direction", q->column, ses_version);
        PlotSeries line{std::string(q->title), {}, {}};
        // A segment has one value over its whole length: a step. A segment
        // the route runs through backwards (a negative number in the
        // stationing) has its sign turned, so that positive values run the
        // way the trains go all along the route.
        for (const RouteSegment& rs : segments) {
            auto it = ssa_row.find(std::abs(rs.segment));
            if (it == ssa_row.end() || values->is_missing(it->second)) continue;
            const double v = values->real(it->second);
            // Each segment adds two points at its ends with one value: segment -5 from 200 to 260
            // holding 40 adds (200, -40) and (260, -40). Segments without a value are left out, so
            // the line joins straight across them.
            line.x.insert(line.x.end(), {rs.backward, rs.forward});
            line.y.insert(line.y.end(), 2, rs.segment < 0 ? -v : v);
        }
        // No plot when no segment of this route had a value at this time.
        if (line.x.empty()) continue;
        p.series.push_back(std::move(line));
        // Copied, not moved, since the temperature plot below still needs the bands.
        p.bands = bands;
        p.places = places;
        set.plots.push_back(std::move(p));
    }

    const Table* sst = data.get("SST");
    // Temperatures need the sub-segment midpoints, which route_profile_plots may have failed to
    // work out, and an Air_Temp column in SST.
    if (!mids || !sst || !sst->has_column(kTemperature.column)) return;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> sst_row;
    const Column& seg = sst->level("Segment");
    const Column& sub = sst->level("Sub");
    for (std::size_t r : rows_at(*sst, time))
        if (!seg.is_missing(r) && !sub.is_missing(r))
            sst_row.emplace(std::make_pair(seg.integer(r), sub.integer(r)), r);
    const Column& temp = sst->column(kTemperature.column);
    PlotSeries line{std::string(kTemperature.title), {}, {}};
    // The midpoints cover every route; only this route's are used, in the order the list gives
    // them.
    for (const detail::SubsegmentMidpoint& m : *mids) {
        if (m.route != route) continue;
        auto it = sst_row.find({m.segment, m.sub});
        if (it == sst_row.end() || temp.is_missing(it->second)) continue;
        line.x.push_back(m.mid_point);
        line.y.push_back(temp.real(it->second));
    }
    if (line.x.empty()) return;
    Plot p;
    p.name = "route-" + route_text + "-temperature-" + at;
    p.title = "Route " + route_text + ": Air temperature at " + at_words;
    p.x_title = x_title;
    p.y_title = axis_title(kTemperature.title, kTemperature.column, ses_version);
    p.series.push_back(std::move(line));
    // Moved, as this is the last use of the bands.
    p.bands = std::move(bands);
    p.places = places;
    set.plots.push_back(std::move(p));
}

// Fire and fan events within [first, last] as markers, equal times and
// labels merged.
std::vector<PlotMarker> event_markers(const Meta& meta, double first, double last) {
    // The map orders markers by ascending time and lets events at the same time share one marker.
    std::map<double, std::vector<std::string>> at;
    auto add = [&](double t, std::string label) {
        // The window is open at `first` and closed at `last`: an event at the first result time is
        // dropped, and so are the infinite default times of sources. With results from 0 s, a fire
        // starting at 0 gets no marker.
        if (!std::isfinite(t) || t <= first || t > last) return;
        auto& labels = at[t];
        // A label already present at that time is not repeated, such as two Form 4 rows for one
        // segment.
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    };
    for (const Source& s : sources_of(meta)) {
        add(s.active, "Fire starts (" + int_text(s.segment) + ")");
        add(s.inactive, "Fire ends (" + int_text(s.segment) + ")");
    }
    if (const Table* fans = meta_table(meta, "form5_fan_data"); fans && fans->has_level("Segment")) {
        const Column& segment = fans->level("Segment");
        const Column* on = value_column(*fans, "fan_on");
        const Column* off = value_column(*fans, "fan_off");
        for (std::size_t r = 0; r < fans->rows(); ++r) {
            // Fan names keep the sign of the segment number as Form 5 gives it.
            const std::string name = "Fan " + int_text(segment.integer(r));
            if (on)
                if (auto t = fan_time(*on, r)) add(*t, name + " on");
            if (off)
                if (auto t = fan_time(*off, r)) add(*t, name + " off");
        }
    }
    std::vector<PlotMarker> out;
    for (auto& [t, labels] : at) {
        std::string text;
        // Labels are joined in the order added: "Fire starts (12), Fan 3 on".
        for (const std::string& l : labels) text += (text.empty() ? "" : ", ") + l;
        out.push_back({t, text});
    }
    return out;
}

// Rows of a table per requested segment, in table order.
std::map<std::int64_t, std::vector<std::size_t>> rows_of_segments(const Table& table,
                                                                  const std::set<std::int64_t>& segments) {
    // Only requested segments are kept, each with its rows in table order; time histories rely on
    // that order for their x values.
    std::map<std::int64_t, std::vector<std::size_t>> out;
    const Column& segment = table.level("Segment");
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (segment.is_missing(r)) continue;
        const std::int64_t s = segment.integer(r);
        if (segments.count(s)) out[s].push_back(r);
    }
    return out;
}

std::pair<double, double> time_range(const Table& table) {
    const Column& t = table.level("Time");
    // With no times present the result stays {inf, -inf}, which leaves event_markers no window and
    // so no markers.
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t r = 0; r < table.rows(); ++r)
        if (!t.is_missing(r)) {
            lo = std::min(lo, t.real(r));
            hi = std::max(hi, t.real(r));
        }
    return {lo, hi};
}

// Null-safe, so it can test a table that data.get did not find.
bool has_time_and_segment(const Table* t) { return t && t->has_level("Time") && t->has_level("Segment"); }

}  // namespace

// Whole seconds lose the decimal point ("900s"), other times use their shortest form ("12.5s").
std::string plot_time_text(double time) { return whole_text(time) + "s"; }

PlotSet route_profile_plots(const Data& data, const Meta& meta, double time) {
    PlotSet set;
    const Table* form8 = meta_table(meta, "form_8f_segment");
    // Without stationing or usable SSA, the result is empty with no warning.
    if (!form8 || form8->empty() || !has_time_and_segment(data.get("SSA"))) return set;
    const std::string ses_version = ses_version_of(meta);
    const auto routes = routes_of(*form8, ses_version);

    // Stays empty when SST is absent, empty or lacks Sub levels, or when working out midpoints
    // throws; the exception becomes one warning and the airflow and velocity plots are still made.
    std::optional<std::vector<detail::SubsegmentMidpoint>> mids;
    if (const Table* sst = data.get("SST"); sst && !sst->empty() && sst->has_level("Sub")) {
        try {
            mids = detail::subsegment_midpoints(*form8, detail::subsegment_counts(*sst), ses_version);
        } catch (const std::exception& e) {
            set.warnings.push_back("[" + file_name_of(meta) + "] No route temperature profiles: " + e.what() + ".");
        }
    }
    for (const auto& [route, segments] : routes)
        add_route_plots(set, data, meta, time, route, segments, mids ? &*mids : nullptr);
    return set;
}

PlotSet time_history_plots(const Data& data, const Meta& meta, const std::vector<std::int64_t>& segments) {
    PlotSet set;
    // An empty request gives an empty set, with no markers worked out.
    if (segments.empty()) return set;
    const Table* ssa = data.get("SSA");
    const Table* sst = data.get("SST");
    const bool have_ssa = has_time_and_segment(ssa);
    const bool have_sst = has_time_and_segment(sst) && sst->has_level("Sub");
    const std::string ses_version = ses_version_of(meta);
    const std::set<std::int64_t> wanted(segments.begin(), segments.end());
    // decltype only names the map type of rows_of_segments' result; its operand is not evaluated,
    // so a null ssa is not dereferenced.
    const auto ssa_rows = have_ssa ? rows_of_segments(*ssa, wanted) : decltype(rows_of_segments(*ssa, wanted)){};
    const auto sst_rows = have_sst ? rows_of_segments(*sst, wanted) : decltype(ssa_rows){};

    // The time range spans both tables; with neither usable it stays {inf, -inf} and no events are
    // marked.
    std::pair<double, double> range{INFINITY, -INFINITY};
    for (const Table* t : {have_ssa ? ssa : nullptr, have_sst ? sst : nullptr})
        if (t) {
            auto [lo, hi] = time_range(*t);
            range = {std::min(range.first, lo), std::max(range.second, hi)};
        }
    const std::vector<PlotMarker> events = event_markers(meta, range.first, range.second);

    std::set<std::int64_t> done;
    for (std::int64_t s : segments) {
        // Repeated segment numbers are plotted once, in order of first mention.
        if (!done.insert(s).second) continue;
        const std::string seg = int_text(s);
        auto in_ssa = ssa_rows.find(s);
        auto in_sst = sst_rows.find(s);
        // The warning is only for segments in neither table; a segment in just one gets that
        // table's plots.
        if (in_ssa == ssa_rows.end() && in_sst == sst_rows.end()) {
            set.warnings.push_back("[" + file_name_of(meta) + "] Segment " + seg +
                                   " of 'plot_segments' is not in the results: it has no plots.");
            continue;
        }
        // An airflow or velocity plot is added even when every value of the segment is missing and
        // its line has no points.
        if (in_ssa != ssa_rows.end())
            for (const Quantity* q : {&kAirflow, &kVelocity}) {
                const Column* values = value_column(*ssa, q->column);
                if (!values) continue;
                const Column& time = ssa->level("Time");
                PlotSeries line{"Segment " + seg, {}, {}};
                for (std::size_t r : in_ssa->second)
                    if (!values->is_missing(r) && !time.is_missing(r)) {
                        line.x.push_back(time.real(r));
                        line.y.push_back(values->real(r));
                    }
                Plot p;
                p.name = "segment-" + seg + "-" + std::string(q->word);
                p.title = "Segment " + seg + ": " + std::string(q->title);
                p.x_title = "Time (s)";
                p.y_title = axis_title(q->title, q->column, ses_version);
                p.series.push_back(std::move(line));
                p.markers = events;
                set.plots.push_back(std::move(p));
            }
        if (in_sst != sst_rows.end()) {
            const Column* values = value_column(*sst, kTemperature.column);
            // Without a temperature column this segment's temperature plot is skipped; the
            // continue ends this segment's turn.
            if (!values) continue;
            const Column& time = sst->level("Time");
            const Column& sub = sst->level("Sub");
            // Keyed by sub-segment number, so the series come out in ascending sub-segment order,
            // each with its rows in table order.
            std::map<std::int64_t, PlotSeries> lines;
            for (std::size_t r : in_sst->second) {
                if (values->is_missing(r) || time.is_missing(r) || sub.is_missing(r)) continue;
                PlotSeries& line = lines[sub.integer(r)];
                line.x.push_back(time.real(r));
                line.y.push_back(values->real(r));
            }
            Plot p;
            p.name = "segment-" + seg + "-temperature";
            p.title = "Segment " + seg + ": Air temperature";
            p.x_title = "Time (s)";
            p.y_title = axis_title(kTemperature.title, kTemperature.column, ses_version);
            for (auto& [number, line] : lines) {
                line.name = "Sub-segment " + int_text(number);
                p.series.push_back(std::move(line));
            }
            p.markers = events;
            set.plots.push_back(std::move(p));
        }
    }
    return set;
}

// Fire segments come first; fan segments are used only when the run has no heat or fire sources.
// Duplicates are dropped while keeping first-seen order, and fan segment numbers are made
// positive.
std::vector<std::int64_t> default_plot_segments(const Meta& meta) {
    std::vector<std::int64_t> out;
    auto add = [&](std::int64_t s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    for (const Source& s : sources_of(meta)) add(s.segment);
    if (!out.empty()) return out;
    if (const Table* fans = meta_table(meta, "form5_fan_data"); fans && fans->has_level("Segment")) {
        const Column& segment = fans->level("Segment");
        for (std::size_t r = 0; r < fans->rows(); ++r)
            if (!segment.is_missing(r)) add(std::abs(segment.integer(r)));
    }
    return out;
}

std::vector<std::int64_t> plot_segments(const Settings& settings, const Meta& meta) {
    const Value* v = settings.get("plot_segments");
    // Without the setting the defaults apply; a setting that is not a list, or holds anything but
    // integers, throws invalid_argument quoting the offending item. Order and repeats are kept as
    // given.
    if (!v) return default_plot_segments(meta);
    if (!v->is_list()) throw std::invalid_argument("the setting 'plot_segments' must be a list of segment numbers");
    std::vector<std::int64_t> out;
    for (const Value& item : v->as_list()) {
        if (!item.is_int())
            throw std::invalid_argument("the setting 'plot_segments' must be a list of segment numbers; it holds " +
                                        item.repr());
        out.push_back(item.as_int());
    }
    return out;
}

PlotSet overlay_plots(const std::vector<OverlayRun>& runs, const std::vector<std::int64_t>& segments) {
    PlotSet set;
    if (runs.empty() || segments.empty()) return set;
    // The first run sets the unit system and axis titles for all plots; its meta must not be null.
    const std::string ses_version = ses_version_of(*runs.front().meta);
    const std::set<std::int64_t> wanted(segments.begin(), segments.end());

    struct RunRows {
        const OverlayRun* run;
        std::map<std::int64_t, std::vector<std::size_t>> ssa, sst;
    };
    std::vector<RunRows> usable;
    for (const OverlayRun& run : runs) {
        const std::string units = ses_version_of(*run.meta);
        // Runs are compared only by whether their version starts with "SI", so "SI" and "SI from
        // IP" overlay together while an "IP" run is left out.
        const bool si = units.starts_with("SI"), first_si = ses_version.starts_with("SI");
        if (si != first_si) {
            set.warnings.push_back("[" + run.name + "] Its results are in other units (" + units + ") than those of " +
                                   runs.front().name + " (" + ses_version + "): it is left out of the overlay plots.");
            continue;
        }
        RunRows rows{&run, {}, {}};
        // A run without usable SSA or SST still joins, with empty row maps, so it adds no lines.
        if (const Table* ssa = run.data->get("SSA"); has_time_and_segment(ssa))
            rows.ssa = rows_of_segments(*ssa, wanted);
        if (const Table* sst = run.data->get("SST"); has_time_and_segment(sst))
            rows.sst = rows_of_segments(*sst, wanted);
        usable.push_back(std::move(rows));
    }

    std::set<std::int64_t> done;
    for (std::int64_t s : segments) {
        if (!done.insert(s).second) continue;
        const std::string seg = int_text(s);
        bool any = false;
        // Three plots per segment; temperature comes from SST, the others from SSA.
        for (const Quantity* q : {&kAirflow, &kVelocity, &kTemperature}) {
            const bool sub_segments = q == &kTemperature;
            Plot p;
            p.name = "segment-" + seg + "-" + std::string(q->word);
            p.title = "Segment " + seg + ": " + std::string(q->title) + (sub_segments ? ", hottest sub-segment" : "") +
                      ", all runs";
            p.x_title = "Time (s)";
            p.y_title = axis_title(q->title, q->column, ses_version);
            for (const RunRows& rows : usable) {
                const auto& by_segment = sub_segments ? rows.sst : rows.ssa;
                auto it = by_segment.find(s);
                if (it == by_segment.end()) continue;
                // The table is looked up again; a non-empty row map for this segment means it was
                // found above.
                const Table& table = *rows.run->data->get(sub_segments ? "SST" : "SSA");
                const Column* values = value_column(table, q->column);
                if (!values) continue;
                const Column& time = table.level("Time");
                PlotSeries line{rows.run->name, {}, {}};
                for (std::size_t r : it->second) {
                    if (values->is_missing(r) || time.is_missing(r)) continue;
                    const double t = time.real(r), v = values->real(r);
                    // Sub-segments of one time follow each other: keep the highest.
                    if (sub_segments && !line.x.empty() && line.x.back() == t) {
                        line.y.back() = std::max(line.y.back(), v);
                        continue;
                    }
                    line.x.push_back(t);
                    line.y.push_back(v);
                }
                if (!line.x.empty()) p.series.push_back(std::move(line));
            }
            // A plot appears only when at least one run gave it points.
            if (p.series.empty()) continue;
            any = true;
            set.plots.push_back(std::move(p));
        }
        // This warning has no file prefix, since the segment is missing from every run.
        if (!any)
            set.warnings.push_back("Segment " + seg +
                                   " of 'plot_segments' is in none of the runs' results: it has no overlay plots.");
    }
    return set;
}

}  // namespace kv
