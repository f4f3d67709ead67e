/*
 * Builds the state of every segment at one simulation time. rows_at_time slices SSA to that time;
 * create_form4_truths lists the segments whose fire source is active; create_train_truths places
 * each train by its front location and its type's length on its route's Form 8F stationing.
 * create_segment_info turns the two lists into 0/1 flag columns added to the SSA slice. A missing
 * fact either gives no list, which leaves every flag at 0, or throws DiagramError naming the
 * output file and the time.
 */
#include "KV_tunnel_segment.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KV_diagram_detail.h"
#include "KV_simtime.h"
#include "KV_text.h"

namespace kv {

namespace {

// Factor between the feet and metres that in_file_units converts between.
constexpr double kMetresPerFoot = 0.3048;

// Keeps segment numbers unique in order of first appearance. It uses a linear search, so the cost
// grows with the list's length.
void add_once(std::vector<std::int64_t>& truths, std::int64_t segment) {
    if (std::find(truths.begin(), truths.end(), segment) == truths.end()) truths.push_back(segment);
}

std::string at_time(const Meta& meta, double time) {
    return " of " + detail::output_file_name(meta) + " at " + simtime_text(time) + " s";
}

// A name may be a column or an index level, so "Segment" resolves whether or not the table is
// indexed by it.
const Column& fact_field(const Table& table, std::string_view name, const Meta& meta) {
    if (!table.has_column(name) && !table.has_level(name))
        throw DiagramError("The " + table.name() + " table of " + detail::output_file_name(meta) + " has no " +
                           std::string(name) + " field");
    return table.field(name);
}

// A train position of the tables in the file's own length unit, in which the
// form tables stay whatever the conversion of the result tables.
double in_file_units(double location, std::string_view ses_version) {
    // With results converted from IP to SI, a location in metres is divided back into feet (30.48
    // m gives 100 ft); the opposite conversion multiplies.
    if (ses_version == "SI from IP") return location / kMetresPerFoot;
    if (ses_version == "IP from SI") return location * kMetresPerFoot;
    return location;
}

// Train, route and type numbers as they are printed: whole numbers without a
// decimal point.
std::string number_text(double v) {
    // A finite whole value below 1e15 prints as an integer (7.0 gives "7"); the bound keeps the
    // int64 cast in range. Any other value goes to shortest_real_text.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return int_text(static_cast<std::int64_t>(v));
    return shortest_real_text(v);
}

}  // namespace

// Time is dropped after selecting so that the remaining index is the one the updaters look up:
// Segment, or Segment and Sub.
Table rows_at_time(const Table& table, double time) {
    Table rows = table.select_level("Time", time);
    rows.remove_level("Time");
    return rows;
}

SegmentTruths create_form4_truths(const Meta& meta, double time) {
    const Table* form4 = meta_table(meta, "form4_df");
    if (!form4) return std::nullopt;
    // An indexed table takes its first index level as the segment; otherwise the Segment field is
    // used.
    const Column& segment = form4->index().empty() ? fact_field(*form4, "Segment", meta) : form4->index().front();
    const Column& active = fact_field(*form4, "source_active", meta);
    const Column& inactive = fact_field(*form4, "source_inactive", meta);
    std::vector<std::int64_t> truths;
    // Both bounds are inclusive, so a source active from 0 to 600 counts at 0 and at 600. A NaN
    // segment is skipped, and a segment with two active sources is listed once.
    for (std::size_t r = 0; r < form4->rows(); ++r)
        if (std::isfinite(segment.real(r)) && active.real(r) <= time && time <= inactive.real(r))
            add_once(truths, static_cast<std::int64_t>(segment.real(r)));
    return truths;
}

SegmentTruths create_train_truths(const Meta& meta, const Data& data, double time) {
    const Table* tra = data.get("TRA");
    const Table* form9 = meta_table(meta, "form9_df");
    // A missing TRA, an empty TRA or a missing form9_df means no list, not an error; so does an
    // empty slice at this time.
    if (!tra || tra->empty() || !form9) return std::nullopt;
    const Table trains = tra->select_level("Time", time);
    if (trains.empty()) return std::nullopt;

    const Table* form8 = meta_table(meta, "form_8f_segment");
    // Form 8F is required only once trains exist at this time.
    if (!form8)
        throw DiagramError("Cannot place the trains" + at_time(meta, time) +
                           ": the output file has no route stationing (Form 8F) to place them on");
    // Without ses_version the text is empty, and locations pass through unchanged.
    const std::string ses_version = meta_text(meta, "ses_version").value_or("");

    const Column& route_col = fact_field(trains, "Route_Number", meta);
    const Column& location_col = fact_field(trains, "Location", meta);
    const Column& type_col = fact_field(trains, "Train_Type_Number", meta);
    const Column& number_col = fact_field(trains, "Train_Number", meta);
    const Column& type_key = fact_field(*form9, "train_type", meta);
    const Column& length_col = fact_field(*form9, "train_length", meta);
    const Column& route_key = fact_field(*form8, "Route_Number", meta);
    const Column& segment_key = fact_field(*form8, "Segment", meta);
    const Column& backward_col = fact_field(*form8, "Backward", meta);
    const Column& forward_col = fact_field(*form8, "Forward", meta);

    std::vector<std::int64_t> truths;
    for (std::size_t t = 0; t < trains.rows(); ++t) {
        const double route = route_col.real(t);
        const double type = type_col.real(t);
        const double front = in_file_units(location_col.real(t), ses_version);
        const std::string train = "train " + number_text(number_col.real(t));

        // The first Form 9 row with the train's type supplies its length.
        std::size_t type_row = kNoRow;
        for (std::size_t r = 0; r < form9->rows() && type_row == kNoRow; ++r)
            if (type_key.real(r) == type) type_row = r;
        if (type_row == kNoRow)
            throw DiagramError("Cannot place " + train + at_time(meta, time) + ": its train type " + number_text(type) +
                               " has no length in the train types (Form 9)");
        // Location is the train's front, and the back lies train_length behind it.
        const double back = front - length_col.real(type_row);

        bool route_found = false;
        // Every row of the route is tested, so a train spanning several segments flags each of
        // them. For a segment from 100 to 300 with front 350 and length 400, the back is -50:
        // neither end is inside, but covers is true.
        for (std::size_t r = 0; r < form8->rows(); ++r) {
            if (route_key.real(r) != route) continue;
            route_found = true;
            const double backward = backward_col.real(r);
            const double forward = forward_col.real(r);
            const bool front_inside = backward <= front && front <= forward;
            const bool covers = front >= forward && back <= backward;
            const bool back_inside = backward <= back && back <= forward;
            if ((front_inside || covers || back_inside) && std::isfinite(segment_key.real(r)))
                add_once(truths, static_cast<std::int64_t>(std::fabs(segment_key.real(r))));
        }
        if (!route_found)
            throw DiagramError("Cannot place " + train + at_time(meta, time) + ": its route " + number_text(route) +
                               " has no segment stationing (Form 8F)");
    }
    // An empty list becomes none, the same result as having no train data.
    if (truths.empty()) return std::nullopt;
    return truths;
}

Table create_segment_info(const Data& data, const Meta& meta, double time) {
    // Both lists are built before SSA is checked, so a train placement error can be thrown even
    // when SSA is missing.
    const SegmentTruths fire = create_form4_truths(meta, time);
    const SegmentTruths train = create_train_truths(meta, data, time);
    const Table* ssa = data.get("SSA");
    if (!ssa || !ssa->has_level("Time"))
        throw DiagramError("Cannot show the tunnel segments" + at_time(meta, time) +
                           ": the results have no aerodynamic table (SSA)");

    Table info = rows_at_time(*ssa, time);
    info.set_name("segment_info");
    const Column& segment = info.level("Segment");
    // A row gets 1 when its Segment equals any listed number; with no list, every row gets 0.
    auto flags = [&](const SegmentTruths& truths) {
        std::vector<std::int64_t> out(info.rows(), 0);
        if (!truths) return out;
        for (std::size_t r = 0; r < info.rows(); ++r)
            for (std::int64_t s : *truths)
                if (segment.real(r) == static_cast<double>(s)) out[r] = 1;
        return out;
    };
    Column fire_col = Column::ints("active_fire", flags(fire));
    Column train_col = Column::ints("train_present", flags(train));
    // The 0/1 values are narrowed to the int8 flags the header describes.
    fire_col.narrow_integers();
    train_col.narrow_integers();
    info.add_column(std::move(fire_col));
    info.add_column(std::move(train_col));
    return info;
}

}  // namespace kv
