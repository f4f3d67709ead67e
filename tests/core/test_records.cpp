/*
 * Checks how to_dataframe2 turns Records into a Table. add_row opens a row, and set, set_missing
 * and set_owned fill named fields of that row. The optional arguments to to_dataframe2 are, in
 * order, the fields given a narrow integer type, the index fields, and whether rows with equal
 * index are summed. The tests cover column order, type choice, stable sorting, grouping, empty
 * input and text lifetime after append.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KV_records.h"

namespace kv {
namespace {

TEST(Records, ColumnsFollowFirstAppearanceAndMissingFieldsStayMissing) {
    Records r;
    r.add_row();
    // The leading space in " 12" still lets Segment be read as a whole number, as its Int8 type
    // below shows.
    r.set("Segment", " 12");
    r.set("Sub", "1");
    r.set("Airflow", "100.5");
    r.set("Time", "200.00");
    r.add_row();
    r.set("Segment", "12");
    r.set("Sub", "2");
    // Airflow first appeared in row 0, so marking it missing here leaves NaN in row 1 rather than
    // dropping the field.
    r.set_missing("Airflow");
    // Latent first appears in the second row, so it becomes the column after Airflow and row 0
    // gets NaN.
    r.set("Latent", "0.25");
    r.set("Time", "200.00");
    Table t = to_dataframe2(r);
    // By default the index levels come out as Time, Segment, Sub, even though Time was set last in
    // each row.
    EXPECT_EQ(t.index_names(), (std::vector<std::string>{"Time", "Segment", "Sub"}));
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"Airflow", "Latent"}));
    EXPECT_EQ(t.level("Time").dtype(), DType::Real);
    EXPECT_EQ(t.level("Segment").dtype(), DType::Int8);
    EXPECT_TRUE(std::isnan(t.column("Airflow").real(1)));
    EXPECT_TRUE(std::isnan(t.column("Latent").real(0)));
}

TEST(Records, NumberRulesDecideColumnTypes) {
    // Whole numbers only: 64-bit integers unless named as narrow; anything
    // else, or any missing value, makes the column real.
    Records r;
    const char* rows[][4] = {
        {"1", "12", "1.5", "7"},
        {"2", "-3", "***", "8"},
        {"3", "+4", "2.", "9"},
    };
    for (auto& row : rows) {
        r.add_row();
        r.set("Section", row[0]);
        r.set("Whole", row[1]);
        // "***" counts as missing and "2." as a real, so Mixed cannot stay integer.
        r.set("Mixed", row[2]);
        r.set("Route_Number", row[3]);
        r.set("Time", "0.00");
    }
    // Route_Number is listed as narrow and so comes out Int8, while Whole keeps 64 bits; "+4" and
    // "-3" are accepted as whole numbers.
    Table t = to_dataframe2(r, {"Section", "Route_Number"}, {"Time", "Section"});
    EXPECT_EQ(t.column("Whole").dtype(), DType::Int64);
    EXPECT_EQ(t.column("Whole").integer(2), 4);
    EXPECT_EQ(t.column("Mixed").dtype(), DType::Real);
    EXPECT_TRUE(std::isnan(t.column("Mixed").real(1)));
    EXPECT_EQ(t.column("Mixed").real(2), 2.0);
    EXPECT_EQ(t.column("Route_Number").dtype(), DType::Int8);
}

TEST(Records, BuilderSortsStablyAndGroupsWhenAsked) {
    auto make = [] {
        Records r;
        // After a stable sort by (Time, Segment) the rows are (10,1,2), (10,3,4), (20,2,1),
        // (20,2,3).
        const char* rows[][3] = {{"20.00", "2", "1"}, {"10.00", "1", "2"}, {"20.00", "2", "3"}, {"10.00", "3", "4"}};
        for (auto& row : rows) {
            r.add_row();
            r.set("Time", row[0]);
            r.set("Segment", row[1]);
            r.set("Value", row[2]);
        }
        return r;
    };
    Table plain = to_dataframe2(make(), {"Segment"}, {"Time", "Segment"});
    ASSERT_EQ(plain.rows(), 4u);
    EXPECT_EQ(plain.column("Value").integer(0), 2);
    EXPECT_EQ(plain.column("Value").integer(2), 1);  // equal index keeps file order
    EXPECT_EQ(plain.column("Value").integer(3), 3);

    // With grouping, the two (20,2) rows become one whose Value is 1 + 3 = 4, leaving three rows.
    Table grouped = to_dataframe2(make(), {"Segment"}, {"Time", "Segment"}, true);
    ASSERT_EQ(grouped.rows(), 3u);
    EXPECT_EQ(grouped.column("Value").integer(2), 4);
}

TEST(Records, NoRecordsGiveABlankTableAndMissingIndexFieldsFail) {
    Records none;
    EXPECT_TRUE(to_dataframe2(none).blank());
    Records r;
    r.add_row();
    r.set("Time", "1.00");
    r.set("Segment", "1");
    // The default index needs Time, Segment and Sub, so a row without Sub makes the conversion
    // throw.
    EXPECT_THROW(to_dataframe2(r), TableError);  // no Sub to index by
}

TEST(Records, AppendKeepsOwnedTextsAlive) {
    Records a;
    {
        Records b;
        b.add_row();
        // The strings are temporaries and b is destroyed at the end of the block, so a must still
        // hold valid texts after append.
        b.set_owned("Time", std::string("5.00"));
        b.set_owned("Segment", std::string("7"));
        a.append(b);
    }
    Table t = to_dataframe2(a, {"Segment"}, {"Time", "Segment"});
    ASSERT_EQ(t.rows(), 1u);
    EXPECT_EQ(t.level("Segment").integer(0), 7);
    EXPECT_EQ(t.level("Time").real(0), 5.0);
}

}  // namespace
}  // namespace kv
