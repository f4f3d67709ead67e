// The status window of a --settings run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "KV_GUI_command_line_screen.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

bool wait_for(const command_line_screen& w) {
    QElapsedTimer t;
    t.start();
    while (!w.finished() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The last lines reach the window after the job has ended.
    QCoreApplication::processEvents();
    return w.finished();
}

// One file runs beside the window, its status lines appear in the window's
// box in order, and the window keeps the job's exit status.
TEST(CommandLineScreen, OneFileRunsWithItsLinesInTheWindow) {
    test::TempDir dir;
    const fs::path out = dir / "run.OUT";
    fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", out);
    Settings s;
    s.set("file_type", Value("output_file"));
    s.set("ses_output_str", Value(List{Value(out.string())}));
    s.set("output", Value(List{Value("Excel")}));
    s.set("output_conversion", Value(""));
    s.set("simtime", Value(-1));
    s.set("visio_template", Value(""));
    command_line_screen w(s);
    EXPECT_EQ(w.windowTitle().toStdString(), "Kelvane 5K Command Line Monitor ");
    w.show();
    w.run();
    ASSERT_TRUE(wait_for(w));
    EXPECT_EQ(w.exit_status(), 0);
    EXPECT_TRUE(fs::exists(dir / "run.xlsx"));
    const std::string text = w.status_box()->toPlainText().toStdString();
    EXPECT_TRUE(text.ends_with("Post processing completed. You can close this window.\n\n")) << text;
    EXPECT_TRUE(w.close());
}

// Several files: the window opens the monitor, which runs the batch and
// ends with its closing dialog; the window's status is the batch's.
TEST(CommandLineScreen, SeveralFilesRunInTheMonitor) {
    test::TempDir dir;
    List files;
    for (const char* stem : {"a", "b"}) {
        fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", dir / (std::string(stem) + ".OUT"));
        files.emplace_back((dir / (std::string(stem) + ".OUT")).string());
    }
    Settings s;
    s.set("file_type", Value("output_file"));
    s.set("ses_output_str", Value(std::move(files)));
    s.set("output", Value(List{Value("Excel"), Value("visio_open")}));
    s.set("output_conversion", Value(""));
    s.set("simtime", Value(-1));
    s.set("visio_template", Value(""));
    s.set("workers", Value(1));
    command_line_screen w(s);
    w.show();
    // The message boxes the run shows, answered as they come.
    std::vector<std::string> boxes;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back(box->windowTitle().toStdString());
            box->accept();
        }
    });
    answer.start(50);
    w.run();
    ASSERT_TRUE(wait_for(w));
    EXPECT_EQ(w.exit_status(), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Post-processing complete."});
    EXPECT_TRUE(fs::exists(dir / "a.xlsx"));
    EXPECT_TRUE(fs::exists(dir / "b.xlsx"));
    const std::string text = w.status_box()->toPlainText().toStdString();
    EXPECT_NE(text.find("Processing multiple files, openning monitor window.\nPost processing completed.\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace kv
