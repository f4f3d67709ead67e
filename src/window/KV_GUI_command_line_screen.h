// The status window of a --settings run: it checks the settings and runs the
// job, one file on a thread of its own with its status lines in the window,
// several files in the batch monitor, and stays open until the user closes
// it.
#pragma once

#include <QWidget>
#include <atomic>
#include <thread>

#include "KV_GUI_support.h"
#include "KV_run.h"
#include "KV_value.h"

namespace kv {

class command_line_screen : public QWidget {
public:
    explicit command_line_screen(Settings settings, PipelineSteps steps = PipelineSteps::defaults(),
                                 QWidget* parent = nullptr);
    ~command_line_screen() override;

    // Starts the job (validation, then one file or the monitor); returns at
    // once.
    void run();
    // True once the job has ended.
    bool finished() const { return finished_.load(); }
    // The job's exit status (0, 1 or 2) once it has ended.
    int exit_status() const { return exit_status_.load(); }
    StatusBox* status_box() const { return status_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Settings settings_;
    PipelineSteps steps_;
    StatusBox* status_ = nullptr;
    QtDialogs dialogs_;
    std::thread job_;
    std::atomic<bool> finished_{false};
    std::atomic<int> exit_status_{0};
};

}  // namespace kv
