#include "KV_process.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string.h>
#include <utility>

#include "KV_paths.h"

namespace kv {

namespace {

std::atomic<void (*)() noexcept> g_cleanup{nullptr};

std::atomic<ChildGroupObserver> g_group_observer{nullptr};

void tell_group_observer(long group, bool started) {
    if (ChildGroupObserver observer = g_group_observer.load()) observer(group, started);
}

// What SIGINT (Ctrl-C) does while a batch runs: kGracefulOff (end the run),
// kGracefulArmed (ask for a graceful stop) or kGracefulRequested (asked; the
// next one ends the run).
constexpr int kGracefulOff = 0, kGracefulArmed = 1, kGracefulRequested = 2;
std::atomic<int> g_graceful{kGracefulOff};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr const char* kGracefulNote =
    "\nkelvane: Ctrl-C: the batch stops once the files that run now have ended; no other file "
    "starts. Press Ctrl-C again to end it at once.\n";

// The last words of an interrupted run, after "interrupted by signal N" (or
// by what the user did, on Windows).
constexpr const char* kInterruptedWithChildren =
    ": the run stopped before its end; its temporary files were removed and the programs it "
    "had started were stopped.\n";
constexpr const char* kInterrupted = ": the run stopped before its end; its temporary files were removed.\n";

// Writes to standard error without allocating or locking (a signal handler,
// or on Windows the console control thread while another thread may hold
// the C runtime's locks).
void write_error_text(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
#else
    ssize_t ignored = ::write(2, text, n);
    (void)ignored;
#endif
}

#ifndef _WIN32
// Writes a number in decimal without allocating.
void write_error_number(int n) {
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
    buf[len] = '\0';
    write_error_text(buf);
}

// The words of the handlers, for the signal `sig`.
void write_interrupted(int sig, bool children) {
    write_error_text("\nkelvane: interrupted by signal ");
    write_error_number(sig);
    write_error_text(children ? kInterruptedWithChildren : kInterrupted);
}

#else
// The same words for what the user did: Windows has console events (Ctrl-C,
// Ctrl-Break, a closed console) rather than signals.
void write_interrupted_by(const char* what, bool children) {
    write_error_text("\nkelvane: interrupted by ");
    write_error_text(what);
    write_error_text(children ? kInterruptedWithChildren : kInterrupted);
}
#endif

// The first Ctrl-C of a batch: true when it only asks for a graceful stop
// (and says so).
bool take_graceful_interrupt() {
    int armed = kGracefulArmed;
    if (!g_graceful.compare_exchange_strong(armed, kGracefulRequested)) return false;
    write_error_text(kGracefulNote);
    return true;
}

}  // namespace

void set_child_group_observer(ChildGroupObserver observer) { g_group_observer.store(observer); }

void begin_graceful_interrupt() noexcept { g_graceful.store(kGracefulArmed); }

void end_graceful_interrupt() noexcept { g_graceful.store(kGracefulOff); }

bool graceful_stop_requested() noexcept { return g_graceful.load() == kGracefulRequested; }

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

extern "C" void on_interrupt(int sig) {
    const int saved_errno = errno;
    if (sig == SIGINT && take_graceful_interrupt()) {
        errno = saved_errno;
        return;
    }
    if (auto cleanup = g_cleanup.load()) cleanup();
    write_interrupted(sig, stop_children_from_signal());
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

namespace {

using Clock = std::chrono::steady_clock;

// Holds back the interrupt signals until a new child is known to the
// handlers, so that an interrupt at that moment cannot leave it running.
// Returns the mask to restore.
sigset_t block_interrupts() {
    sigset_t interrupts, old_mask;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interrupts, &old_mask);
    return old_mask;
}

// Keeps the last kMaxCapturedOutput bytes of what the child writes.
// In a child just forked (only async-signal-safe calls): a process group
// of its own, which an interrupted run stops as a whole; on Linux an end
// when the parent ends, even by SIGKILL; the default handlers and no
// blocked signals.
void start_child_after_fork(pid_t parent) {
    setpgid(0, 0);
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
#endif
    (void)parent;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void keep_output(std::string& out, const char* data, std::size_t n) {
    out.append(data, n);
    if (out.size() > kMaxCapturedOutput) out.erase(0, out.size() - kMaxCapturedOutput);
}

// Reads what is there now; false at end of file (or on an error).
bool read_available(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            keep_output(out, buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Waits for the child `pid`, reading `out_fd` (when not -1) meanwhile, and
// kills its process group when `deadline` passes. Returns the wait status,
// or nothing when the child was killed for its time.
std::optional<int> wait_for_child(pid_t pid, int out_fd, std::optional<Clock::time_point> deadline,
                                  std::string& output) {
    int status = 0;
    if (out_fd < 0 && !deadline) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    bool reading = out_fd >= 0;
    // Without output to wait on, the child is looked at after 1 ms, then
    // less and less often up to every 100 ms: a short step ends promptly and
    // a long one costs nothing.
    int idle_ms = 1;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        int wait_ms = reading ? 100 : idle_ms;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(-pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                if (reading) read_available(out_fd, output);
                return std::nullopt;
            }
            if (left < wait_ms) wait_ms = static_cast<int>(left);
        }
        if (reading) {
            pollfd p{out_fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) > 0) reading = read_available(out_fd, output);
        } else {
            poll(nullptr, 0, wait_ms);
            idle_ms = std::min(idle_ms * 2, 100);
        }
    }
    // What is left in the pipe; a program that the child started may still
    // hold it open, so this does not wait for its end.
    if (reading) read_available(out_fd, output);
    return status;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string dir = options.working_dir.string();

    // The child reports a failed chdir or exec through this pipe; a pipe
    // closed by a successful exec reads as end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.description = std::strerror(errno);
        return result;
    }
    // The child's standard output and error, and an empty standard input.
    int out_fds[2] = {-1, -1};
    int null_fd = -1;
    if (options.capture_output) {
        if (pipe2(out_fds, O_CLOEXEC) != 0 || (null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
            result.description = std::strerror(errno);
            for (int fd : {fds[0], fds[1], out_fds[0], out_fds[1]})
                if (fd >= 0) close(fd);
            return result;
        }
    }
    sigset_t old_mask = block_interrupts();
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        result.description = std::strerror(errno);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        for (int fd : {fds[0], fds[1], out_fds[0], out_fds[1], null_fd})
            if (fd >= 0) close(fd);
        return result;
    }
    if (pid == 0) {
        start_child_after_fork(parent);
        int stage = 0;
        if (options.capture_output && (dup2(null_fd, 0) < 0 || dup2(out_fds[1], 1) < 0 || dup2(out_fds[1], 2) < 0)) {
            stage = 3;
        } else if (!dir.empty() && chdir(dir.c_str()) != 0) {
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
    tell_group_observer(pid, true);
    close(fds[1]);
    if (options.capture_output) {
        close(out_fds[1]);
        close(null_fd);
        fcntl(out_fds[0], F_SETFL, fcntl(out_fds[0], F_GETFL) | O_NONBLOCK);
    }
    // The time counts from the start, before the exec report.
    std::optional<Clock::time_point> deadline;
    if (options.time_limit.count() > 0) deadline = Clock::now() + options.time_limit;
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = read(fds[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    std::optional<int> status = wait_for_child(pid, out_fds[0], deadline, result.output);
    forget_child(slot);
    tell_group_observer(pid, false);
    if (out_fds[0] >= 0) close(out_fds[0]);
    if (got == static_cast<ssize_t>(sizeof report)) {
        int err = report[1];
        result.description = std::strerror(err);
        if (report[0] == 1) {
            result.kind = ChildResult::Kind::StartFailed;
            result.description = "cannot enter the folder " + dir + ": " + result.description;
        } else if (report[0] == 3) {
            result.kind = ChildResult::Kind::StartFailed;
            result.description = "cannot connect the output of '" + argv[0] + "': " + result.description;
        } else if (err == ENOENT) {
            result.kind = ChildResult::Kind::NotFound;
            result.description = "[Errno " + std::to_string(err) + "] " + result.description + ": '" + argv[0] + "'";
        } else {
            result.kind = ChildResult::Kind::StartFailed;
            result.description = "[Errno " + std::to_string(err) + "] " + result.description + ": '" + argv[0] + "'";
        }
        return result;
    }
    if (!status) {
        result.kind = ChildResult::Kind::TimedOut;
    } else if (WIFEXITED(*status)) {
        result.kind = ChildResult::Kind::Exited;
        result.exit_code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        result.kind = ChildResult::Kind::Signalled;
        result.exit_code = WTERMSIG(*status);
    }
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool no_console) {
    ChildOptions options;
    options.working_dir = working_dir;
    options.no_console = no_console;
    return run_child(argv, options);
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
    if (this == &other) return *this;
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    slot_ = std::exchange(other.slot_, -1);
    ended_ = std::exchange(other.ended_, false);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    return *this;
}

PipedChild::~PipedChild() { close_all(); }

void PipedChild::close_all() {
    if (running()) {
        kill();
        try_wait(true);
    }
    forget_child(slot_);
    slot_ = -1;
    for (int* fd : {&in_, &out_, &err_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    pid_ = -1;
}

ChildResult PipedChild::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    close_all();
    ended_ = false;
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before the fork: the child may only exec.
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // Index 0 of each pair is the read end. report: the failed exec.
    int report_fds[2] = {-1, -1}, in_fds[2] = {-1, -1}, out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
    const auto close_pipes = [&] {
        for (int* pair : {report_fds, in_fds, out_fds, err_fds})
            for (int i = 0; i < 2; ++i)
                if (pair[i] >= 0) close(pair[i]);
    };
    if (pipe2(report_fds, O_CLOEXEC) != 0 || pipe2(in_fds, O_CLOEXEC) != 0 || pipe2(out_fds, O_CLOEXEC) != 0 ||
        pipe2(err_fds, O_CLOEXEC) != 0) {
        result.description = std::strerror(errno);
        close_pipes();
        return result;
    }
    sigset_t old_mask = block_interrupts();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.description = std::strerror(errno);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        close_pipes();
        return result;
    }
    if (pid == 0) {
        start_child_after_fork(parent);
        int report[2] = {0, 0};
        if (dup2(in_fds[0], 0) < 0 || dup2(out_fds[1], 1) < 0 || dup2(err_fds[1], 2) < 0) {
            report[0] = 3;
        } else {
            execve(args[0], args.data(), env.data());
            report[0] = 2;
        }
        report[1] = errno;
        ssize_t ignored = write(report_fds[1], report, sizeof report);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    slot_ = remember_child(pid);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(report_fds[1]);
    close(in_fds[0]);
    close(out_fds[1]);
    close(err_fds[1]);
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = read(report_fds[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(report_fds[0]);
    pid_ = pid;
    in_ = in_fds[1];
    out_ = out_fds[0];
    err_ = err_fds[0];
    for (int fd : {out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof report)) {
        try_wait(true);
        close_all();
        const int err = report[1];
        result.kind = report[0] == 2 && err == ENOENT ? ChildResult::Kind::NotFound : ChildResult::Kind::StartFailed;
        result.description = report[0] == 3
                                 ? "cannot connect the pipes of '" + argv[0] + "': " + std::strerror(err)
                                 : "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + argv[0] + "'";
        return result;
    }
    result.kind = ChildResult::Kind::Exited;
    result.exit_code = 0;
    return result;
}

bool PipedChild::write_input(std::string_view text) {
    if (in_ < 0) return false;
    // A child that has ended must not end us with SIGPIPE: the signal is
    // held back for this thread and a pending one taken away.
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

void PipedChild::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool PipedChild::read_available(Stream stream, std::string& into) {
    int& fd = stream == Stream::Output ? out_ : err_;
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // The end (or an error, which ends the stream as well): the pipe is
        // closed here, so that wait_for_output no longer wakes for it.
        close(fd);
        fd = -1;
        return false;
    }
}

void PipedChild::wait_for_output(std::span<const PipedChild* const> children, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const PipedChild* child : children)
        for (int fd : {child->out_, child->err_})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
    while (::poll(fds.data(), fds.size(), ms) < 0 && errno == EINTR) {
    }
}

void PipedChild::terminate() {
    if (running()) ::kill(-static_cast<pid_t>(pid_), SIGTERM);
}

void PipedChild::kill() {
    if (running()) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

std::optional<ChildResult> PipedChild::try_wait(bool block) {
    if (pid_ <= 0 || ended_) return std::nullopt;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == 0) return std::nullopt;
    ended_ = true;
    forget_child(slot_);
    slot_ = -1;
    ChildResult r;
    if (w < 0) {
        r.kind = ChildResult::Kind::StartFailed;
        r.description = std::strerror(errno);
    } else if (WIFSIGNALED(status)) {
        r.kind = ChildResult::Kind::Signalled;
        r.exit_code = WTERMSIG(status);
    } else {
        r.kind = ChildResult::Kind::Exited;
        r.exit_code = WEXITSTATUS(status);
    }
    return r;
}

std::string describe_child_end(const ChildResult& r) {
    switch (r.kind) {
        case ChildResult::Kind::Exited:
            return "exit status " + std::to_string(r.exit_code);
        case ChildResult::Kind::Signalled: {
            const char* abbrev = sigabbrev_np(r.exit_code);
            return "killed by signal " + std::to_string(r.exit_code) +
                   (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
        }
        case ChildResult::Kind::TimedOut:
            return "stopped at its time limit";
        case ChildResult::Kind::NotFound:
        case ChildResult::Kind::StartFailed:
            break;
    }
    return r.description.empty() ? "could not be started" : r.description;
}

ChildResult start_detached(const std::vector<std::string>& argv) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.description = std::strerror(errno);
        return result;
    }
    // A go-between child starts the program in a new session and ends at
    // once, so the program is nobody's child here and leaves no zombie. The
    // program reports a failed exec through the pipe, like run_child.
    pid_t pid = fork();
    if (pid < 0) {
        result.description = std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        setsid();
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        pid_t program = fork();
        if (program != 0) {
            if (program < 0) {
                int report[2] = {1, errno};
                ssize_t ignored = write(fds[1], report, sizeof report);
                (void)ignored;
            }
            _exit(0);
        }
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
            if (null_fd > 2) close(null_fd);
        }
        execv(args[0], args.data());
        int report[2] = {2, errno};
        ssize_t ignored = write(fds[1], report, sizeof report);
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = read(fds[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        const int err = report[1];
        result.kind = report[0] == 2 && err == ENOENT ? ChildResult::Kind::NotFound : ChildResult::Kind::StartFailed;
        result.description = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + argv[0] + "'";
        return result;
    }
    result.kind = ChildResult::Kind::Exited;
    result.exit_code = 0;
    return result;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    auto runnable = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (runnable(p)) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
        // An empty entry would mean the current folder; a program found
        // there by accident is not what the user installed, so it is skipped.
        if (folder.empty()) continue;
        std::filesystem::path p = std::filesystem::path(folder) / name;
        if (runnable(p)) return p;
    }
    return std::nullopt;
}

#else  // _WIN32

namespace {

// The exit status of a child whose job this process ended (the status that
// Windows' own "End task" gives).
constexpr UINT kEndedExitCode = 1;

// ---- The children the console control handler ends ----

// The jobs of the children running now or, where the system refused a job,
// their processes (marked by the lowest bit: handles are multiples of 4).
// A fixed table of atomics, so that the handler allocates nothing.
constexpr int kChildSlots = 64;
std::atomic<std::uintptr_t> g_children[kChildSlots];
// Held shared while a child is started and registered and while a slot is
// emptied, and exclusively by the handler while it ends the children: no
// child is started but not yet known to the handler, and no handle is
// closed while the handler uses it.
SRWLOCK g_children_lock = SRWLOCK_INIT;

// With g_children_lock held shared.
int remember_child(HANDLE job, HANDLE process) {
    const std::uintptr_t value =
        job ? reinterpret_cast<std::uintptr_t>(job) : (reinterpret_cast<std::uintptr_t>(process) | 1u);
    for (int i = 0; i < kChildSlots; ++i) {
        std::uintptr_t expected = 0;
        if (g_children[i].compare_exchange_strong(expected, value)) return i;
    }
    return -1;
}

void forget_child(int slot) {
    if (slot < 0) return;
    AcquireSRWLockShared(&g_children_lock);
    g_children[slot].store(0);
    ReleaseSRWLockShared(&g_children_lock);
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT && take_graceful_interrupt()) return TRUE;
    // Two events at once (Ctrl-C pressed twice quickly): the first ends the run.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        Sleep(INFINITE);
        return TRUE;
    }
    const int sig = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    if (auto cleanup = g_cleanup.load()) cleanup();
    const char* what = event == CTRL_C_EVENT ? "Ctrl-C"
                       : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                       : event == CTRL_CLOSE_EVENT ? "the closing of its console window"
                                                   : "the end of the Windows session";
    write_interrupted_by(what, stop_children_from_signal());
    // Ends at once, as the signal does on POSIX: no exit handlers, which
    // could wait for locks that the interrupted threads hold.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + sig));
    return TRUE;
}

// ---- Starting a child ----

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

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        cmd += quote_arg(wide_from_utf8(argv[i]));
    }
    return cmd;
}

std::string describe(DWORD err) {
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string s = buf ? utf8_from_wide(buf) : "unknown error";
    LocalFree(buf);
    // "...\r\n" and a full stop: the text is followed by more ("...: 'path'").
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return "[WinError " + std::to_string(err) + "] " + s;
}

void fail_start(ChildResult& result, DWORD err, const std::string& program) {
    result.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ChildResult::Kind::NotFound
                                                                               : ChildResult::Kind::StartFailed;
    result.description = describe(err) + ": '" + program + "'";
}

// Our environment with `extra` ("NAME=value") added or put in place of the
// same names, as a block for CreateProcessW: sorted by name without regard
// to case, as Windows wants it.
std::wstring environment_block(const std::vector<std::string>& extra) {
    // The name ends at the first '=' after the first character: entries such
    // as "=C:=C:\dir" (a drive's current folder) start with one.
    const auto name_of = [](const std::wstring& entry) {
        return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
    };
    const auto compare = [](std::wstring_view a, std::wstring_view b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
    };
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const std::string& e : extra) {
        std::wstring entry = wide_from_utf8(e);
        const std::wstring_view name = name_of(entry);
        std::erase_if(entries, [&](const std::wstring& old) { return compare(name_of(old), name) == CSTR_EQUAL; });
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        return compare(name_of(a), name_of(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block += L'\0';
    }
    // The block ends with an empty entry (std::wstring adds the last L'\0').
    block += L'\0';
    return block;
}

// The attribute list that lets a child inherit the given handles and no
// other inheritable handle of this process (one that another thread holds
// for a child of its own, say).
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty()) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~InheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    // Null when the system has no such list: the child then inherits every
    // inheritable handle.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
    HANDLE process = nullptr;
    HANDLE job = nullptr;  // null when the system refused one
    DWORD pid = 0;
    int slot = -1;
};

// Starts argv[0] suspended, puts it in a job of its own, makes it known to
// the console control handler and lets it run. Whatever the child starts
// joins its job, so that ending the job ends them all; with
// `kill_on_close` the job also ends them when its last handle is closed,
// which happens when this process ends in any way. `std_handles` (input,
// output, error), when given, become the child's standard handles and are
// the only handles it inherits. Returns 0 or the system's error.
DWORD launch(const std::vector<std::string>& argv, const std::wstring& dir, DWORD flags, wchar_t* env,
             const HANDLE* std_handles, bool kill_on_close, Started& started) {
    std::wstring cmd = command_line(argv);
    const std::wstring app = wide_from_utf8(argv[0]);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job && kill_on_close) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
    std::vector<HANDLE> inherit;
    if (std_handles) {
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = std_handles[0];
        si.StartupInfo.hStdOutput = std_handles[1];
        si.StartupInfo.hStdError = std_handles[2];
        for (int i = 0; i < 3; ++i)
            if (std_handles[i] && std::find(inherit.begin(), inherit.end(), std_handles[i]) == inherit.end())
                inherit.push_back(std_handles[i]);
    }
    InheritOnly only(inherit);
    if (only.get()) {
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = only.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    flags |= CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION pi{};
    AcquireSRWLockShared(&g_children_lock);
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags, env,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
        const DWORD err = GetLastError();
        ReleaseSRWLockShared(&g_children_lock);
        if (job) CloseHandle(job);
        return err;
    }
    // A system that allows no job here (a Windows older than 8 where this
    // process is already in a job) leaves the child alone: it is then ended
    // by its process handle, without what it started.
    if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    started.slot = remember_child(job, pi.hProcess);
    ReleaseSRWLockShared(&g_children_lock);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    started.process = pi.hProcess;
    started.job = job;
    started.pid = pi.dwProcessId;
    return 0;
}

// Ends a child and everything in its job.
void end_child(HANDLE job, HANDLE process) {
    if (job)
        TerminateJobObject(job, kEndedExitCode);
    else
        TerminateProcess(process, kEndedExitCode);
}

// ---- Reading pipes ----
//
// Anonymous pipes cannot be waited on together on Windows: a thread per
// pipe reads it into a buffer and tells the waiters of each piece.

// Never destroyed: a reader thread left to end by itself may still use
// them while the program ends.
std::mutex& g_pipe_mutex = *new std::mutex;
std::condition_variable& g_pipe_news = *new std::condition_variable;

// What a reader thread has taken from a pipe; under g_pipe_mutex.
struct PipeBuffer {
    std::string text;
    bool ended = false;      // the pipe has reached its end (or failed)
    bool reported = false;   // and read_available has said so
    bool keep_last = false;  // keeps only the last kMaxCapturedOutput bytes
};

struct ReaderTask {
    std::shared_ptr<void> owner;  // keeps `buffer` alive
    PipeBuffer* buffer;
    HANDLE pipe;
};

unsigned __stdcall read_pipe(void* arg) {
    std::unique_ptr<ReaderTask> task(static_cast<ReaderTask*>(arg));
    char buf[8192];
    DWORD n = 0;
    // A read of nothing is a write of nothing at the other end, not the end.
    while (ReadFile(task->pipe, buf, sizeof buf, &n, nullptr)) {
        if (n == 0) continue;
        std::lock_guard<std::mutex> lock(g_pipe_mutex);
        PipeBuffer& b = *task->buffer;
        b.text.append(buf, n);
        if (b.keep_last && b.text.size() > kMaxCapturedOutput) b.text.erase(0, b.text.size() - kMaxCapturedOutput);
        g_pipe_news.notify_all();
    }
    CloseHandle(task->pipe);
    std::lock_guard<std::mutex> lock(g_pipe_mutex);
    task->buffer->ended = true;
    g_pipe_news.notify_all();
    return 0;
}

// Starts a thread that reads `pipe` (and closes it at its end) into
// `buffer`, which `owner` keeps alive. Returns the thread's handle, or null
// when no thread could be started (the pipe is then closed and counts as ended).
HANDLE start_reader(std::shared_ptr<void> owner, PipeBuffer* buffer, HANDLE pipe) {
    auto task = std::make_unique<ReaderTask>(ReaderTask{std::move(owner), buffer, pipe});
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, read_pipe, task.get(), 0, nullptr);
    if (thread == 0) {
        CloseHandle(pipe);
        std::lock_guard<std::mutex> lock(g_pipe_mutex);
        buffer->ended = true;
        return nullptr;
    }
    task.release();
    return reinterpret_cast<HANDLE>(thread);
}

