// Mean, maximum and minimum per index position over many tables, checked
// against stacking the tables and grouping the stacked rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "KV_group_stats.h"
#include "KV_table.h"

namespace kv {
namespace {

// Missing cells are NaN in the tables built here, and stack_and_group also uses NaN as its answer
// for a group with no present value. For example, a position whose every run lacks a value gives
// NaN for mean, max and min alike.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Time and Segment levels (Segment of type T) and the given columns.
template <class T = std::int16_t>
Table run_table(const std::vector<double>& time, const std::vector<T>& seg, std::vector<Column> cols) {
    // Every table is named SSA, which the grouped results must keep. Time is always a real level,
    // and only the Segment width varies through T, so a test can change the Segment width without
    // touching anything else.
    Table t("SSA");
    t.add_level(Column::reals("Time", time));
    t.add_level(Column("Segment", std::vector<T>(seg)));
    // The columns are moved out of cols, which is why it is taken by value.
    for (auto& c : cols) t.add_column(std::move(c));
    return t;
}

// Bit-for-bit equality of two cells, so that -0.0 and 0.0 differ and NaN
// equals NaN.
bool same_bits(double a, double b) {
    // NaN is checked before memcmp because two NaNs with different bit patterns would otherwise
    // differ; here any NaN equals any NaN. memcmp then separates -0.0 from 0.0, which == treats as
    // equal, so same_bits(-0.0, 0.0) is false.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Compares a column cell by cell in the way its kind is read. Text cells must match in both the
// missing flag and the text. Integer cells compare as int64. Real cells must match bit for bit
// through same_bits. The ASSERTs on type and size return from this helper only, so the row loop
// never reads cells that are past the end or of the wrong kind.
void expect_same_column(const Column& got, const Column& want, const std::string& where) {
    SCOPED_TRACE(where + " column " + want.name());
    EXPECT_EQ(got.name(), want.name());
    ASSERT_EQ(dtype_name(got.dtype()), std::string(dtype_name(want.dtype())));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
        if (want.is_text()) {
            // A missing text cell is built here with an empty text, so the flag must be compared
            // as well as the text.
            EXPECT_EQ(got.is_missing(r), want.is_missing(r)) << "row " << r;
            EXPECT_EQ(got.text(r), want.text(r)) << "row " << r;
        } else if (want.is_integer()) {
            EXPECT_EQ(got.integer(r), want.integer(r)) << "row " << r;
        } else {
            EXPECT_TRUE(same_bits(got.real(r), want.real(r)))
                << "row " << r << ": " << got.real(r) << " against " << want.real(r);
        }
    }
}

// The ASSERTs on the index and column names return before the loops index got by want's positions.
// That means a table with fewer or reordered columns is reported once instead of being read out of
// range.
void expect_same_table(const Table& got, const Table& want, const std::string& where) {
    EXPECT_EQ(got.name(), want.name()) << where;
    ASSERT_EQ(got.index_names(), want.index_names()) << where;
    ASSERT_EQ(got.column_names(), want.column_names()) << where;
    for (std::size_t k = 0; k < want.index().size(); ++k) expect_same_column(got.index()[k], want.index()[k], where);
    for (std::size_t k = 0; k < want.columns().size(); ++k)
        expect_same_column(got.columns()[k], want.columns()[k], where);
}

// Rebuilds an integer column at the given width from 64-bit values. The vector range constructors
// convert each value, and the values come from a column of that same width, so they fit. Int64,
// and any other type that reaches the default branch, goes through Column::ints. For example, Int8
// with {3, 9} gives an Int8 column {3, 9}.
Column whole_column(const std::string& name, const std::vector<std::int64_t>& v, DType type) {
    switch (type) {
        case DType::Int8:
            return Column(name, std::vector<std::int8_t>(v.begin(), v.end()));
        case DType::Int16:
            return Column(name, std::vector<std::int16_t>(v.begin(), v.end()));
        case DType::Int32:
            return Column(name, std::vector<std::int32_t>(v.begin(), v.end()));
        default:
            return Column::ints(name, v);
    }
}

// The three statistics the plain way: stack every table, sort the stacked
// rows by the index (stably, so each group keeps the stacked order), and go
// through each group adding and comparing one value after the other.
std::array<Table, 3> stack_and_group(const std::vector<Table>& tables) {
    // Tables without rows are left out of the stack, just as GroupStats takes nothing from such a
    // table (see the test where Table("empty") leaves tables() at 2).
    std::vector<const Table*> ptrs;
    for (const auto& t : tables)
        if (!t.empty()) ptrs.push_back(&t);
    const Table stacked = stack_tables(ptrs);
    std::vector<const Column*> keys;
    for (const auto& c : stacked.index()) keys.push_back(&c);
    // The order sorts by every index level, first level first.
    const std::vector<std::size_t> order = stacked.sorted_order(keys);

    // Splits the sorted rows into groups of equal index. Row i opens a group when it is the first
    // row or when any level differs from the row before it, and each opening after the first
    // closes the group before it. For the sorted keys (100,3),(100,5),(100,5),(105,5), firsts is
    // {0,1,3} and ends is {1,3,4}.
    std::vector<std::size_t> firsts;  // the first sorted row of each group
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < order.size(); ++i) {
        bool same = i > 0;
        for (std::size_t k = 0; same && k < keys.size(); ++k) same = keys[k]->compare(order[i - 1], order[i]) == 0;
        if (!same) {
            if (!firsts.empty()) ends.push_back(i);
            firsts.push_back(i);
        }
    }
    // The last group ends at the last row. With no rows at all, ends is {0} and firsts is empty,
    // so the loops below run zero times.
    ends.push_back(order.size());

