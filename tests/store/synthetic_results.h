// Small result sets shaped like the reader's: every table code with its
// index levels, narrow integer levels, text and real columns, and missing
// values in both; facts of every kind.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KV_results.h"
#include "KV_table.h"

namespace kv::test {

// A quiet NaN marks a missing real value in every table below.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The element type T sets the integer column's width; calls below pick it with explicit arguments
// such as int_column<std::int8_t>.
template <class T>
Column int_column(std::string name, std::vector<T> v) {
    return Column(std::move(name), std::move(v));
}

// Time, Segment (int16) and Sub (int8) for `times` prints of `segments`
// segments of `subs` sub-segments.
inline Table segment_table(std::string name, int times, int segments, int subs, bool with_sub) {
    // Rows are ordered by time, then segment, then sub, giving times × segments × (subs, or 1
    // without sub) rows. For example, segment_table("SST", 2, 3, 3, true) gives 18 rows with times
    // 100.0 and 100.5 and segments 101, 201 and 301.
    std::vector<double> time;
    std::vector<std::int16_t> seg;
    std::vector<std::int8_t> sub;
    for (int t = 0; t < times; ++t)
        for (int s = 0; s < segments; ++s)
            for (int u = 1; u <= (with_sub ? subs : 1); ++u) {
                // Print times start at 100.0 and step by 0.5.
                time.push_back(100.0 + 0.5 * t);
                seg.push_back(static_cast<std::int16_t>(101 + s * 100));  // up to 3-digit segment numbers
                // Without with_sub, u only ever takes the value 1, and the sub values are never
                // added as a level.
                sub.push_back(static_cast<std::int8_t>(u));
            }
    Table tb(std::move(name));
    tb.add_level(Column::reals("Time", time));
    tb.add_level(int_column("Segment", seg));
    if (with_sub) tb.add_level(int_column("Sub", sub));
    return tb;
}

// 3 prints of 4 segments make 12 rows, so i / 4 is the print and i % 4 is the segment's place
// within it.
inline Table make_ssa() {
    Table t = segment_table("SSA", 3, 4, 1, false);
    const std::size_t n = t.rows();
    std::vector<std::string> id, title;
    std::vector<std::uint8_t> title_missing;
    std::vector<double> airflow, velocity;
    for (std::size_t i = 0; i < n; ++i) {
        // Index level 1 is the Segment level; for example, row 5 gets "101.0_201".
        id.push_back(std::to_string(100 + i / 4) + ".0_" + std::to_string(t.index()[1].integer(i)));
        bool untitled = i % 4 == 3;  // a segment without a title
        // Place 3 is empty and flagged missing, place 2 is empty but not missing, and places 0 and
        // 1 are "PORTAL TO SHAFT 0" and "PORTAL TO SHAFT 1".
        title.push_back(untitled ? "" : (i % 4 == 2 ? "" : "PORTAL TO SHAFT " + std::to_string(i % 4)));
        title_missing.push_back(untitled ? 1 : 0);
        // Row 5 is missing. The other rows start from a value carrying 17 significant digits and
        // step by 1.1.
        airflow.push_back(i == 5 ? kNaN : -12.345678901234567 + static_cast<double>(i) * 1.1);
        // Row 0 holds negative zero; the other rows hold multiples of 1e-300, near the bottom of
        // the double range.
        velocity.push_back(i == 0 ? -0.0 : 1e-300 * static_cast<double>(i));
    }
    // Row 2 of each print has an empty title that is not missing.
    t.add_column(Column::texts("ID", id));
    t.add_column(Column::texts("Title", title, title_missing));
    t.add_column(Column::reals("Airflow", airflow));
    t.add_column(Column::reals("Air_Velocity", velocity));
    return t;
}

// 2 prints × 3 segments × 3 subs give 18 rows.
inline Table make_sst() {
    Table t = segment_table("SST", 2, 3, 3, true);
    const std::size_t n = t.rows();
    std::vector<std::string> id;
    std::vector<double> air, hum, actual;
    for (std::size_t i = 0; i < n; ++i) {
        id.push_back("id_" + std::to_string(i));
        air.push_back(20.0 + static_cast<double>(i) / 3.0);
        // Humidity is missing in rows 0, 5, 10 and 15.
        hum.push_back(i % 5 == 0 ? kNaN : 0.01 * static_cast<double>(i));
        // The last row is missing. The others scale with air temperature; row 0, at 20.0, gives
        // 100 × 293.15 / 293.15 = 100.0.
        actual.push_back(i == n - 1 ? kNaN : 100.0 * (air.back() + 273.15) / 293.15);
    }
    t.add_column(Column::texts("ID", id));
    t.add_column(Column::reals("Air_Temp", air));
    t.add_column(Column::reals("Humidity", hum));
    t.add_column(Column::reals("Actual_Airflow_KV", actual));
    return t;
}

// Two trains, 1 and 99, at two times, with a negative route number in the last row.
inline Table make_tra() {
    Table t("TRA");
    t.add_level(Column::reals("Time", {100.0, 100.0, 105.0, 105.0}));
    t.add_level(int_column<std::int8_t>("Train_Number", {1, 99, 1, 99}));
    t.add_column(int_column<std::int8_t>("Route_Number", {1, 2, 1, -2}));
    t.add_column(int_column<std::int8_t>("Train_Type_Number", {1, 1, 3, 3}));
    t.add_column(Column::reals("Location", {10.5, 2000.25, 40.0, 1900.0}));
    t.add_column(Column::reals("Motor_Eff", {kNaN, kNaN, kNaN, kNaN}));  // all missing, as in IP files
    return t;
}

inline Table make_ssp() {
    Table t("SSP");
    t.add_level(Column::reals("Time", {100.0, 100.0}));
    t.add_level(int_column<std::int8_t>("Section", {1, 2}));
    t.add_column(Column::reals("Pressure_Change", {1.5, -2.25}));
    return t;
}

// A summary table with a four-level index and 64-bit integer loads.
inline Table make_ecs() {
    // The energy loads hold the lowest and highest int64 values at the ends, and a value past
    // int32 in the first row.
    Table t("ECS");
    t.add_level(Column::reals("Time", {1800.0, 1800.0, 3600.0}));
    t.add_level(int_column<std::int8_t>("ZN", {1, 2, 1}));
    t.add_level(int_column<std::int16_t>("Segment", {101, 2001, 101}));
    t.add_level(int_column<std::int8_t>("Sub", {1, 2, 1}));
    t.add_column(Column::ints("Trains_and_Misc_Sensible", {1234567890123LL, -5, 0}));
    t.add_column(Column::ints("EC_Requirement_Total",
                              {std::numeric_limits<std::int64_t>::min(), 7, std::numeric_limits<std::int64_t>::max()}));
    return t;
}

// A summary table with a 32-bit integer level (values past int16).
inline Table make_tes() {
    Table t("TES");
    t.add_level(Column::reals("Time", {1800.0, 1800.0}));
    // 40000 is above the int16 maximum of 32767, so this level needs 32 bits.
    t.add_level(int_column<std::int32_t>("Energy_Sector", {1, 40000}));
    t.add_column(Column::reals("From_Third_Rail", {12.5, 0.0}));
    return t;
}

// The value column is time × 0.25, so 1800.0 gives 450.0. The values are computed before time is
// moved into its level.
inline Table simple_table(std::string name, std::vector<double> time, std::vector<std::int16_t> seg, std::string col) {
    Table t(std::move(name));
    std::vector<double> v(time.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = time[i] * 0.25;
    t.add_level(Column::reals("Time", std::move(time)));
    t.add_level(int_column("Segment", std::move(seg)));
    t.add_column(Column::reals(std::move(col), std::move(v)));
    return t;
}

// Every table code, in the reader's order.
inline Data make_data() {
    // The tables are added in the order the reader produces them.
    Data d;
    d.set("SSA", make_ssa());
    d.set("SST", make_sst());
    d.set("SSP", make_ssp());
    d.set("TRA", make_tra());
    d.set("SA", simple_table("SA", {1800.0}, {101}, "Max_Airflow"));
    d.set("ST", simple_table("ST", {1800.0}, {101}, "Max_Dry_Bulb"));
    d.set("PER", simple_table("PER", {1800.0}, {101}, "Percentage_Above_T1"));
    d.set("TES", make_tes());
    d.set("HSA", simple_table("HSA", {1800.0}, {201}, "Morning_Wall_Temp"));
    d.set("ECS", make_ecs());
    return d;
}

inline Table make_form4() {
    Table t("form4_df");
    t.add_level(int_column<std::int16_t>("Segment", {101, 102}));
    t.add_level(int_column<std::int8_t>("Sub", {1, 3}));
    // Row 2's sensible heat is missing, while its latent heat is set.
    t.add_column(Column::reals("sensible_heat_rate", {1.5, kNaN}));
    t.add_column(Column::reals("latent_heat_rate", {0.0, 2.0}));
    return t;
}

inline Table make_fans() {
    Table t("form5_fan_data");
    t.add_level(int_column<std::int16_t>("Segment", {103}));
    // The fan fields are held as texts, not numbers.
    t.add_column(Column::texts("fan_type", {"1"}));
    t.add_column(Column::texts("fan_on", {"0"}));
    t.add_column(Column::texts("fan_direction", {"-1"}));
    return t;
}

inline Table make_route() {
    Table t("form_8f_segment");
    t.add_level(int_column<std::int8_t>("Route_Number", {1, 1, 2}));
    // Route 1 runs through segment 102 backwards, written as -102.
    t.add_level(int_column<std::int16_t>("Segment", {101, -102, 102}));
    t.add_column(Column::reals("Backward", {0.0, 100.0, 0.0}));
    t.add_column(Column::reals("Forward", {100.0, 250.5, 150.5}));
    return t;
}

// Facts as the reader gives them, with `file_path` pointing at `output_file`.
inline Meta make_meta(const std::string& output_file) {
    // Only file_path depends on the argument; every other fact is fixed.
    Meta m;
    m.set("file_path", Fact(Value(output_file)));
    m.set("file_time", Fact(Value("2024-03-01, 14:05:09")));
    m.set("ses_version", Fact(Value("SI")));
    Map pressure;
    // The map keys are segment numbers held as int64.
    pressure.set(MapKey{std::int64_t{101}}, Value(2.5));
    pressure.set(MapKey{std::int64_t{104}}, Value(-10.0));
    m.set("form3_pressure", Fact(Value(pressure)));
    m.set("form4_df", Fact(make_form4()));
    Map dampers;
    dampers.set(MapKey{std::int64_t{101}}, Value("OPEN"));
    dampers.set(MapKey{std::int64_t{102}}, Value("CLOSED"));
    m.set("damper_position", Fact(Value(dampers)));
    m.set("form5_fan_data", Fact(make_fans()));
    m.set("form_8f_segment", Fact(make_route()));
    m.set("form9_df", Fact(Table("form9_df")));  // a form with no rows
    return m;
}

}  // namespace kv::test
