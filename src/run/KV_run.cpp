/*
 * Runs one SES simulation and post-processes one results file into the products the settings
 * request. single_sim optionally runs SES on an input file and checks, by size and write time,
 * that SES really rewrote its output. It then swaps that output into `ses_output_str`, parses it
 * (or reads an H5 file) and calls each product step through PipelineSteps. Each product runs under
 * guarded, so one failure does not stop the rest. The number of failed steps and the reader's
 * completeness feed the closing report.
 */
#include "KV_run.h"

#include <exception>

#include "KV_Excel_R01.h"
#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_parser.h"
#include "KV_paths.h"
#include "KV_plots.h"
#include "KV_process.h"
#include "KV_profile.h"
#include "KV_route.h"
#include "KV_summary.h"
#include "KV_text.h"
#include "KV_visio.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv {

namespace fs = std::filesystem;

// A single text and a list of texts both yield a vector. List items that are not text are skipped,
// and a missing key or any other value kind gives an empty vector.
std::vector<std::string> settings_texts(const Settings& settings, std::string_view key) {
    std::vector<std::string> out;
    const Value* v = settings.get(key);
    if (!v) return out;
    if (v->is_text()) {
        out.push_back(v->as_text());
        return out;
    }
    if (v->is_list())
        for (const Value& item : v->as_list())
            if (item.is_text()) out.push_back(item.as_text());
    return out;
}

std::string settings_text(const Settings& settings, std::string_view key, std::string_view fallback) {
    const Value* v = settings.get(key);
    if (v && v->is_text()) return v->as_text();
    return std::string(fallback);
}

bool output_has(const Settings& settings, std::string_view product) {
    for (const auto& p : settings_texts(settings, "output"))
        if (p == product) return true;
    return false;
}

namespace {

std::string file_name_of(const std::string& path) { return utf8_filename(path_from_utf8(path)); }

std::string list_repr(const std::vector<std::string>& argv) {
    std::string out = "[";
    // For example, {"a", "b"} becomes "['a', 'b']".
    for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", '" : "'") + argv[i] + "'";
    return out + "]";
}

// Guards one product step: a failure is reported with the step's own line,
// followed by its cause when that line has none, and the next step still
// runs. A step that reported an error itself (a refused target, a failed
// write) counts as failed too.
template <class Fn>
void guarded(StatusSink* gui, const std::string& failure_line, bool append_cause, const std::string& what,
             int& failed_steps, Fn&& fn) {
    // The error count is compared before and after the step, so failed_steps grows by at most one
    // per step, however many error lines the step writes.
    const int errors_before = status_counts().errors;
    try {
        fn();
    } catch (const std::exception& e) {
        // With append_cause the exception text is joined onto the failure line (the Summary line
        // ends in ": " for this). Otherwise the cause goes into a separate note prefixed by
        // `what`.
        run_msg(gui, append_cause ? failure_line + e.what() : failure_line, Severity::Error);
        if (!append_cause) run_note(gui, what + ": " + e.what(), Severity::Error);
    }
    if (status_counts().errors > errors_before) ++failed_steps;
}

// The warnings of the reader about its input, and one line that sums up
// what failed, before "DONE!".
void report_outcome(StatusSink* gui, const ReadNotes& notes, int failed_steps) {
    for (const std::string& w : notes.warnings)
        run_note(gui, w, notes.complete ? Severity::Warning : Severity::Incomplete);
    // Nothing is added when every step succeeded and the reader saw a complete file; its warnings
    // were already printed as plain warnings.
    if (failed_steps == 0 && notes.complete) return;
    std::string line;
    if (failed_steps > 0) line = std::to_string(failed_steps) + (failed_steps == 1 ? " step" : " steps") + " failed";
    if (!notes.complete)
        line += line.empty() ? "The output file was incomplete" : " and the output file was incomplete";
    // For example, two failed steps with an incomplete file give "2 steps failed and the output
    // file was incomplete (see above); the exit status is 1."
    line += " (see above); the exit status is 1.";
    run_note(gui, line, failed_steps > 0 ? Severity::Error : Severity::Incomplete);
}

}  // namespace

