// The batch without its window: what each file's task publishes, the error
// texts, the progress figure and the analyses after the tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "KV_batch.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Keeps every info title and message in the order shown; ask_yes_no returns the default it is
// given, so no question ever blocks a test.
struct RecordingDialogs : Dialogs {
    std::vector<std::pair<std::string, std::string>> shown;
    void info(std::string_view t, std::string_view m) override { shown.emplace_back(t, m); }
    bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
};

// The smallest table a step can carry: two index levels, Time and Segment, and one Airflow column,
// each holding a single row.
Table one_row_table(const std::string& name) {
    Table t(name);
    t.add_level(Column::reals("Time", {0.0}));
    t.add_level(Column::ints("Segment", {1}));
    t.add_column(Column::reals("Airflow", {1.0}));
    return t;
}

// Stand-in steps that record their calls; each can be made to fail.
struct Fakes {
    // The steps in the order they were called; file steps append the file name, e.g. "parse_file
    // a.OUT".
    std::vector<std::string> calls;
    // Returned by the simulation step; false makes the task treat the simulation as failed even
    // when the output file exists.
    bool ses_ok = true;
    // When true, the simulation writes its output where output_from_input derives it from the
    // input and exe; when false, no output exists and the task must report the missing file.
    bool ses_writes_output = true;
    std::string failing;        // a step that throws
    std::string reports_error;  // a step that reports an error line and returns
    // Makes save_h5_file report an error line and return false instead of throwing, the second way
    // a save can fail.
    bool h5_refused = false;
    // Copied into every parsed result, so a test can mark the output incomplete and add warnings.
    ReadNotes notes;

    // Each lambda captures this, so the Fakes must outlive the PipelineSteps returned here.
    PipelineSteps steps() {
        PipelineSteps s;
        s.run_ses_batch = [this](const std::string& exe, const std::string& input) {
            calls.push_back("run_ses_batch " + fs::path(input).filename().string());
            if (ses_writes_output) test::write_file(output_from_input(input, exe), "SES output");
            return ses_ok;
        };
        s.parse_file = [this](const fs::path& f, StatusSink* gui, std::string_view) {
            calls.push_back("parse_file " + f.filename().string());
            // Tasks here run without a window, so every step must receive a null status sink.
            EXPECT_EQ(gui, nullptr);
            // The task prefixes this text with the stem and "Error parsing file - ", as the
            // expected messages below show.
            if (failing == "parse_file") throw std::runtime_error("Cannot find Form 12! Line variable 88 [b.OUT]");
            Results r;
            r.meta.set("file_path", Fact(Value(f.string())));
            r.data.set("SSA", one_row_table("SSA"));
            r.notes = notes;
            return r;
        };
        s.read_h5_file = [this](const fs::path& f) {
            calls.push_back("read_h5_file " + f.filename().string());
            Results r;
            r.meta.set("file_path", Fact(Value(f.string())));
            r.data.set("SSA", one_row_table("SSA"));
            return r;
        };
        s.save_h5_file = [this](const Data&, const Meta& meta, const Settings&) {
            calls.push_back("save_h5_file");
            if (failing == "save_h5_file") throw std::runtime_error("Failed to save H5 file to x.h5: disk full");
            if (h5_refused) {
                // The error line goes to the null sink and false is returned; the task must still
                // record the save as a batch error.
                run_msg(nullptr, "Error: Cannot write to x.h5. File may be open in another program.", Severity::Error);
                return false;
            }
            (void)meta;
            return true;
        };
        // One factory serves all three products, so each records its own name and can be made to
        // throw or to report an error by that name.
        auto product = [this](const std::string& name) {
            return [this, name](Settings&, const Data&, Meta&, StatusSink* gui) {
                calls.push_back(name);
                EXPECT_EQ(gui, nullptr);
                if (failing == name) throw std::runtime_error(name + " broke");
                // Reports the error as a line but returns normally; the task must still mark this
                // product Failed.
                if (reports_error == name) run_msg(nullptr, "ERROR writing Excel file a.xlsx.", Severity::Error);
            };
        };
        s.create_visio = product("create_visio");
        s.create_excel = product("create_excel");
        s.create_route_excel = product("create_route_excel");
        return s;
    }
};

// file_type decides which step starts the plan and output lists the products; the other three keys
// are fixed for every test.
Settings settings_for(const std::string& file_type, List output) {
    Settings s;
    s.set("file_type", Value(file_type));
    s.set("output", Value(std::move(output)));
    s.set("path_exe", Value("/SES/ses"));
    s.set("output_conversion", Value(""));
    s.set("simtime", Value(-1));
    return s;
}