    // All three statistics get the same index: the stacked row that comes first in each group,
    // taken from every level.
    std::array<Table, 3> out;
    std::vector<std::size_t> first_rows;
    for (std::size_t f : firsts) first_rows.push_back(order[f]);
    for (auto& t : out) {
        t.set_name(stacked.name());
        for (const auto& c : stacked.index()) t.index().push_back(c.take(first_rows));
    }
    // Text columns take no part in the statistics, so they are absent from the reference when
    // GroupStats is built without carrying.
    for (const Column& c : stacked.columns()) {
        if (c.is_text()) continue;
        std::vector<double> mean, rmax, rmin;
        std::vector<std::int64_t> imax, imin;
        for (std::size_t g = 0; g < firsts.size(); ++g) {
            // The sum starts from the first present value, not from 0. Adding 0 + -0.0 gives +0.0,
            // so starting at 0 would lose the sign of a lone -0.0. mx and mn are likewise set from
            // the first value, and they stay NaN if the group has no present value.
            double sum = 0, mx = NaN, mn = NaN;
            std::int64_t ix = 0, in = 0;
            std::size_t count = 0;
            for (std::size_t i = firsts[g]; i < ends[g]; ++i) {
                const std::size_t r = order[i];
                // Skipped cells do not count, so the mean divides by the present values only. For
                // (100, 5) in the first test, 10, 20 and a missing value give 30 / 2 = 15.
                if (c.is_missing(r)) continue;
                // Integer cells are also read as reals, because the mean of whole numbers is
                // always a real.
                const double v = c.real(r);
                sum = count == 0 ? v : sum + v;
                // A strict comparison keeps the first of two equal values. So for -0.0 followed by
                // 0.0, both max and min stay -0.0. For -0.0 then 4, max is 4 and min is -0.0.
                if (count == 0 || v > mx) mx = v;
                if (count == 0 || v < mn) mn = v;
                // Integer extremes are tracked apart from the real ones. An int64 near the top of
                // its range does not survive the round trip through double, since doubles there
                // are spaced 1024 apart.
                if (c.is_integer()) {
                    if (count == 0 || c.integer(r) > ix) ix = c.integer(r);
                    if (count == 0 || c.integer(r) < in) in = c.integer(r);
                }
                ++count;
            }
            // Because the stacked rows keep table order and then row order within each group, the
            // sum is made in that order. MeanAddsTheValuesInTableOrder depends on exactly that.
            mean.push_back(count ? sum / static_cast<double>(count) : NaN);
            rmax.push_back(mx);
            rmin.push_back(mn);
            // For real columns ix and in stay 0 and are pushed but never read, which keeps the
            // vectors the same length as the groups.
            imax.push_back(ix);
            imin.push_back(in);
        }
        // The mean column is real whatever the input type.
        out[0].columns().push_back(Column::reals(c.name(), mean));
        if (c.is_integer()) {
            // In the stacked column's own width.
            out[1].columns().push_back(whole_column(c.name(), imax, c.dtype()));
            out[2].columns().push_back(whole_column(c.name(), imin, c.dtype()));
        } else {
            out[1].columns().push_back(Column::reals(c.name(), rmax));
            out[2].columns().push_back(Column::reals(c.name(), rmin));
        }
    }
    return out;
}

// Adds the tables in the given order and then takes each statistic once, Mean, then Max, then Min.
// carry is passed to the GroupStats constructor, and the carrying test shows that it keeps the
// first table's text columns.
std::array<Table, 3> grouped(const std::vector<Table>& tables, bool carry = false) {
    GroupStats stats(carry);
    for (const auto& t : tables) stats.add(t);
    std::array<Table, 3> out;
    out[0] = stats.take(StatKind::Mean);
    out[1] = stats.take(StatKind::Max);
    out[2] = stats.take(StatKind::Min);
    return out;
}

TEST(GroupStats, MeanMaxAndMinPerPositionOverThePresentValues) {
    // Run 1 has time 100 and 105; run 2 only time 100 and a segment run 1
    // lacks; run 3 a row whose airflow is missing.
    std::vector<Table> runs;
    runs.push_back(
        run_table<std::int16_t>({100, 100, 105}, {5, 7, 5},
                                {Column::reals("Airflow", {10, -0.0, 1.5}), Column::reals("Velocity", {NaN, 2, 3})}));
    runs.push_back(run_table<std::int16_t>(
        {100, 100, 100}, {3, 5, 7}, {Column::reals("Airflow", {8, 20, 4}), Column::reals("Velocity", {1, NaN, 6})}));
    runs.push_back(
        run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {NaN}), Column::reals("Velocity", {NaN})}));

    auto [mean, max, min] = grouped(runs);
    EXPECT_EQ(mean.name(), "SSA");
    // Ascending index, each position once.
    expect_same_column(mean.level("Time"), Column::reals("Time", {100, 100, 100, 105}), "mean");
    expect_same_column(mean.level("Segment"), Column("Segment", std::vector<std::int16_t>{3, 5, 7, 5}), "mean");
    // Max has the same index as mean; the index is built once for all three statistics.
    expect_same_column(max.level("Segment"), mean.level("Segment"), "max");

    // (100, 3) only in run 2; (100, 5): 10 and 20 (run 3 missing); (100, 7):
    // -0.0 and 4; (105, 5) only in run 1.
    expect_same_column(mean.column("Airflow"), Column::reals("Airflow", {8, 15, 2, 1.5}), "mean");
    expect_same_column(max.column("Airflow"), Column::reals("Airflow", {8, 20, 4, 1.5}), "max");
    expect_same_column(min.column("Airflow"), Column::reals("Airflow", {8, 10, -0.0, 1.5}), "min");
    // Velocity at (100, 5) is missing in every run.
    expect_same_column(mean.column("Velocity"), Column::reals("Velocity", {1, NaN, 4, 3}), "mean");
    expect_same_column(max.column("Velocity"), Column::reals("Velocity", {1, NaN, 6, 3}), "max");
    expect_same_column(min.column("Velocity"), Column::reals("Velocity", {1, NaN, 2, 3}), "min");

    // A position in one run keeps that run's value bit for bit, -0.0 too.
    auto [one_mean, one_max, one_min] =
        grouped({run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {-0.0})})});
    // With one value per position, no addition or comparison touches it, so even the sign of -0.0
    // must come through all three statistics.
    for (const Table* t : {&one_mean, &one_max, &one_min})
        EXPECT_TRUE(same_bits(t->column("Airflow").real(0), -0.0)) << t->column("Airflow").real(0);
}

