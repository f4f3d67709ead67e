#include "KV_atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "KV_log.h"
#include "KV_paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
using Pid = int;
Pid current_pid() { return _getpid(); }
#else
using Pid = pid_t;
Pid current_pid() { return ::getpid(); }
#endif

// ---- the table of temporary files that a signal handler removes ----------------
//
// A fixed array, so that the handler needs no allocation and no lock. Each
// slot goes Free -> Filling (its owner copies the path in) -> Armed (the
// temporary file may exist) -> Free (committed or discarded). The handler
// moves an Armed slot to Removing while it reads the path, so that the owner
// cannot release it and another AtomicFile reuse the buffer meanwhile.

constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kArmed = 2;
constexpr int kRemoving = 3;
constexpr std::size_t kSlots = 64;
// Characters of the path's native form (UTF-16 units on Windows): PATH_MAX
// on Linux, with its NUL.
constexpr std::size_t kPathChars = 4096;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

struct Slot {
    std::atomic<int> state{kFree};
    Pid owner = 0;
    fs::path::value_type path[kPathChars] = {};
};

Slot g_slots[kSlots];

int claim_slot(const fs::path& temp) {
    std::error_code ec;
    fs::path absolute = fs::absolute(temp, ec);  // the handler must not depend on the working folder
    if (ec) absolute = temp;
    const fs::path::string_type& text = absolute.native();
    if (text.size() >= kPathChars) return -1;  // too long to open anyway
    for (std::size_t i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
        std::memcpy(g_slots[i].path, text.c_str(), (text.size() + 1) * sizeof(fs::path::value_type));
        g_slots[i].owner = current_pid();
        g_slots[i].state.store(kArmed, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;  // more AtomicFiles at once than slots: left to the next sweep of the folder
}

void release_slot(int& slot) {
    if (slot < 0) return;
    Slot& s = g_slots[slot];
    for (;;) {
        int expected = kArmed;
        if (s.state.compare_exchange_weak(expected, kFree, std::memory_order_acq_rel)) break;
        std::this_thread::yield();  // a signal handler is reading the path
    }
    slot = -1;
}

// ---- names ------------------------------------------------------------------------

constexpr std::string_view kMarker = ".kvtmp-";
constexpr std::size_t kMaxName = 255;

std::uint32_t fnv1a(std::string_view bytes, std::uint32_t h = 2166136261u) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The host part of our temporary names: the host name, and on Linux the
// PID namespace, since two containers on one machine number their processes
// independently and may share a folder.
const std::string& host_tag() {
    static const std::string tag = [] {
        std::string id;
#ifdef _WIN32
        if (const char* name = std::getenv("COMPUTERNAME")) id = name;
#else
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) id = name;
        struct stat st {};
        if (::stat("/proc/self/ns/pid", &st) == 0) id += "/pidns:" + std::to_string(st.st_ino);
#endif
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(fnv1a(id)));
        return std::string(hex);
    }();
    return tag;
}