// Lets a reader thread end once its child has ended. It ends by itself when
// every holder of the pipe has closed it; a program that the child started
// and that left its job may still hold it, so a read that waits for more
// is cancelled (a read only waits when the pipe is empty: nothing that the
// child wrote is lost). A thread that does not end even so is left to end
// by itself: it owns the pipe, and its buffer is shared.
void finish_reader(HANDLE& thread) {
    if (!thread) return;
    for (int i = 0; i < 40 && WaitForSingleObject(thread, i == 0 ? 20 : 50) == WAIT_TIMEOUT; ++i)
        CancelSynchronousIo(thread);
    CloseHandle(thread);
    thread = nullptr;
}

}  // namespace

struct PipedChild::Pipes {
    PipeBuffer streams[2];  // standard output, standard error
    HANDLE threads[2] = {nullptr, nullptr};
};

bool stop_children_from_signal() noexcept {
    AcquireSRWLockExclusive(&g_children_lock);
    bool any = false;
    for (auto& slot : g_children) {
        const std::uintptr_t value = slot.load();
        if (!value) continue;
        HANDLE h = reinterpret_cast<HANDLE>(value & ~std::uintptr_t{1});
        if ((value & 1u) ? TerminateProcess(h, kEndedExitCode) : TerminateJobObject(h, kEndedExitCode)) any = true;
    }
    ReleaseSRWLockExclusive(&g_children_lock);
    return any;
}

