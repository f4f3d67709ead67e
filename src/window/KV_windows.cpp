/*
 * Starts one Qt application per entry and keeps it alive for as long as its window runs. The start
 * screen maps any nonzero loop result to 1. The command-line screen returns its window's own
 * status. The dialog entry gives the job real dialogs and a batch runner that blocks until the
 * monitor closes.
 */
#include "KV_windows.h"

#include <QApplication>
#include <QEventLoop>
#include <cstdlib>

#include "KV_GUI_command_line_screen.h"
#include "KV_GUI_monitor.h"
#include "KV_GUI_start_screen.h"
#include "KV_GUI_support.h"

namespace kv {

int launch_window(int argc, char** argv) {
    QApplication app(argc, argv);
    Start_Screen window;
    window.show();
    return app.exec() == 0 ? 0 : 1;
}

int run_command_line_screen(int argc, char** argv, Settings& settings) {
    QApplication app(argc, argv);
    command_line_screen window(settings);
    window.show();
    window.run();
    app.exec();
    return window.exit_status();
}

int run_with_dialogs(int argc, char** argv, const DialogJob& job) {
    QApplication app(argc, argv);
    QtDialogs dialogs;
    const BatchFunction in_monitor = [](Settings& settings) {
        QEventLoop loop;
        int status = 1;
        Monitor_GUI* monitor = open_monitor_gui(nullptr, settings);
        // status and loop are captured by reference, so this callback is only valid while
        // loop.exec() below is still blocking.
        monitor->on_closed = [&](int s) {
            status = s;
            loop.quit();
        };
        loop.exec();
        return status;
    };
    return job(dialogs, in_monitor);
}

}  // namespace kv