std::string temp_name(const std::string& target_name, std::uint64_t n) {
    const std::string suffix =
        std::string(kMarker) + host_tag() + "-" + std::to_string(current_pid()) + "-" + std::to_string(n);
    const std::size_t room = kMaxName - 1 - suffix.size();
    std::string base = target_name;
    if (base.size() > room) {
        std::size_t cut = room;
        // Never keep half of a UTF-8 character: back up to its first byte.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return "." + base + suffix;
}

struct TempOwner {
    std::string host;
    long long pid;
};

// The owner of a temporary file by its name, when the name is one of ours.
std::optional<TempOwner> temp_owner(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    const std::size_t at = name.rfind(kMarker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = name.substr(at + kMarker.size());
    if (rest.size() < 9 || rest[8] != '-') return std::nullopt;
    const std::string_view host = rest.substr(0, 8);
    for (char c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    rest.remove_prefix(9);
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size()) return std::nullopt;
    long long pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    return TempOwner{std::string(host), pid};
}

// True the first time a folder is asked for in this process.
bool first_sweep_of(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::error_code ec;
    fs::path key = fs::absolute(folder, ec);
    if (ec) key = folder;
    std::lock_guard<std::mutex> lock(mutex);
    return swept.insert(key.string()).second;
}

// Removes the temporary files that processes of this host left in `folder`
// when they were killed before they could clean up. Once per folder and
// process: one listing is enough to catch what earlier runs left.
void remove_stale_temp_files(const fs::path& folder) {
    if (!first_sweep_of(folder)) return;
#ifdef _WIN32
    std::error_code ec;
    const Pid self = current_pid();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_filename(it->path());
        const auto owner = temp_owner(name);
        if (!owner || owner->host != host_tag() || owner->pid == static_cast<long long>(self)) continue;
        // Only a process that no longer exists. One that cannot be opened
        // for another reason (another user's) is left alone.
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(owner->pid));
        if (process) {
            DWORD code = 0;
            const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
            ::CloseHandle(process);
            if (running) continue;
        } else if (::GetLastError() != ERROR_INVALID_PARAMETER) {
            continue;
        }
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec))
            log_info("Removed " + utf8_of(it->path()) + ", a temporary file left by an interrupted run (process " +
                     std::to_string(owner->pid) + ")");
    }
#else
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;  // the writer reports what is wrong with the folder
    const Pid self = current_pid();
    while (const dirent* entry = ::readdir(dir)) {
        const auto owner = temp_owner(entry->d_name);
        if (!owner || owner->host != host_tag() || owner->pid == self) continue;
        // Only a process that no longer exists: EPERM means it lives under
        // another user.
        if (::kill(static_cast<Pid>(owner->pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            log_info("Removed " + (folder / entry->d_name).string() +
                     ", a temporary file left by an interrupted run (process " + std::to_string(owner->pid) + ")");
    }
    ::closedir(dir);
#endif
}

// ---- links --------------------------------------------------------------------------

constexpr int kMaxLinks = 40;  // as Linux allows when it opens a path

fs::path end_of_links(const fs::path& target) {
    fs::path p = target;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) return p;
        if (hops == kMaxLinks) {
            const std::string cause = "it is a symbolic link that leads to more than " + std::to_string(kMaxLinks) +
                                      " further links, or round in a loop";
            throw AtomicFileError("cannot save " + utf8_of(target) + ": " + cause, cause, target,
                                  std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            const std::string cause =
                "its symbolic link " + utf8_of(p) + " cannot be read (" + os_error_words(ec.value()) + ")";
            throw AtomicFileError("cannot save " + utf8_of(target) + ": " + cause, cause, target, ec);
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
}

#ifndef _WIN32
// The process's umask, without changing it: on Linux from /proc (setting it
// to read it back would race with other threads creating files).
mode_t current_umask() {
#ifdef __linux__
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(value);
    }
#endif
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}
#endif

std::atomic<std::uint64_t> g_counter{0};

#ifdef _WIN32
// The cause of a failed Windows call in words: those of the matching errno
// where there is one, else the system's own text with its number.
std::string windows_error_words(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return os_error_words(ENOENT);
        case ERROR_ACCESS_DENIED:
            return os_error_words(EACCES);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return os_error_words(ENOSPC);
        case ERROR_WRITE_PROTECT:
            return os_error_words(EROFS);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return os_error_words(EEXIST);
        case ERROR_NOT_SAME_DEVICE:
            return os_error_words(EXDEV);
        case ERROR_FILENAME_EXCED_RANGE:
            return os_error_words(ENAMETOOLONG);
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_SECTOR_NOT_FOUND:
            return os_error_words(EIO);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return os_error_words(ENOMEM);
        case ERROR_TOO_MANY_OPEN_FILES:
            return os_error_words(EMFILE);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return os_error_words(EBUSY);
        case ERROR_INVALID_NAME:
            return "the name is not allowed for a file on Windows";
        default:
            break;
    }
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = n > 0 && text ? utf8_from_wide(std::wstring_view(text, n)) : std::string();
    if (text) ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    if (words.size() > 1 && words[0] >= 'A' && words[0] <= 'Z' && !(words[1] >= 'A' && words[1] <= 'Z'))
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    if (words.empty()) words = "the system refused";
    return words + " (Windows error " + std::to_string(code) + ")";
}

// The answers with which Windows refuses to replace a file that a program
// holds open (ReplaceFileW gives its own, and access denied is also what a
// file without delete sharing yields).
bool may_be_held_open(DWORD code) {
    switch (code) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
        case ERROR_ACCESS_DENIED:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            return true;
        default:
            return false;
    }
}

