#include "KV_file_tools.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "KV_paths.h"

namespace kv {

namespace fs = std::filesystem;

std::filesystem::path get_results_path2(const Meta& meta, std::string_view suffix) {
    auto file_path = meta_text(meta, "file_path");
    if (!file_path) throw StoreError("the results carry no file_path to name derived files by");
    const fs::path p = path_from_utf8(*file_path);
    return p.parent_path() / path_from_utf8(utf8_stem(p) + std::string(suffix));
}

std::filesystem::path get_file_path_with_suffix(const std::filesystem::path& file_path, std::string_view suffix) {
    fs::path p = file_path;
    // An empty suffix means "no extension" rather than a name ending in a dot.
    if (suffix.empty()) return p.replace_extension();
    std::string s(suffix);
    if (s.front() != '.') s.insert(s.begin(), '.');
    p.replace_extension(path_from_utf8(s));
    return p;
}

namespace {

// The system's description of an error, in the usual "[Errno N] text: 'path'" form.
std::string describe_errno(int err, const fs::path& p) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + utf8_of(p) + "'";
}

// Opens an existing file for reading and writing without creating or
// truncating it, and closes it again. Returns 0 or the errno of the refusal.
int try_open_for_update(const fs::path& p) {
#ifdef _WIN32
    int fd = _wopen(p.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0) return errno;
    _close(fd);
#else
    // O_NONBLOCK keeps a FIFO or device at that name from stalling the check.
    int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
#endif
    return 0;
}

// Every writer replaces its target through a temporary file in the same
// folder, so the folder itself must take new entries. Returns 0 or the errno.
int folder_refuses_new_files(const fs::path& folder) {
#ifdef _WIN32
    // Windows has no access() that answers for a folder's permissions (its
    // read-only attribute on a folder forbids nothing), so a hidden empty
    // file is made there and removed again when its handle closes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path probe = folder / (L".kv-write-check-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                         std::to_wstring(counter++) + L".tmp");
        HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return 0;
        }
        switch (::GetLastError()) {
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                continue;  // another check's probe: try the next name
            case ERROR_WRITE_PROTECT:
                return EROFS;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return ENOSPC;
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return ENOENT;
            default:
                return EACCES;
        }
    }
    return 0;  // every name taken: nothing is known against the folder
#else
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
#endif
}

}  // namespace

bool can_write_file(const std::filesystem::path& file_path, StatusSink* gui) {
    const std::string path_text = utf8_of(file_path);
    try {
        fs::path parent = file_path.parent_path();
        if (parent.empty()) parent = ".";

        std::error_code ec;
        const fs::file_status st = fs::status(file_path, ec);
        if (fs::is_directory(st)) {
            // POSIX systems refuse to open a folder for writing with EISDIR,
            // but Windows says "access denied", as it does for a file that
            // another program holds open. A folder is told apart here so
            // that every system names it for what it is.
            run_msg(gui, "Error: Cannot access " + path_text + ". " + describe_errno(EISDIR, file_path),
                    Severity::Error);
            return false;
        }
        if (fs::exists(st)) {
            if (int err = try_open_for_update(file_path)) {
                // Windows reports another program's sharing lock as a refusal
                // too; ETXTBSY is Linux's word for a file in use.
                if (err == EACCES || err == EPERM || err == ETXTBSY) {
                    run_msg(gui,
                            "Error: Cannot write to " + path_text +
                                ". File may be open in another program. Please close it and try again.",
                            Severity::Error);
                } else {
                    run_msg(gui, "Error: Cannot access " + path_text + ". " + describe_errno(err, file_path),
                            Severity::Error);
                }
                return false;
            }
            if (int err = folder_refuses_new_files(parent)) {
                run_msg(gui, "Error: Cannot access directory for " + path_text + ". " + describe_errno(err, parent),
                        Severity::Error);
                return false;
            }
            return true;
        }

        const fs::file_status pst = fs::status(parent, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            run_msg(gui, "Error: Cannot access directory for " + path_text + ". " + describe_errno(ec.value(), parent),
                    Severity::Error);
            return false;
        }
        if (!fs::exists(pst)) {
            run_msg(gui, "Error: Directory " + utf8_of(parent) + " does not exist.", Severity::Error);
            return false;
        }
        if (!fs::is_directory(pst)) {
            run_msg(gui, "Error: " + utf8_of(parent) + " is not a directory.", Severity::Error);
            return false;
        }
        if (int err = folder_refuses_new_files(parent)) {
            run_msg(gui, "Error: Cannot access directory for " + path_text + ". " + describe_errno(err, parent),
                    Severity::Error);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        run_msg(gui, "Error: Cannot access directory for " + path_text + ". " + e.what(), Severity::Error);
        return false;
    }
}

}  // namespace kv
