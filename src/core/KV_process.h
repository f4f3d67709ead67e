// Child processes: an argument list handed over as it is (never through a
// shell), a working folder, and the exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv {

struct ChildResult {
    enum class Kind {
        Exited,       // the child ran and ended; exit_code holds its status
        Signalled,    // the child was ended by a signal (POSIX); exit_code holds it
        NotFound,     // the executable does not exist
        StartFailed,  // the child could not be started for another reason
    };
    Kind kind = Kind::StartFailed;
    int exit_code = -1;
    // The system's description of a failure to start.
    std::string description;
};

// Runs argv[0] with the arguments argv[1..] in `working_dir` and waits for
// it. Standard input, output and error are inherited. With `no_console` the
// child gets no console window of its own (Windows only). The child runs in
// a process group of its own, so that an interrupted run can stop it and
// everything it started (POSIX); on Linux it also ends when this process
// ends.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                      bool no_console = false);

// Interrupted runs. Installs handlers for SIGINT, SIGTERM and SIGHUP that
// call `cleanup` (which must be async-signal-safe, e.g. removing this run's
// temporary files), stop the running children's process groups, say so on
// standard error and end the process with the same signal, as if it had not
// been caught. `cleanup` may be null.
void install_interrupt_handlers(void (*cleanup)() noexcept);

// The signal handlers' work without the signal: stops the process groups of
// the children that are running now; true when there was one. Async-signal-safe.
bool stop_children_from_signal() noexcept;

}  // namespace kv