TEST(StepPlan, StepsFollowTheFileTypeAndProducts) {
    struct Case {
        std::string file_type;
        List output;
        std::vector<std::string> start;
    };
    // After the name, the columns are Simulation, Read, Visio, Excel, Route and one that Plots
    // turns on. An H5 input skips the simulation but still reads when a product needs the data,
    // while Summary alone queues nothing.
    const Case cases[] = {
        {"input_file", {Value("Excel")}, {"name", "Queued", "Queued", "-", "Queued", "-", "-"}},
        {"output_file", {}, {"name", "-", "Queued", "-", "-", "-", "-"}},
        {"H5_file", {Value("Average"), Value("H5_file")}, {"name", "-", "Queued", "-", "-", "-", "-"}},
        {"H5_file", {Value("Summary")}, {"name", "-", "-", "-", "-", "-", "-"}},
        {"input_file", {Value("Visio"), Value("Route")}, {"name", "Queued", "Queued", "Queued", "-", "Queued", "-"}},
        {"H5_file", {Value("Plots")}, {"name", "-", "Queued", "-", "-", "-", "Queued"}},
    };
    for (const Case& c : cases) {
        const ProcessSettings plan = create_process_settings(settings_for(c.file_type, c.output));
        EXPECT_EQ(plan.process_status_start_values, c.start) << c.file_type << " " << Value(c.output).repr();
        // The step count per file is the number of Queued cells; for the first case that is 3.
        EXPECT_EQ(plan.steps_per_file(), std::count(c.start.begin(), c.start.end(), "Queued"));
    }
}

// Runs single_process on one file as worker 7, after queueing its stem, so a test can check that
// the task leaves the queue empty.
class Task : public ::testing::Test {
protected:
    test::TempDir dir;
    BatchState state;
    Fakes fakes;
    std::string file(const std::string& name) {
        test::write_file(dir / name, "text");
        return (dir / name).string();
    }
    // at() throws if worker 7 published no row, which fails the test.
    StatusRow row() { return state.processing_dictionary().at(7); }
    void run(const std::string& path, const Settings& settings) {
        state.queue({fs::path(path).stem().string()});
        single_process(path, create_process_settings(settings), settings, state, 7, fakes.steps());
    }
};

// The Simulation column shows Failed, later steps stay Queued, and the file ends up neither done
// nor still queued.
TEST_F(Task, ASimulationThatFailsEndsTheTaskWithItsText) {
    fakes.ses_ok = false;
    run(file("a.inp"), settings_for("input_file", {Value("Excel")}));
    EXPECT_EQ(row(), (StatusRow{"a", "Failed", "Queued", "-", "Queued", "-", "-"}));
    EXPECT_EQ(state.error_messages(), std::vector<std::string>{"a: SES simulation failed"});
    EXPECT_TRUE(state.done_files().empty());
    EXPECT_TRUE(state.queued_files().empty());
}

TEST_F(Task, ASimulationThatWroteNothingIsAFailedSimulation) {
    fakes.ses_writes_output = false;
    run(file("a.inp"), settings_for("input_file", {Value("Excel")}));
    EXPECT_EQ(row()[1], "Failed");
    ASSERT_EQ(state.error_messages().size(), 1u);
    // a.inp in the temp directory gives a.OUT beside it, and the message names that path.
    EXPECT_EQ(state.error_messages()[0],
              "a: SES simulation failed - SES wrote no output file: " + (dir / "a.OUT").string() + " does not exist.");
}

// Simulate, parse the .OUT that the simulation wrote, save the results, then make Excel; the
// recorded results path is a.H5 in the same directory.
TEST_F(Task, ASimulatedFileIsReadAndItsProductsMade) {
    run(file("a.inp"), settings_for("input_file", {Value("Excel"), Value("H5_file")}));
    EXPECT_EQ(fakes.calls,
              (std::vector<std::string>{"run_ses_batch a.inp", "parse_file a.OUT", "save_h5_file", "create_excel"}));
    EXPECT_EQ(row(), (StatusRow{"a", "Done", "Done", "-", "Done", "-", "-"}));
    EXPECT_EQ(state.kv_file_paths(), std::vector<std::string>{(dir / "a.H5").string()});
    EXPECT_EQ(state.done_files(), std::vector<std::string>{"a"});
    EXPECT_TRUE(state.error_messages().empty());
}

