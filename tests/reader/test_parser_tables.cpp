// The second-by-second tables: the row store against the shared table
// builder, the fast table helpers against the shared table operations, and
// the rules of SSA, SST, SSP and TRA on small hand-made prints.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_common.h"
#include "KV_parser_detail.h"
#include "KV_parser_tables.h"
#include "KV_parser_train_supplementary.h"
#include "KV_records.h"
#include "KV_text.h"

namespace kv {
namespace {

using Field = std::pair<const char*, const char*>;  // name, text (nullptr: took no part)

// Appends a row to the fast store and writes each field through its field handle. A null text is
// written as an empty view rather than marked missing, so the two overloads treat a
// non-participating field differently.
void add(PrintRows& rows, std::initializer_list<Field> fields) {
    rows.add_row();
    for (const auto& [name, text] : fields)
        rows.set(rows.field(name), text ? std::string_view(text) : std::string_view());
}

// Appends a row to the shared record store, where a null text becomes an explicit missing entry
// through set_missing instead of a value.
void add(Records& rows, std::initializer_list<Field> fields) {
    rows.add_row();
    for (const auto& [name, text] : fields) {
        if (text)
            rows.set(name, text);
        else
            rows.set_missing(name);
    }
}

// Reads one cell as a double whatever the column's integer or real type, so tests can compare
// numbers without caring how the builder stored them.
double value(const Table& t, std::string_view column, std::size_t row) { return t.field(column).real(row); }

// Where two tables differ, or "" when they are equal.
std::string difference(const Table& a, const Table& b) {
    // Equal tables short-circuit. Otherwise the checks run from coarse to fine (names, then row
    // counts, then cells), so the message names the first kind of mismatch found.
    if (a == b) return "";
    if (a.index_names() != b.index_names() || a.column_names() != b.column_names()) return "names differ";
    if (a.rows() != b.rows()) return "row counts differ";
    // The name check above has already passed, so x and y have the same length and order. Each
    // pair is compared by dtype first, then row by row with same_value. The message prints both
    // cells as reals.
    auto compare = [&](const std::vector<Column>& x, const std::vector<Column>& y) -> std::string {
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (x[k].dtype() != y[k].dtype())
                return x[k].name() + ": " + dtype_name(x[k].dtype()) + " against " + dtype_name(y[k].dtype());
            for (std::size_t r = 0; r < x[k].size(); ++r)
                if (!x[k].same_value(r, y[k], r))
                    return x[k].name() + " row " + std::to_string(r) + ": " + std::to_string(x[k].real(r)) +
                           " against " + std::to_string(y[k].real(r));
        }
        return "";
    };
    // Index levels are compared before ordinary columns, and the columns are only examined when
    // every level matches.
    std::string d = compare(a.index(), b.index());
    return d.empty() ? compare(a.columns(), b.columns()) : d;
}

// The row of a table whose index levels equal `key` (all of them), or kNoRow.
std::size_t row_of(const Table& t, std::initializer_list<double> key) {
    // Scans linearly and returns the first matching row. Only the leading levels are compared, one
    // per key value. For example, row_of(t.SST, {100, 12, 4}) matches Time 100, Segment 12 and Sub
    // 4.
    for (std::size_t r = 0; r < t.rows(); ++r) {
        std::size_t k = 0;
        bool same = true;
        // Every level is read as a real and compared exactly, which suits the whole-number and
        // two-decimal times used here.
        for (double v : key) same = same && t.index()[k++].real(r) == v;
        if (same) return r;
    }
    // No row matched, for example a key that was never printed.
    return kNoRow;
}

// ---- Numbers and text ---------------------------------------------------------------

TEST(PrintNumbers, ReadLikeTheSharedNumberReader) {
    // The inputs cover padding, leading zeros, negative zero, a bare leading or trailing point,
    // exponent and nan spellings, a comma, a lone sign, blank text, values too long for an exact
    // 64-bit or double representation, a plus sign, two points, and surrounding form feed and
    // newline.
    const char* texts[] = {"12",
                           "-12",
                           "  7 ",
                           "0012",
                           "-0",
                           "1.",
                           ".5",
                           "-.00090",
                           "-0.000",
                           "77.0",
                           "0.0113",
                           "190800.",
                           "39943.6",
                           "1e3",
                           "nan",
                           "1,5",
                           "-",
                           "",
                           "  ",
                           "12345678901234567890",
                           "0.1234567890123456789",
                           "9007199254740993.0",
                           "+3.25",
                           "1.2.3",
                           "\f4.5\n"};
    for (const char* t : texts) {
        NumberText fast = detail::read_print_number(t);
        NumberText shared = detail::read_number_general(t);
        // The kind must agree before anything else, since the whole and real fields are only
        // meaningful for the kinds that set them.
        ASSERT_EQ(fast.kind, shared.kind) << "'" << t << "'";
        if (fast.kind == NumberText::Whole) {
            // The integer result is only compared when both readers classed the text as a whole
            // number.
            EXPECT_EQ(fast.whole, shared.whole) << t;
        }
        if (fast.kind != NumberText::NotNumber) {
            // NaN never compares equal to itself, so two NaN results are accepted explicitly.
            EXPECT_TRUE(fast.real == shared.real || (std::isnan(fast.real) && std::isnan(shared.real))) << t;
            // Negative zero equals positive zero under ==, so the sign bit is checked separately
            // for texts such as "-0" and "-0.000".
            EXPECT_EQ(std::signbit(fast.real), std::signbit(shared.real)) << t;
        }
    }
}

TEST(PrintNumbers, EveryPrintedDecimalReadsToTheCorrectlyRoundedValue) {
    // A fixed seed keeps the 20000 generated texts the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t mantissa = rng() % 1'000'000'000'000ULL;
        int decimals = static_cast<int>(rng() % 8);
        std::string digits = std::to_string(mantissa);
        // Pads with zeros so at least one digit stays before the point. For example, mantissa 42
        // with 3 decimals gets 3 + 1 - 2 = 2 zeros, giving "0042" and then "0.042".
        if (static_cast<int>(digits.size()) <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
        // With zero decimals the fraction is empty and the text ends in a bare point, such as
        // "42.", the same form as "190800." above.
        std::string text = digits.substr(0, digits.size() - decimals) + "." + digits.substr(digits.size() - decimals);
        if (rng() % 2) text.insert(0, "-");
        // Equality is exact rather than approximate, so the fast reader must round every text to
        // the same double as the shared reader.
        EXPECT_EQ(detail::read_print_number(text).real, detail::read_number_general(text).real) << text;
    }
}

TEST(PrintText, LineEndsMatchTheSharedHelper) {
    // The inputs include lone returns, CRLF pairs, an LF followed by CR, consecutive pairs and the
    // empty string.
    for (std::string text : {"a\r\nb\rc\n\r\r\nd", "", "no returns\n", "\r", "x\r\n\r\n"}) {
        std::string shared = text;
        // The shared helper rewrites its string in place.
        normalise_line_ends(shared);
        // The fast helper works on a raw buffer and returns the new length, so the string is cut
        // to that length before comparing.
        text.resize(detail::normalise_line_ends(text.data(), text.size()));
        EXPECT_EQ(text, shared);
    }
}

TEST(PrintText, DecodingMatchesTheSharedDecoder) {
    // Mixes bytes above 0x7F with a form feed, a CRLF pair and a final line without a newline, so
    // the decoder is compared on more than plain ASCII.
    const std::string text = "first\n\fsecond \xB0 \x81\r\n\nlast without feed";
    EXPECT_EQ(detail::decode_cp1252(text), cp1252_to_utf8(text));
    EXPECT_TRUE(detail::has_high_bytes(text));
    EXPECT_FALSE(detail::has_high_bytes("plain ASCII text that is longer than eight bytes\n"));
    // The only high byte sits at the very end, after seventeen plain bytes, so the check has to
    // examine the tail and not just a leading stretch.
    EXPECT_TRUE(detail::has_high_bytes(std::string(17, 'a') + "\xE9"));
}

// ---- The row store against the shared builder -----------------------------------------

TEST(PrintRowsStore, BuildsTheSameTableAsTheSharedBuilder) {
    // Rows in file order with every irregularity the builder knows: fields
    // missing from some rows, absent groups, texts that are not numbers,
    // whole numbers turning real, repeated index entries; prints in time
    // order (one repeated), and prints out of time order.
    // Variants: prints in time order; one print out of time order; in time
    // order with a segment number that is not a number.
    for (int variant : {0, 1, 2}) {
        // Tags each failure with the variant, since all three share the same assertions.
        SCOPED_TRACE(variant);
        // Only variant 1 breaks time order. Variant 2 stays in order but changes a segment text.
        const bool in_time_order = variant != 1;
        // The seed is reset per variant, so the three variants draw identical rows apart from
        // their planned change.
        std::mt19937 rng(11);
        // In variant 2 the segment "3" becomes "x", so the Segment level holds a text that is not
        // a number.
        const char* segments[] = {"  3", "101", "12", variant == 2 ? "x" : "3", " 54"};
        // Includes a non-number "x" and a null. The null reaches the two stores differently
        // through the two add overloads, and the tables must still agree.
        const char* numbers[] = {"1.5", "-0.000", "12", "x", nullptr, "  7.25", "0."};
        PrintRows fast;
        Records shared;
        // A deque never moves existing elements on emplace_back, so the views taken from earlier
        // strings stay valid as more are added.
        std::deque<std::string> texts;  // the shared store keeps views of its texts
        for (int print = 0; print < 40; ++print) {
            // Print 20 gets time 195, the same as print 19 (19 * 10 + 5), which makes one repeated
            // print.
            int t = print == 20 ? 195 : print * 10 + 5;
            // Print 7 gets time 15, equal to print 1's 1 * 10 + 5, so it is both out of order and
            // a repeat.
            if (!in_time_order && print == 7) t = 15;
            const std::string& time = texts.emplace_back(std::to_string(t) + ".00");
            // 40 prints of 25 lines each give 1000 rows.
            for (int line = 0; line < 25; ++line) {
                const char* seg = segments[rng() % 5];
                const std::string& sub = texts.emplace_back(std::to_string(1 + rng() % 4));
                const char* a = numbers[rng() % 7];
                const char* b = numbers[rng() % 7];
                // About one row in three takes this branch. It has no Value or Whole and lists its
                // fields in a different order, so columns are absent from some rows.
                if (rng() % 3 == 0) {
                    add(fast, {{"Extra", b}, {"Segment", seg}, {"Sub", sub.c_str()}, {"Time", time.c_str()}});
                    add(shared, {{"Extra", b}, {"Segment", seg}, {"Sub", sub.c_str()}, {"Time", time.c_str()}});
                } else {
                    add(fast,
                        {{"Segment", seg}, {"Sub", sub.c_str()}, {"Value", a}, {"Whole", "4"}, {"Time", time.c_str()}});
                    add(shared,
                        {{"Segment", seg}, {"Sub", sub.c_str()}, {"Value", a}, {"Whole", "4"}, {"Time", time.c_str()}});
                }
            }
        }
        // The shared builder's table is the reference, built from identical rows.
        Table expected = to_dataframe2(shared);
        Table got = fast.to_table();
        EXPECT_EQ(got.column_names(), expected.column_names());
        EXPECT_EQ(difference(got, expected), "");
        EXPECT_TRUE(fast.empty());  // the rows moved into the table
    }
}

TEST(PrintRowsStore, IntegerColumnsTakeTheNarrowestWidthAndTimeStaysReal) {
    PrintRows rows;
    add(rows, {{"Train_Number", "1"}, {"Route_Number", "300"}, {"Mode", "2"}, {"Time", "5"}});
    add(rows, {{"Train_Number", "2"}, {"Route_Number", "70000"}, {"Mode", "0"}, {"Time", "5"}});
    // The first list names the columns to narrow and the second names the index levels, as the
    // dtype checks below show.
    Table t = rows.to_table({"Train_Number", "Route_Number"}, {"Time", "Train_Number"});
    EXPECT_EQ(t.level("Time").dtype(), DType::Real);
    EXPECT_EQ(t.level("Train_Number").dtype(), DType::Int8);
    // 70000 is beyond the 16-bit range, so Int32 is the narrowest width that holds both route
    // numbers.
    EXPECT_EQ(t.column("Route_Number").dtype(), DType::Int32);
    EXPECT_EQ(t.column("Mode").dtype(), DType::Int64);  // whole, but not asked to narrow
}

TEST(PrintRowsStore, ManyRowsCrossTheStoreBlocksIntact) {
    PrintRows rows;
    // The row count runs 17 past the two store constants combined, so values land beyond the
    // store's block boundaries.
    const std::size_t n = detail::BlockStore::kSmallValues + detail::BlockStore::kBlockValues + 17;
    const std::size_t seg = rows.field("Segment"), sub = rows.field("Sub"), time = rows.field("Time"),
                      v = rows.field("Value");
    for (std::size_t i = 0; i < n; ++i) {
        rows.add_row();
        // After sorting, row r holds segment r + 1, which was written at i = n - 1 - r, so its
        // Value is (n - 1 - r) / 4.
        rows.set_int(seg, static_cast<std::int64_t>(n - i));  // descending: the table sorts them
        rows.set_int(sub, 1);
        // Every row has the same Time and Sub, so the sort order depends on Segment alone.
        rows.set_real(time, 1.0);
        rows.set_real(v, static_cast<double>(i) / 4);
    }
    Table t = rows.to_table();
    ASSERT_EQ(t.rows(), n);
    EXPECT_EQ(t.level("Segment").dtype(), DType::Int32);
    // The first, middle and last rows sample each side of the block boundaries.
    for (std::size_t r : {std::size_t{0}, n / 2, n - 1}) {
        EXPECT_EQ(t.level("Segment").integer(r), static_cast<std::int64_t>(r + 1));
        EXPECT_EQ(value(t, "Value", r), static_cast<double>(n - 1 - r) / 4);
    }
}

// ---- Fast table helpers against the shared operations ---------------------------------

Table segment_table(std::initializer_list<std::initializer_list<Field>> rows) {
    // Builds through the shared builder, so both join paths receive the same typed, indexed table.
    Records r;
    for (auto fields : rows) add(r, fields);
    return to_dataframe2(r);
}

TEST(TableHelpers, OuterJoinMatchesTheSharedJoin) {
    // The key (0, 2, 1) appears twice on each side. Its 2 × 2 pairings plus four rows that occur
    // on one side only give the expected 8 rows.
    Table air = segment_table({{{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Air_Temp", "20.5"}},
                               {{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Air_Temp", "21.5"}},
                               {{"Time", "0"}, {"Segment", "5"}, {"Sub", "2"}, {"Air_Temp", "22.5"}},
                               {{"Time", "10"}, {"Segment", "1"}, {"Sub", "1"}, {"Air_Temp", nullptr}}});
    Table wall = segment_table({{{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Wall_Temp", "1.5"}},
                                {{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Wall_Temp", "2.5"}},
                                {{"Time", "0"}, {"Segment", "300"}, {"Sub", "1"}, {"Wall_Temp", "3.5"}},
                                {{"Time", "20"}, {"Segment", "1"}, {"Sub", "3"}, {"Wall_Temp", "4.5"}}});
    Table expected = outer_join(air, wall);
    Table got = detail::outer_join_sorted(air, wall);
    EXPECT_EQ(difference(got, expected), "");
    // Segment 300 does not fit in eight bits, so the joined level widens to Int16.
    EXPECT_EQ(got.level("Segment").dtype(), DType::Int16);
    EXPECT_EQ(got.rows(), 8u);  // the repeated entry pairs up four ways
}

TEST(TableHelpers, OuterJoinWhereEveryRightRowHasItsLeftRow) {
    // Both wall keys are present in air, while air's (0, 2, 1) has no wall partner, so that row
    // takes a NaN Wall_Temp.
    Table air = segment_table({{{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Air_Temp", "20.5"}},
                               {{"Time", "0"}, {"Segment", "2"}, {"Sub", "2"}, {"Air_Temp", "21.5"}},
                               {{"Time", "10"}, {"Segment", "5"}, {"Sub", "1"}, {"Air_Temp", "22.5"}}});
    Table wall = segment_table({{{"Time", "0"}, {"Segment", "2"}, {"Sub", "2"}, {"Wall_Temp", "1.5"}},
                                {{"Time", "10"}, {"Segment", "5"}, {"Sub", "1"}, {"Wall_Temp", "2.5"}}});
    // A wider level on the right widens the result's.
    Column& segment = wall.level("Segment");
    // Replaces the right table's Segment level in place with a 32-bit column of the same values,
    // in wall's row order.
    segment = Column("Segment", std::vector<std::int32_t>{2, 5});
    Table expected = outer_join(air, wall);
    Table got = detail::outer_join_sorted(air, wall);
    EXPECT_EQ(difference(got, expected), "");
    // The result takes the wider right-hand level even though the left side's Segment is narrower.
    EXPECT_EQ(got.level("Segment").dtype(), DType::Int32);
    EXPECT_TRUE(std::isnan(got.column("Wall_Temp").real(0)));
}

TEST(TableHelpers, LookupMatchesTheSharedLookup) {
    Table ssa = segment_table({{{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Airflow", "1"}},
                               {{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}, {"Airflow", "2"}},
                               {{"Time", "10"}, {"Segment", "4"}, {"Sub", "1"}, {"Airflow", "3"}}});
    // With Sub removed, the ssa table is keyed on Time and Segment only.
    ssa.remove_level("Sub");
    // The shared lookup below runs on sst's levels.
    Table sst = segment_table({{{"Time", "0"}, {"Segment", "1"}, {"Sub", "1"}},
                               {{"Time", "0"}, {"Segment", "2"}, {"Sub", "1"}},
                               {{"Time", "0"}, {"Segment", "2"}, {"Sub", "3"}},
                               {{"Time", "10"}, {"Segment", "4"}, {"Sub", "2"}},
                               {{"Time", "20"}, {"Segment", "4"}, {"Sub", "2"}}});
    // The shared lookup takes pointers to the key columns, while the fast lookup takes the whole
    // table and uses its leading levels.
    std::vector<const Column*> keys = {&sst.level("Time"), &sst.level("Segment")};
    std::vector<std::size_t> expected = lookup_rows(ssa, keys);
    EXPECT_EQ(detail::lookup_sorted(ssa, sst), expected);
    // (0, 1) and (20, 4) are absent from ssa. Both (0, 2) rows map to ssa row 1, the later of the
    // two repeated entries, and (10, 4) maps to row 2.
    EXPECT_EQ(expected, (std::vector<std::size_t>{kNoRow, 1, 1, 2, kNoRow}));
}

// ---- SSA, SST, SSP and TRA ---------------------------------------------------------------

void detail_line(PrintCollectors& c, const char* time, const char* seg, const char* sub, const char* temp,
                 const char* airflow) {
    // Appends one segment print line with fixed heat and humidity values. A null airflow also
    // leaves Air_Velocity out.
    add(c.segment, {{"Segment", seg},
                    {"Sub", sub},
                    {"Sensible", "1.0"},
                    {"Latent", "0.5"},
                    {"Air_Temp", temp},
                    {"Humidity", "0.0100"},
                    {"Airflow", airflow},
                    {"Air_Velocity", airflow ? "2.0" : nullptr},
                    {"Time", time}});
}

Meta meta_for(const char* version) {
    // Only ses_version is set. Tests that need more add further facts to the returned Meta.
    Meta meta;
    meta.set("ses_version", Fact(Value(version)));
    return meta;
}

TEST(SecondBySecond, TablesFromDetailedPrints) {
    // The name set here is the one quoted in brackets by reader errors.
    set_current_parse_file_name("tables.OUT");
    PrintCollectors c;
    detail_line(c, "100.00", "12", "1", "30.0", "100.0");
    // Sub-segment 3 prints no airflow.
    detail_line(c, "100.00", "12", "3", "20.0", nullptr);
    detail_line(c, "100.00", "7", "2", "25.0", nullptr);  // sub-segment 1 of segment 7 is missing
    // A wall print at sub-segment 4, which has no matching segment line, becomes the fourth SST
    // row.
    add(c.wall, {{"Segment", "12"},
                 {"Sub", "4"},
                 {"Wall_Temp", "18.0"},
                 {"Convection_to_Wall", "1.0"},
                 {"Radiation_to_Wall", "2.0"},
                 {"Time", "100.00"}});
    add(c.pressure, {{"Section", "12"}, {"Pressure_Change", "1.2345"}, {"Time", "100.00"}});

    // Only segment 12 has a title.
    std::map<std::int64_t, std::string> titles = {{12, "Station"}};
    Meta meta = meta_for("SI");
    SecondBySecond t = create_ss_dfs(c, false, titles, "SI", meta);

    EXPECT_EQ(t.SSA.name(), "SSA");
    EXPECT_EQ(t.SSA.index_names(), (std::vector<std::string>{"Time", "Segment"}));
    EXPECT_EQ(t.SSA.column_names(), (std::vector<std::string>{"ID", "Title", "Airflow", "Air_Velocity"}));
    ASSERT_EQ(t.SSA.rows(), 1u);  // segment 7 printed no first sub-segment
    // The ID joins time and segment, with the time printed as "100.0".
    EXPECT_EQ(t.SSA.column("ID").text(0), "100.0_12");
    EXPECT_EQ(t.SSA.column("Title").text(0), "Station");
    EXPECT_EQ(value(t.SSA, "Airflow", 0), 100.0);

    EXPECT_EQ(t.SST.name(), "SST");
    EXPECT_EQ(t.SST.index_names(), (std::vector<std::string>{"Time", "Segment", "Sub"}));
    EXPECT_EQ(t.SST.column_names(), (std::vector<std::string>{"ID", "Air_Temp", "Humidity", "Sensible", "Latent",
                                                              "Wall_Temp", "Convection_to_Wall", "Radiation_to_Wall"}));
    ASSERT_EQ(t.SST.rows(), 4u);
    std::size_t wall_only = row_of(t.SST, {100, 12, 4});
    ASSERT_NE(wall_only, kNoRow);
    EXPECT_TRUE(std::isnan(value(t.SST, "Air_Temp", wall_only)));
    EXPECT_EQ(value(t.SST, "Wall_Temp", wall_only), 18.0);
    EXPECT_EQ(t.SST.column("ID").text(row_of(t.SST, {100, 12, 3})), "100.0_12_3");

    // SI ambient 20: the airflow of segment 12 is scaled by the absolute-temperature ratio, 100 ×
    // 303.15 / 293.15, about 103.41.
    Column actual = calculate_actual_airflow(t.SST, t.SSA, 20.0, "SI");
    EXPECT_NEAR(actual.real(row_of(t.SST, {100, 12, 1})), 100.0 * (30 + 273.15) / (20 + 273.15), 1e-12);
    // Sub 3 printed no airflow of its own, so the 100 comes from segment 12's SSA row. Its air
    // temperature of 20 equals the ambient, giving a ratio of 1.
    EXPECT_NEAR(actual.real(row_of(t.SST, {100, 12, 3})), 100.0, 1e-12);  // at the ambient temperature
    // Segment 7 has no SSA row, so there is no airflow to scale.
    EXPECT_TRUE(std::isnan(actual.real(row_of(t.SST, {100, 7, 2}))));
    // IP uses the 459.69 offset: 100 × 479.69 / 527.69, about 90.90.
    EXPECT_NEAR(calculate_actual_airflow(t.SST, t.SSA, 68.0, "IP").real(row_of(t.SST, {100, 12, 3})),
                100.0 * (20 + 459.69) / (68 + 459.69), 1e-12);
    // Rows out of index order are looked up one by one, with the same result.
    std::vector<std::size_t> reversed = {3, 2, 1, 0};
    // Reversing the rows moves row r of the result to row 3 - r of the original.
    Column backwards = calculate_actual_airflow(t.SST.take(reversed), t.SSA, 20.0, "SI");
    for (std::size_t r = 0; r < 4; ++r) EXPECT_TRUE(backwards.same_value(r, actual, 3 - r)) << r;

    ASSERT_EQ(t.SSP.rows(), 1u);
    EXPECT_EQ(t.SSP.index_names(), (std::vector<std::string>{"Time", "Section"}));
    // No train prints were collected, so TRA stays empty.
    EXPECT_TRUE(t.TRA.empty());
}

TEST(SecondBySecond, IpAirflowsBecomeThousandsOfCfm) {
    PrintCollectors c;
    detail_line(c, "0.00", "1", "1", "70.0", "500.0");
    Meta meta = meta_for("IP");
    SecondBySecond t = create_ss_dfs(c, false, {}, "IP", meta);
    // In IP, 500 becomes 0.5, so airflows are divided by 1000.
    EXPECT_EQ(value(t.SSA, "Airflow", 0), 0.5);
    // With an empty title map, Title is missing rather than an empty text.
    EXPECT_TRUE(t.SSA.column("Title").is_missing(0));
}

TEST(SecondBySecond, RepeatedPrintKeepsTheLaterValuesOnlyWhenFlagged) {
    for (bool duplicate : {false, true}) {
        PrintCollectors c;
        for (const char* temp : {"30.0", "31.0"}) {
            // The same value fills both Air_Temp and Airflow, so each table can be checked for the
            // later print's 31.0.
            detail_line(c, "200.00", "1", "1", temp, temp);
            add(c.wall, {{"Segment", "1"},
                         {"Sub", "1"},
                         {"Wall_Temp", temp},
                         {"Convection_to_Wall", "1.0"},
                         {"Radiation_to_Wall", "2.0"},
                         {"Time", "200.00"}});
            add(c.pressure, {{"Section", "3"}, {"Pressure_Change", temp}, {"Time", "200.00"}});
            add(c.train, {{"Train_Number", "1"}, {"Route_Number", "1"}, {"Speed", temp}, {"Time", "200.00"}});
        }
        Meta meta = meta_for("SI");
        SecondBySecond t = create_ss_dfs(c, duplicate, {}, "SI", meta);
        if (!duplicate) {
            // Nothing is removed without the flag; the join pairs the repeats.
            EXPECT_EQ(t.SST.rows(), 4u);
            EXPECT_EQ(t.SSP.rows(), 2u);
            // The remaining checks only apply when repeats are dropped.
            continue;
        }
        ASSERT_EQ(t.SSA.rows(), 1u);
        ASSERT_EQ(t.SST.rows(), 1u);
        ASSERT_EQ(t.SSP.rows(), 1u);
        ASSERT_EQ(t.TRA.rows(), 1u);
        EXPECT_EQ(value(t.SSA, "Airflow", 0), 31.0);
        EXPECT_EQ(value(t.SST, "Air_Temp", 0), 31.0);
        EXPECT_EQ(value(t.SST, "Wall_Temp", 0), 31.0);
        EXPECT_EQ(value(t.SSP, "Pressure_Change", 0), 31.0);
        EXPECT_EQ(value(t.TRA, "Speed", 0), 31.0);
    }
}

TEST(SecondBySecond, AirflowOnlyPrintsGiveNoSst) {
    PrintCollectors c;
    // The line has airflow and velocity but no temperatures.
    add(c.segment, {{"Segment", "101"}, {"Sub", "1"}, {"Airflow", "2130.6"}, {"Air_Velocity", "2.2"}, {"Time", "0"}});
    Meta meta = meta_for("IP");
    SecondBySecond t = create_ss_dfs(c, false, {}, "IP", meta);
    // In IP, 2130.6 / 1000 = 2.1306.
    EXPECT_NEAR(value(t.SSA, "Airflow", 0), 2.1306, 1e-15);
    EXPECT_TRUE(t.SST.empty());
}

TEST(SecondBySecond, NoSegmentPrintsIsAnError) {
    set_current_parse_file_name("empty.OUT");
    PrintCollectors c;
    // Only a train print exists, with no segment prints at all.
    add(c.train, {{"Train_Number", "1"}, {"Time", "0"}});
    Meta meta = meta_for("SI");
    try {
        create_ss_dfs(c, false, {}, "SI", meta);
        // Reached only if no exception was thrown.
        FAIL() << "no error";
    } catch (const ReaderError& e) {
        EXPECT_STREQ(e.what(), "No second-by-second segment prints were found in the output file [empty.OUT]");
    }
}

// ---- Train supplementary columns ------------------------------------------------------------

Table form9(double type, double length) {
    Table t;
    // A one-row Form 9 table keyed by train type. The type is cast to a whole number so it can
    // serve as the key.
    t.add_column(Column::ints("train_type", {static_cast<std::int64_t>(type)}));
    t.add_column(Column::reals("train_length", {length}));
    t.set_index({"train_type"});
    return t;
}

void sup_line(PrintRows& rows, const char* train, const char* aux, const char* propul) {
    // Every supplementary field is fixed except the train, Auxilaries and Propul_Sens.
    add(rows, {{"Train_Number", train},
               {"Route_Number", "1"},
               {"Train_Type_Number", "2"},
               {"Mode", "1"},
               {"Auxilaries", aux},
               {"Propulsion_3rd_Rail", "0."},
               {"Regenerated_3rd_Rail", "0."},
               {"From_Flywheel_TRA", "0."},
               {"Accel_Grid", "20.0"},
               {"Decel_Grid", "0.0"},
               {"Mech", "10.0"},
               {"Propul_Sens", propul},
               {"Aux_Sens", "0.5"},
               {"Aux_Latent", "0.25"},
               {"Time", "10.00"}});
}

TEST(TrainSupplementary, EnergiesPerTrainAndBalance) {
    PrintRows trains, sup;
    add(trains, {{"Train_Number", "1"}, {"Route_Number", "1"}, {"Train_Type_Number", "2"}, {"Time", "10.00"}});
    // Train 1 also has a train line. Train 9 appears only here.
    sup_line(sup, "1", "500.", "1.5");
    sup_line(sup, "9", "500.", "1.5");  // a train missing from the train lines
    Meta meta = meta_for("IP");
    meta.set("form9_df", Fact(form9(2, 100.0)));
    Table tra = add_train_sup(
        trains.to_table({"Train_Number", "Route_Number", "Train_Type_Number"}, {"Time", "Train_Number"}), sup, meta);
    const std::vector<std::string> added = {"Mode",
                                            "Auxilaries",
                                            "Propulsion_3rd_Rail",
                                            "Regenerated_3rd_Rail",
                                            "From_Flywheel_TRA",
                                            "Accel_Grid",
                                            "Decel_Grid",
                                            "Mech",
                                            "Propul_Sens",
                                            "Aux_Sens",
                                            "Aux_Latent",
                                            "Train_Length_KV",
                                            "Propul_Sens_per_Train_KV",
                                            "Aux_Sens_per_Train_KV",
                                            "Aux_Latent_per_Train_KV",
                                            "Calculated_Energy_KV"};
    std::vector<std::string> names = tra.column_names();
    // The 16 added columns come last, in this order.
    EXPECT_EQ(std::vector<std::string>(names.end() - 16, names.end()), added);
    std::size_t one = row_of(tra, {10, 1});
    // 500 becomes 0.5, divided by 1000.
    EXPECT_EQ(value(tra, "Auxilaries", one), 0.5);  // watts per train to kilowatts
    EXPECT_EQ(value(tra, "Train_Length_KV", one), 100.0);
    // 1.5 × a train length of 100.
    EXPECT_EQ(value(tra, "Propul_Sens_per_Train_KV", one), 150.0);
    EXPECT_EQ(value(tra, "Calculated_Energy_KV", one), 120.0);
    std::size_t nine = row_of(tra, {10, 9});
    ASSERT_NE(nine, kNoRow);
    // Train 9 has no train line, so its train columns are NaN. Its length is NaN too, even though
    // its supplementary line carries type 2.
    EXPECT_TRUE(std::isnan(value(tra, "Route_Number", nine)));
    EXPECT_TRUE(std::isnan(value(tra, "Train_Length_KV", nine)));
}

TEST(TrainSupplementary, NeedsTheTrainLengths) {
    set_current_parse_file_name("sup.PRN");
    PrintRows trains, sup;
    add(trains, {{"Train_Number", "1"}, {"Route_Number", "1"}, {"Train_Type_Number", "2"}, {"Time", "10.00"}});
    sup_line(sup, "1", "500.", "1.5");
    // A Fact holding an empty Value and one holding the text "none" both count as no lengths.
    for (Fact missing : {Fact(Value()), Fact(Value("none"))}) {
        Meta meta = meta_for("IP");
        meta.set("form9_df", missing);
        PrintRows rows;
        sup_line(rows, "1", "500.", "1.5");
        // The throw comes before the empty train table is used.
        EXPECT_THROW(add_train_sup(Table(), rows, meta), ReaderError);
    }
    // Here form9_df is never set at all, and the message ends with the current file name.
    Meta meta = meta_for("IP");
    try {
        add_train_sup(Table(), sup, meta);
        FAIL() << "no error";
    } catch (const ReaderError& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot read the train supplementary prints: the train lengths of Form 9 are not available "
                     "[sup.PRN]");
    }
}

}  // namespace
}  // namespace kv