TEST(GroupStats, MeanAddsTheValuesInTableOrder) {
    // 1e16 + 0.5 rounds back to 1e16, so the order of the additions shows:
    // a compensated or reordered sum would give 0.5 / 3 for the first order.
    struct Case {
        std::vector<double> values;
        double mean;
    };
    // At 1e16 doubles are 2 apart, so 0.5 vanishes when added to 1e16. First case: (1e16 + 0.5) -
    // 1e16 = 0, and 0 / 3 = 0. Second case: (0.5 + 1e16) - 1e16 = 0. Third case: (1e16 - 1e16) +
    // 0.5 = 0.5, giving 0.5 / 3.
    const Case cases[] = {
        {{1e16, 0.5, -1e16}, 0.0},
        {{0.5, 1e16, -1e16}, 0.0},
        {{1e16, -1e16, 0.5}, 0.5 / 3},
    };
    for (const Case& c : cases) {
        GroupStats stats;
        for (double v : c.values) stats.add(run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {v})}));
        const Table mean = stats.take(StatKind::Mean);
        EXPECT_TRUE(same_bits(mean.column("Airflow").real(0), c.mean))
            << c.values[0] << ", " << c.values[1] << ", " << c.values[2] << " gave " << mean.column("Airflow").real(0);
    }
    // Repeated index entries within one table are added in row order too.
    GroupStats stats;
    // Two rows at (100, 5) form one position, as positions() shows. Their values are added in row
    // order, so 1e16 + 0.5 rounds back to 1e16, the later -1e16 gives 0, and the mean is 0.
    stats.add(run_table<std::int16_t>({100, 100}, {5, 5}, {Column::reals("Airflow", {1e16, 0.5})}));
    stats.add(run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {-1e16})}));
    EXPECT_EQ(stats.positions(), 1u);
    EXPECT_TRUE(same_bits(stats.take(StatKind::Mean).column("Airflow").real(0), 0.0));
}

