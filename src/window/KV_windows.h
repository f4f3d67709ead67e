// The desktop windows as the entry sees them: no window toolkit in this
// header, so that the entry and the libraries below it stay free of one.
#pragma once

#include <functional>

#include "KV_status.h"
#include "KV_value.h"
#include "KV_window_loader.h"

namespace kv {

// Opens the main window and runs its event loop until it is closed. Returns
// the exit status (0, or 1 when the event loop ended with an error).
int launch_window(int argc, char** argv);

// A --settings run with windows: the command-line status window checks the
// settings and runs the job (one file in the window, several in the batch
// monitor) and stays open until the user closes it. Returns the exit status
// of the job, as a console run would.
int run_command_line_screen(int argc, char** argv, Settings& settings);

// Runs `job` with real message boxes (the input-workbook jobs) and a batch
// runner that runs a batch in the monitor window until it is closed and
// returns its exit status. Returns what `job` returns.
int run_with_dialogs(int argc, char** argv, const DialogJob& job);

}  // namespace kv
