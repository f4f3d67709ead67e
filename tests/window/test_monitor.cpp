// The batch monitor: its tables, error log and progress from a batch state
// the tests drive, pause and the close request, and whole batches run in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QPalette>
#include <filesystem>
#include <thread>

#include "KV_GUI_monitor.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

Settings batch_settings(const std::vector<std::string>& files, List output = {Value("Excel")}) {
    Settings s;
    s.set("file_type", Value("output_file"));
    List list;
    for (const std::string& f : files) list.emplace_back(f);
    s.set("ses_output_str", Value(std::move(list)));
    s.set("output", Value(std::move(output)));
    s.set("output_conversion", Value(""));
    s.set("simtime", Value(-1));
    s.set("visio_template", Value(""));
    return s;
}

// Processes events until `done` or a generous limit.
template <class F>
bool wait_until(F done, int limit_ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::vector<std::string> texts(const std::vector<QLineEdit*>& fields) {
    std::vector<std::string> out;
    for (QLineEdit* f : fields) out.push_back(f->text().toStdString());
    return out;
}

QColor text_color(QLineEdit* f) { return f->palette().color(QPalette::Text); }

// A monitor whose batch the test drives itself.
struct DrivenMonitor {
    Monitor_GUI window;
    explicit DrivenMonitor(std::size_t files = 3)
        : window(nullptr, batch_settings(std::vector<std::string>(files, "/runs/x.OUT")), nullptr,
                 AnalysisSteps::defaults(), false) {}
};

// Workers are shown in the order of their process ids; the count of the
// processing frame leaves out rows with nothing queued or running; each
// status has its colour and the stem is black.
TEST(Monitor, TheTableShowsTheWorkersInOrderWithTheirColours) {
    DrivenMonitor m;
    BatchState& state = m.window.state();
    state.publish(812, {"a", "Done", "Processing", "-", "Queued", "-", "Queued"});
    state.publish(97, {"b", "Done", "Done", "-", "Done", "-", "Done"});
    state.publish(441, {"c", "Failed", "Queued", "-", "Queued", "-", "-"});
    state.start("x");
    m.window.update_monitor_table();

    const auto rows = m.window.table_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"97", "b", "Done", "Done", "-", "Done", "-", "Done"}));
    EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"441", "c", "Failed", "Queued", "-", "Queued", "-", "-"}));
    EXPECT_EQ(texts(rows[2]),
              (std::vector<std::string>{"812", "a", "Done", "Processing", "-", "Queued", "-", "Queued"}));
    EXPECT_EQ(m.window.processing_frame()->title().toStdString(), "Processing (2)");
    EXPECT_EQ(m.window.queued_frame()->title().toStdString(), "Queued (2)");
    EXPECT_EQ(m.window.done_frame()->title().toStdString(), "Done (0)");

    EXPECT_EQ(text_color(rows[0][0]), QColor(0, 0, 255));    // the process id
    EXPECT_EQ(text_color(rows[0][1]), QColor(0, 0, 0));      // the stem
    EXPECT_EQ(text_color(rows[0][2]), QColor(0, 128, 0));    // Done
    EXPECT_EQ(text_color(rows[1][2]), QColor(255, 0, 0));    // Failed
    EXPECT_EQ(text_color(rows[1][3]), QColor(0, 0, 255));    // Queued
    EXPECT_EQ(text_color(rows[2][3]), QColor(255, 165, 0));  // Processing
    EXPECT_EQ(text_color(rows[2][4]), QColor(0, 0, 0));      // -

    // A row that changes is rewritten; a worker that has gone loses its row.
    state.publish(812, {"a", "Done", "Done", "-", "Processing", "-", "Queued"});
    state.finish("b");
    m.window.update_monitor_table();
    EXPECT_EQ(texts(m.window.table_rows()[2])[5], "Processing");
    EXPECT_EQ(m.window.done_list()->count(), 1);
    EXPECT_EQ(m.window.done_frame()->title().toStdString(), "Done (1)");
}

// Below the headers the table has the process id and then one column for
// each entry of a status row, the last step (Plots) included, each field
// under its own header.
TEST(Monitor, EachStepOfARowShowsUnderItsHeader) {
    DrivenMonitor m;
    m.window.state().publish(7, {"a", "-", "Done", "-", "Done", "Failed", "Processing"});
    m.window.update_monitor_table();
    const auto rows = m.window.table_rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), kStatusColumns.size() + 1);
    EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"7", "a", "-", "Done", "-", "Done", "Failed", "Processing"}));

    auto* grid = qobject_cast<QGridLayout*>(rows[0][0]->parentWidget()->layout());
    ASSERT_NE(grid, nullptr);
    std::vector<std::string> headers;
    for (int c = 0; c < grid->columnCount(); ++c) {
        QLayoutItem* item = grid->itemAtPosition(0, c);
        ASSERT_NE(item, nullptr) << c;
        headers.push_back(qobject_cast<QLineEdit*>(item->widget())->text().toStdString());
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"PID", "File", "Simulation", "Read Output", "Visio", "Excel", "Route",
                                                 "Plots"}));
    for (std::size_t c = 0; c < rows[0].size(); ++c) {
        int r = -1, col = -1, rs = 0, cs = 0;
        grid->getItemPosition(grid->indexOf(rows[0][c]), &r, &col, &rs, &cs);
        EXPECT_EQ(r, 1) << c;
        EXPECT_EQ(col, static_cast<int>(c)) << c;
    }
}