void install_interrupt_handlers(void (*cleanup)() noexcept) {
    g_cleanup.store(cleanup);
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    // A program started to ignore Ctrl-C (in a new process group, say) would
    // never see it: the default is restored first, as the POSIX handlers
    // replace an inherited SIG_IGN.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    const std::wstring dir = options.working_dir.wstring();
    // The child's output goes into a pipe that a thread reads while we wait.
    HANDLE read_end = nullptr, write_end = nullptr, null_in = INVALID_HANDLE_VALUE;
    if (options.capture_output) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (CreatePipe(&read_end, &write_end, &sa, 0))
            null_in =
                CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (!read_end || null_in == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            for (HANDLE h : {read_end, write_end})
                if (h) CloseHandle(h);
            result.description = "cannot connect the output of '" + argv[0] + "': " + describe(err);
            return result;
        }
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    }
    // Otherwise the child gets our standard handles, as on POSIX. Windows
    // hands them over by itself only where they are this console's: a pipe
    // or a file (a redirected run, a batch worker's pipes) must be inherited,
    // and so is passed as an inheritable copy, with no other handle of ours.
    HANDLE ours[3] = {nullptr, nullptr, nullptr};
    bool any_ours = false;
    if (!options.capture_output) {
        const HANDLE self = GetCurrentProcess();
        const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int i = 0; i < 3; ++i) {
            const HANDLE h = GetStdHandle(ids[i]);
            if (h && h != INVALID_HANDLE_VALUE &&
                DuplicateHandle(self, h, self, &ours[i], 0, TRUE, DUPLICATE_SAME_ACCESS))
                any_ours = true;
            else
                ours[i] = nullptr;
        }
    }
    const HANDLE captured[3] = {null_in, write_end, write_end};
    const HANDLE* std_handles = options.capture_output ? captured : any_ours ? ours : nullptr;
    Started child;
    // A process group of its own, as on POSIX: a Ctrl-C in the console
    // reaches this program, whose handler ends the child (or, in a batch's
    // first Ctrl-C, lets it finish), not the child directly.
    DWORD flags = CREATE_NEW_PROCESS_GROUP | (options.no_console ? CREATE_NO_WINDOW : 0);
    const DWORD err = launch(argv, dir, flags, nullptr, std_handles, false, child);
    if (write_end) CloseHandle(write_end);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    for (HANDLE h : ours)
        if (h) CloseHandle(h);
    if (err) {
        if (read_end) CloseHandle(read_end);
        fail_start(result, err, argv[0]);
        return result;
    }
    tell_group_observer(static_cast<long>(child.pid), true);
    auto output = std::make_shared<PipeBuffer>();
    output->keep_last = true;
    HANDLE reader = read_end ? start_reader(output, output.get(), read_end) : nullptr;
    const DWORD limit = options.time_limit.count() > 0 ? static_cast<DWORD>(options.time_limit.count()) : INFINITE;
    if (WaitForSingleObject(child.process, limit) == WAIT_TIMEOUT) {
        end_child(child.job, child.process);
        WaitForSingleObject(child.process, INFINITE);
        result.kind = ChildResult::Kind::TimedOut;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(child.process, &code);
        result.kind = ChildResult::Kind::Exited;
        result.exit_code = static_cast<int>(code);
    }
    forget_child(child.slot);
    tell_group_observer(static_cast<long>(child.pid), false);
    finish_reader(reader);
    {
        std::lock_guard<std::mutex> lock(g_pipe_mutex);
        result.output = std::move(output->text);
        output->text.clear();
    }
    // What the child started and left running goes on, as on POSIX: the
    // job, without kill_on_close, does not end it when closed.
    if (child.job) CloseHandle(child.job);
    CloseHandle(child.process);
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool no_console) {
    ChildOptions options;
    options.working_dir = working_dir;
    options.no_console = no_console;
    return run_child(argv, options);
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
    if (this == &other) return *this;
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    slot_ = std::exchange(other.slot_, -1);
    ended_ = std::exchange(other.ended_, false);
    pipes_ = std::move(other.pipes_);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    in_ = std::exchange(other.in_, nullptr);
    return *this;
}