// A read failure stops the file before any product, so Excel stays Queued and the file is not
// done.
TEST_F(Task, AFailedReadEndsTheTaskAndAFailedProductDoesNot) {
    fakes.failing = "parse_file";
    run(file("b.OUT"), settings_for("output_file", {Value("Excel")}));
    EXPECT_EQ(row(), (StatusRow{"b", "-", "Failed", "-", "Queued", "-", "-"}));
    EXPECT_EQ(state.error_messages(),
              std::vector<std::string>{"b: Error parsing file - Cannot find Form 12! Line variable 88 [b.OUT]"});
    EXPECT_TRUE(state.done_files().empty());

    BatchState again;
    state.queue({});
    Fakes visio_fails;
    visio_fails.failing = "create_visio";
    visio_fails.reports_error = "create_route_excel";
    const Settings s = settings_for("output_file", {Value("Visio"), Value("Excel"), Value("Route")});
    // A product failure does not stop the others: Visio throws and Route reports an error line,
    // yet Excel runs and c counts as done.
    single_process(file("c.OUT"), create_process_settings(s), s, again, 3, visio_fails.steps());
    // A step that reports its own failure as an error line counts as failed too.
    EXPECT_EQ(again.processing_dictionary().at(3), (StatusRow{"c", "-", "Done", "Failed", "Done", "Failed", "-"}));
    EXPECT_EQ(again.error_messages(), (std::vector<std::string>{"c: Error creating Visio - create_visio broke",
                                                                "c: Error creating Route - ERROR writing Excel file "
                                                                "a.xlsx."}));
    EXPECT_EQ(again.done_files(), std::vector<std::string>{"c"});
}

// A results file that was not written is an error of the batch and is not
// handed to the analyses (which would read an older file or none).
TEST_F(Task, AResultsFileThatWasNotSavedIsAnErrorAndNotAnalysed) {
    // Covers both ways a save fails, a throw and a refusal with an error line; each gives exactly
    // one error and records no results path.
    for (bool refused : {false, true}) {
        BatchState s;
        Fakes f;
        if (refused)
            f.h5_refused = true;
        else
            f.failing = "save_h5_file";
        const Settings settings = settings_for("output_file", {Value("Average")});
        single_process(file("d.OUT"), create_process_settings(settings), settings, s, 1, f.steps());
        // Column 2 is the read; Average adds no product column, so the failed save shows only in
        // the error list.
        EXPECT_EQ(s.processing_dictionary().at(1)[2], "Done");
        ASSERT_EQ(s.error_messages().size(), 1u);
        EXPECT_EQ(s.error_messages()[0],
                  refused ? "d: Error saving results file - Error: Cannot write to x.h5. File may be open in another "
                            "program."
                          : "d: Error saving results file - Failed to save H5 file to x.h5: disk full");
        EXPECT_TRUE(s.kv_file_paths().empty());
    }
}

// An incomplete output still lets every step finish and the file count as done. Its warning
// becomes one batch error prefixed with "Incomplete output file".
TEST_F(Task, AnIncompleteOutputFileIsAnErrorOfTheBatch) {
    fakes.notes.complete = false;
    fakes.notes.warnings = {"/runs/e.OUT: SES did not finish this run"};
    run(file("e.OUT"), settings_for("output_file", {Value("Excel")}));
    EXPECT_EQ(row(), (StatusRow{"e", "-", "Done", "-", "Done", "-", "-"}));
    EXPECT_EQ(state.error_messages(),
              std::vector<std::string>{"e: Incomplete output file - /runs/e.OUT: SES did not finish this run"});
    EXPECT_EQ(state.done_files(), std::vector<std::string>{"e"});
}

