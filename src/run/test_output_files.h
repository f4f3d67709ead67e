// The output-folder timing run: every output file in a folder tree through
// the pipeline, with wall times, a timing profile per file and a workbook.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <vector>

#include "KV_run.h"

namespace kv {

// Files whose names end in ".out", then those ending in ".prn" (any case),
// in `folder` and its subfolders, together sorted by path.
std::vector<std::filesystem::path> list_output_files(const std::filesystem::path& folder);

// Runs the timing run over the folder of the first file of `ses_output_str`
// (or that entry itself when it is a folder). Writes a ".prof" profile per
// file under <folder>/5K/, the workbook <folder>/5K.xlsx, and the summary
// table on `out`.
void test_output_files(Settings& settings, StatusSink* gui, const PipelineSteps& steps, std::ostream& out);

}  // namespace kv
