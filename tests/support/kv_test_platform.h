// What a test may need to know of the system it runs on.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kv::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// True where a file without write permission can still be written: the
// superuser of a POSIX system, and Wine started by one (Wine keeps the
// read-only attribute as the file's Unix mode, which root ignores). Tests of
// read-only targets skip there. Found by trying it once, in the temporary
// folder, rather than by asking who runs the tests.
inline bool running_as_root() {
    static const bool ignored = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path probe =
            fs::temp_directory_path(ec) /
            ("kv-read-only-probe-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        if (ec) return false;
        { std::ofstream(probe) << "probe"; }
        fs::permissions(probe, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, ec);
        bool writable = false;
        if (!ec) {
            std::ofstream out(probe, std::ios::app);
            writable = out.is_open();
        }
        fs::permissions(probe, fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove(probe, ec);
        return writable;
    }();
    return ignored;
}

}  // namespace kv::test