// 5 files with 3 steps each give 15 units. Finished cells count 2 for a, 1 for b and 3 for c. The
// 2 done files without a row count 3 each: 6 + 6 = 12, which is 80.0%.
TEST(Progress, CountsFinishedStepsFromTheRowsAndTheDoneFiles) {
    ProcessSettings plan = create_process_settings(settings_for("input_file", {Value("Excel")}));
    ProgressTracker tracker(5, plan);
    EXPECT_EQ(tracker.total_work_units(), 15);
    const std::map<int, StatusRow> rows = {{1, {"a", "Done", "Done", "-", "Queued", "-"}},
                                           {2, {"b", "Done", "Processing", "-", "Queued", "-"}},
                                           {3, {"c", "Done", "Done", "-", "Done", "-"}}};
    tracker.completed_work_units = tracker.calculate_progress_from_status(rows, 2);
    EXPECT_EQ(tracker.get_progress_text(), "12/15 tasks (80.0%)");

    // Through the state: three done files, one of them still shown.
    BatchState state;
    // Through the state, x and y are done without a row and c is done with one, so refresh again
    // finds 2 × 3 + 6 = 12.
    for (const auto& [w, r] : rows) state.publish(w, r);
    for (const char* f : {"x", "y", "c"}) state.finish(f);
    tracker.refresh(state);
    EXPECT_EQ(tracker.completed_work_units, 12);

    // A plan with no steps has 0 units, and its text shows 100.0% rather than dividing by zero.
    ProgressTracker nothing(4, create_process_settings(settings_for("H5_file", {Value("Summary")})));
    EXPECT_EQ(nothing.get_progress_text(), "0/0 tasks (100.0%)");
    // One decimal, rounded: 1 of 3 gives 33.3% and 2 of 3 gives 66.7%.
    ProgressTracker thirds(1, create_process_settings(settings_for("input_file", {Value("Excel")})));
    thirds.completed_work_units = 1;
    EXPECT_EQ(thirds.get_progress_text(), "1/3 tasks (33.3%)");
    thirds.completed_work_units = 2;
    EXPECT_EQ(thirds.get_progress_text(), "2/3 tasks (66.7%)");
}

// m:ss under an hour and h:mm:ss from an hour on: 3723 s is 1 h 2 min 3 s, shown as 1:02:03.
TEST(ProgressLine, ElapsedTimeInMinutesAndSecondsAndHoursWhenThereAreAny) {
    EXPECT_EQ(elapsed_text(std::chrono::seconds(0)), "0:00");
    EXPECT_EQ(elapsed_text(std::chrono::seconds(65)), "1:05");
    EXPECT_EQ(elapsed_text(std::chrono::seconds(3599)), "59:59");
    EXPECT_EQ(elapsed_text(std::chrono::seconds(3723)), "1:02:03");
}

// Rows follow their key order (4, then 7), and each running file is named with the step shown as
// Processing. c is skipped as a done file, and d has no Processing cell. An optional fifth
// argument adds "about … left", e.g. 3725 s gives 1:02:05.
TEST(ProgressLine, NamesEachFileThatRunsWithItsStepAndNotTheFinishedOnes) {
    const std::map<int, StatusRow> rows = {{4, {"b", "Done", "Processing", "-", "Queued", "-"}},
                                           {7, {"a", "Processing", "Queued", "-", "Queued", "-"}},
                                           {9, {"c", "Done", "Done", "-", "Done", "-"}},
                                           {11, {"d", "Failed", "Queued", "-", "Queued", "-"}}};
    EXPECT_EQ(progress_line_text("6/15 tasks (40.0%)", rows, {"c"}, std::chrono::seconds(75)),
              "6/15 tasks (40.0%); running: b (Read Output), a (Simulation); elapsed 1:15");
    EXPECT_EQ(progress_line_text("0/3 tasks (0.0%)", {}, {}, std::chrono::seconds(3)),
              "0/3 tasks (0.0%); running: -; elapsed 0:03");
    EXPECT_EQ(progress_line_text("3/3 tasks (100.0%)", {}, {"a"}, std::chrono::seconds(3), std::chrono::seconds(3725)),
              "3/3 tasks (100.0%); running: -; elapsed 0:03; about 1:02:05 left");
}

// The time left comes from the files ended once there is one (a long
// simulation followed by short steps would mislead a count of steps), from
// the steps before that, and is not guessed before anything has ended or
// any time has gone by.
TEST(ProgressLine, TheTimeLeftFollowsTheRateSoFar) {
    using std::chrono::seconds;
    struct Case {
        long long elapsed;
        std::size_t files_ended, files;
        int steps_done, steps;
        std::optional<long long> left;
    };
    // Worked rates: 3 of 24 steps in 100 s leaves 21 steps at 100/3 s each, which is 700 s. 2 of 8
    // files in 100 s leaves 6 files at 50 s each, which is 300 s.
    const Case cases[] = {
        {100, 0, 8, 0, 24, std::nullopt},  // nothing ended yet
        {100, 0, 8, 3, 24, 700},           // steps only: 3 of 24 in 100 s
        {100, 2, 8, 3, 24, 300},           // two of eight files in 100 s
        {100, 8, 8, 24, 24, 0},            // all ended
        {0, 1, 4, 3, 12, std::nullopt},    // no time to go by yet
    };
    for (const Case& c : cases) {
        const auto left = time_left_estimate(seconds(c.elapsed), c.files_ended, c.files, c.steps_done, c.steps);
        // Both the presence of an estimate and its value are checked, so an estimate made too
        // early fails here.
        ASSERT_EQ(left.has_value(), c.left.has_value()) << c.elapsed << " " << c.files_ended;
        if (left) {
            EXPECT_EQ(left->count(), *c.left) << c.elapsed << " " << c.files_ended;
        }
    }
}