// The error area stays empty without errors and lists every error, in the
// order reported, with a bullet.
TEST(Monitor, TheErrorLogListsEveryErrorInOrder) {
    DrivenMonitor m;
    m.window.update_monitor_table();
    EXPECT_TRUE(m.window.error_log()->toPlainText().isEmpty());
    m.window.state().add_error("a: SES simulation failed");
    m.window.state().add_error("b: worker ended unexpectedly - killed by signal 9 (SIGKILL)");
    m.window.update_monitor_table();
    EXPECT_EQ(m.window.error_log()->toPlainText().toStdString(),
              "\u2022 a: SES simulation failed\n\u2022 b: worker ended unexpectedly - killed by signal 9 (SIGKILL)\n");
}

// The progress follows the finished steps of the rows and the files done.
TEST(Monitor, TheProgressFollowsTheSteps) {
    DrivenMonitor m(2);  // Read Output and Excel for each: 4 steps
    m.window.state().publish(5, {"x", "-", "Done", "-", "Processing", "-", "-"});
    m.window.update_monitor_table();
    EXPECT_EQ(m.window.progress_label()->text().toStdString(), "1/4 tasks (25.0%)");
    EXPECT_EQ(m.window.progress_bar()->value(), 25);
}

// Pause toggles the shared pause value; a close request pauses while the
// user decides, and No resumes the batch even when it was paused before.
TEST(Monitor, PauseAndACloseAnsweredNoResume) {
    DrivenMonitor m;
    m.window.show();
    m.window.pause_press();
    EXPECT_EQ(m.window.state().pause_value.load(), 1);
    EXPECT_EQ(m.window.pause_button()->text().toStdString(), "Continue");
    m.window.close_answer_for_tests = false;
    EXPECT_FALSE(m.window.close());
    EXPECT_TRUE(m.window.isVisible());
    EXPECT_EQ(m.window.state().pause_value.load(), 0);
    EXPECT_EQ(m.window.pause_button()->text().toStdString(), "Pause");
    m.window.pause_press();
    m.window.pause_press();
    EXPECT_EQ(m.window.state().pause_value.load(), 0);
    EXPECT_TRUE(m.window.in_progress());
}

// A whole batch of real files in this process: every file is done, the
// window shows the end and closes itself, with the status of the batch.
TEST(Monitor, ABatchRunsToItsEndAndTheWindowCloses) {
    test::TempDir dir;
    std::vector<std::string> files;
    for (const char* stem : {"hw01", "hw02", "hw03"}) {
        fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", dir / (std::string(stem) + ".OUT"));
        files.push_back((dir / (std::string(stem) + ".OUT")).string());
    }
    Monitor_GUI window(nullptr, batch_settings(files, {Value("Excel"), Value("Average")}),
                       std::make_unique<InProcessRunner>(PipelineSteps::defaults()));
    window.quiet_for_tests = true;
    int closed = -1;
    window.on_closed = [&](int status) { closed = status; };
    window.show();
    ASSERT_TRUE(wait_until([&] { return closed != -1; })) << "the batch did not end";
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.progress_label()->text().toStdString(), "Complete! 6/6 tasks (100.0%)");
    EXPECT_EQ(window.progress_bar()->value(), 100);
    EXPECT_EQ(window.state().done_files().size(), 3u);
    for (const char* stem : {"hw01", "hw02", "hw03"}) EXPECT_TRUE(fs::exists(dir / (std::string(stem) + ".xlsx")));
    EXPECT_TRUE(fs::exists(dir / "Mean of hw01 and 2 others.xlsx"));
}

// Closing a running batch with Yes stops its workers and their simulations
// at once; nothing after them runs, and the window closes with status 1.
TEST(Monitor, ACloseAnsweredYesStopsTheWorkersAtOnce) {
    test::TempDir dir;
    const fs::path exe = dir / "ses";
    test::write_file(exe, "#!/bin/sh\nsleep 600 &\necho $! > \"${1%.*}.pid\"\nwait\n");
    fs::permissions(exe, fs::perms::owner_all);
    std::vector<std::string> files;
    for (const char* stem : {"s1", "s2", "s3"}) {
        test::write_file(dir / (std::string(stem) + ".inp"), "title\n");
        files.push_back((dir / (std::string(stem) + ".inp")).string());
    }
    Settings s = batch_settings(files, {Value("Excel"), Value("Average")});
    s.set("file_type", Value("input_file"));
    s.set("path_exe", Value(exe.string()));
    Monitor_GUI window(nullptr, s, std::make_unique<LocalWorkerPool>(PoolOptions{2, {}, KV_KELVANE_BIN}));
    int closed = -1;
    window.on_closed = [&](int status) { closed = status; };
    window.show();
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "s1.pid") && fs::exists(dir / "s2.pid"); }))
        << "the simulations never started";
    window.close_answer_for_tests = true;
    EXPECT_TRUE(window.close());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window.in_progress());
    EXPECT_FALSE(fs::exists(dir / "s3.pid"));
    EXPECT_FALSE(fs::exists(dir / "Mean of s1 and 2 others.xlsx"));
    for (const char* name : {"s1.pid", "s2.pid"})
        EXPECT_TRUE(test::process_ends(dir / name)) << "the simulation of " << name << " still runs";
}

}  // namespace
}  // namespace kv
