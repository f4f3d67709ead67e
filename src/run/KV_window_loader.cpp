/*
 * Tells whether windows can be shown and, on Linux, loads the windows library that sits beside the
 * program and keeps the table of functions it exports. display_available only reads the
 * environment. windows_entry opens the library on its first successful call and returns the same
 * cached table afterwards. A failure throws and caches nothing, so a later call tries again.
 */
#include "KV_window_loader.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <dlfcn.h>

#include "KV_paths.h"
#endif

namespace kv {

bool display_available() {
#if !defined(__linux__)
    // Only the Linux build has the windows: elsewhere every job runs in the console.
    return false;
#endif
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        if (value && *value) return true;
    }
    return false;
}

const WindowsEntry& windows_entry() {
#if defined(__linux__)
    static const WindowsEntry* entry = nullptr;
    if (entry) return *entry;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, the library is looked for in the working folder instead.
    const fs::path library = (ec ? fs::current_path() : self.parent_path()) / "kelvane-windows.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* cause = dlerror();
        throw std::runtime_error("the windows cannot be opened: " + std::string(cause ? cause : "unknown cause") +
                                 ". Run the job with --console, or build or install Kelvane again.");
    }
    using EntryFunction = const WindowsEntry* (*)();
    auto get = reinterpret_cast<EntryFunction>(dlsym(handle, kWindowsEntryName));
    if (!get || !get())
        throw std::runtime_error("the windows cannot be opened: " + utf8_of(library) +
                                 " is not Kelvane's windows library. Build or install Kelvane again.");
    entry = get();
    return *entry;
#else
    throw std::runtime_error("the windows are not part of this build of Kelvane; run the job with --console.");
#endif
}

}  // namespace kv
