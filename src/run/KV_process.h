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
// child gets no console window of its own (Windows only).
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                      bool no_console = false);

}  // namespace kv