OutputStamp stamp_output(const fs::path& p) {
    OutputStamp s;
    std::error_code ec;
    // A missing path or one that is not a regular file yields a stamp with exists false, which
    // unwritten_output reads as no output.
    if (!fs::is_regular_file(p, ec)) return s;
    s.exists = true;
    s.size = fs::file_size(p, ec);
#ifdef _WIN32
    // std::filesystem gives whole seconds here (it asks the C runtime's
    // stat): an SES run that rewrites its output with the same size within
    // the second would pass for no write at all. The system's own time
    // steps by 100 ns; it is counted from 1970 so that it fits the clock's
    // nanoseconds, and only ever compared with another stamp.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        // FILETIME counts 100 ns ticks from 1601; subtracting this offset moves the origin to 1970
        // before conversion to the clock's duration.
        constexpr long long kTicksFrom1601To1970 = 116444736000000000LL;
        const long long ticks =
            static_cast<long long>((static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                   data.ftLastWriteTime.dwLowDateTime) -
            kTicksFrom1601To1970;
        s.time = fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
            std::chrono::duration<long long, std::ratio<1, 10000000>>(ticks)));
        return s;
    }
#endif
    // Reached on POSIX, and on Windows when the attribute query fails.
    s.time = fs::last_write_time(p, ec);
    return s;
}

std::string unwritten_output(const fs::path& output, const OutputStamp& before) {
    const OutputStamp after = stamp_output(output);
    if (!after.exists) return "SES wrote no output file: " + utf8_of(output) + " does not exist.";
    // Output counts as unwritten only if it existed before and both its write time and its size
    // are unchanged. A new file, or one changed in either respect, passes.
    if (before.exists && after.time == before.time && after.size == before.size)
        return "SES wrote no output file: " + utf8_of(output) +
               " is unchanged since before the simulation, so it holds an earlier run's results.";
    return "";
}

std::string output_from_input(const std::string& input_file, const std::string& path_exe) {
    fs::path p = path_from_utf8(input_file);
    // An executable path containing SES41.exe gives .PRN; any other gives .OUT, so run/tunnel.inp
    // becomes run/tunnel.OUT.
    p.replace_extension(contains_ci(path_exe, "SES41.exe") ? ".PRN" : ".OUT");
    return utf8_of(p);
}

namespace {

// One SES run. Returns true on success; otherwise `failure` holds the
// failure's text and `started` whether the child could be started at all.
bool simulate(const std::string& path_exe, const std::string& input_file, bool no_console, std::string& failure,
              bool& started) {
    KV_PROFILE_SCOPE("run_SES");
    // The child runs in the input file's folder. Relative paths are made
    // absolute first, or the child would look for them from that folder.
    fs::path exe = path_from_utf8(path_exe), input = path_from_utf8(input_file);
    std::error_code ec;
    // Relative paths are resolved against the current folder; on failure `ec` is set and the path
    // is left as it was.
    if (!exe.empty() && exe.is_relative()) exe = fs::absolute(exe, ec);
    if (input.is_relative()) input = fs::absolute(input, ec);
    std::vector<std::string> argv = {utf8_of(exe), utf8_of(input)};
    // The child's working folder is the input file's folder.
    ChildResult r = run_child(argv, input.parent_path(), no_console);
    // `started` stays true for every outcome except StartFailed, which resets it below. NotFound
    // therefore counts as started, so run_SES reports it as a status line instead of throwing.
    started = true;
    switch (r.kind) {
        case ChildResult::Kind::Exited:
            // 0: success; 100 and 99: a complete run that wrote (100) or did
            // not write (99) a restart file.
            if (r.exit_code == 0 || r.exit_code == 99 || r.exit_code == 100) return true;
            failure = "SES Simulation failed.Returned " + std::to_string(r.exit_code) + "\nCommand " + list_repr(argv) +
                      " returned non-zero exit status " + std::to_string(r.exit_code) + ".";
            return false;
        case ChildResult::Kind::Signalled:
            failure = "SES Simulation failed.Returned " + std::to_string(-r.exit_code) + "\nCommand " +
                      list_repr(argv) + " died with signal " + std::to_string(r.exit_code) + ".";
            return false;
        case ChildResult::Kind::TimedOut:
            // SES runs without a time limit; this is only for completeness.
            failure = "SES Simulation failed.\nCommand " + list_repr(argv) + " was stopped at its time limit.";
            return false;
        case ChildResult::Kind::NotFound:
            failure = "Process failed because the executable could not be found.\n" + r.description;
            return false;
        case ChildResult::Kind::StartFailed:
            break;
    }
    started = false;
    failure = "SES could not be started: " + r.description;
    return false;
}

}  // namespace

