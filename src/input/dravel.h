// SES input files from the input workbook.
#pragma once

#include <functional>
#include <string>

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes one SES input file from the workbook.
void create_input_files(const std::string& dravel_path, const std::string& input_file_path,
                        const std::string& ses_version);
// Runs the written iteration files as a batch of SES input files, with the
// settings turned into such a run; returns the batch's exit status.
using SimulateIterations = std::function<int(Settings&)>;

// Writes one input file per row of the workbook's Iteration worksheet. With
// the file type "iteration_then_simulate" it then asks whether to simulate
// them (a console run answers with the setting 'simulate_iterations',
// False when absent) and, on yes, turns `settings` into an "input_file" run
// of the written files and hands it to `simulate`. Returns the exit status.
int create_iterations_from_dravel(Settings& settings, Dialogs& dialogs, const SimulateIterations& simulate = {});

}  // namespace kv