// True when `code` says, or a probe shows, that another program holds the
// file open so that it cannot be replaced: a file held without delete
// sharing cannot be opened for deleting.
bool held_open_elsewhere(const fs::path& file, DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE) return true;
    if (!may_be_held_open(code)) return false;
    const HANDLE h = ::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return false;
    }
    const DWORD probe = ::GetLastError();
    return probe == ERROR_SHARING_VIOLATION || probe == ERROR_LOCK_VIOLATION;
}

// Removes the copy of the old file that ReplaceFileW made; one that stays
// is only a stray file, so it is reported and the save goes on.
void remove_backup(const fs::path& backup, const fs::path& target) {
    if (::DeleteFileW(backup.c_str())) return;
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return;
    log_warning("Could not remove " + utf8_of(backup) + ", the old content of " + utf8_of(target) +
                " kept while it was replaced (" + windows_error_words(code) + "); it may be deleted");
}
#endif

}  // namespace

// ---- AtomicFileError ------------------------------------------------------------------

AtomicFileError::AtomicFileError(std::string message, std::string cause, const fs::path& target, std::error_code code)
    : fs::filesystem_error(message, target, code), message_(std::move(message)), cause_(std::move(cause)) {}

std::string os_error_words(int err) {
    switch (err) {
        case ENOSPC:
            return "no space left on the device";
#ifdef EDQUOT
        case EDQUOT:
            return "the disk quota is used up";
#endif
        case EIO:
            return "the device reported an input/output error";
        case EROFS:
            return "the file system is read-only";
        case EACCES:
            return "permission denied";
        case EPERM:
            return "the operation is not permitted";
        case ENOENT:
            return "no such file or folder";
        case ENOTDIR:
            return "a part of the path is not a folder";
        case EISDIR:
            return "a folder stands at that name";
        case EEXIST:
            return "a file of that name exists already";
        case ENAMETOOLONG:
            return "the file name is too long";
        case EFBIG:
            return "the file is larger than the file system allows";
        case EBUSY:
        case ETXTBSY:
            return "the file is in use";
        case EXDEV:
            return "the two paths are on different devices";
        case ELOOP:
            return "too many symbolic links";
        case EMFILE:
        case ENFILE:
            return "too many files are open";
        case ENOMEM:
            return "out of memory";
        default: {
            std::string s = std::strerror(err);
            if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
                s[0] = static_cast<char>(s[0] - 'A' + 'a');
            return s;
        }
    }
}

// ---- AtomicFile ---------------------------------------------------------------------

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    final_ = end_of_links(target_);
    const fs::path folder = final_.parent_path();
    remove_stale_temp_files(folder.empty() ? fs::path(".") : folder);
    const std::string name = utf8_filename(final_);
    for (;;) {
        temp_ = folder / path_from_utf8(temp_name(name, g_counter++));
        // A leftover of an earlier process that had our PID: take the next name.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(temp_, ec))) break;
    }
    slot_ = claim_slot(temp_);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
    if (done_) return;
    std::error_code ec;
    fs::remove(temp_, ec);
    release_slot(slot_);
    done_ = true;
}

void AtomicFile::fail(const std::string& step, int err) {
    fail_because(os_error_words(err) + " " + step, std::error_code(err, std::generic_category()));
}