TEST(GroupStats, WholeNumbersStayWholeInMaxAndMinUnlessATableMakesThemReal) {
    struct Case {
        const char* what;
        std::vector<Table> runs;
        DType extreme_type;
    };
    // These build Trains at a fixed width, 8 or 32 bits, so the runs can disagree on width.
    auto counts8 = [](std::vector<std::int8_t> v) { return Column("Trains", std::move(v)); };
    auto counts32 = [](std::vector<std::int32_t> v) { return Column("Trains", std::move(v)); };
    std::vector<Case> cases;
    cases.push_back({"whole numbers in every run",
                     {run_table<std::int16_t>({100, 105}, {5, 5}, {counts8({3, 4})}),
                      run_table<std::int16_t>({100, 105}, {5, 5}, {counts8({2, 9})})},
                     DType::Int8});
    cases.push_back({"a wider width in a later run",
                     {run_table<std::int16_t>({100, 105}, {5, 5}, {counts8({3, 4})}),
                      run_table<std::int16_t>({100, 105}, {5, 5}, {counts32({2, 70000})})},
                     DType::Int32});
    cases.push_back({"reals in a later run",
                     {run_table<std::int16_t>({100, 105}, {5, 5}, {counts8({3, 4})}),
                      run_table<std::int16_t>({100, 105}, {5, 5}, {Column::reals("Trains", {2, 9})})},
                     DType::Real});
    cases.push_back({"a run without the column",
                     {run_table<std::int16_t>({100, 105}, {5, 5}, {counts8({3, 4})}),
                      run_table<std::int16_t>({100, 105}, {5, 5}, {Column::reals("Other", {1, 1})})},
                     DType::Real});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [mean, max, min] = grouped(c.runs);
        // The mean is real in every case, while max and min follow extreme_type.
        EXPECT_EQ(mean.column("Trains").dtype(), DType::Real);
        EXPECT_EQ(max.column("Trains").dtype(), c.extreme_type);
        EXPECT_EQ(min.column("Trains").dtype(), c.extreme_type);
        // Apart from the types, every case is checked cell by cell against the stacked reference.
        const auto want = stack_and_group(c.runs);
        expect_same_table(mean, want[0], "mean");
        expect_same_table(max, want[1], "max");
        expect_same_table(min, want[2], "min");
    }
    // 64-bit extremes come back exactly, though their mean is a real.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    auto [mean, max, min] = grouped({run_table<std::int16_t>({100}, {5}, {Column::ints("Load", {big})}),
                                     run_table<std::int16_t>({100}, {5}, {Column::ints("Load", {big - 2})})});
    EXPECT_EQ(max.column("Load").integer(0), big);
    EXPECT_EQ(min.column("Load").integer(0), big - 2);
}

