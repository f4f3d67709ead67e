// Child processes: an argument list handed over as it is (never through a
// shell), a working folder, an optional time limit, and the exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct ChildResult {
    enum class Kind {
        Exited,       // the child ran and ended; exit_code holds its status (on
                      // Windows also a crash's exception code, e.g. 0xC0000005)
        Signalled,    // the child was ended by a signal (POSIX); exit_code holds it
        TimedOut,     // the time limit passed; the child and its group were killed
        NotFound,     // the executable does not exist
        StartFailed,  // the child could not be started for another reason
    };
    Kind kind = Kind::StartFailed;
    int exit_code = -1;
    // The system's description of a failure to start.
    std::string description;
    // What the child wrote to its standard output and error (merged, at most
    // the last kMaxCapturedOutput bytes), when ChildOptions::capture_output.
    std::string output;
};

// At most this many bytes of a child's output are kept (the last ones).
inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;

struct ChildOptions {
    // The folder the child starts in; empty: this process's folder.
    std::filesystem::path working_dir;
    // The child gets no console window of its own (Windows only).
    bool no_console = false;
    // The longest the child may run; zero means no limit. When the limit
    // passes, the child and everything it started are killed (its process
    // group on POSIX, its job on Windows) and the result is TimedOut.
    std::chrono::milliseconds time_limit{0};
    // Collects the child's standard output and error into ChildResult::output
    // instead of letting it write to ours; its standard input then reads
    // nothing.
    bool capture_output = false;
};

// Runs argv[0] (a path: the PATH is not searched, see find_program) with the
// arguments argv[1..] and waits for it. The child runs in a process group of
// its own (POSIX) or a job object of its own (Windows), so that an
// interrupted run can stop it and everything it started; on Linux it also
// ends when this process ends. On Windows the arguments are quoted so that
// the child's C runtime splits its command line into exactly argv, and the
// child inherits no handle of ours but its standard ones (the pipe of
// captured output, or our own standard handles, wherever they lead).
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Told of each process group run_child starts (started true, once the group
// exists) and of its end (started false, after the child was waited for),
// on the thread that called run_child. A batch worker passes them on, so
// that the batch can stop the group of a worker that died while its child
// ran. Null: nobody is told. On Windows `group` is the child's process id:
// there the child's job, inside the worker's own job, ends with the worker.
using ChildGroupObserver = void (*)(long group, bool started);
void set_child_group_observer(ChildGroupObserver observer);

// The same with standard input, output and error inherited and no time limit.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                      bool no_console = false);

// Starts argv[0] for the user and returns at once: the program runs in a
// session of its own with no standard streams of ours, nothing waits for it,
// an interrupted run does not stop it and it outlives this process. The
// result is Exited with code 0 once the program has started, or NotFound /
// StartFailed with the description.
ChildResult start_detached(const std::vector<std::string>& argv);

// The full path of the program `name` in the folders of the PATH (on Windows
// also `name` + ".exe"), or `name` itself when it holds a folder separator
// and is an executable file; nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// A child that runs beside this process and talks to it through pipes:
// its standard input is ours to write, its standard output and error ours
// to read. Like run_child it runs in a process group of its own (POSIX) or
// a job of its own (Windows), which the interrupt handlers stop; on Linux
// it ends when this process ends, on Windows it ends with everything it
// started when this process ends or closes the job (the destructor). On
// Windows it has no console window, and it inherits the three pipes and no
// other handle of ours. Used for the batch's worker processes.
class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&& other) noexcept;
    // Kills a child that still runs, waits for it and closes the pipes.
    ~PipedChild();

    // Starts argv[0] (a path) with the arguments argv[1..]. The result is
    // Exited with code 0 once the program runs, else NotFound or
    // StartFailed with a description that names the program.
    // `extra_env` ("NAME=value" entries) is added to the child's environment.
    ChildResult start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

    long pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !ended_; }
    // Writes all of `text` to the child's standard input; false when the
    // child no longer reads it.
    bool write_input(std::string_view text);
    // Closes the child's standard input: it reads end of file.
    void close_input();

    enum class Stream { Output, Error };
    // Appends to `into` what the child has written to its standard output
    // or error since the last call, without waiting. True while more may
    // come; false once the stream has ended (the child and whatever
    // inherited it have closed it) and everything in it has been read.
    bool read_available(Stream stream, std::string& into);
    // Waits until one of `children` has written something that
    // read_available has not taken yet, or has closed a stream, or until
    // `timeout` has passed. Children without an open stream are not waited for.
    static void wait_for_output(std::span<const PipedChild* const> children, std::chrono::milliseconds timeout);

    // POSIX: SIGTERM (terminate) or SIGKILL (kill) to the child's process
    // group, while the child runs. Windows has no SIGTERM and a child
    // without a console cannot be sent Ctrl-Break, so there both end the
    // child's job at once: the child and every process it started, also
    // after the child itself has ended; the child's exit status is then 1.
    void terminate();
    void kill();
    // How the child ended (Exited or Signalled), or nothing while it runs.
    // With `block`, waits for its end.
    std::optional<ChildResult> try_wait(bool block = false);

private:
    void close_all();
    long pid_ = -1;
    int slot_ = -1;
    bool ended_ = false;
#ifdef _WIN32
    // The reader threads' buffers (shared with the threads, which may
    // outlive this object by a little).
    struct Pipes;
    std::shared_ptr<Pipes> pipes_;
    void* process_ = nullptr;  // HANDLE
    void* job_ = nullptr;      // HANDLE; null when the system refused a job
    void* in_ = nullptr;       // HANDLE of our end of the child's standard input
#else
    int in_ = -1, out_ = -1, err_ = -1;
#endif
};

// "killed by signal 9 (SIGKILL)" or "exit status 3" (on Windows also
// "ended by exception 0xC0000005 (access violation)"): how a child ended,
// in words for messages.
std::string describe_child_end(const ChildResult& result);

// Interrupted runs. Installs handlers for SIGINT, SIGTERM and SIGHUP that
// call `cleanup` (which must be async-signal-safe, e.g. removing this run's
// temporary files), stop the running children's process groups, say so on
// standard error and end the process with the same signal, as if it had not
// been caught. `cleanup` may be null.
// On Windows a console control handler does the same for Ctrl-C (signal 2),
// Ctrl-Break (signal 21, SIGBREAK) and the closing of the console window,
// logoff or shutdown (signal 15, SIGTERM: Windows has no SIGHUP): it ends
// the children's jobs and the process ends with the status 128 + the
// signal's number, the status a POSIX shell shows (130 for Ctrl-C).
void install_interrupt_handlers(void (*cleanup)() noexcept);

// A batch's Ctrl-C in two stages. Between begin_graceful_interrupt and
// end_graceful_interrupt, the first SIGINT (Ctrl-C) only asks for a graceful
// stop (graceful_stop_requested turns true, and a line on standard error
// says so); a second SIGINT, or SIGTERM or SIGHUP (Ctrl-Break, closing the
// console) at any time, ends the run as above. All three are
// async-signal-safe.
void begin_graceful_interrupt() noexcept;
void end_graceful_interrupt() noexcept;
bool graceful_stop_requested() noexcept;

// The signal handlers' work without the signal: stops the process groups
// (Windows: the jobs) of the children that are running now; true when there
// was one. Async-signal-safe.
bool stop_children_from_signal() noexcept;

}  // namespace kv