PipedChild::~PipedChild() { close_all(); }

void PipedChild::close_all() {
    if (running()) {
        kill();
        try_wait(true);
    }
    forget_child(slot_);
    slot_ = -1;
    // The job ends with its last handle (kill_on_close), and with it
    // anything that the child started and left behind.
    if (job_) CloseHandle(job_);
    job_ = nullptr;
    close_input();
    if (pipes_)
        for (HANDLE& thread : pipes_->threads) finish_reader(thread);
    pipes_.reset();
    if (process_) CloseHandle(process_);
    process_ = nullptr;
    pid_ = -1;
}

ChildResult PipedChild::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    close_all();
    ended_ = false;
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::wstring env = environment_block(extra_env);
    // Index 0 of each pair is the read end; the child's ends are inheritable.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in[2] = {nullptr, nullptr}, out[2] = {nullptr, nullptr}, err[2] = {nullptr, nullptr};
    const auto close_pipes = [&] {
        for (HANDLE* pair : {in, out, err})
            for (int i = 0; i < 2; ++i)
                if (pair[i]) CloseHandle(pair[i]);
    };
    if (!CreatePipe(&in[0], &in[1], &sa, 0) || !CreatePipe(&out[0], &out[1], &sa, 0) ||
        !CreatePipe(&err[0], &err[1], &sa, 0)) {
        result.description = "cannot make the pipes of '" + argv[0] + "': " + describe(GetLastError());
        close_pipes();
        return result;
    }
    for (HANDLE ours : {in[1], out[0], err[0]}) SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    const HANDLE std_handles[3] = {in[0], out[1], err[1]};
    Started child;
    // No console window: a batch's workers (and the programs they start
    // without a window of their own) work unseen, and a Ctrl-C in this
    // program's console reaches only this program, as the workers' own
    // process groups do on POSIX.
    const DWORD error = launch(argv, L"", CREATE_NO_WINDOW, env.data(), std_handles, true, child);
    for (HANDLE* theirs : {&in[0], &out[1], &err[1]}) {
        CloseHandle(*theirs);
        *theirs = nullptr;
    }
    if (error) {
        close_pipes();
        fail_start(result, error, argv[0]);
        return result;
    }
    pid_ = static_cast<long>(child.pid);
    slot_ = child.slot;
    process_ = child.process;
    job_ = child.job;
    in_ = in[1];
    pipes_ = std::make_shared<Pipes>();
    pipes_->threads[0] = start_reader(pipes_, &pipes_->streams[0], out[0]);
    pipes_->threads[1] = start_reader(pipes_, &pipes_->streams[1], err[0]);
    result.kind = ChildResult::Kind::Exited;
    result.exit_code = 0;
    return result;
}