TEST(GroupStats, CarriesTheTextsOfTheFirstTableByIndex) {
    std::vector<Table> runs;
    // Two rows of run 1 at (100, 5): the later one's texts are kept.
    runs.push_back(run_table<std::int16_t>(
        {100, 100, 105, 100}, {7, 5, 5, 5},
        {Column::texts("ID", {"100_7", "first", "105_5", "100_5"}),
         Column::texts("Title", {"", "PORTAL", "", "SHAFT"}, {1, 0, 0, 0}), Column::reals("Airflow", {1, 2, 3, 4})}));
    // Run 2 adds (100, 3) and has texts of its own, which are not used.
    runs.push_back(run_table<std::int16_t>(
        {100, 100}, {3, 5}, {Column::reals("Airflow", {5, 6}), Column::texts("ID", {"other", "other"})}));
    auto [mean, max, min] = grouped(runs, /*carry=*/true);
    for (const Table* t : {&mean, &max, &min}) {
        EXPECT_EQ(t->column_names(), (std::vector<std::string>{"ID", "Title", "Airflow"}));
        // The IDs come from run 1 only. At (100, 5) it has "first" and then "100_5", and the later
        // row wins. (100, 3) is not in run 1, so its ID is missing, even though run 2 has one.
        expect_same_column(t->column("ID"), Column::texts("ID", {"", "100_5", "100_7", "105_5"}, {1, 0, 0, 0}),
                           "carried");
        // The missing flag travels with the text. (100, 7) is missing in run 1, while (105, 5)
        // holds an empty text that is present. The column order ID, Title, Airflow is run 1's
        // order.
        expect_same_column(t->column("Title"), Column::texts("Title", {"", "SHAFT", "", ""}, {1, 0, 1, 0}), "carried");
    }
    // Positions (100, 3), (100, 5), (100, 7), (105, 5); run 1's two rows at
    // (100, 5) are both values of that position.
    expect_same_column(mean.column("Airflow"), Column::reals("Airflow", {5, 4, 1, 3}), "mean");

    // Without carrying, texts take no part; moving a table in gives the same.
    auto plain = grouped(runs);
    EXPECT_EQ(plain[0].column_names(), (std::vector<std::string>{"Airflow"}));
    GroupStats moved(true);
    // The copy is moved into add, so the rvalue overload must give the same Max table as adding by
    // reference.
    Table first = runs[0];
    moved.add(std::move(first));
    moved.add(runs[1]);
    expect_same_table(moved.take(StatKind::Max), max, "moved in");
}

// Random runs: unsorted rows, repeated and missing index entries, integer
// widths that differ between runs, columns that some runs lack, missing
// values, -0.0, a text column, and a text index level in some cases.
std::vector<Table> random_runs(std::mt19937& rng, bool text_level) {
    // Each pick call draws a new number, so the branches below consume the generator in a fixed
    // order and a seed always rebuilds the same runs. There are 1 to 5 runs, each with 0 to 11
    // rows.
    std::uniform_int_distribution<int> pick(0, 99);
    const int runs = 1 + pick(rng) % 5;
    std::vector<Table> out;
    for (int run = 0; run < runs; ++run) {
        const int rows = pick(rng) % 12;
        Table t("SST");
        std::vector<double> time;
        std::vector<std::int64_t> seg;
        std::vector<std::string> name;
        std::vector<std::uint8_t> name_missing;
        for (int r = 0; r < rows; ++r) {
            // About 3 in 100 Time entries are missing. The rest take one of 0, 5, 10 or 15, so
            // positions repeat both within a run and across runs.
            time.push_back(pick(rng) < 3 ? NaN : 5.0 * (pick(rng) % 4));
            // Segments run from -1 to 2. When the level is text, an empty name is marked missing,
            // which happens for about 1 in 10 rows.
            seg.push_back(pick(rng) % 4 - 1);
            name.push_back(pick(rng) < 10 ? "" : "S" + std::to_string(pick(rng) % 3));
            name_missing.push_back(name.back().empty() ? 1 : 0);
        }
        t.add_level(Column::reals("Time", time));
        if (text_level) {
            t.add_level(Column::texts("Segment", name, name_missing));
        } else {
            Column s = Column::ints("Segment", seg);
            // Half of the runs narrow Segment, so runs can disagree on the width of an index
            // level.
            if (pick(rng) < 50) s.narrow_integers();
            t.add_level(std::move(s));
        }
        auto reals = [&](const char* col) {
            std::vector<double> v;
            for (int r = 0; r < rows; ++r) {
                const int p = pick(rng);
                // About 15% of the values are missing, 5% are -0.0 and 5% are 0.0. The rest run
                // from -5.0 to 4.9 in steps of 0.1.
                v.push_back(p < 15 ? NaN : (p < 20 ? -0.0 : (p < 25 ? 0.0 : (pick(rng) - 50) * 0.1)));
            }
            return Column::reals(col, v);
        };
        auto whole = [&](const char* col) {
            std::vector<std::int64_t> v;
            // About 1 in 20 values gets 100000 added, which is beyond the 16-bit range. Together
            // with narrowing 70% of the time, this gives runs whose widths differ.
            for (int r = 0; r < rows; ++r) v.push_back(pick(rng) - 50 + (pick(rng) < 5 ? 100000 : 0));
            Column c = Column::ints(col, v);
            if (pick(rng) < 70) c.narrow_integers();
            return c;
        };
        // Column order differs between runs; some runs lack a column.
        std::vector<Column> cols;
        if (pick(rng) < 85) cols.push_back(reals("Air_Temp"));
        if (pick(rng) < 85) cols.push_back(whole("Trains"));
        if (pick(rng) < 50) cols.push_back(Column::texts("ID", std::vector<std::string>(rows, "x")));
        // Wall_Temp can be real in one run and whole in another, so the kind that stacking chooses
        // is also tested.
        if (pick(rng) < 30) cols.push_back(pick(rng) < 50 ? reals("Wall_Temp") : whole("Wall_Temp"));
        // The shuffle draws from the same generator, so it stays reproducible from the seed.
        std::shuffle(cols.begin(), cols.end(), rng);
        for (auto& c : cols) t.add_column(std::move(c));
        out.push_back(std::move(t));
    }
    return out;
}

