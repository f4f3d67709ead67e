// The desktop windows as the entry sees them. The windows live in a library
// of their own (kelvane-windows.so beside the program) that is loaded only
// when a window is to be shown: a console run, a batch worker or a cluster
// task never loads the window toolkit, which would cost every start tens of
// milliseconds and megabytes.
#pragma once

#include <functional>

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// True when windows can be shown: a display (X11 or Wayland) is named in the
// environment, or a window platform is chosen explicitly (QT_QPA_PLATFORM,
// as the tests do with "offscreen").
bool display_available();

// Runs one batch of files and returns its exit status.
using BatchFunction = std::function<int(Settings&)>;
// A job given real message boxes and a batch runner that shows its batch in
// the monitor window.
using DialogJob = std::function<int(Dialogs&, const BatchFunction&)>;

// What the windows library offers (see KV_windows.h for each).
struct WindowsEntry {
    int (*launch_window)(int argc, char** argv);
    int (*run_command_line_screen)(int argc, char** argv, Settings& settings);
    int (*run_with_dialogs)(int argc, char** argv, const DialogJob& job);
};

// The name of the function that the windows library exports, returning its
// `const WindowsEntry*`.
inline constexpr const char* kWindowsEntryName = "kelvane_windows_entry";

// Loads the windows library on first use; throws std::runtime_error naming
// the library and the cause when it cannot be loaded.
const WindowsEntry& windows_entry();

}  // namespace kv
