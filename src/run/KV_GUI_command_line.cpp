/*
 * Checks command-line and iteration settings, then dispatches the job they describe.
 * validate_settings runs quick checks that collect readable messages, and a missing or wrongly
 * shaped key abandons them through the private ValidationFailure. check_settings then runs
 * regardless, and one dialog reports everything. run_command_line validates and then runs the
 * test-output job, a single simulation or a batch. It turns the change in the global status counts
 * into an exit status. run_iteration_batch validates and always runs a batch.
 */
#include "KV_GUI_command_line.h"

#include <filesystem>
#include <iostream>

#include "KV_batch.h"
#include "KV_batch_slurm.h"
#include "KV_log.h"
#include "KV_paths.h"
#include "KV_settings_check.h"
#include "test_output_files.h"

namespace kv {

namespace {

// Thrown only inside validate_settings to abandon the quick checks. It carries nothing, because
// check_settings names the key at fault afterwards.
struct ValidationFailure {};

const Value& required(const Settings& settings, std::string_view key) {
    const Value* v = settings.get(key);
    if (!v) throw ValidationFailure{};
    return *v;
}

// Returns a mutable list because validation may append products to `output`.
List& output_list(Settings& settings) {
    Value* v = settings.get("output");
    if (!v || !v->is_list()) throw ValidationFailure{};
    return v->as_list();
}

bool list_has(const List& list, std::string_view text) {
    for (const Value& v : list)
        if (v.is_text() && v.as_text() == text) return true;
    return false;
}

}  // namespace

bool validate_settings(Settings& settings, Dialogs& dialogs) {
    std::string msg;
    bool failed = false;
    try {
        List& output = output_list(settings);
        // Asking for kv_file turns on H5_file in the settings themselves, so later steps that test
        // output_has("H5_file") create it too.
        if (list_has(output, "kv_file")) output.emplace_back("H5_file");

        if (list_has(output, "Visio")) {
            const Value& tpl = required(settings, "visio_template");
            // Only an empty text is reported here; a template value that is not text passes this
            // check.
            if (tpl.is_text() && tpl.as_text().empty()) msg += "No Visio Template File is Specified. \n";
        }

        const Value& simtime = required(settings, "simtime");
        if (!simtime.is_number()) msg += "Simulation Time is not a number. \n";

        const Value& files = required(settings, "ses_output_str");
        if (!files.is_list()) throw ValidationFailure{};
        std::size_t file_count = files.as_list().size();
        if (file_count == 0) msg += "Files to process. Check if input or output files are present.\n";

        const Value& file_type = required(settings, "file_type");
        if (file_type.is_text() && file_type.as_text() == "input_file") {
            const Value& exe = required(settings, "path_exe");
            if (!exe.is_text()) throw ValidationFailure{};
            std::error_code ec;
            // exists() with an error_code does not throw; a path that cannot be examined counts as
            // absent, and so does an empty path.
            if (exe.as_text().empty() || !std::filesystem::exists(path_from_utf8(exe.as_text()), ec))
                msg += "Select an SES executable to perform simulations.\n";
        }

        // The analyses, and the overlay plots of several runs, read the
        // runs' results files.
        if ((list_has(output, "Average") || list_has(output, "Compare") || list_has(output, "Summary") ||
             (list_has(output, "Plots") && file_count > 1)) &&
            !list_has(output, "H5_file"))
            output.emplace_back("H5_file");
        // For example, Average with one file or Compare with three files adds a message, but the
        // checks that follow still run.
        if (list_has(output, "Average") && file_count < 2) msg += "Need at least 2 files for average analysis.\n";
        if (list_has(output, "Compare") && file_count != 2) msg += "Need exactly 2 files to compare files.\n";
    } catch (const ValidationFailure&) {
        failed = true;
    }
    // The strict check names every key, value and file at fault, including
    // the missing keys that stopped the checks above.
    std::string problems;
    // check_settings runs even after a ValidationFailure, so its lines name what the quick checks
    // stopped on.
    for (const std::string& line : check_settings(settings)) problems += line;
    if (failed) {
        // On a hard failure the collected `msg` is not shown, since the quick checks stopped
        // partway; only the generic line and the strict check's lines appear.
        dialogs.info("Error with settings", "Error with Validation" + (problems.empty() ? "" : "\n" + problems));
        return false;
    }
    if (!msg.empty() || !problems.empty()) {
        dialogs.info("Error with settings", msg + problems);
        return false;
    }
    return true;
}

int run_command_line(Settings& settings, StatusSink* gui, Dialogs& dialogs, const PipelineSteps& steps,
                     const std::function<int(Settings&)>& run_batch) {
    // Counts are taken first, so only errors and incomplete reads reported during this job decide
    // the exit status. A batch_folder text skips validation and goes straight to reattaching that
    // cluster batch.
    const StatusCounts before = status_counts();
    // A batch on the cluster, followed again from its folder.
    if (const Value* folder = settings.get("batch_folder"); folder && folder->is_text())
        return reattach_slurm_batch(path_from_utf8(folder->as_text()), dialogs);
    if (!validate_settings(settings, dialogs)) {
        run_msg(gui, "Error with Validation of Settings", Severity::Error);
        return kExitBadSettings;
    }
    bool failed = false;
    try {
        if (output_has(settings, "test_output_files")) {
            test_output_files(settings, gui, steps, std::cout);
        } else {
            // validate_settings has already confirmed that ses_output_str is present and a list,
            // so this dereference holds.
            std::size_t files = settings.get("ses_output_str")->as_list().size();
            if (files == 1) {
                single_sim(settings, gui, steps);
                run_msg(gui, "Post processing completed. You can close this window.\n");
            } else {
                // Batch paths return their own exit status directly, so the status-count
                // comparison below does not apply to them.
                if (run_batch) return run_batch(settings);
                return run_batch_console(settings, dialogs, steps);
            }
        }
    } catch (const std::exception& e) {
        run_note(gui, e.what(), Severity::Error);
        run_msg(gui, "Error after validation, before single_sim or multiple_sim. \n", Severity::Error);
        failed = true;
    }
    const StatusCounts after = status_counts();
    // For example, if the job logs one new Incomplete line, after.incomplete exceeds
    // before.incomplete by 1, and the status is 1 even though nothing threw.
    if (failed || after.errors > before.errors || after.incomplete > before.incomplete) return kExitStepFailed;
    return kExitOk;
}

int run_iteration_batch(Settings& settings, Dialogs& dialogs, const std::function<int(Settings&)>& run_batch) {
    if (!validate_settings(settings, dialogs)) {
        // nullptr sends the status line to standard output.
        run_msg(nullptr, "Error with Validation of Settings", Severity::Error);
        return kExitBadSettings;
    }
    if (run_batch) return run_batch(settings);
    return run_batch_console(settings, dialogs);
}

}  // namespace kv
