// The segment state at a time: active fire sources, segments occupied by
// trains, and the table that the tunnel-segment shapes read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KV_tunnel_segment.h"

namespace kv {
namespace {

using Segments = std::vector<std::int64_t>;

// Builds the fire-source table. Each row is one source, indexed by its segment, with Sub always 1
// and a fixed heat rate. Active and inactive give the times at which that source starts and stops
// burning. The three vectors are read row by row, so each needs one entry per source.
Table form4(const std::vector<std::int64_t>& segments, const std::vector<double>& active,
            const std::vector<double>& inactive) {
    Table t("form4_df");
    t.add_level(Column::ints("Segment", segments));
    t.add_level(Column::ints("Sub", std::vector<std::int64_t>(segments.size(), 1)));
    t.add_column(Column::reals("sensible_heat_rate", std::vector<double>(segments.size(), 1e6)));
    t.add_column(Column::reals("source_active", active));
    t.add_column(Column::reals("source_inactive", inactive));
    return t;
}

// Reading the cases: segment 5's first source runs from 100 to 200, so 200.0 still counts it and
// 201.0 finds none. 350.0 falls in segment 7's 300-400, and 550.0 falls in segment 5's second
// source, 500-600.
TEST(FireTruths, SourcesAreActiveFromTheirStartToTheirEndInclusive) {
    Meta meta;
    // With no form4_df fact there is no answer at all (nullopt). A table with no source burning
    // gives something different: 99.9 below gets an empty list.
    EXPECT_EQ(create_form4_truths(meta, 150), std::nullopt);
    // Segment 5 has two sources; segment 7 one.
    meta.set("form4_df", Fact(form4({5, 7, 5}, {100, 300, 500}, {200, 400, 600})));
    struct Case {
        double time;
        Segments truths;
    };
    const Case cases[] = {
        {99.9, {}}, {100.0, {5}}, {200.0, {5}}, {201.0, {}}, {350.0, {7}}, {550.0, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(create_form4_truths(meta, c.time), std::optional<Segments>(c.truths));
    }
    // All three sources burn at 10, yet segment 5 is reported only once.
    meta.set("form4_df", Fact(form4({5, 7, 5}, {0, 0, 0}, {1000, 1000, 1000})));
    EXPECT_EQ(create_form4_truths(meta, 10), std::optional<Segments>(Segments{5, 7}));
}

// Route 1 runs through segments 1 (0-100), 2 (100-250), 7 backwards
// (250-300) and 3 (300-500); route 2 through segment 8 (0-50).
Table form8f() {
    // Route_Number and Segment form the index. Backward and Forward are the stations where each
    // segment starts and ends along its route. A negative segment number marks a segment passed
    // backwards, and it is reported by its positive number (7 in the cases below).
    Table t("form_8f_segment");
    t.add_level(Column::ints("Route_Number", {1, 1, 1, 1, 2}));
    t.add_level(Column::ints("Segment", {1, 2, -7, 3, 8}));
    t.add_column(Column::reals("Backward", {0, 100, 250, 300, 0}));
    t.add_column(Column::reals("Forward", {100, 250, 300, 500, 50}));
    return t;
}

// Train lengths by type, in the same units as the stationing: type 1 is 20 long and type 2 is 400.
Table form9() {
    Table t("form9_df");
    t.add_level(Column::ints("train_type", {1, 2}));
    t.add_column(Column::reals("train_length", {20, 400}));
    return t;
}

// One printed position of one train. Location is the front of the train, and the back lies one
// train length behind it: 260 for a 20-long train spans 240-260.
struct Train {
    double time;
    std::int64_t number, route, type;
    double location;
};

// Lays the trains out as the columns of a TRA table, in the order given, with Time and
// Train_Number as its index.
Table tra(const std::vector<Train>& trains) {
    Table t("TRA");
    std::vector<double> time, location;
    std::vector<std::int64_t> number, route, type;
    for (const Train& tr : trains) {
        time.push_back(tr.time);
        number.push_back(tr.number);
        route.push_back(tr.route);
        type.push_back(tr.type);
        location.push_back(tr.location);
    }
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Train_Number", number));
    t.add_column(Column::ints("Route_Number", route));
    t.add_column(Column::ints("Train_Type_Number", type));
    t.add_column(Column::reals("Location", location));
    return t;
}

// The last component of file_path is the name that the error messages quote. The ses_version value
// decides whether TRA locations are brought back to the stationing's units before the trains are
// placed.
Meta train_meta(const std::string& version = "SI") {
    Meta meta;
    meta.set("file_path", Fact(Value("/runs/tunnel.OUT")));
    meta.set("ses_version", Fact(Value(version)));
    meta.set("form_8f_segment", Fact(form8f()));
    meta.set("form9_df", Fact(form9()));
    return meta;
}

TEST(TrainTruths, ASegmentIsOccupiedByTheFrontTheBackOrTheWholeTrain) {
    struct Case {
        const char* what;
        std::vector<Train> trains;
        std::optional<Segments> truths;
    };
    // Traced with the back one length behind the front: 100 spans 80-100 and ends on the 1/2
    // boundary; 490 with length 400 spans 90-490, touching 1, 2, 7 and 3. 1000 spans 980-1000 and
    // -30 spans -50 to -30, both off route 1's 0-500; that gives nullopt, not an empty list.
    const std::vector<Case> cases = {
        {"front exactly on a boundary marks both segments", {{10, 1, 1, 1, 100}}, Segments{1, 2}},
        {"back in 2, front in 7 (passed backwards)", {{10, 1, 1, 1, 260}}, Segments{2, 7}},
        {"a long train covers 2 and 7 whole", {{10, 1, 1, 2, 490}}, Segments{1, 2, 7, 3}},
        {"two trains, each segment once",
         {{10, 1, 1, 1, 260}, {10, 2, 1, 1, 270}, {10, 3, 2, 1, 30}},
         Segments{2, 7, 8}},
        {"trains at other times do not count", {{0, 1, 1, 1, 260}, {10, 2, 2, 1, 30}}, Segments{8}},
        {"a train beyond the route's end occupies nothing", {{10, 1, 1, 1, 1000}}, std::nullopt},
        {"a train before the route's start occupies nothing", {{10, 1, 1, 1, -30}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Data data;
        data.set("TRA", tra(c.trains));
        // A fresh meta for each case.
        EXPECT_EQ(create_train_truths(train_meta(), data, 10), c.truths);
    }
}

TEST(TrainTruths, OnlyAtPrintedTimesOfTRAAndWithTrainLengths) {
    Data data;
    // Positions are printed only at 10 and 20. At 20 the front at 400 puts the 20-long train
    // (380-400) wholly inside segment 3 (300-500).
    data.set("TRA", tra({{10, 1, 1, 1, 100}, {20, 1, 1, 1, 400}}));
    const Meta meta = train_meta();
    EXPECT_EQ(create_train_truths(meta, data, 5), std::nullopt);   // before the first print
    EXPECT_EQ(create_train_truths(meta, data, 15), std::nullopt);  // between prints
    EXPECT_EQ(create_train_truths(meta, data, 20), std::optional<Segments>(Segments{3}));

    Meta no_lengths = meta;
    // With form9_df replaced by an empty value there are no lengths at all, and the result is
    // nullopt rather than the error raised when a single type lacks its length.
    no_lengths.set("form9_df", Fact(Value()));
    EXPECT_EQ(create_train_truths(no_lengths, data, 10), std::nullopt);
    EXPECT_EQ(create_train_truths(meta, Data(), 10), std::nullopt);
}

TEST(TrainTruths, ConvertedLocationsAreBroughtBackToTheFormsUnits) {
    struct Case {
        const char* version;
        double location;  // in the tables' units after conversion
        Segments truths;
    };
    const Case cases[] = {
        // 360.892 ft is 110 m: the front in segment 2, the back in 1 (metres).
        {"IP from SI", 360.892, {1, 2}},
        // 76.2 m is 250 ft: on the boundary of 2 and 7 (feet).
        {"SI from IP", 76.2, {2, 7}},
        // Unconverted: as it is.
        {"IP", 250, {2, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Data data;
        data.set("TRA", tra({{10, 1, 1, 1, c.location}}));
        // The train is 20 long in the tables' units. So 110 puts its back at 90, in segment 1, and
        // 250 puts its back at 230, in segment 2.
        EXPECT_EQ(create_train_truths(train_meta(c.version), data, 10), std::optional<Segments>(c.truths));
    }
}

TEST(TrainTruths, TrainsThatCannotBePlacedAbandonTheBuild) {
    struct Case {
        const char* what;
        Train train;
        bool drop_form8f;
        const char* message;
    };
    // Each message quotes the train number, the output file's name without its folder, and the
    // time with one decimal.
    const Case cases[] = {
        {"route without stationing",
         {10, 4, 9, 1, 100},
         false,
         "Cannot place train 4 of tunnel.OUT at 10.0 s: its route 9 has no segment stationing (Form 8F)"},
        {"type without length",
         {10, 4, 1, 3, 100},
         false,
         "Cannot place train 4 of tunnel.OUT at 10.0 s: its train type 3 has no length in the train types "
         "(Form 9)"},
        {"no stationing at all",
         {10, 4, 1, 1, 100},
         true,
         "Cannot place the trains of tunnel.OUT at 10.0 s: the output file has no route stationing (Form 8F) to "
         "place them on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Data data;
        data.set("TRA", tra({c.train}));
        Meta meta = train_meta();
        // Without any stationing table, the message names neither the train nor its route.
        if (c.drop_form8f) meta.erase("form_8f_segment");
        try {
            create_train_truths(meta, data, 10);
            // Reached only when the call returns instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const DiagramError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// SSA rows at times 0 and 10 for segments 1, 2 and 7. Only the time-10 rows carry nonzero airflow,
// so a match on Airflow shows which time was picked.
Table ssa() {
    Table t("SSA");
    t.add_level(Column::reals("Time", {0, 0, 0, 10, 10, 10}));
    t.add_level(Column::ints("Segment", {1, 2, 7, 1, 2, 7}));
    t.add_column(Column::texts("ID", {"0.0_1", "0.0_2", "0.0_7", "10.0_1", "10.0_2", "10.0_7"}));
    t.add_column(Column::texts("Title", {"a", "b", "c", "a", "b", "c"}));
    t.add_column(Column::reals("Airflow", {0, 0, 0, 11, 12, -17}));
    t.add_column(Column::reals("Air_Velocity", {0, 0, 0, 1, 2, -7}));
    return t;
}

TEST(SegmentInfo, TheRowsAtTheTimeWithFireAndTrainFlags) {
    Data data;
    data.set("SSA", ssa());
    data.set("TRA", tra({{10, 1, 1, 1, 260}}));
    Meta meta = train_meta();
    // Segment 99 burns but has no row: it is ignored.
    meta.set("form4_df", Fact(form4({7, 99, 1}, {0, 0, 50}, {100, 100, 100})));

    // At 10, the sources of segments 7 and 99 burn (0-100) but segment 1's (50-100) does not yet.
    // The train spans 240-260, so it covers segments 2 and 7. Segment 7 therefore gets both flags,
    // segment 2 only the train flag, and segment 1 neither.
    const Table info = create_segment_info(data, meta, 10);
    EXPECT_EQ(info.index_names(), (std::vector<std::string>{"Segment"}));
    EXPECT_EQ(info.column_names(),
              (std::vector<std::string>{"ID", "Title", "Airflow", "Air_Velocity", "active_fire", "train_present"}));
    ASSERT_EQ(info.rows(), 3u);
    const std::vector<std::pair<double, double>> flags = {{0, 0}, {0, 1}, {1, 1}};  // segments 1, 2, 7
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        // Rows 3 to 5 of SSA are its time-10 rows, in the same segment order as the result.
        EXPECT_EQ(info.column("Airflow").real(r), ssa().column("Airflow").real(r + 3));
        EXPECT_EQ(info.column("active_fire").real(r), flags[r].first);
        EXPECT_EQ(info.column("train_present").real(r), flags[r].second);
    }

    // Without trains or fires every flag is clear.
    Data no_trains;
    no_trains.set("SSA", ssa());
    // An empty meta has no fire table and no stationing, yet the call still succeeds, with every
    // flag clear.
    const Table quiet = create_segment_info(no_trains, Meta(), 0);
    ASSERT_EQ(quiet.rows(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(quiet.column("active_fire").real(r), 0);
        EXPECT_EQ(quiet.column("train_present").real(r), 0);
    }
    // Without an SSA table there are no rows to select, and the call throws instead of returning
    // an empty table.
    EXPECT_THROW(create_segment_info(Data(), meta, 10), DiagramError);
}

}  // namespace
}  // namespace kv