#ifdef _WIN32
void AtomicFile::fail_windows(const std::string& step, unsigned long code) {
    fail_because(windows_error_words(code) + " " + step,
                 std::error_code(static_cast<int>(code), std::system_category()));
}
#endif

void AtomicFile::fail_because(const std::string& cause, std::error_code code) {
    discard();
    throw AtomicFileError("cannot save " + utf8_of(final_) + ": " + cause + "; the file is left as it was", cause,
                          final_, code);
}

void AtomicFile::write(std::string_view bytes) {
    if (done_) throw std::logic_error("AtomicFile::write after commit or discard");
#ifdef _WIN32
    // Windows' own calls, so that a failure keeps its cause: the C runtime
    // turns a full disk into "invalid argument".
    const HANDLE file =
        ::CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_windows("when the new file was created", ::GetLastError());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, std::size_t{1} << 30));
        DWORD n = 0;
        const BOOL ok = ::WriteFile(file, p, piece, &n, nullptr);
        if (!ok || n == 0) {
            // No progress on a regular file without an error: the disk is full.
            const DWORD code = ok ? static_cast<DWORD>(ERROR_DISK_FULL) : ::GetLastError();
            ::CloseHandle(file);
            fail_windows("when the new file was written", code);
        }
        p += n;
        left -= n;
    }
    if (!::CloseHandle(file)) fail_windows("when the new file was closed", ::GetLastError());
#else
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail("when the new file was created", errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 30);
        const ssize_t n = ::write(fd, p, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;  // no progress on a regular file: the disk is full
            ::close(fd);
            fail("when the new file was written", err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) fail("when the new file was closed", errno);
#endif
    written_ = bytes.size();
}