// Without a terminal (as in the tests) the line is a plain line where the
// notes go, with the clock, and at most one a period.
TEST(ProgressLine, WithoutATerminalAPlainLineAtMostOnceAPeriod) {
    // 2 files with 3 steps each give 6 units; a's one Done cell makes 1/6, shown as 16.7%.
    ProcessSettings plan = create_process_settings(settings_for("input_file", {Value("Excel")}));
    ProgressTracker tracker(2, plan);
    BatchState state;
    state.publish(3, {"a", "Done", "Processing", "-", "Queued", "-"});
    std::ostringstream notes;
    // Every note written while the lines tick goes into this stream; it is reset to null
    // afterwards, so later tests do not write into a dead stream.
    set_note_stream(&notes);
    {
        // Three ticks across two lines must write exactly one line; the time of day varies, so the
        // pattern only matches its hh:mm:ss shape.
        ProgressLine now(state, tracker, std::chrono::seconds(0));
        now.tick();
        ProgressLine later(state, tracker, std::chrono::hours(1));
        later.tick();
        later.tick();
    }
    set_note_stream(nullptr);
    const std::string text = notes.str();
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(kelvane: \d\d:\d\d:\d\d 1/6 tasks \(16\.7%\); running: a \(Read Output\); elapsed 0:00\n)")))
        << text;
}

// The sort ignores case. /r/a.H5 precedes /r/B/a.H5 because a < b, and /R/c.H5 comes last because
// c > b; a plain byte order would put /R first.
TEST(Analyses, RunInOrderOnTheSortedResultsFilesEachGuarded) {
    EXPECT_EQ(sorted_results_paths({"/r/b/x.H5", "/r/B/a.H5", "/r/a.H5", "/R/c.H5"}),
              (std::vector<std::string>{"/r/a.H5", "/r/B/a.H5", "/r/b/x.H5", "/R/c.H5"}));

    BatchState state;
    for (const char* p : {"/runs/hw03.H5", "/runs/hw01.H5", "/runs/HW02.H5"}) state.add_results_file(p);
    Settings settings = settings_for("output_file", {Value("Average"), Value("Compare"), Value("Summary")});
    // One .OUT is listed here, but the analyses must see the three results files, sorted, in its
    // place.
    settings.set("ses_output_str", Value(List{Value("/runs/hw03.OUT")}));
    std::vector<std::string> seen, progress;
    AnalysisSteps a;
    a.average_outputs = [&](Settings& s, StatusSink* gui) {
        EXPECT_EQ(gui, nullptr);
        seen.push_back("average " + s.get("ses_output_str")->repr());
    };
    // compare throws, yet the summary after it still runs; the failure is kept as a CRITICAL
    // error.
    a.compare_outputs = [&](Settings&, StatusSink*) { throw std::runtime_error("Neither x.h5 nor x.kv found"); };
    a.create_excel_summary = [&](Settings& s, StatusSink*) {
        seen.push_back("summary " + s.get("ses_output_str")->repr());
        run_msg(nullptr, "The file /runs/Summary.xlsx cannot be written. Try closing the file.", Severity::Error);
    };
    RecordingDialogs dialogs;
    // The callback receives one Post-processing text per requested analysis, in order, including
    // the one that fails.
    run_analyses(settings, state, dialogs, a, [&](const std::string& t) { progress.push_back(t); });
    const std::string sorted = "['/runs/hw01.H5', '/runs/HW02.H5', '/runs/hw03.H5']";
    EXPECT_EQ(seen, (std::vector<std::string>{"average " + sorted, "summary " + sorted}));
    EXPECT_EQ(progress, (std::vector<std::string>{"Post-processing: Creating average output...",
                                                  "Post-processing: Comparing output...",
                                                  "Post-processing: Creating summary output..."}));
    // A summary that reports its failure as a line fails like one that throws.
    EXPECT_EQ(state.error_messages(),
              (std::vector<std::string>{
                  "CRITICAL: Error with comparing - Neither x.h5 nor x.kv found",
                  "CRITICAL: Error creating summary - The file /runs/Summary.xlsx cannot be written. Try closing the "
                  "file."}));
    // One dialog per failed analysis, titled after that analysis, with the failure text after a
    // blank line.
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0], (std::pair<std::string, std::string>{
                                    "Comparing Error", "Failed to compare output:\n\nNeither x.h5 nor x.kv found"}));
    EXPECT_EQ(dialogs.shown[1].first, "Summary Error");
}

