#include "KV_process.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <thread>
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

std::atomic<ChildGroupObserver> g_group_observer{nullptr};

void tell_group_observer(long group, bool started) {
    if (ChildGroupObserver observer = g_group_observer.load()) observer(group, started);
}

// What SIGINT does while a batch runs: kGracefulOff (end the run), kGracefulArmed
// (ask for a graceful stop) or kGracefulRequested (asked; the next one ends the run).
constexpr int kGracefulOff = 0, kGracefulArmed = 1, kGracefulRequested = 2;
std::atomic<int> g_graceful{kGracefulOff};
static_assert(std::atomic<int>::is_always_lock_free);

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
    int armed = kGracefulArmed;
    if (sig == SIGINT && g_graceful.compare_exchange_strong(armed, kGracefulRequested)) {
        write_text(2,
                   "\nkelvane: Ctrl-C: the batch stops once the files that run now have ended; no other file "
                   "starts. Press Ctrl-C again to end it at once.\n");
        errno = saved_errno;
        return;
    }
    if (auto cleanup = g_cleanup.load()) cleanup();
    const bool children = stop_children_from_signal();
    write_text(2, "\nkelvane: interrupted by signal ");
    write_number(2, sig);
    write_text(2, children ? ": the run stopped before its end; its temporary files were removed and the programs it "
                             "had started were stopped.\n"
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

void set_child_group_observer(ChildGroupObserver observer) { g_group_observer.store(observer); }

void begin_graceful_interrupt() noexcept { g_graceful.store(kGracefulArmed); }

void end_graceful_interrupt() noexcept { g_graceful.store(kGracefulOff); }

bool graceful_stop_requested() noexcept { return g_graceful.load() == kGracefulRequested; }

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

#else

void install_interrupt_handlers(void (*)() noexcept) {}
void set_child_group_observer(ChildGroupObserver) {}
void begin_graceful_interrupt() noexcept {}
void end_graceful_interrupt() noexcept {}
bool graceful_stop_requested() noexcept { return false; }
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

// Reads the child's output pipe until every writer has closed it.
void collect_output(HANDLE pipe, std::string* out) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        out->append(buf, n);
        if (out->size() > kMaxCapturedOutput) out->erase(0, out->size() - kMaxCapturedOutput);
    }
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        cmd += quote_arg(widen(argv[i]));
    }
    return cmd;
}

void fail_start(ChildResult& result, DWORD err) {
    result.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ChildResult::Kind::NotFound
                                                                               : ChildResult::Kind::StartFailed;
    result.description = describe(err);
}
}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::wstring cmd = command_line(argv);
    std::wstring app = widen(argv[0]);
    std::wstring dir = options.working_dir.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The child's output goes into a pipe that a thread reads while we wait.
    HANDLE read_end = nullptr, write_end = nullptr, null_in = nullptr;
    if (options.capture_output) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
            fail_start(result, GetLastError());
            return result;
        }
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = null_in;
        si.hStdOutput = write_end;
        si.hStdError = write_end;
    }
    // A job holds the child and whatever it starts, so that a time limit
    // ends them all.
    HANDLE job = options.time_limit.count() > 0 ? CreateJobObjectW(nullptr, nullptr) : nullptr;
    DWORD flags = (options.no_console ? CREATE_NO_WINDOW : 0) | (job ? CREATE_SUSPENDED : 0);
    const BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, options.capture_output, flags,
                                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    const DWORD start_error = started ? 0 : GetLastError();
    if (write_end) CloseHandle(write_end);
    if (null_in && null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!started) {
        if (read_end) CloseHandle(read_end);
        if (job) CloseHandle(job);
        fail_start(result, start_error);
        return result;
    }
    if (job) {
        AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
    }
    std::thread reader;
    if (read_end) reader = std::thread(collect_output, read_end, &result.output);
    const DWORD limit = options.time_limit.count() > 0 ? static_cast<DWORD>(options.time_limit.count()) : INFINITE;
    if (WaitForSingleObject(pi.hProcess, limit) == WAIT_TIMEOUT) {
        if (job) TerminateJobObject(job, 1);
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        result.kind = ChildResult::Kind::TimedOut;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result.kind = ChildResult::Kind::Exited;
        result.exit_code = static_cast<int>(code);
    }
    // The reader ends when every holder of the pipe has closed it: the
    // child, and whatever it started that is still running.
    if (reader.joinable()) reader.join();
    if (read_end) CloseHandle(read_end);
    if (job) CloseHandle(job);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir, bool no_console) {
    ChildOptions options;
    options.working_dir = working_dir;
    options.no_console = no_console;
    return run_child(argv, options);
}

// Worker processes with pipes are not built for Windows yet: the batch runs
// its tasks in this process there.
PipedChild::PipedChild(PipedChild&&) noexcept {}
PipedChild& PipedChild::operator=(PipedChild&&) noexcept { return *this; }
PipedChild::~PipedChild() {}
void PipedChild::close_all() {}
ChildResult PipedChild::start(const std::vector<std::string>&, const std::vector<std::string>&) {
    ChildResult r;
    r.description = "worker processes are not available on this system";
    return r;
}
bool PipedChild::write_input(std::string_view) { return false; }
void PipedChild::close_input() {}
void PipedChild::terminate() {}
void PipedChild::kill() {}
std::optional<ChildResult> PipedChild::try_wait(bool) { return std::nullopt; }
std::string describe_child_end(const ChildResult& r) {
    return r.kind == ChildResult::Kind::Exited ? "exit status " + std::to_string(r.exit_code) : r.description;
}

ChildResult start_detached(const std::vector<std::string>& argv) {
    ChildResult result;
    if (argv.empty()) {
        result.description = "no program to run";
        return result;
    }
    std::wstring cmd = command_line(argv);
    std::wstring app = widen(argv[0]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi)) {
        fail_start(result, GetLastError());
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
    if (name.find_first_of("/\\") != std::string_view::npos) {
        std::filesystem::path p(name);
        if (runnable(p)) return p;
        return std::nullopt;
    }
    const wchar_t* path = _wgetenv(L"PATH");
    std::wstring_view folders = path ? path : L"";
    const std::wstring wname = widen(std::string(name));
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