// A child that could not be started throws, to be reported by the caller; a failed run is reported
// as an error line and returns false.
bool run_SES(const std::string& path_exe, const std::string& input_file, StatusSink* gui) {
    std::string failure;
    bool started = false;
    if (simulate(path_exe, input_file, false, failure, started)) return true;
    if (!started) throw std::runtime_error(failure);
    run_msg(gui, failure, Severity::Error);
    return false;
}

bool run_SES_batch(const std::string& path_exe, const std::string& input_file) {
    std::string failure;
    bool started = false;
    if (simulate(path_exe, input_file, true, failure, started)) return true;
    // Batch runs only log the failure text; the caller sees false.
    log_info(failure);
    return false;
}

// Wraps each library step in a profiling scope. A caller can pass its own PipelineSteps, in which
// any member may differ.
PipelineSteps PipelineSteps::defaults() {
    PipelineSteps s;
    s.run_ses = [](const std::string& exe, const std::string& input, StatusSink* gui) {
        return run_SES(exe, input, gui);
    };
    s.run_ses_batch = [](const std::string& exe, const std::string& input) { return run_SES_batch(exe, input); };
    s.worker_processes = true;
    s.parse_file = [](const fs::path& file, StatusSink* gui, std::string_view conversion) {
        KV_PROFILE_SCOPE("parse_file");
        return ::kv::parse_file(file, gui, conversion);
    };
    s.save_h5_file = [](const Data& data, const Meta& meta, const Settings& settings) {
        KV_PROFILE_SCOPE("save_h5_file");
        return ::kv::save_h5_file(data, meta, &settings);
    };
    s.read_h5_file = [](const fs::path& file) {
        KV_PROFILE_SCOPE("read_h5_file");
        return ::kv::read_h5_file(file);
    };
    s.create_visio = [](Settings& st, const Data& d, Meta& m, StatusSink* g) {
        KV_PROFILE_SCOPE("create_visio");
        ::kv::create_visio(st, d, m, g);
    };
    s.create_excel = [](Settings& st, const Data& d, Meta& m, StatusSink* g) {
        KV_PROFILE_SCOPE("create_excel");
        ::kv::create_excel(st, d, m, g);
    };
    s.create_route_excel = [](Settings& st, const Data& d, Meta& m, StatusSink* g) {
        KV_PROFILE_SCOPE("create_route_excel");
        ::kv::create_route_excel(st, d, m, g);
    };
    s.create_plots = [](Settings& st, const Data& d, Meta& m, StatusSink* g) {
        KV_PROFILE_SCOPE("create_plots");
        ::kv::create_plots(st, d, m, g);
    };
    s.create_excel_summary = [](Settings& st, StatusSink* g) {
        KV_PROFILE_SCOPE("create_excel_summary");
        ::kv::create_excel_summary(st, g);
    };
    return s;
}

