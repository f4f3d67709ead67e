// The entry of the windows library that the program loads when it shows a
// window (see KV_window_loader.h).
#include "KV_window_loader.h"
#include "KV_windows.h"

extern "C" __attribute__((visibility("default"))) const kv::WindowsEntry* kelvane_windows_entry() {
    static const kv::WindowsEntry entry{&kv::launch_window, &kv::run_command_line_screen, &kv::run_with_dialogs};
    return &entry;
}
