// Converting result tables between SI and IP units.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "KV_conversion.h"
#include "KV_status.h"

namespace kv {
namespace {

struct Lines : StatusSink {
    std::vector<std::string> lines;
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
};

Meta meta_for(const char* version) {
    Meta meta;
    meta.set("file_path", Fact(Value("/runs/tunnel.PRN")));
    meta.set("ses_version", Fact(Value(version)));
    return meta;
}

// A table indexed by Time and Segment (and Sub when given).
Table table(const char* name, std::vector<double> segments, std::vector<double> subs, std::vector<Column> columns) {
    Table t(name);
    t.add_level(Column::reals("Time", std::vector<double>(segments.size(), 100.0)));
    std::vector<std::int64_t> seg(segments.begin(), segments.end());
    t.add_level(Column::ints("Segment", seg));
    if (!subs.empty()) t.add_level(Column::ints("Sub", std::vector<std::int64_t>(subs.begin(), subs.end())));
    for (auto& c : columns) t.add_column(std::move(c));
    return t;
}

double cell(const Data& data, const char* code, const char* column, std::size_t row) {
    return data.get(code)->column(column).real(row);
}

// Worked values for IP to SI: 10 times 0.471947 gives 4.71947, 100 times 0.00508 gives 0.508, and
// 212 degrees becomes (212 - 32) / 1.8 = 100. Humidity, the text ID and the index levels must come
// through unchanged.
TEST(Conversion, IpToSi) {
    Data data;
    data.set("SSA", table("SSA", {1}, {}, {Column::reals("Airflow", {10.0}), Column::reals("Air_Velocity", {100.0})}));
    data.set("SST", table("SST", {1}, {1},
                          {Column::reals("Air_Temp", {212.0}), Column::reals("Humidity", {0.0123}),
                           Column::texts("ID", {"100.0_1_1"})}));
    data.set("ECS", table("ECS", {1}, {1}, {Column::ints("EC_Sensible", {1000})}));
    Meta meta = meta_for("IP");
    Lines gui;
    // A status sink is given, so the single progress message naming the file is recorded in
    // gui.lines.
    convert_output_units("IP_TO_SI", data, meta, &gui);

    EXPECT_EQ(gui.lines, std::vector<std::string>{"Converting data from tunnel.PRN to SI"});
    // The tag changes from "IP" to "SI from IP"; the last test shows that this tag refuses any
    // further conversion.
    EXPECT_EQ(meta_text(meta, "ses_version"), "SI from IP");
    EXPECT_DOUBLE_EQ(cell(data, "SSA", "Airflow", 0), 10 * 0.471947);
    EXPECT_DOUBLE_EQ(cell(data, "SSA", "Air_Velocity", 0), 100 * 0.00508);
    EXPECT_DOUBLE_EQ(cell(data, "SST", "Air_Temp", 0), 100.0);
    EXPECT_EQ(cell(data, "SST", "Humidity", 0), 0.0123);  // no factor for humidity
    EXPECT_EQ(data.get("SST")->column("ID").text(0), "100.0_1_1");
    EXPECT_EQ(data.get("SST")->level("Segment").integer(0), 1);  // index levels stay
    // The integer column comes back as a real column because a factor is applied: 1000 times
    // 0.2930711 gives 293.0711.
    EXPECT_EQ(data.get("ECS")->column("EC_Sensible").dtype(), DType::Real);
    EXPECT_DOUBLE_EQ(cell(data, "ECS", "EC_Sensible", 0), 1000 * 0.2930711);
}

// In SA, segment 1 has positive flow only (5.0 and 0.0). Segment 2 has no positive flow, and its
// negative airflow is NaN. Segment 3 has no SA row at all.
TEST(Conversion, SiToIpResetsAveragesOfDirectionsWithoutFlow) {
    Data data;
    data.set("SA", table("SA", {1, 2}, {},
                         {Column::reals("Average_Positive_Airflow", {5.0, 0.0}),
                          Column::reals("Average_Negative_Airflow", {0.0, std::nan("")}),
                          Column::reals("Max_Airflow_Time", {12.5, 13.5})}));
    data.set("ST", table("ST", {1, 1, 2, 3}, {1, 2, 1, 1},
                         {Column::reals("Average_Positive_Dry_Bulb", {30.0, 31.0, 32.0, 33.0}),
                          Column::reals("Average_Negative_Dry_Bulb", {20.0, 21.0, 22.0, 23.0})}));
    Meta meta = meta_for("SI");
    // A null status sink is accepted: the conversion runs and no message is recorded.
    convert_output_units("SI_TO_IP", data, meta, nullptr);

    EXPECT_EQ(meta_text(meta, "ses_version"), "IP from SI");
    const Table& st = *data.get("ST");
    // Segment 1 had positive flow only: its negative averages are 0, not 32.
    EXPECT_DOUBLE_EQ(st.column("Average_Positive_Dry_Bulb").real(0), 30 * 1.8 + 32);
    EXPECT_EQ(st.column("Average_Negative_Dry_Bulb").real(0), 0.0);
    // Both subsegments of segment 1 have their negative averages reset, not only the first.
    EXPECT_EQ(st.column("Average_Negative_Dry_Bulb").real(1), 0.0);
    // Segment 2: no positive flow, a missing negative airflow counts as flow.
    EXPECT_EQ(st.column("Average_Positive_Dry_Bulb").real(2), 0.0);
    EXPECT_DOUBLE_EQ(st.column("Average_Negative_Dry_Bulb").real(2), 22 * 1.8 + 32);
    // Segment 3 has no summary row.
    EXPECT_TRUE(std::isnan(st.column("Average_Positive_Dry_Bulb").real(3)));
    // The time column gets no factor, while the airflow next to it is divided: 5.0 / 0.471947 is
    // about 10.594.
    EXPECT_EQ(cell(data, "SA", "Max_Airflow_Time", 0), 12.5);
    EXPECT_DOUBLE_EQ(cell(data, "SA", "Average_Positive_Airflow", 0), 5.0 / 0.471947);
}

// A conversion is possible only from "IP" with IP_TO_SI, or from "SI" with SI_TO_IP. Tags that
// already record a conversion, a direction that does not match, and an empty conversion name are
// all refused.
TEST(Conversion, OnlyFromTheUnitsAsRead) {
    struct Case {
        const char* version;
        const char* conversion;
        bool possible;
    };
    for (const Case& c : {Case{"IP", "IP_TO_SI", true}, Case{"SI", "SI_TO_IP", true}, Case{"IP", "SI_TO_IP", false},
                          Case{"SI", "IP_TO_SI", false}, Case{"SI from IP", "IP_TO_SI", false},
                          Case{"IP from SI", "SI_TO_IP", false}, Case{"IP", "", false}}) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.conversion);
        Meta meta = meta_for(c.version);
        EXPECT_EQ(conversion_is_possible(c.conversion, meta), c.possible);
        // Refused cases also run the conversion. This checks that it only reports and leaves the
        // tag and the data untouched.
        if (c.possible) continue;
        Data data;
        data.set("SSA", table("SSA", {1}, {}, {Column::reals("Airflow", {10.0})}));
        Lines gui;
        convert_output_units(c.conversion, data, meta, &gui);
        EXPECT_EQ(gui.lines,
                  std::vector<std::string>{"Cannot convert file tunnel.PRN because it is already in that unit."});
        EXPECT_EQ(meta_text(meta, "ses_version"), c.version);
        EXPECT_EQ(cell(data, "SSA", "Airflow", 0), 10.0);
    }
}

}  // namespace
}  // namespace kv