bool PipedChild::write_input(std::string_view text) {
    if (!in_) return false;
    while (!text.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!WriteFile(static_cast<HANDLE>(in_), text.data(), chunk, &n, nullptr)) return false;
        text.remove_prefix(n);
    }
    return true;
}

void PipedChild::close_input() {
    if (in_) CloseHandle(static_cast<HANDLE>(in_));
    in_ = nullptr;
}

bool PipedChild::read_available(Stream stream, std::string& into) {
    if (!pipes_) return false;
    std::lock_guard<std::mutex> lock(g_pipe_mutex);
    PipeBuffer& b = pipes_->streams[stream == Stream::Output ? 0 : 1];
    into += b.text;
    b.text.clear();
    if (!b.ended) return true;
    b.reported = true;
    return false;
}

void PipedChild::wait_for_output(std::span<const PipedChild* const> children, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_pipe_mutex);
    g_pipe_news.wait_for(lock, timeout, [&] {
        for (const PipedChild* child : children)
            if (child->pipes_)
                for (const PipeBuffer& b : child->pipes_->streams)
                    if (!b.text.empty() || (b.ended && !b.reported)) return true;
        return false;
    });
}

// Windows has no SIGTERM, and a child without a console cannot be sent
// Ctrl-Break: terminate ends the child's job at once, as kill does. A
// batch worker ended so cannot remove its temporary files; the programs it
// started (SES) end with it, being in its job.
void PipedChild::terminate() { kill(); }

