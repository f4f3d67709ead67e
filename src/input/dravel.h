// SES input files from the input workbook.
#pragma once

#include <string>

#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes one SES input file from the workbook.
void create_input_files(const std::string& dravel_path, const std::string& input_file_path,
                        const std::string& ses_version);
// Writes one input file per row of the workbook's Iteration worksheet.
void create_iterations_from_dravel(Settings& settings, Dialogs& dialogs);

}  // namespace kv
