// SES input files from the input workbook.
#pragma once

#include <string>

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes one SES input file from the workbook.
void create_input_files(const std::string& dravel_path, const std::string& input_file_path,
                        const std::string& ses_version);
// Writes one input file per row of the workbook's Iteration worksheet. For
// "iteration_then_simulate" it then asks whether to simulate them; on yes the
// settings become those of an "input_file" batch over the new files
// (`simtime`, `visio_template` and `output_conversion` filled in where
// absent) and the result is true: the caller checks and runs the batch.
bool create_iterations_from_dravel(Settings& settings, Dialogs& dialogs);

}  // namespace kv