void AtomicFile::commit() {
    if (done_) throw std::logic_error("AtomicFile::commit after commit or discard");
#ifdef _WIN32
    constexpr const char* kPutInPlace = "when the new file was put in place of the old one";
    // The temporary file must be there and be the file the writer made:
    // opened for writing, so that its data can be pushed to the disk.
    const HANDLE file = ::CreateFileW(temp_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail_windows("when the new file was opened to put it on the disk", ::GetLastError());
    auto fail_open = [&](const std::string& step, unsigned long code) {
        ::CloseHandle(file);
        fail_windows(step, code);
    };
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) fail_open("when the new file's size was read", ::GetLastError());
    if (written_ && static_cast<std::uint64_t>(size.QuadPart) != *written_) {
        ::CloseHandle(file);
        fail_because("the new file holds " + std::to_string(size.QuadPart) + " bytes instead of the " +
                         std::to_string(*written_) + " written to it",
                     std::make_error_code(std::errc::io_error));
    }
    // Pushes the data to the disk, so that a power cut after the rename
    // cannot leave an empty file in place of the old one.
    if (!::FlushFileBuffers(file)) fail_open("when the new file was put on the disk", ::GetLastError());
    if (!::CloseHandle(file)) fail_windows("when the new file was closed", ::GetLastError());

    const DWORD old = ::GetFileAttributesW(final_.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) fail(kPutInPlace, EISDIR);
    DWORD code = ERROR_SUCCESS;
    if (old != INVALID_FILE_ATTRIBUTES) {
        // ReplaceFileW gives the new file the old one's attributes. Should it
        // stop half-way, the old file is found under the backup name
        // (ReplaceFileW without one may lose it) and is put back.
        const fs::path backup = final_.parent_path() / path_from_utf8(temp_name(utf8_filename(final_), g_counter++));
        if (::ReplaceFileW(final_.c_str(), temp_.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                           nullptr)) {
            remove_backup(backup, final_);
        } else {
            code = ::GetLastError();
            auto exists = [](const fs::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; };
            if (!exists(final_) && exists(backup))
                ::MoveFileExW(backup.c_str(), final_.c_str(), MOVEFILE_WRITE_THROUGH);
            // Some file systems cannot replace a file that way; a plain rename
            // over it may still work.
            if (::MoveFileExW(temp_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                code = ERROR_SUCCESS;
            } else if (!may_be_held_open(code)) {
                code = ::GetLastError();
            }
            if (exists(final_)) {
                remove_backup(backup, final_);
            } else if (exists(backup)) {
                // Neither file could be put back: the old content stays
                // under the backup name, which the message gives.
                discard();
                const std::string cause =
                    windows_error_words(code) + " " + kPutInPlace + "; the old content is kept as " + utf8_of(backup);
                throw AtomicFileError("cannot save " + utf8_of(final_) + ": " + cause, cause, final_,
                                      std::error_code(static_cast<int>(code), std::system_category()));
            }
        }
    } else {
        // A file of that name that another program made meanwhile is replaced
        // as any old file would be.
        if (!::MoveFileExW(temp_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            code = ::GetLastError();
    }
    if (code != ERROR_SUCCESS) {
        const std::error_code ec(static_cast<int>(code), std::system_category());
        if (held_open_elsewhere(final_, code))
            fail_because("it is open in another program; close it there before running again", ec);
        if (code == ERROR_ACCESS_DENIED && old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY))
            fail_because("it is marked read-only, so it cannot be replaced", ec);
        fail_windows(kPutInPlace, code);
    }
    release_slot(slot_);
    done_ = true;
#else
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("when the new file was opened to put it on the disk", errno);
    auto fail_open = [&](const std::string& step, int err) {
        ::close(fd);
        fail(step, err);
    };

    // The permission bits of the file replaced, or those of any new file.
    struct stat old {};
    const bool replacing = ::stat(final_.c_str(), &old) == 0;
    const mode_t wanted = replacing ? (old.st_mode & 07777) : (0666 & ~current_umask());
    struct stat now {};
    if (::fstat(fd, &now) != 0) fail_open("when the new file's permissions were read", errno);
    if ((now.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0 && errno != EPERM && errno != ENOTSUP &&
        errno != EOPNOTSUPP)
        fail_open(replacing ? "when the new file was given the permissions of the file it replaces"
                            : "when the new file was given the usual permissions",
                  errno);

    // Pushes the data to the disk, so that a power cut after the rename
    // cannot leave an empty file in place of the old one.
    if (::fsync(fd) != 0 && errno != EINVAL) fail_open("when the new file was put on the disk", errno);
    // Linux releases the descriptor even when close() is interrupted.
    if (::close(fd) != 0 && errno != EINTR) fail("when the new file was closed", errno);

    if (::rename(temp_.c_str(), final_.c_str()) != 0) fail("when the new file was put in place of the old one", errno);
    release_slot(slot_);
    done_ = true;

    // The rename itself must reach the disk too, or a power cut may bring the
    // old file back (or none).
    fs::path folder = final_.parent_path();
    if (folder.empty()) folder = ".";
    auto fail_folder = [&](int err) {
        const std::string cause = os_error_words(err) + " when the replacement was recorded in the folder " +
                                  utf8_of(folder) + "; the new file is in place but may not survive a power cut";
        throw AtomicFileError("cannot make sure that " + utf8_of(final_) + " is saved: " + cause, cause, final_,
                              std::error_code(err, std::generic_category()));
    };
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be written but not read cannot be opened to sync it.
    if (dir < 0) {
        if (errno == EACCES) return;
        fail_folder(errno);
    }
    if (::fsync(dir) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(dir);
        fail_folder(err);
    }
    if (::close(dir) != 0 && errno != EINTR) fail_folder(errno);
#endif
}

void remove_open_temp_files_from_signal() noexcept {
    const int saved_errno = errno;
    const Pid self = current_pid();
    for (Slot& s : g_slots) {
        int expected = kArmed;
        if (!s.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) continue;
        // A forked child inherits the table; its parent's files are not its own.
        if (s.owner == self) {
#ifdef _WIN32
            _wunlink(s.path);
#else
            ::unlink(s.path);
#endif
        }
        s.state.store(kArmed, std::memory_order_release);
    }
    errno = saved_errno;
}

}  // namespace kv
