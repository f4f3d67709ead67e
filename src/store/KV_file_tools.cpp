#include "KV_file_tools.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kv {

namespace fs = std::filesystem;

std::filesystem::path get_results_path2(const Meta& meta, std::string_view suffix) {
    auto file_path = meta_text(meta, "file_path");
    if (!file_path) throw StoreError("the results carry no file_path to name derived files by");
    fs::path p(*file_path);
    return p.parent_path() / (p.stem().string() + std::string(suffix));
}

std::filesystem::path get_file_path_with_suffix(const std::filesystem::path& file_path, std::string_view suffix) {
    std::string s(suffix);
    if (s.empty() || s.front() != '.') s.insert(s.begin(), '.');
    fs::path p = file_path;
    p.replace_extension(s);
    return p;
}

namespace {

// The system's description of an error, in the usual "[Errno N] text: 'path'" form.
std::string describe_errno(int err, const fs::path& p) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'";
}

}  // namespace

bool can_write_file(const std::filesystem::path& file_path, StatusSink* gui) {
    try {
        std::error_code ec;
        fs::file_status st = fs::symlink_status(file_path, ec);
        bool exists = !ec && fs::exists(st) && st.type() != fs::file_type::not_found;
        if (exists) {
#ifdef _WIN32
            int fd = _wopen(file_path.c_str(), _O_RDWR | _O_BINARY);
#else
            int fd = ::open(file_path.c_str(), O_RDWR | O_CLOEXEC);
#endif
            if (fd >= 0) {
#ifdef _WIN32
                _close(fd);
#else
                ::close(fd);
#endif
                return true;
            }
            int err = errno;
            if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY) {
                run_msg(gui,
                        "Error: Cannot write to " + file_path.string() +
                            ". File may be open in another program. Please close it and try again.",
                        Severity::Error);
            } else {
                run_msg(gui, "Error: Cannot access " + file_path.string() + ". " + describe_errno(err, file_path),
                        Severity::Error);
            }
            return false;
        }

        fs::path parent = file_path.parent_path();
        if (parent.empty()) parent = ".";
        fs::file_status pst = fs::status(parent, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            run_msg(
                gui,
                "Error: Cannot access directory for " + file_path.string() + ". " + describe_errno(ec.value(), parent),
                Severity::Error);
            return false;
        }
        if (!fs::exists(pst)) {
            // A parent below a file reads as missing; name the file instead.
            for (fs::path up = parent.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
                std::error_code e2;
                if (fs::exists(up, e2)) {
                    if (!fs::is_directory(up, e2)) {
                        run_msg(gui, "Error: " + parent.string() + " is not a directory.", Severity::Error);
                        return false;
                    }
                    break;
                }
            }
            run_msg(gui, "Error: Directory " + parent.string() + " does not exist.", Severity::Error);
            return false;
        }
        if (!fs::is_directory(pst)) {
            run_msg(gui, "Error: " + parent.string() + " is not a directory.", Severity::Error);
            return false;
        }
#ifndef _WIN32
        // A folder the user may not write into cannot take the new file.
        if (::access(parent.c_str(), W_OK | X_OK) != 0) {
            int err = errno;
            run_msg(gui,
                    "Error: Cannot access directory for " + file_path.string() + ". " + describe_errno(err, parent),
                    Severity::Error);
            return false;
        }
#endif
        return true;
    } catch (const std::exception& e) {
        run_msg(gui, "Error: Cannot access directory for " + file_path.string() + ". " + e.what(), Severity::Error);
        return false;
    }
}

}  // namespace kv