void PipedChild::kill() {
    if (job_)
        end_child(static_cast<HANDLE>(job_), static_cast<HANDLE>(process_));
    else if (running())
        end_child(nullptr, static_cast<HANDLE>(process_));
}

std::optional<ChildResult> PipedChild::try_wait(bool block) {
    if (!process_ || ended_) return std::nullopt;
    if (WaitForSingleObject(static_cast<HANDLE>(process_), block ? INFINITE : 0) != WAIT_OBJECT_0) return std::nullopt;
    ended_ = true;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    ChildResult r;
    r.kind = ChildResult::Kind::Exited;
    r.exit_code = static_cast<int>(code);
    return r;
}

namespace {

// The names of the exception codes with which a crashed program ends.
const char* exception_name(std::uint32_t code) {
    switch (code) {
        case 0xC0000005u:
            return "access violation";
        case 0xC0000017u:
            return "out of memory";
        case 0xC000001Du:
            return "illegal instruction";
        case 0xC000008Eu:
        case 0xC0000090u:
        case 0xC0000091u:
        case 0xC0000093u:
            return "floating-point error";
        case 0xC0000094u:
            return "integer division by zero";
        case 0xC0000135u:
            return "a DLL it needs was not found";
        case 0xC0000139u:
            return "a function it needs is missing from a DLL";
        case 0xC000013Au:
            return "Ctrl-C";
        case 0xC00000FDu:
            return "stack overflow";
        case 0xC0000409u:
            return "stack buffer overrun or fast fail";
        default:
            return nullptr;
    }
}

}  // namespace

