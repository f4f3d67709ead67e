// Command-line runs: checking the settings and running the job they ask for.
// The status window of desktop runs builds on the same operations; console
// runs write status lines to standard output and dialogs to standard error.
#pragma once

#include <functional>

#include "KV_run.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Checks a command-line or iteration settings map; may append "H5_file" to
// `output`. Shows one dialog listing every problem and returns false when
// the settings cannot be run.
bool validate_settings(Settings& settings, Dialogs& dialogs);

// Exit statuses of a console run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStepFailed = 1;
inline constexpr int kExitBadSettings = 2;

// What the command-line status window does with its settings, with status
// lines through `gui` (nullptr: standard output). Returns the exit status:
// 0 when the job ran and no step reported a failure, 1 when one did, 2 when
// the settings were not valid.
// Several files run through `run_batch` when given (the monitor window),
// else as a console batch; it returns the batch's exit status.
int run_command_line(Settings& settings, StatusSink* gui, Dialogs& dialogs,
                     const PipelineSteps& steps = PipelineSteps::defaults(),
                     const std::function<int(Settings&)>& run_batch = nullptr);

// The batch of new iteration input files that the user agreed to simulate
// (the settings as create_iterations_from_dravel left them): checked, then
// run as a batch, even of one file. Returns the exit status as above.
int run_iteration_batch(Settings& settings, Dialogs& dialogs, const std::function<int(Settings&)>& run_batch = nullptr);

}  // namespace kv