// Names starting with "Mean of " or "Min of " are flagged, whatever the case of the extension.
// Maximum.OUT lacks " of " after the word, so it is not flagged.
TEST(ConsoleBatch, TheResultsOfAnEarlierAverageAreNamedAsSuch) {
    const std::vector<std::string> w =
        earlier_analysis_warnings({"/runs/hw01.OUT", "/runs/Mean of hw01 and 3 others.H5", "/runs/Maximum.OUT",
                                   "/runs/Min of hw01 and 3 others.h5"});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0],
              "/runs/Mean of hw01 and 3 others.H5: its name starts with \"Mean of \", as the results of an earlier "
              "average do; an average listed among the runs it was made from counts them twice. Leave it out unless "
              "it is a run of its own.");
    EXPECT_EQ(w[1].rfind("/runs/Min of hw01 and 3 others.h5: its name starts with \"Min of \"", 0), 0u);
}

TEST(ConsoleBatch, AFailedFileCostsOnlyThatFileAndTheRunEndsWithStatusOne) {
    test::TempDir dir;
    for (const char* f : {"a.OUT", "b.OUT", "c.OUT"}) test::write_file(dir / f, "text");
    Fakes fakes;
    PipelineSteps steps = fakes.steps();
    // inner holds a copy of the original fake, so only b fails and a and c parse as before.
    steps.parse_file = [&, inner = steps.parse_file](const fs::path& f, StatusSink* g, std::string_view c) {
        if (f.filename() == "b.OUT") throw std::runtime_error("Cannot find Form 12! Line variable 88 [b.OUT]");
        return inner(f, g, c);
    };
    // 3 files with Read and Excel give 6 units; H5_file adds no column of its own.
    Settings settings = settings_for("output_file", {Value("Excel"), Value("H5_file"), Value("visio_open")});
    settings.set("ses_output_str", Value(List{Value((dir / "a.OUT").string()), Value((dir / "b.OUT").string()),
                                              Value((dir / "c.OUT").string())}));
    RecordingDialogs dialogs;
    std::ostringstream out, notes;
    set_console_stream(&out);
    set_note_stream(&notes);
    // Any error in the batch makes the exit status 1, although a and c still get their products,
    // as the two Excel calls show.
    const int status = run_batch_console(settings, dialogs, steps, AnalysisSteps{});
    set_console_stream(nullptr);
    set_note_stream(nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "create_excel"), 2);
    EXPECT_EQ(out.str().rfind("Run msg: Processing multiple files, openning monitor window.\n", 0), 0u) << out.str();
    EXPECT_TRUE(out.str().ends_with("Run msg: Post processing completed.\n\n")) << out.str();
    // "visio_open" is never part of a batch.
    EXPECT_EQ(settings.get("output")->repr(), "['Excel', 'H5_file']");
    const std::string n = notes.str();
    EXPECT_NE(n.find("kelvane: error: b: Error parsing file - Cannot find Form 12! Line variable 88 [b.OUT]\n"),
              std::string::npos)
        << n;
    // When c ends, a and c have finished 2 units each, so 4 of 6 are done.
    EXPECT_NE(n.find("kelvane: file 3 of 3 (c) ended; 4/6 tasks (66.7%)\n"), std::string::npos) << n;
    EXPECT_NE(n.find("kelvane: Complete! 6/6 tasks (100.0%)\n"), std::string::npos) << n;
    EXPECT_TRUE(n.ends_with("kelvane: error: 1 error in the batch (see above); the exit status is 1.\n")) << n;
    // A batch with errors shows one closing dialog that gives the error count.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].first, "Post-processing complete with 1 error(s)");
    EXPECT_EQ(dialogs.shown[0].second,
              "Processing finished with 1 error(s).\nCheck the 'Errors' section above for details.\n\nClick 'Okay' "
              "to return to main screen.");
}

}  // namespace
}  // namespace kv
