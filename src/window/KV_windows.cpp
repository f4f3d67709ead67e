#include "KV_windows.h"

#include <QApplication>
#include <cstdlib>

#include "KV_GUI_command_line_screen.h"
#include "KV_GUI_start_screen.h"
#include "KV_GUI_support.h"

namespace kv {

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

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

int run_with_dialogs(int argc, char** argv, const std::function<int(Dialogs&)>& job) {
    QApplication app(argc, argv);
    QtDialogs dialogs;
    return job(dialogs);
}

}  // namespace kv
