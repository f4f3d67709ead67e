/*
 * Starts a child process from an argument vector and waits for it, with one implementation per
 * platform. On POSIX it forks and execs directly, using a close-on-exec pipe so the parent can
 * tell a failed chdir or exec from a program that ran. On Windows it builds a quoted UTF-16
 * command line from the UTF-8 arguments and calls CreateProcessW. Both fill a ChildResult whose
 * kind separates a missing executable, other start failures, a normal exit and (POSIX only) a
 * signal.
 */
#include "KV_process.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kv {

#ifndef _WIN32

// The no_console flag has no effect on POSIX and is left unnamed.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::vector<char*> args;
    // execv takes an array of char* ending in nullptr; the strings stay owned by `argv` for the
    // whole call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string dir = working_dir.string();

    // The child reports a failed chdir or exec through this pipe; a pipe
    // closed by a successful exec reads as end of file.
    int fds[2];
    // O_CLOEXEC makes the write end close by itself on a successful exec, which is what turns
    // success into end of file for the parent.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.description = std::strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.description = std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls follow in the child (chdir, execv, write, _exit), as
        // required after fork in a process that may have threads.
        int stage = 0;
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            stage = 1;
        } else {
            // execv does not search PATH, so argv[0] must be a path to the program; it returns
            // only on failure, with errno set.
            execv(args[0], args.data());
            stage = 2;
        }
        // Stage 1 marks a failed chdir and stage 2 a failed exec; errno is captured right after
        // the failing call.
        int report[2] = {stage, errno};
        ssize_t ignored = write(fds[1], report, sizeof report);
        (void)ignored;
        // _exit skips atexit handlers and does not flush stdio buffers copied from the parent; the
        // parent ignores this status whenever the report arrives.
        _exit(127);
    }
    // The parent must close its own copy of the write end, or read would never see end of file
    // after a successful exec.
    close(fds[1]);
    int report[2] = {0, 0};
    ssize_t got;
    do {
        // Blocks until the child either execs (end of file, got == 0) or writes its report; EINTR
        // restarts the read.
        got = read(fds[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    // The child is reaped on every path, including after a start failure, so no zombie process
    // remains.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a complete report counts as a start failure. For example, a missing program makes exec
    // fail with ENOENT and gives NotFound, while a failed chdir gives StartFailed whatever errno
    // it set.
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
    // waitpid without WUNTRACED returns only for terminated children, so one of these two branches
    // applies.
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

namespace {
// Two passes: the first call measures the UTF-16 length, and the second fills a buffer of exactly
// that size.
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
    // Arguments without whitespace or quotes pass unchanged; an empty argument still gets quotes,
    // or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // Backslashes before a quote are doubled and one more escapes the quote. One backslash
            // followed by a quote becomes three backslashes and the quote, which the C runtime
            // reads back as one backslash and a literal quote.
            out.append(backslashes * 2 + 1, L'\\');
            out += c;
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    // Trailing backslashes are doubled because the closing quote follows them; for example, an
    // argument `my dir\` is written as `"my dir\\"`.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::string describe(DWORD err) {
    char* buf = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    // FormatMessageA allocates the buffer itself, hence LocalFree; the trailing CR LF of system
    // messages is stripped below.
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
    // The application name is given, so Windows does not search for the program. The command line
    // is passed through cmd.data() because CreateProcessW may modify that buffer. A relative
    // working folder is not resolved here.
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        DWORD err = GetLastError();
        result.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ChildResult::Kind::NotFound
                                                                                   : ChildResult::Kind::StartFailed;
        result.description = describe(err);
        return result;
    }
    // Waits without a time limit. Exit codes are DWORD, so a code above INT_MAX comes back
    // negative after the cast below.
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
