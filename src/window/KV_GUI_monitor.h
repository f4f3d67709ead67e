// The batch monitor: the window in which a batch of many files runs and is
// watched. It queues the files, runs the batch on a control thread of its
// own, refreshes its tables from the batch's shared state every 200 ms and
// lets the user pause, resume or stop the batch.
#pragma once

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KV_batch.h"
#include "KV_batch_pool.h"
#include "KV_value.h"

namespace kv {

class QtDialogs;

inline constexpr int UPDATE_FREQUENCY = 200;  // milliseconds between refreshes
inline constexpr int DEFAULT_WIDTH = 10;

class Monitor_GUI : public QWidget {
public:
    // Builds and shows the window over `parent` and starts the batch of the
    // files of `settings` with `runner` (null: worker processes as the
    // settings ask). `start` false leaves the batch unstarted: a test then
    // drives the state itself.
    Monitor_GUI(QWidget* parent, Settings settings, std::unique_ptr<TaskRunner> runner = nullptr,
                AnalysisSteps analyses = AnalysisSteps::defaults(), bool start = true);
    ~Monitor_GUI() override;

    BatchState& state() { return *state_; }
    // True from construction until the batch has ended or was stopped.
    bool in_progress() const { return in_progress_.load(); }
    // 0 when every file and analysis succeeded, 1 otherwise (set when the
    // batch has ended; 1 when it was stopped).
    int exit_status() const { return exit_status_.load(); }
    // Called on the window's thread once the window has closed.
    std::function<void(int status)> on_closed;

    // One refresh, then the next is scheduled while the batch runs.
    void update_monitor_window();
    void update_monitor_table();
    void update_error_log();
    void update_progress_bar();
    void pause_press();

    // What the tests read.
    QPushButton* pause_button() const { return pause_button_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QLabel* progress_label() const { return progress_label_; }
    QPlainTextEdit* error_log() const { return error_log_; }
    QListWidget* queued_list() const { return queued_list_; }
    QListWidget* done_list() const { return done_list_; }
    QGroupBox* queued_frame() const { return queued_frame_; }
    QGroupBox* processing_frame() const { return processing_frame_; }
    QGroupBox* done_frame() const { return done_frame_; }
    // The shown rows: process id, then the fields of its status row.
    std::vector<std::vector<QLineEdit*>> table_rows() const;

    // The answer the close request takes without asking (tests); unset: ask.
    std::optional<bool> close_answer_for_tests;
    // The closing dialog is not shown (tests).
    bool quiet_for_tests = false;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_layout();
    void seperate_thread();
    void control_thread();
    void batch_ended(int status, const std::vector<std::string>& progress_texts);

    Settings settings_;
    std::shared_ptr<BatchState> state_;
    std::unique_ptr<TaskRunner> runner_;
    AnalysisSteps analyses_;
    ProcessSettings plan_;
    std::unique_ptr<ProgressTracker> tracker_;
    std::unique_ptr<QtDialogs> dialogs_;
    std::vector<std::string> files_;
    std::atomic<bool> in_progress_{true};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> control_done_{false};
    std::atomic<int> exit_status_{1};
    std::thread control_;
    bool closing_ = false;

    QListWidget* queued_list_ = nullptr;
    QListWidget* done_list_ = nullptr;
    QGroupBox* queued_frame_ = nullptr;
    QGroupBox* processing_frame_ = nullptr;
    QGroupBox* done_frame_ = nullptr;
    QWidget* table_ = nullptr;
    QGridLayout* table_grid_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QPlainTextEdit* error_log_ = nullptr;
    QPushButton* pause_button_ = nullptr;
    std::map<int, std::vector<QLineEdit*>> rows_;
    std::vector<std::string> shown_queued_, shown_done_, shown_errors_;
};

// Opens the monitor over `parent` for `settings` ("visio_open" is taken out
// of `output` first: a batch opens no diagram) and makes it modal. The
// window deletes itself when closed.
Monitor_GUI* open_monitor_gui(QWidget* parent, const Settings& settings);

}  // namespace kv