TEST(GroupStats, GivesWhatStackingAndGroupingGives) {
    // The fixed seed makes every round reproducible; the round number is in the trace.
    std::mt19937 rng(20240301);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        // Every fourth round uses a text Segment level.
        const bool text_level = round % 4 == 3;
        std::vector<Table> runs = random_runs(rng, text_level);
        bool any_rows = false;
        for (const auto& t : runs) any_rows = any_rows || !t.empty();
        // Rounds where no run has rows are skipped, since there is nothing to stack.
        if (!any_rows) continue;
        SCOPED_TRACE("round " + std::to_string(round));
        const auto want = stack_and_group(runs);
        const auto got = grouped(runs);
        expect_same_table(got[0], want[0], "mean");
        expect_same_table(got[1], want[1], "max");
        expect_same_table(got[2], want[2], "min");
        // The loop stops at the first failing round so that one fault is not reported hundreds of
        // times.
        if (::testing::Test::HasFailure()) break;
        ++compared;
    }
    // At most 400 rounds run. This check makes sure that most of them were compared and not
    // skipped.
    EXPECT_GT(compared, 300);
}

TEST(GroupStats, RunsThatShareTheFirstPositionsGiveWhatStackingGives) {
    // Later runs whose index is bit for bit the first positions so far take
    // a short way; the others (a width, a -0.0, a gap) the long one. Both
    // must agree with stacking.
    const std::vector<double> time = {0, 0, 5, 5};
    const std::vector<std::int16_t> seg = {1, 2, 1, 2};
    // Each run takes the first rows of the index (0,1), (0,2), (5,1), (5,2), with Airflow set to
    // the row number plus shift so that every run adds different values.
    auto run = [&](std::size_t rows, double shift) {
        std::vector<double> t(time.begin(), time.begin() + static_cast<std::ptrdiff_t>(rows));
        std::vector<std::int16_t> s(seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(rows));
        std::vector<double> v;
        for (std::size_t r = 0; r < rows; ++r) v.push_back(static_cast<double>(r) + shift);
        return run_table<std::int16_t>(t, s, {Column::reals("Airflow", v), Column::ints("Trains", {1, 2, 3, 4})});
    };
    auto first_rows = [](Table t, std::size_t rows) {
        std::vector<std::size_t> keep;
        for (std::size_t r = 0; r < rows; ++r) keep.push_back(r);
        return t.take(keep);
    };
    Table wider = run(4, 0.5);
    // The index values are the same, but the width differs, so the run's index is not bit for bit
    // the earlier one.
    wider.level("Segment").widen_to_int64();
    Table negative_zero = run(4, 0.25);
    // -0.0 equals 0.0 as a number but differs in bits, which sends this run the long way.
    negative_zero.level("Time").values<double>()[0] = -0.0;
    Table gap = run(4, 0.75);
    // Dropping row 1 leaves (0,1), (5,1), (5,2), so the run does not match the first positions.
    gap = gap.take(std::vector<std::size_t>{0, 2, 3});
    struct Case {
        const char* what;
        std::vector<Table> runs;
    };
    const Case cases[] = {
        {"the same index", {run(4, 0), run(4, 0.5), run(4, 1)}},
        {"a run without its last print", {run(4, 0), first_rows(run(4, 0.5), 2), run(4, 1)}},
        {"the shorter run first", {first_rows(run(4, 0), 3), run(4, 0.5)}},
        {"a wider level", {run(4, 0), wider}},
        {"-0.0 for 0.0", {run(4, 0), negative_zero}},
        {"a gap", {run(4, 0), gap}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto want = stack_and_group(c.runs);
        const auto got = grouped(c.runs);
        expect_same_table(got[0], want[0], "mean");
        expect_same_table(got[1], want[1], "max");
        expect_same_table(got[2], want[2], "min");
    }
}

TEST(GroupStats, RefusesTablesOfAnotherShapeAndStaysAsItWas) {
    const Table good =
        run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {10}), Column::texts("ID", {"a"})});
    Table other_levels("SSA");
    other_levels.add_level(Column::reals("Time", {100}));
    other_levels.add_level(Column::ints("Section", {5}));
    other_levels.add_column(Column::reals("Airflow", {99}));
    Table text_level("SSA");
    text_level.add_level(Column::reals("Time", {100}));
    text_level.add_level(Column::texts("Segment", {"5"}));
    const Table text_column = run_table<std::int16_t>({100}, {5}, {Column::texts("Airflow", {"10"})});
    const Table number_column = run_table<std::int16_t>({100}, {5}, {Column::reals("ID", {1})});
    Table no_index("SSA");
    no_index.add_column(Column::reals("Airflow", {1}));

    struct Case {
        const Table* table;
        const char* message;
    };
    const Case cases[] = {
        {&other_levels, "table SSA has the index levels Time, Section where the first table has Time, Segment"},
        {&text_level, "index level 'Segment' holds texts in one table and numbers in another"},
        {&text_column, "column 'Airflow' holds texts in one table and numbers in another"},
        {&number_column, "column 'ID' holds texts in one table and numbers in another"},
        {&no_index, "table SSA has no index to group its rows by"},
    };
    GroupStats stats;
    stats.add(good);
    for (const Case& c : cases) {
        // Each refused table must throw TableError with exactly this message.
        try {
            stats.add(*c.table);
            ADD_FAILURE() << "no exception for: " << c.message;
        } catch (const TableError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Table("empty") has no index, yet it is accepted because it has no rows. tables() then counts
    // only good and this last table, so the five refused ones left no trace.
    stats.add(Table("empty"));  // a table without rows adds nothing
    stats.add(run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {20})}));
    EXPECT_EQ(stats.tables(), 2u);
    const Table mean = stats.take(StatKind::Mean);
    EXPECT_EQ(mean.column_names(), (std::vector<std::string>{"Airflow"}));
    // Airflow over the two accepted tables is (10 + 20) / 2 = 15. The ID text column of good is
    // dropped because carrying is off.
    EXPECT_EQ(mean.column("Airflow").real(0), 15.0);
}

