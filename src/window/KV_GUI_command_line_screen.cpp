/*
 * Shows a status box and runs a command-line job on a background thread started by run(), so the
 * window keeps responding while the job works. The thread calls run_command_line with the stored
 * settings, steps and dialogs. It also passes a callback that opens the batch monitor on the UI
 * thread, then blocks until the monitor reports its exit status through a promise. The job
 * publishes its status and its completion through atomics. closeEvent reads them to refuse closing
 * while the job runs, and the destructor joins the thread.
 */
#include "KV_GUI_command_line_screen.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>
#include <future>

#include "KV_GUI_command_line.h"
#include "KV_GUI_monitor.h"

namespace kv {

command_line_screen::command_line_screen(Settings settings, PipelineSteps steps, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), steps_(std::move(steps)), dialogs_(this) {
    setWindowTitle(window_title(" Command Line Monitor "));
    set_window_icon(this);
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(3, 3, 3, 3);
    auto* frame = new QGroupBox(QStringLiteral("Status"), this);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(3, 3, 3, 3);
    status_ = new StatusBox(frame);
    inner->addWidget(status_);
    outer->addWidget(frame, 6, 0, 1, 2);
    outer->setRowStretch(6, 1);
    outer->setColumnStretch(0, 1);
    setMinimumSize(550, 385);
}

command_line_screen::~command_line_screen() {
    // The thread captures this, so it must end before the members go away; destroying a still
    // joinable std::thread would terminate the program.
    if (job_.joinable()) job_.join();
}

void command_line_screen::run() {
    // The job runs beside the window, so that the window stays responsive;
    // its status lines and dialogs come to the window's thread.
    job_ = std::thread([this] {
        const auto in_monitor = [this](Settings& batch) {
            run_msg(status_, "Processing multiple files, openning monitor window.");
            std::promise<int> closed;
            std::future<int> status = closed.get_future();
            on_ui_thread_and_wait([&] {
                Monitor_GUI* monitor = open_monitor_gui(this, batch);
                // The promise is only fulfilled when the monitor closes, so status.get() below
                // blocks the job thread until then, not merely until the window has been created.
                monitor->on_closed = [&closed](int s) { closed.set_value(s); };
            });
            run_msg(status_, "Post processing completed.\n");
            return status.get();
        };
        // Kept as the result when run_command_line throws; the exception text goes to the status
        // box instead.
        int status = kExitStepFailed;
        try {
            status = run_command_line(settings_, status_, dialogs_, steps_, in_monitor);
        } catch (const std::exception& e) {
            run_note(status_, e.what(), Severity::Error);
        }
        // The status is stored before finished_, so a reader that sees finished() true also reads
        // the final exit_status().
        exit_status_.store(status);
        finished_.store(true);
    });
}

void command_line_screen::closeEvent(QCloseEvent* event) {
    if (!finished()) {
        // The job cannot be left behind half done: the window waits for it.
        status_->gui_text("The run goes on; this window can be closed when it has ended.");
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace kv
