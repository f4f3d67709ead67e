/*
 * Checks Column and Table operations. On columns, it covers integer narrowing, gathering with
 * holes and appending. On tables, it covers stable sorting, keeping the last of repeated index
 * entries, outer joins, row alignment, group sums, selection and lookup, moving levels, stacking
 * and side-by-side joins. time_segment and by_number build small indexed fixtures, and the checks
 * trace rows by their values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KV_table.h"

namespace kv {
namespace {

// NaN stands for a missing real in fixtures and expectations.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A table indexed by Time and Segment with one real column.
Table time_segment(const std::vector<double>& times, const std::vector<std::int64_t>& segs,
                   const std::vector<double>& vals, const std::string& col = "Airflow") {
    // All three are added as columns, and set_index then moves Time and Segment into the index,
    // leaving col as the only column.
    Table t("T");
    t.add_column(Column::reals("Time", times));
    t.add_column(Column::ints("Segment", segs));
    t.add_column(Column::reals(col, vals));
    t.set_index({"Time", "Segment"});
    return t;
}

TEST(Column, NarrowsIntegersToTheSmallestWidthThatHoldsThem) {
    struct Case {
        std::vector<std::int64_t> values;
        DType expected;
    };
    // Int8 holds -128..127, 128 needs Int16, -32769 is below the Int16 range, and 2^31 needs
    // Int64. An empty column narrows to Int8.
    const Case cases[] = {
        {{0, 127, -128}, DType::Int8},  {{128}, DType::Int16}, {{-32769}, DType::Int32},
        {{2147483648LL}, DType::Int64}, {{}, DType::Int8},
    };
    for (const auto& c : cases) {
        Column col = Column::ints("x", c.values);
        col.narrow_integers();
        EXPECT_EQ(col.dtype(), c.expected);
        // Narrowing changes only the width, never a value.
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(col.integer(i), c.values[i]);
    }
}

TEST(Column, GatherWithHolesMakesIntegersRealAndTextsMissing) {
    Column ints = Column::ints("n", {5, 6});
    ints.narrow_integers();
    // kNoRow marks a hole: the result is row 1, a hole, then row 0.
    std::vector<std::size_t> rows = {1, kNoRow, 0};
    Column g = ints.take(rows);
    // The integer column comes back Real, with NaN at the hole.
    EXPECT_EQ(g.dtype(), DType::Real);
    EXPECT_EQ(g.real(0), 6);
    EXPECT_TRUE(std::isnan(g.real(1)));

    // The second vector flags missing entries; 0 here means both texts are present.
    Column texts = Column::texts("t", {"a", ""}, {0, 0});
    Column tg = texts.take(rows);
    EXPECT_EQ(tg.text(0), "");
    EXPECT_FALSE(tg.is_missing(0));  // an empty text is not a missing one
    EXPECT_TRUE(tg.is_missing(1));
    EXPECT_EQ(tg.text(2), "a");
}

TEST(Column, AppendKeepsTheWiderTypeAndTextsStayApart) {
    Column a = Column::ints("x", {1});
    a.narrow_integers();
    Column b = Column::ints("x", {1000});
    b.narrow_integers();
    // Int8 appended with Int16 gives Int16, and a later real makes the column Real, three values
    // in all.
    a.append(b);
    EXPECT_EQ(a.dtype(), DType::Int16);
    a.append(Column::reals("x", {0.5}));
    EXPECT_EQ(a.dtype(), DType::Real);
    EXPECT_EQ(a.size(), 3u);
    Column t = Column::texts("x", {"a"});
    // A text column refuses a numeric one.
    EXPECT_THROW(t.append(a), TableError);
}

TEST(Table, SortByIndexIsStableAndPutsMissingLast) {
    // The rows as (Time, Segment, value) sort to (1,3,14), (1,9,11), (2,1,10), (2,1,12), then
    // (NaN,1,13) last, with the two (2,1) rows keeping file order.
    Table t = time_segment({2, 1, 2, NaN, 1}, {1, 9, 1, 1, 3}, {10, 11, 12, 13, 14});
    ASSERT_FALSE(t.index_is_sorted());
    t.sort_by_index();
    const Column& v = t.column("Airflow");
    std::vector<double> got;
    for (std::size_t i = 0; i < t.rows(); ++i) got.push_back(v.real(i));
    EXPECT_EQ(got, (std::vector<double>{14, 11, 10, 12, 13}));
}

TEST(Table, KeepLastPerIndexKeepsTheLaterOfRepeatedRows) {
    // Sorted and unsorted inputs give the same survivors in their own order.
    Table t = time_segment({200, 200, 200, 200}, {1, 2, 1, 2}, {1, 2, 3, 4});
    // (200,1) is in rows 0 and 2 and (200,2) in rows 1 and 3, so the values 3 and 4 survive.
    t.keep_last_per_index();
    ASSERT_EQ(t.rows(), 2u);
    EXPECT_EQ(t.column("Airflow").real(0), 3);
    EXPECT_EQ(t.column("Airflow").real(1), 4);

    Table u = time_segment({200, 100, 200}, {1, 1, 1}, {1, 2, 3});
    u.keep_last_per_index();
    ASSERT_EQ(u.rows(), 2u);
    EXPECT_EQ(u.column("Airflow").real(0), 2);
    EXPECT_EQ(u.column("Airflow").real(1), 3);
}

TEST(Table, OuterJoinKeepsRowsOfEitherSideAndPairsRepeats) {
    // Air and wall both hold (1,1) twice. (2,1) and (2,3) are only in air, and (2,2) and (5,1)
    // only in wall, so eight rows sort as four (1,1) pairings, then (2,1), (2,2), (2,3) and (5,1).
    Table air = time_segment({1, 1, 2, 2}, {1, 1, 1, 3}, {10, 11, 20, 23}, "Air_Temp");
    Table wall = time_segment({1, 1, 2, 5}, {1, 1, 2, 1}, {100, 101, 202, 501}, "Wall_Temp");
    Table j = outer_join(air, wall);
    ASSERT_EQ(j.column_names(), (std::vector<std::string>{"Air_Temp", "Wall_Temp"}));
    // (1,1) appears twice on each side: four pairings, left order first.
    ASSERT_EQ(j.rows(), 4u + 1 + 1 + 1 + 1);
    std::vector<std::pair<double, double>> pairs;
    for (std::size_t i = 0; i < 4; ++i) pairs.emplace_back(j.column("Air_Temp").real(i), j.column("Wall_Temp").real(i));
    EXPECT_EQ(pairs, (std::vector<std::pair<double, double>>{{10, 100}, {10, 101}, {11, 100}, {11, 101}}));
    // (2,1) only on the left, (2,2) only on the right, sorted into place.
    EXPECT_EQ(j.level("Segment").integer(4), 1);
    EXPECT_TRUE(std::isnan(j.column("Wall_Temp").real(4)));
    EXPECT_EQ(j.level("Segment").integer(5), 2);
    EXPECT_TRUE(std::isnan(j.column("Air_Temp").real(5)));
    EXPECT_EQ(j.level("Time").real(7), 5);

    // Keeping the last of the repeats leaves the later print's air and wall values.
    j.keep_last_per_index();
    // The last of the four (1,1) pairings is (11, 101).
    EXPECT_EQ(j.column("Air_Temp").real(0), 11);
    EXPECT_EQ(j.column("Wall_Temp").real(0), 101);
}

TEST(Table, OuterJoinRefusesMismatchedIndexesAndClashingColumns) {
    Table a = time_segment({1}, {1}, {1});
    Table b = time_segment({1}, {1}, {2});
    // a and b both carry Airflow, so their columns clash. c is indexed by Time alone, so its index
    // does not match.
    EXPECT_THROW(outer_join(a, b), TableError);
    Table c("C");
    c.add_column(Column::reals("Time", {1}));
    c.add_column(Column::reals("X", {1}));
    c.set_index({"Time"});
    EXPECT_THROW(outer_join(a, c), TableError);
}

// The union rows of an alignment as (left row, right row) pairs.
std::vector<std::pair<std::size_t, std::size_t>> matched(const RowAlignment& a) {
    // Pairs each union row's left and right row numbers, where kNoRow means that side lacks the
    // entry.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t r = 0; r < a.rows(); ++r) out.emplace_back(a.left[r], a.right[r]);
    return out;
}

TEST(Table, AlignRowsGivesTheUnionAscendingWithTheRowOfEachSide) {
    // Neither side in order; (2,1) on the left only, (0,5) and (9,1) on the right only.
    Table left = time_segment({2, 1, 1, 2}, {1, 2, 1, 3}, {0, 0, 0, 0});
    Table right = time_segment({9, 1, 0, 2, 1}, {1, 1, 5, 3, 2}, {0, 0, 0, 0, 0});
    const RowAlignment a = align_rows(left, right);
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(matched(a), (std::vector<P>{{kNoRow, 2}, {2, 1}, {1, 4}, {0, kNoRow}, {3, 3}, {kNoRow, 0}}));
    ASSERT_EQ(a.index.size(), 2u);
    EXPECT_EQ(a.index[0].name(), "Time");
    EXPECT_EQ(a.index[1].name(), "Segment");
    const std::vector<std::pair<double, std::int64_t>> keys = {{0, 5}, {1, 1}, {1, 2}, {2, 1}, {2, 3}, {9, 1}};
    for (std::size_t r = 0; r < keys.size(); ++r) {
        EXPECT_EQ(a.index[0].real(r), keys[r].first) << r;
        EXPECT_EQ(a.index[1].integer(r), keys[r].second) << r;
    }
    // The Segment level of the union stays integer instead of turning real.
    EXPECT_TRUE(a.index[1].is_integer());

    // One side empty: the other's rows, each alone.
    const RowAlignment e = align_rows(time_segment({}, {}, {}), time_segment({3, 1}, {1, 1}, {0, 0}));
    EXPECT_EQ(matched(e), (std::vector<P>{{kNoRow, 1}, {kNoRow, 0}}));
}

TEST(Table, AlignRowsPairsRepeatedEntriesInTheirOrderAndKeepsLevelTypes) {
    // (1,1) three times on the left, twice on the right: first with first,
    // second with second, the third alone.
    Table left = time_segment({1, 1, 1}, {1, 1, 1}, {0, 0, 0});
    Table right = time_segment({1, 1}, {1, 1}, {0, 0});
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(matched(align_rows(left, right)), (std::vector<P>{{0, 0}, {1, 1}, {2, kNoRow}}));

    // Whole-number levels of different widths stay whole numbers of the
    // wider width, exact past 2^53; text levels order by bytes, missing last.
    Table a("A"), b("B");
    // The second Zone entry is missing. The union sorts as ("a",1) from both sides, ("a",2^53+1)
    // from b only, ("b",1) from a only, and the missing Zone last.
    a.add_level(Column::texts("Zone", {"b", "", "a"}, {0, 1, 0}));
    a.add_level(Column(std::string("Sector"), std::vector<std::int8_t>{1, 1, 1}));
    b.add_level(Column::texts("Zone", {"a", "a"}));
    b.add_level(Column::ints("Sector", {9007199254740993LL, 1}));
    const RowAlignment t = align_rows(a, b);
    EXPECT_EQ(matched(t), (std::vector<P>{{2, 1}, {kNoRow, 0}, {0, kNoRow}, {1, kNoRow}}));
    EXPECT_EQ(t.index[1].dtype(), DType::Int64);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this checks the level stayed
    // Int64.
    EXPECT_EQ(t.index[1].integer(1), 9007199254740993LL);
    EXPECT_EQ(t.index[0].text(2), "b");
    EXPECT_TRUE(t.index[0].is_missing(3));
}

TEST(Table, AlignRowsRefusesIndexesThatDoNotMatch) {
    Table a = time_segment({1}, {1}, {1});
    Table c("C");
    c.add_column(Column::reals("Time", {1}));
    c.add_column(Column::reals("X", {1}));
    c.set_index({"Time"});
    try {
        align_rows(a, c);
        ADD_FAILURE() << "different index levels were aligned";
    } catch (const TableError& e) {
        // The message names both tables and lists each side's level names.
        EXPECT_STREQ(e.what(), "cannot match the rows of T and C: their indexes differ (Time, Segment against Time)");
    }
    Table d("D");
    // Matching level names are not enough: a text Time level against a real one also throws.
    d.add_level(Column::texts("Time", {"1"}));
    d.add_level(Column::ints("Segment", {1}));
    EXPECT_THROW(align_rows(a, d), TableError);
}

TEST(Table, GroupSumAddsRowsAndCountsMissingAsZero) {
    Table t("SA");
    // The groups sort as (10,1), (10,2), (20,1). (10,2) sums Max_Airflow 5 + NaN = 5, Heat_Sink
    // NaN + 7 = 7 and Count 1 + 1 = 2, while (10,1) has only NaN and so gets 0.
    t.add_column(Column::reals("Time", {10, 10, 10, 20}));
    t.add_column(Column::ints("Segment", {2, 1, 2, 1}));
    t.add_column(Column::reals("Max_Airflow", {5, NaN, NaN, 1}));
    t.add_column(Column::reals("Heat_Sink", {NaN, NaN, 7, NaN}));
    t.add_column(Column::ints("Count", {1, 1, 1, 1}));
    t.set_index({"Time", "Segment"});
    t.group_sum_by_index();
    ASSERT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.level("Segment").integer(0), 1);
    EXPECT_EQ(t.column("Max_Airflow").real(0), 0);  // missing everywhere: 0, not missing
    EXPECT_EQ(t.column("Max_Airflow").real(1), 5);
    EXPECT_EQ(t.column("Heat_Sink").real(1), 7);
    EXPECT_EQ(t.column("Count").integer(1), 2);
    EXPECT_EQ(t.column("Heat_Sink").real(2), 0);
}

TEST(Table, SelectLookupAndLevelMoves) {
    Table t = time_segment({1, 1, 2, 2}, {1, 2, 1, 2}, {10, 20, 30, 40});
    // Only the rows with Time 2 remain, holding 30 and 40.
    Table at2 = t.select_level("Time", 2);
    ASSERT_EQ(at2.rows(), 2u);
    EXPECT_EQ(at2.column("Airflow").real(1), 40);

    Column qt = Column::reals("Time", {2, 1, 3});
    Column qs = Column::ints("Segment", {1, 2, 1});
    // Each query key maps to its row: (2,1) is row 2, (1,2) is row 1, and (3,1) is absent.
    auto rows = lookup_rows(t, {&qt, &qs});
    EXPECT_EQ(rows, (std::vector<std::size_t>{2, 1, kNoRow}));

    // Segment leaves the index and becomes column 0, ahead of Airflow.
    t.level_to_column("Segment", 0);
    EXPECT_EQ(t.index_names(), std::vector<std::string>{"Time"});
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"Segment", "Airflow"}));
    // After reset_index and reindexing by (Segment, Time), the sort gives (1,1,10), (1,2,30),
    // (2,1,20), (2,2,40).
    t.reset_index();
    t.set_index({"Segment", "Time"});
    t.sort_by_index();
    EXPECT_EQ(t.column("Airflow").real(1), 30);
}

TEST(Table, StackMatchesColumnsByNameAndFillsGaps) {
    // Columns follow first appearance, Airflow then Title. The Int8 and Int16 Segment levels stack
    // as Int16, and a's lack of Title becomes a missing text.
    Table a = time_segment({1}, {1}, {10}, "Airflow");
    Table b("T");
    b.add_column(Column::reals("Time", {2}));
    b.add_column(Column::ints("Segment", {300}));
    b.add_column(Column::texts("Title", {"Portal"}));
    b.add_column(Column::reals("Airflow", {20}));
    b.set_index({"Time", "Segment"});
    a.level("Segment").narrow_integers();
    b.level("Segment").narrow_integers();
    Table s = stack_tables({&a, &b});
    ASSERT_EQ(s.rows(), 2u);
    EXPECT_EQ(s.column_names(), (std::vector<std::string>{"Airflow", "Title"}));
    EXPECT_EQ(s.level("Segment").dtype(), DType::Int16);
    EXPECT_TRUE(s.column("Title").is_missing(0));
    EXPECT_EQ(s.column("Title").text(1), "Portal");
    EXPECT_EQ(s.column("Airflow").real(1), 20);
}

// A table indexed by one integer level of the given width.
template <class T>
Table by_number(const std::string& name, const std::string& level, std::vector<T> keys, const std::string& col,
                std::vector<double> vals) {
    // The keys vector's element type fixes the level's integer width.
    Table t(name);
    t.add_level(Column(level, std::move(keys)));
    t.add_column(Column::reals(col, std::move(vals)));
    return t;
}

TEST(Table, JoinSideBySideKeepsTheFirstTablesOrderAndAppendsNewEntries) {
    // Not sorted: the first table's order is kept as it is, not sorted.
    Table ssa = by_number<std::int16_t>("SSA", "Segment", {300, 4, 101}, "Airflow", {30, 4, 1});
    Table ssp = by_number<std::int8_t>("SSP", "Segment", {7, 4, 2}, "Pressure_Change", {0.7, 0.4, 0.2});
    Table sa("SA");
    // Real keys 2.0 and 300.0 still match the integer keys 2 and 300 of the other tables.
    sa.add_level(Column::reals("Segment", {2.0, 300.0, 9.0}));  // the same numbers as reals
    sa.add_column(Column::texts("Note", {"two", "three hundred", ""}, {0, 0, 1}));

    // The result takes the first table's name. Its rows keep that table's order, and keys first
    // seen in later tables are appended in the order those tables list them.
    Table j = join_side_by_side({&ssa, &ssp, &sa});
    EXPECT_EQ(j.name(), "SSA");
    ASSERT_EQ(j.index_names(), std::vector<std::string>{"Segment"});
    ASSERT_EQ(j.column_names(), (std::vector<std::string>{"Airflow", "Pressure_Change", "Note"}));
    std::vector<double> keys;
    for (std::size_t r = 0; r < j.rows(); ++r) keys.push_back(j.level("Segment").real(r));
    // SSA's three, then 7 and 2 from SSP in its order, then 9 from SA.
    EXPECT_EQ(keys, (std::vector<double>{300, 4, 101, 7, 2, 9}));

    struct Expect {
        std::size_t row;
        double airflow, pressure;  // NaN: missing
        const char* note;          // nullptr: missing
    };
    const Expect cases[] = {
        {0, 30, NaN, "three hundred"}, {1, 4, 0.4, nullptr}, {2, 1, NaN, nullptr},
        {3, NaN, 0.7, nullptr},        {4, NaN, 0.2, "two"}, {5, NaN, NaN, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const double a = j.column("Airflow").real(c.row), p = j.column("Pressure_Change").real(c.row);
        EXPECT_TRUE(std::isnan(c.airflow) ? std::isnan(a) : a == c.airflow);
        EXPECT_TRUE(std::isnan(c.pressure) ? std::isnan(p) : p == c.pressure);
        if (c.note)
            EXPECT_EQ(j.column("Note").text(c.row), c.note);
        else
            EXPECT_TRUE(j.column("Note").is_missing(c.row));
    }
}

TEST(Table, JoinSideBySideKeepsIntegerLevelsAndTakesTheLastOfRepeatedEntries) {
    // Two levels (Segment, Sub), the second table repeating (5, 1).
    Table sst("SST");
    // sst's Segment is Int16 and st's is Int8. st repeats (5,1) with 1.0 then 3.0, and adds (6,1)
    // as a new third row.
    sst.add_level(Column("Segment", std::vector<std::int16_t>{5, 5}));
    sst.add_level(Column("Sub", std::vector<std::int8_t>{1, 2}));
    sst.add_column(Column::ints("Count", {10, 20}));
    Table st("ST");
    st.add_level(Column("Segment", std::vector<std::int8_t>{5, 6, 5}));
    st.add_level(Column("Sub", std::vector<std::int8_t>{1, 1, 1}));
    st.add_column(Column::reals("Max_Dry_Bulb", {1.0, 2.0, 3.0}));

    Table j = join_side_by_side({&sst, &st});
    ASSERT_EQ(j.rows(), 3u);
    EXPECT_EQ(j.level("Segment").dtype(), DType::Int16);  // the wider of the two, still whole numbers
    EXPECT_EQ(j.level("Segment").integer(2), 6);
    EXPECT_EQ(j.level("Sub").integer(1), 2);
    EXPECT_EQ(j.column("Max_Dry_Bulb").real(0), 3.0);  // the later of the two rows for (5, 1)
    EXPECT_TRUE(std::isnan(j.column("Max_Dry_Bulb").real(1)));
    EXPECT_EQ(j.column("Max_Dry_Bulb").real(2), 2.0);
    // The integer column got a hole and became real, as other operations do.
    EXPECT_EQ(j.column("Count").dtype(), DType::Real);
    EXPECT_TRUE(std::isnan(j.column("Count").real(2)));

    // One table alone comes back as it was.
    EXPECT_EQ(join_side_by_side({&sst}), sst);
    EXPECT_TRUE(join_side_by_side({}).blank());
}

TEST(Table, JoinSideBySideRefusesOtherIndexesAndSharedColumnNames) {
    Table a = by_number<std::int16_t>("SSA", "Segment", {1}, "Airflow", {1});
    Table other_level = by_number<std::int16_t>("SSP", "Section", {1}, "Pressure_Change", {1});
    Table same_column = by_number<std::int16_t>("SA", "Segment", {1}, "Airflow", {2});
    Table text_level("TX");
    text_level.add_level(Column::texts("Segment", {"1"}));
    text_level.add_column(Column::reals("Other", {1}));
    // A different level name, a shared column name and a text-typed level each make the join
    // throw.
    EXPECT_THROW(join_side_by_side({&a, &other_level}), TableError);
    EXPECT_THROW(join_side_by_side({&a, &same_column}), TableError);
    EXPECT_THROW(join_side_by_side({&a, &text_level}), TableError);
}

}  // namespace
}  // namespace kv