std::string describe_child_end(const ChildResult& r) {
    switch (r.kind) {
        case ChildResult::Kind::Exited: {
            // An exit status with the top bits set is an exception code: the
            // program crashed.
            const auto code = static_cast<std::uint32_t>(r.exit_code);
            if (code < 0xC0000000u) return "exit status " + std::to_string(r.exit_code);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
            const char* name = exception_name(code);
            return std::string("ended by exception ") + hex + (name ? std::string(" (") + name + ")" : std::string());
        }
        case ChildResult::Kind::Signalled:
            return "killed by signal " + std::to_string(r.exit_code);
        case ChildResult::Kind::TimedOut:
            return "stopped at its time limit";
        case ChildResult::Kind::NotFound:
        case ChildResult::Kind::StartFailed:
            break;
    }
    return r.description.empty() ? "could not be started" : r.description;
}

ChildResult start_detached(const std::vector<std::string>& argv) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::wstring cmd = command_line(argv);
    const std::wstring app = wide_from_utf8(argv[0]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Outside any job this process is in, where the job allows it, so that
    // the program outlives it.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                             nullptr, nullptr, &si, &pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
        ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
    if (!ok) {
        fail_start(result, GetLastError(), argv[0]);
        return result;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.kind = ChildResult::Kind::Exited;
    result.exit_code = 0;
    return result;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    auto runnable = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    };
    if (name.empty()) return std::nullopt;
    const std::wstring wname = wide_from_utf8(std::string(name));
    if (name.find_first_of("/\\") != std::string_view::npos) {
        std::filesystem::path p(wname);
        if (runnable(p)) return p;
        return std::nullopt;
    }
    const wchar_t* path = _wgetenv(L"PATH");
    std::wstring_view folders = path ? path : L"";
    while (!folders.empty()) {
        const std::size_t semicolon = folders.find(L';');
        std::wstring_view folder = folders.substr(0, semicolon);
        folders = semicolon == std::wstring_view::npos ? std::wstring_view{} : folders.substr(semicolon + 1);
        if (folder.empty()) continue;
        for (const wchar_t* ext : {L"", L".exe"}) {
            std::filesystem::path p = std::filesystem::path(folder) / (wname + ext);
            if (runnable(p)) return p;
        }
    }
    return std::nullopt;
}

#endif

}  // namespace kv
