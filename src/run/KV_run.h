// The single-file pipeline and the SES runner.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// The steps the pipeline calls, so that tests (and the batch worker) can
// put their own in place of the real ones.
struct PipelineSteps {
    std::function<bool(const std::string& exe, const std::string& input, StatusSink* gui)> run_ses;
    // The batch's variant: no console window, messages to the log.
    std::function<bool(const std::string& exe, const std::string& input)> run_ses_batch;
    std::function<Results(const std::filesystem::path& file, StatusSink* gui, std::string_view conversion)> parse_file;
    // Returns false when the write check refused the file; throws on failure.
    std::function<bool(const Data&, const Meta&, const Settings&)> save_h5_file;
    std::function<Results(const std::filesystem::path& file)> read_h5_file;
    std::function<void(Settings&, const Data&, Meta&, StatusSink*)> create_visio;
    std::function<void(Settings&, const Data&, Meta&, StatusSink*)> create_excel;
    std::function<void(Settings&, const Data&, Meta&, StatusSink*)> create_route_excel;
    std::function<void(Settings&, const Data&, Meta&, StatusSink*)> create_plots;
    std::function<void(Settings&, StatusSink*)> create_excel_summary;

    // True for the real steps: a batch may run them in worker processes,
    // which run these same steps. Stand-ins run in this process.
    bool worker_processes = false;

    // The real steps.
    static PipelineSteps defaults();
};

// Takes the first file of `ses_output_str` through every step the settings
// ask for. Failures of the reader reach the caller as exceptions.
void single_sim(Settings& settings, StatusSink* gui = nullptr, const PipelineSteps& steps = PipelineSteps::defaults());

// Runs SES on one input file; true when the simulation counts as successful.
bool run_SES(const std::string& path_exe, const std::string& input_file, StatusSink* gui);

// The batch variant: the child gets no console window, its failures go to
// the diagnostic log, and a failure to start it is a failed simulation.
bool run_SES_batch(const std::string& path_exe, const std::string& input_file);

// What is known of an output file before SES runs, to tell afterwards
// whether SES wrote it.
struct OutputStamp {
    bool exists = false;
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
};
OutputStamp stamp_output(const std::filesystem::path& output);
// Empty when SES wrote `output` since `before` was taken; otherwise a line
// saying why the file cannot be this run's.
std::string unwritten_output(const std::filesystem::path& output, const OutputStamp& before);

// The output file SES writes for an input file: same folder and name, with
// ".PRN" for an executable whose path contains "SES41.exe" (any case) and
// ".OUT" otherwise.
std::string output_from_input(const std::string& input_file, const std::string& path_exe);

// Settings helpers shared by the run-control code.
std::vector<std::string> settings_texts(const Settings& settings, std::string_view key);
std::string settings_text(const Settings& settings, std::string_view key, std::string_view fallback = "");
bool output_has(const Settings& settings, std::string_view product);

}  // namespace kv