TEST(GroupStats, EachStatisticIsTakenOnceAndEndsTheAdding) {
    GroupStats none;
    // Taking a statistic before any table was added throws.
    EXPECT_THROW(none.take(StatKind::Mean), TableError);

    GroupStats stats;
    stats.add(run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {10})}));
    const Table max = stats.take(StatKind::Max);
    // Once any statistic is taken, that statistic cannot be taken again and no more tables can be
    // added. The others can still be taken.
    EXPECT_THROW(stats.take(StatKind::Max), TableError);
    EXPECT_THROW(stats.add(run_table<std::int16_t>({100}, {5}, {Column::reals("Airflow", {1})})), TableError);
    // The last statistic gets the index as the others did.
    const Table mean = stats.take(StatKind::Mean);
    const Table min = stats.take(StatKind::Min);
    for (const Table* t : {&max, &mean, &min}) {
        EXPECT_EQ(t->index_names(), (std::vector<std::string>{"Time", "Segment"}));
        EXPECT_EQ(t->rows(), 1u);
        EXPECT_EQ(t->column("Airflow").real(0), 10.0);
    }
    EXPECT_STREQ(stat_kind_name(StatKind::Mean), "Mean");
    EXPECT_STREQ(stat_kind_name(StatKind::Max), "Max");
    EXPECT_STREQ(stat_kind_name(StatKind::Min), "Min");
}

}  // namespace
}  // namespace kv
