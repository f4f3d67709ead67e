// The time choice shared by the diagram and the segment summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "KV_simtime.h"

namespace kv {
namespace {

// A status sink that records every gui_text call, so tests can compare the exact messages.
struct Lines : StatusSink {
    std::vector<std::string> lines;
    void gui_text(std::string_view t) override { lines.emplace_back(t); }
};

// Times (with two segments each) as the first index level.
Table timed(const std::vector<double>& times) {
    // Each time is repeated for segments 1 and 2, so the Time level holds every time twice and
    // candidates must drop repeats.
    Table t("SSA");
    std::vector<double> time;
    std::vector<std::int64_t> seg;
    for (double x : times)
        for (std::int64_t s : {1, 2}) {
            time.push_back(x);
            seg.push_back(s);
        }
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Segment", seg));
    t.add_column(Column::reals("Airflow", std::vector<double>(time.size(), 1.0)));
    return t;
}

TEST(ValidSimtime, ChoosesTheRequestedTheLastOrTheNextLaterTime) {
    const Table t = timed({100.0, 200.0, 300.0});
    struct Case {
        double requested;
        double chosen;
        const char* line;  // nullptr: no status line
    };
    // -1 picks the last time silently. A request above every time also gets the last time with no
    // message, and so does an exact match. Any other request, including -5 and -infinity, gets the
    // next later time together with one status line.
    const Case cases[] = {
        {-1, 300.0, nullptr},
        {1000, 300.0, nullptr},
        {250, 300.0, "Could not find requested simulation time. Using 300.0"},
        {200, 200.0, nullptr},
        {-5, 100.0, "Could not find requested simulation time. Using 100.0"},
        {100.5, 200.0, "Could not find requested simulation time. Using 200.0"},
        {300, 300.0, nullptr},
        {-std::numeric_limits<double>::infinity(), 100.0, "Could not find requested simulation time. Using 100.0"},
        {std::numeric_limits<double>::infinity(), 300.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        Lines gui;
        EXPECT_EQ(valid_simtime(c.requested, t, &gui), c.chosen);
        // Only the cases with a message may produce a line, and then exactly one.
        EXPECT_EQ(gui.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

TEST(ValidSimtime, PrintsTimesInShortestFormWithAPointAndGoesToTheConsoleWithoutAWindow) {
    // 1e-3 + 200 is printed as 200.001, the shortest text that reads back as the same double.
    const Table t = timed({12.5, 99.75, 1e-3 + 200});
    Lines gui;
    EXPECT_EQ(valid_simtime(0, t, &gui), 12.5);
    EXPECT_EQ(valid_simtime(13, t, &gui), 99.75);
    EXPECT_EQ(valid_simtime(100, t, &gui), 200.001);
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Could not find requested simulation time. Using 12.5",
                                                   "Could not find requested simulation time. Using 99.75",
                                                   "Could not find requested simulation time. Using 200.001"}));

    std::ostringstream console;
    // With no sink given, the message goes to the console stream prefixed "Run msg: " and ended by
    // a newline.
    set_console_stream(&console);
    EXPECT_EQ(valid_simtime(50, timed({60}), nullptr), 60.0);
    // The stream is unset before the local ostringstream goes out of scope.
    set_console_stream(nullptr);
    EXPECT_EQ(console.str(), "Run msg: Could not find requested simulation time. Using 60.0\n");

    // A whole number still gets a point and one zero.
    EXPECT_EQ(simtime_text(300), "300.0");
    EXPECT_EQ(simtime_text(0.1 + 0.2), "0.30000000000000004");  // every digit that tells the double apart
}

TEST(ValidSimtime, CandidatesAreDistinctTimesInTableOrder) {
    // The repeated times per segment collapse to one candidate each, kept in the order they first
    // appear.
    EXPECT_EQ(candidate_times(timed({5, 10, 10.5})), (std::vector<double>{5, 10, 10.5}));
    // A table not in time order: the last candidate is the last new time.
    Table odd("X");
    // 20 repeats, so the candidates are 20, 10, 15.
    odd.add_level(Column::reals("Time", {20, 10, 20, 15}));
    EXPECT_EQ(candidate_times(odd), (std::vector<double>{20, 10, 15}));
    Lines gui;
    // -1 takes the last candidate, 15, not the largest time, 20.
    EXPECT_EQ(valid_simtime(-1, odd, &gui), 15.0);
    // 20 is the first candidate after 12 in table order, although 15 is nearer.
    EXPECT_EQ(valid_simtime(12, odd, &gui), 20.0);  // the first candidate after 12 in table order
}

TEST(ValidSimtime, RefusesATableWithoutTimesAndARequestThatIsNoNumber) {
    Lines gui;
    // An empty Time level and a missing Time level both throw TableError, while NaN throws
    // invalid_argument; none of these write a status line.
    EXPECT_THROW(valid_simtime(-1, timed({}), &gui), TableError);
    Table no_time("SSA");
    no_time.add_level(Column::ints("Segment", {1}));
    EXPECT_THROW(valid_simtime(-1, no_time, &gui), TableError);
    EXPECT_THROW(valid_simtime(std::numeric_limits<double>::quiet_NaN(), timed({1}), &gui), std::invalid_argument);
    EXPECT_TRUE(gui.lines.empty());
}

}  // namespace
}  // namespace kv