void single_sim(Settings& settings, StatusSink* gui, const PipelineSteps& steps) {
    KV_PROFILE_SCOPE("single_sim");
    // The reader thread count changes only for an integer of at least 1; otherwise the current
    // setting stays.
    if (const Value* v = settings.get("reader_threads"); v && v->is_int() && v->as_int() >= 1)
        set_reader_threads(static_cast<unsigned>(v->as_int()));
    std::vector<std::string> files = settings_texts(settings, "ses_output_str");
    if (files.empty()) throw std::runtime_error("no file to process: ses_output_str is empty");
    std::string file_type = settings_text(settings, "file_type");

    if (file_type == "input_file") {
        const std::string input = files.front();
        run_msg(gui, "Running SES Simulation for " + file_name_of(input));
        std::string exe = settings_text(settings, "path_exe");
        const std::string output = output_from_input(input, exe);
        // The stamp is taken before the run so that an earlier output of the same name can be told
        // apart afterwards.
        const OutputStamp before = stamp_output(path_from_utf8(output));
        bool simulated = steps.run_ses(exe, input, gui);
        if (simulated) {
            // SES can end with success and write nothing; an older output
            // file beside the input must not pass for this run's.
            if (std::string why = unwritten_output(path_from_utf8(output), before); !why.empty()) {
                run_note(gui, why, Severity::Error);
                simulated = false;
            }
        }
        if (!simulated) {
            run_msg(gui, "Post-processing is stopped for " + input + ".\n", Severity::Error);
            return;
        }
        // The output path replaces the first entry, so the parsing below and the caller's settings
        // refer to the results file instead of the input file.
        Value* list = settings.get("ses_output_str");
        List updated = list && list->is_list() ? list->as_list() : List{};
        if (updated.empty()) updated.emplace_back();
        updated.front() = Value(output);
        settings.set("ses_output_str", Value(std::move(updated)));
        settings.set("file_type", Value("output_file"));
        file_type = "output_file";
    }

    bool any_product = false;
    for (const auto& p : settings_texts(settings, "output"))
        if (!p.empty()) any_product = true;
    // With no product requested, the run ends here, even after a simulation.
    if (!any_product) return;

    const std::string file = settings_texts(settings, "ses_output_str").front();
    const std::string name = file_name_of(file);

    Results results;
    int failed_steps = 0;
    if (file_type == "output_file") {
        results = steps.parse_file(path_from_utf8(file), gui, settings_text(settings, "output_conversion"));
        if (output_has(settings, "H5_file")) {
            const int errors_before = status_counts().errors;
            try {
                // A false return from save_h5_file writes no line; only a thrown error or an error
                // reported inside it counts as a failed step.
                if (steps.save_h5_file(results.data, results.meta, settings))
                    run_msg(gui, "Created H5 File for " + name + ".");
            } catch (const std::exception& e) {
                run_msg(gui, "ERROR creating H5 File for " + name + ": " + e.what(), Severity::Error);
            }
            if (status_counts().errors > errors_before) ++failed_steps;
        }
    } else if (file_type == "H5_file") {
        results = steps.read_h5_file(path_from_utf8(file));
    } else {
        throw std::runtime_error("unknown file type '" + file_type + "'");
    }

    // An empty parse stops before any product; the reader's warnings still print, with zero failed
    // steps passed in.
    if (results.data.empty()) {
        report_outcome(gui, results.notes, 0);
        run_msg(gui, "Error parsing data", Severity::Error);
        return;
    }

    // Failure lines name the file each product is made from (or the file
    // it would have been written to).
    const std::string source = meta_text(results.meta, "file_path").value_or(file);
    if (output_has(settings, "Visio"))
        guarded(gui, "ERROR creating Visio file for " + name + ". Try closing the and process again", false,
                "Diagram of " + source, failed_steps,
                [&] { steps.create_visio(settings, results.data, results.meta, gui); });
    if (output_has(settings, "Excel")) {
        std::string workbook;
        try {
            // If the results path cannot be derived from the metadata, the line names the stem of
            // the listed file with .xlsx in the same folder, e.g. run/tunnel.OUT gives
            // run/tunnel.xlsx.
            workbook = utf8_of(get_results_path2(results.meta, ".xlsx"));
        } catch (const std::exception&) {
            workbook =
                utf8_of(path_from_utf8(file).parent_path() / path_from_utf8(utf8_stem(path_from_utf8(file)) + ".xlsx"));
        }
        guarded(gui, "ERROR creating Excel file " + workbook + ".  Try closing this file in excel and process again",
                false, "Results workbook " + workbook, failed_steps,
                [&] { steps.create_excel(settings, results.data, results.meta, gui); });
    }
    if (output_has(settings, "Route"))
        guarded(gui, "Error creating Route Data Excel Files", false, "Route workbook of " + source, failed_steps,
                [&] { steps.create_route_excel(settings, results.data, results.meta, gui); });
    if (output_has(settings, "Plots"))
        guarded(gui, "ERROR creating plots for " + name + ".", false, "Plots of " + source, failed_steps, [&] {
            // create_plots may be empty in PipelineSteps; throwing here reports that as this
            // step's failure.
            if (!steps.create_plots) throw std::runtime_error("plots are not part of this build");
            steps.create_plots(settings, results.data, results.meta, gui);
        });
    // The summary works from the settings alone, loading every listed run itself instead of the
    // parsed `results`.
    if (output_has(settings, "Summary"))
        guarded(gui, "Error creating Summary Excel Files: ", true, "Segment summary", failed_steps,
                [&] { steps.create_excel_summary(settings, gui); });

    // The closing report comes before "DONE!", so the summary line ends the detailed output.
    report_outcome(gui, results.notes, failed_steps);
    run_msg(gui, "DONE!");
}

}  // namespace kv
