#include "KV_process.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

#include <atomic>

namespace kv {

#ifndef _WIN32

namespace {

// The process groups of the children running now, for the signal handlers.
// A fixed table of atomics: the handlers may neither allocate nor lock.
constexpr int kChildSlots = 64;
std::atomic<pid_t> g_children[kChildSlots];

int remember_child(pid_t pid) {
    for (int i = 0; i < kChildSlots; ++i) {
        pid_t expected = 0;
        if (g_children[i].compare_exchange_strong(expected, pid)) return i;
    }
    return -1;
}

void forget_child(int slot) {
    if (slot >= 0) g_children[slot].store(0);
}

std::atomic<void (*)() noexcept> g_cleanup{nullptr};

// Writes a number in decimal without allocating.
void write_number(int fd, int n) {
    char buf[16];
    int len = 0;
    unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
    do {
        buf[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && len < 15);
    for (int i = 0; i < len / 2; ++i) {
        char c = buf[i];
        buf[i] = buf[len - 1 - i];
        buf[len - 1 - i] = c;
    }
    ssize_t ignored = ::write(fd, buf, static_cast<std::size_t>(len));
    (void)ignored;
}

void write_text(int fd, const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    ssize_t ignored = ::write(fd, text, n);
    (void)ignored;
}

extern "C" void on_interrupt(int sig) {
    const int saved_errno = errno;
    if (auto cleanup = g_cleanup.load()) cleanup();
    const bool children = stop_children_from_signal();
    write_text(2, "\nkelvane: interrupted by signal ");
    write_number(2, sig);
    write_text(2, children ? ": the run stopped before its end; its temporary files were removed and SES was stopped.\n"
                           : ": the run stopped before its end; its temporary files were removed.\n");
    // End as the signal would have ended us, so that callers see it.
    ::signal(sig, SIG_DFL);
    errno = saved_errno;
    ::raise(sig);
}

}  // namespace

bool stop_children_from_signal() noexcept {
    bool any = false;
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0 && ::kill(-pid, SIGTERM) == 0) any = true;
    }
    return any;
}

void install_interrupt_handlers(void (*cleanup)() noexcept) {
    g_cleanup.store(cleanup);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // One handler at a time: a second Ctrl-C waits for the first to finish.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string dir = working_dir.string();

    // The child reports a failed chdir or exec through this pipe; a pipe
    // closed by a successful exec reads as end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.description = std::strerror(errno);
        return result;
    }
    // The interrupt signals wait until the child is known to the handlers,
    // so that an interrupt at this moment cannot leave it running.
    sigset_t interrupts, old_mask;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interrupts, &old_mask);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        result.description = std::strerror(errno);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // A process group of its own, which an interrupted run stops as a
        // whole; and on Linux an end when the parent ends, even by SIGKILL.
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
#endif
        (void)parent;
        // The child starts with the default handlers and no blocked signals.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        int stage = 0;
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            stage = 1;
        } else {
            execv(args[0], args.data());
            stage = 2;
        }
        int report[2] = {stage, errno};
        ssize_t ignored = write(fds[1], report, sizeof report);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before the handlers see it
    const int slot = remember_child(pid);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(fds[1]);
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = read(fds[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(slot);
    if (got == static_cast<ssize_t>(sizeof report)) {
        int err = report[1];
        result.description = std::strerror(err);
        if (report[0] == 1) {
            result.kind = ChildResult::Kind::StartFailed;
            result.description = "cannot enter the folder " + dir + ": " + result.description;
        } else if (err == ENOENT) {
            result.kind = ChildResult::Kind::NotFound;
            result.description = "[Errno " + std::to_string(err) + "] " + result.description + ": '" + argv[0] + "'";
        } else {
            result.kind = ChildResult::Kind::StartFailed;
            result.description = "[Errno " + std::to_string(err) + "] " + result.description + ": '" + argv[0] + "'";
        }
        return result;
    }
    if (WIFEXITED(status)) {
        result.kind = ChildResult::Kind::Exited;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.kind = ChildResult::Kind::Signalled;
        result.exit_code = WTERMSIG(status);
    }
    return result;
}

#else

void install_interrupt_handlers(void (*)() noexcept) {}
bool stop_children_from_signal() noexcept { return false; }

namespace {
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Quotes one argument the way the C runtime splits command lines, so that
// the child receives it unchanged.
std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += c;
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::string describe(DWORD err) {
    char* buf = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    std::string s = buf ? buf : "unknown error";
    LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return "[WinError " + std::to_string(err) + "] " + s;
}
}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool no_console) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        cmd += quote_arg(widen(argv[i]));
    }
    std::wstring app = widen(argv[0]);
    std::wstring dir = working_dir.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD flags = no_console ? CREATE_NO_WINDOW : 0;
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        DWORD err = GetLastError();
        result.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ChildResult::Kind::NotFound
                                                                                   : ChildResult::Kind::StartFailed;
        result.description = describe(err);
        return result;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.kind = ChildResult::Kind::Exited;
    result.exit_code = static_cast<int>(code);
    return result;
}

#endif

}  // namespace kv
