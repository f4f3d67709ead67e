/*
 * Runs a batch of files through a plan of steps (a simulation, reading the output, then four
 * report products), then runs the analyses over all results files, and reports progress on the
 * console. create_process_settings turns the settings into the plan and into each status row's
 * starting values. single_process walks one file through the planned steps. It publishes the
 * file's row into a mutex-guarded BatchState that all tasks share, and records errors and results
 * files there. run_batch_console picks a runner (cluster, local worker pool or in-process) and
 * runs the tasks while a ProgressLine redraws a one-line status. Unless Ctrl-C stopped the batch,
 * it then runs run_analyses over the sorted results files.
 */
#include "KV_batch.h"

#include "KV_batch_pool.h"
#include "KV_batch_slurm.h"
#include "KV_paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "KV_file_tools.h"
#include "KV_log.h"
#include "KV_process.h"
#include "KV_text.h"

namespace kv {

namespace fs = std::filesystem;

// ---- The step plan ---------------------------------------------------------------

bool ProcessSettings::planned(BatchStep step) const {
    // Maps each step to its flag; the final return false covers a value outside the enum.
    switch (step) {
        case BatchStep::Simulation:
            return simulation;
        case BatchStep::ReadOutput:
            return read_output;
        case BatchStep::Visio:
            return visio;
        case BatchStep::Excel:
            return excel;
        case BatchStep::Route:
            return route;
        case BatchStep::Plots:
            return plots;
    }
    return false;
}

// Each bool adds 0 or 1, so this counts the planned steps; output files with only "Excel"
// requested give read_output + excel = 2.
int ProcessSettings::steps_per_file() const { return simulation + read_output + visio + excel + route + plots; }

ProcessSettings create_process_settings(const Settings& settings) {
    ProcessSettings plan;
    const std::string file_type = settings_text(settings, "file_type");
    // A simulation is planned only for input files; for output files the simulation column starts
    // as "-".
    plan.simulation = file_type == "input_file";
    plan.visio = output_has(settings, "Visio");
    plan.excel = output_has(settings, "Excel");
    plan.route = output_has(settings, "Route");
    plan.plots = output_has(settings, "Plots");
    // Reading is needed by every product made from results, and on its own for output files or
    // when an H5 file is requested.
    plan.read_output = file_type == "output_file" || output_has(settings, "H5_file") || plan.visio || plan.excel ||
                       plan.route || plan.plots;
    // Column 0 is the name and Row::set indexes the row by the BatchStep value, so the step flags
    // here must follow the step values' order.
    plan.process_status_start_values = {"name"};
    for (bool p : {plan.simulation, plan.read_output, plan.visio, plan.excel, plan.route, plan.plots})
        plan.process_status_start_values.emplace_back(p ? kQueued : "-");
    return plan;
}

// ---- The shared state ---------------------------------------------------------------

void BatchState::queue(const std::vector<std::string>& stems) {
    std::lock_guard lock(mutex_);
    // Appends as given; a duplicate stem stays twice and needs two start calls to leave the queue.
    queued_files_.insert(queued_files_.end(), stems.begin(), stems.end());
}

void BatchState::start(const std::string& stem) {
    std::lock_guard lock(mutex_);
    // Removes only the first match; a stem not in the queue is ignored.
    auto it = std::find(queued_files_.begin(), queued_files_.end(), stem);
    if (it != queued_files_.end()) queued_files_.erase(it);
}

void BatchState::publish(int worker, const StatusRow& row) {
    std::lock_guard lock(mutex_);
    // Keyed by worker, so a worker's next file overwrites its previous row; done_files keeps the
    // record of files that ended.
    processing_dictionary_[worker] = row;
}

void BatchState::finish(const std::string& stem) {
    std::lock_guard lock(mutex_);
    done_files_.push_back(stem);
}

// The callback is called after the lock is released, so it never runs while the mutex is held.
void BatchState::add_error(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        error_messages_.push_back(text);
    }
    if (on_error) on_error(text);
}

void BatchState::add_results_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    kv_file_paths_.push_back(path);
}

// Each getter returns a snapshot taken under the lock, so callers can use it while workers go on
// publishing.
std::vector<std::string> BatchState::queued_files() const {
    std::lock_guard lock(mutex_);
    return queued_files_;
}

std::map<int, StatusRow> BatchState::processing_dictionary() const {
    std::lock_guard lock(mutex_);
    return processing_dictionary_;
}

std::vector<std::string> BatchState::done_files() const {
    std::lock_guard lock(mutex_);
    return done_files_;
}

std::vector<std::string> BatchState::error_messages() const {
    std::lock_guard lock(mutex_);
    return error_messages_;
}

std::vector<std::string> BatchState::kv_file_paths() const {
    std::lock_guard lock(mutex_);
    return kv_file_paths_;
}

// Polls once a second with no timeout; a task waits for as long as the pause lasts.
void pause_check(const TaskState& state) {
    while (state.paused()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- One file ------------------------------------------------------------------------

namespace {

// A task's row and the publishing of its changes.
class Row {
public:
    // Publishes at once, so the worker's row shows the new file before any step starts.
    Row(TaskState& state, int worker, const ProcessSettings& plan, const std::string& stem)
        : state_(state), worker_(worker), row_(plan.process_status_start_values) {
        row_[0] = stem;
        state_.publish(worker_, row_);
    }
    void set(BatchStep step, std::string_view status) {
        // Every status change republishes the whole row for this worker.
        row_[static_cast<std::size_t>(step)] = std::string(status);
        state_.publish(worker_, row_);
    }

private:
    TaskState& state_;
    int worker_;
    StatusRow row_;
};

// Runs one report step. The step may throw or report its own failure as an
// error line; either way the failure's text is returned, else nothing.
template <class Fn>
std::optional<std::string> report_step(Fn&& fn) {
    // A step that only logs an error without throwing is caught by comparing the error count
    // before and after; its text is then the last error logged.
    const int errors_before = status_counts().errors;
    try {
        fn();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (status_counts().errors > errors_before) return last_error_text();
    return std::nullopt;
}

}  // namespace

void single_process(const std::string& file_path, const ProcessSettings& plan, Settings settings, TaskState& state,
                    int worker, const PipelineSteps& steps) {
    // Checked before anything else, so a paused batch starts no new file.
    pause_check(state);
    const std::string stem = utf8_stem(path_from_utf8(file_path));
    // The file leaves the queued list before its row appears.
    state.start(stem);
    Row row(state, worker, plan, stem);
    std::string path = file_path;
    std::string file_type = settings_text(settings, "file_type");
    log_debug("Task " + stem + ": started");

    if (plan.simulation) {
        pause_check(state);
        row.set(BatchStep::Simulation, kProcessing);
        log_debug("Task " + stem + ": simulation started");
        const std::string exe = settings_text(settings, "path_exe");
        const std::string output = output_from_input(path, exe);
        // Stamped before the run, so unwritten_output can tell output written now from an older
        // file.
        const OutputStamp before = stamp_output(path_from_utf8(output));
        if (!steps.run_ses_batch(exe, path)) {
            log_debug("Task " + stem + ": simulation failed");
            row.set(BatchStep::Simulation, kFailed);
            state.add_error(stem + ": SES simulation failed");
            // Returns without finish, so the file is not among done_files and its later steps keep
            // their queued status.
            return;
        }
        // SES can end with success and write nothing: an older output file
        // must not pass for this run's.
        if (std::string why = unwritten_output(path_from_utf8(output), before); !why.empty()) {
            log_debug("Task " + stem + ": " + why);
            row.set(BatchStep::Simulation, kFailed);
            state.add_error(stem + ": SES simulation failed - " + why);
            return;
        }
        // From here the task treats the simulation's output as an output file; settings is this
        // task's by-value parameter, so the changes stay within this file.
        path = output;
        file_type = "output_file";
        settings.set("file_type", Value(file_type));
        settings.set("ses_output_str", Value(List{Value(path)}));
        row.set(BatchStep::Simulation, kDone);
    }

    Results results;
    if (plan.read_output) {
        pause_check(state);
        row.set(BatchStep::ReadOutput, kProcessing);
        log_debug("Task " + stem + ": reading started");
        try {
            // An H5 file is already a results file and is recorded as it is; other files are
            // parsed and may be saved as H5.
            if (file_type == "H5_file") {
                results = steps.read_h5_file(path_from_utf8(path));
                state.add_results_file(path);
            } else {
                results = steps.parse_file(path_from_utf8(path), nullptr, settings_text(settings, "output_conversion"));
                // No tables counts as a read failure and goes to the catch below.
                if (results.data.empty()) throw std::runtime_error("no result tables were read");
                if (output_has(settings, "H5_file") || output_has(settings, "Average")) {
                    // A results file that was not written must not be
                    // reported as saved, nor read by the analyses.
                    std::optional<std::string> failure = report_step([&] {
                        if (!steps.save_h5_file(results.data, results.meta, settings))
                            throw std::runtime_error(last_error_text());
                    });
                    if (failure) {
                        log_debug("Task " + stem + ": results file not saved: " + *failure);
                        state.add_error(stem + ": Error saving results file - " + *failure);
                    } else {
                        // Only a saved file is recorded; a failed save is a batch error, but
                        // reading still counts as done.
                        state.add_results_file(utf8_of(get_results_path2(results.meta, ".H5")));
                    }
                }
            }
        } catch (const std::exception& e) {
            log_debug("Task " + stem + ": reading failed: " + e.what());
            row.set(BatchStep::ReadOutput, kFailed);
            state.add_error(stem + ": Error parsing file - " + e.what());
            return;
        }
        row.set(BatchStep::ReadOutput, kDone);
        // What the file lacked: an incomplete run counts as an error of the
        // batch; warnings about a complete run are shown.
        for (const std::string& w : results.notes.warnings) {
            if (results.notes.complete)
                run_note(nullptr, w, Severity::Warning);
            else
                state.add_error(stem + ": Incomplete output file - " + w);
        }
    }

    // One entry per product in column order; `make` points into steps, so an empty function means
    // the product is not in this build.
    struct Product {
        BatchStep step;
        const char* failure;
        const std::function<void(Settings&, const Data&, Meta&, StatusSink*)>* make;
    };
    const Product products[] = {
        {BatchStep::Visio, ": Error creating Visio - ", &steps.create_visio},
        {BatchStep::Excel, ": Error creating Excel - ", &steps.create_excel},
        {BatchStep::Route, ": Error creating Route - ", &steps.create_route_excel},
        {BatchStep::Plots, ": Error creating Plots - ", &steps.create_plots},
    };
    for (const Product& p : products) {
        if (!plan.planned(p.step)) continue;
        pause_check(state);
        // An empty function is marked failed instead of being called.
        if (!*p.make) {
            row.set(p.step, kFailed);
            state.add_error(stem + p.failure + "this product is not part of this build");
            continue;
        }
        row.set(p.step, kProcessing);
        std::optional<std::string> failure =
            report_step([&] { (*p.make)(settings, results.data, results.meta, nullptr); });
        if (failure) {
            log_debug("Task " + stem + ": " + std::string(kStatusColumns[static_cast<std::size_t>(p.step)]) +
                      " failed: " + *failure);
            row.set(p.step, kFailed);
            state.add_error(stem + p.failure + *failure);
        } else {
            row.set(p.step, kDone);
        }
    }
    // Reached whenever simulation and reading succeeded, whether or not any product failed.
    state.finish(stem);
    log_debug("Task " + stem + ": ended");
}

// ---- After the tasks ---------------------------------------------------------------------

std::vector<std::string> sorted_results_paths(std::vector<std::string> paths) {
    // Compares path components one by one, lower-cased in ASCII, so "B/x.h5" sorts after "a/y.h5";
    // as text, "run10" comes before "run2". The stable sort keeps equal keys in their given order.
    const auto key = [](const std::string& p) {
        std::vector<std::string> parts;
        for (const auto& part : path_from_utf8(p)) parts.push_back(to_lower_ascii(utf8_of(part)));
        return parts;
    };
    std::stable_sort(paths.begin(), paths.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return paths;
}

namespace {

// One analysis, guarded: a failure (thrown, or reported as an error line)
// adds its text to the batch's errors and shows its dialog.
void analysis(const char* label, const std::function<void(Settings&, StatusSink*)>& step, Settings& settings,
              BatchState& state, Dialogs& dialogs, const std::function<void(const std::string&)>& progress,
              const char* error_prefix, const char* dialog_title, const char* dialog_text) {
    progress(label);
    std::optional<std::string> failure;
    // A missing analysis counts as a failure with its own text, so it is reported like a thrown
    // one.
    if (!step)
        failure = std::string("this analysis is not available in this build");
    else
        failure = report_step([&] { step(settings, nullptr); });
    if (!failure) return;
    state.add_error(error_prefix + *failure);
    dialogs.error(dialog_title, dialog_text + *failure);
}

}  // namespace

void run_analyses(Settings& settings, BatchState& state, Dialogs& dialogs, const AnalysisSteps& analyses,
                  const std::function<void(const std::string&)>& progress) {
    // Rebuilt at each use from the state's current list of results files.
    const auto sorted_list = [&] {
        List list;
        for (const std::string& p : sorted_results_paths(state.kv_file_paths())) list.emplace_back(p);
        return Value(std::move(list));
    };
    log_debug("Pool ended; results files: " + sorted_list().repr());
    if (output_has(settings, "Average")) {
        // Each branch that sets ses_output_str puts the sorted results list there first; the
        // summary sets nothing, so it reads whatever is there when it runs.
        settings.set("ses_output_str", sorted_list());
        analysis("Post-processing: Creating average output...", analyses.average_outputs, settings, state, dialogs,
                 progress, "CRITICAL: Error with averaging - ", "Averaging Error",
                 "Failed to create average output:\n\n");
    }
    if (output_has(settings, "Compare")) {
        settings.set("ses_output_str", sorted_list());
        analysis("Post-processing: Comparing output...", analyses.compare_outputs, settings, state, dialogs, progress,
                 "CRITICAL: Error with comparing - ", "Comparing Error", "Failed to compare output:\n\n");
    }
    if (output_has(settings, "Summary"))
        analysis("Post-processing: Creating summary output...", analyses.create_excel_summary, settings, state, dialogs,
                 progress, "CRITICAL: Error creating summary - ", "Summary Error",
                 "Failed to create summary output:\n\n");
    // Overlays of several runs; one run's plots were drawn by its task.
    if (output_has(settings, "Plots") && state.kv_file_paths().size() > 1) {
        settings.set("ses_output_str", sorted_list());
        analysis("Post-processing: Creating overlay plots...", analyses.create_overlay_plots, settings, state, dialogs,
                 progress, "CRITICAL: Error creating overlay plots - ", "Plots Error",
                 "Failed to create overlay plots:\n\n");
    }
}

// ---- Progress -------------------------------------------------------------------------

ProgressTracker::ProgressTracker(std::size_t files, const ProcessSettings& plan)
    : steps_per_file_(plan.steps_per_file()), total_work_units_(static_cast<int>(files) * plan.steps_per_file()) {}

double ProgressTracker::get_progress_percentage() const {
    // A plan with no steps or no files reports 100 rather than dividing by zero.
    if (total_work_units_ == 0) return 100.0;
    return static_cast<double>(completed_work_units) / total_work_units_ * 100.0;
}

std::string ProgressTracker::get_progress_text() const {
    char percent[32];
    // One decimal: 3 of 8 units gives "3/8 tasks (37.5%)".
    std::snprintf(percent, sizeof percent, "%.1f", get_progress_percentage());
    return std::to_string(completed_work_units) + "/" + std::to_string(total_work_units_) + " tasks (" + percent + "%)";
}

int ProgressTracker::calculate_progress_from_status(const std::map<int, StatusRow>& rows,
                                                    int finished_not_shown) const {
    // Files that ended and no longer have a shown row count with all their steps; the rows shown
    // add their kDone cells.
    int done = finished_not_shown * steps_per_file_;
    for (const auto& [worker, row] : rows)
        for (std::size_t i = 1; i < row.size() && i <= 5; ++i)
            if (row[i] == kDone) ++done;
    return done;
}

void ProgressTracker::refresh(const BatchState& state) {
    const std::map<int, StatusRow> rows = state.processing_dictionary();
    const std::vector<std::string> done = state.done_files();
    int shown_and_done = 0;
    for (const auto& [worker, row] : rows)
        if (!row.empty() && std::find(done.begin(), done.end(), row[0]) != done.end()) ++shown_and_done;
    completed_work_units = calculate_progress_from_status(rows, static_cast<int>(done.size()) - shown_and_done);
}

// ---- The console's progress line ----------------------------------------------------------

std::string elapsed_text(std::chrono::seconds elapsed) {
    // Negative durations show as zero; 3725 s gives "1:02:05" and 125 s gives "2:05".
    const long long total = std::max<long long>(elapsed.count(), 0);
    char text[48];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::optional<std::chrono::seconds> time_left_estimate(std::chrono::seconds elapsed, std::size_t files_ended,
                                                       std::size_t files, int steps_done, int steps) {
    // Uses the fraction of ended files, and falls back to the fraction of steps until the first
    // file ends.
    double fraction = 0;
    if (files_ended > 0 && files > 0)
        fraction = static_cast<double>(std::min(files_ended, files)) / static_cast<double>(files);
    else if (steps_done > 0 && steps > 0)
        fraction = static_cast<double>(std::min(steps_done, steps)) / static_cast<double>(steps);
    // No estimate before any progress, or within the first second.
    if (fraction <= 0 || elapsed.count() <= 0) return std::nullopt;
    // Straight-line extrapolation: 60 s elapsed with 1 of 4 files ended gives 60 × 0.75 / 0.25 =
    // 180 s left.
    const double left = static_cast<double>(elapsed.count()) * (1.0 - fraction) / fraction;
    return std::chrono::seconds(static_cast<long long>(left + 0.5));
}

std::string progress_line_text(const std::string& progress, const std::map<int, StatusRow>& rows,
                               const std::vector<std::string>& done, std::chrono::seconds elapsed,
                               std::optional<std::chrono::seconds> left) {
    std::string running;
    for (const auto& [worker, row] : rows) {
        // Skips rows whose file has ended; for each other worker, the first step in kProcessing is
        // named.
        if (row.empty() || std::find(done.begin(), done.end(), row[0]) != done.end()) continue;
        for (std::size_t i = 1; i < row.size() && i < kStatusColumns.size(); ++i) {
            if (row[i] != kProcessing) continue;
            running += (running.empty() ? "" : ", ") + row[0] + " (" + std::string(kStatusColumns[i]) + ")";
            break;
        }
    }
    std::string text =
        progress + "; running: " + (running.empty() ? "-" : running) + "; elapsed " + elapsed_text(elapsed);
    if (left) text += "; about " + elapsed_text(*left) + " left";
    return text;
}

namespace {

bool error_is_terminal() {
#ifdef _WIN32
    // Descriptor 2 is standard error, where the progress line is drawn.
    return _isatty(2) != 0;
#else
    return isatty(2) == 1;
#endif
}

std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A stream buffer in front of another that removes the progress line from
// the terminal before the other output it passes on.
class ClearingBuffer : public std::streambuf {
public:
    ClearingBuffer(std::streambuf* target, ProgressLine& line) : target_(target), line_(line) {}

protected:
    int_type overflow(int_type c) override {
        // An end-of-file request is passed on as success without touching the line.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        // Clearing does nothing unless the line is currently shown.
        line_.clear();
        return target_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        line_.clear();
        return target_->sputn(s, n);
    }
    // A flush goes straight through and leaves the line in place.
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    ProgressLine& line_;
};

}  // namespace

// The run's streams in front of standard output and error, while the line
// is on a terminal.
struct ProgressLine::Clearing {
    // All three streams write through ClearingBuffers wrapped around the original cout and cerr
    // buffers; notes and log both go to standard error. The buffers are declared before the
    // streams, so they exist when the streams are built.
    Clearing(ProgressLine& line)
        : out(std::cout.rdbuf(), line),
          err(std::cerr.rdbuf(), line),
          out_stream(&out),
          note_stream(&err),
          log_stream(&err) {}
    ClearingBuffer out, err;
    std::ostream out_stream, note_stream, log_stream;
};

ProgressLine::ProgressLine(const BatchState& state, ProgressTracker& tracker,
                           std::chrono::steady_clock::duration period)
    : state_(state),
      tracker_(tracker),
      period_(period),
      start_(std::chrono::steady_clock::now()),
      next_(start_ + period),
      terminal_(error_is_terminal()) {
    // Not a terminal: no streams are redirected, and tick writes each status as a note line
    // instead.
    if (!terminal_) return;
    clearing_ = std::make_unique<Clearing>(*this);
    set_console_stream(&clearing_->out_stream);
    set_note_stream(&clearing_->note_stream);
    set_log_stream(&clearing_->log_stream);
}

// Hands the streams back before clearing_ and its buffers are destroyed, then removes a line that
// is still shown.
ProgressLine::~ProgressLine() {
    if (!clearing_) return;
    set_console_stream(nullptr);
    set_note_stream(nullptr);
    set_log_stream(nullptr);
    clear();
}

void ProgressLine::clear() {
    if (!shown_) return;
    shown_ = false;
    // A carriage return goes back to column 0 and ESC [K erases to the end of the line.
    std::cerr << "\r\033[K" << std::flush;
}

void ProgressLine::tick() {
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most once per period however often the runner calls; next_ counts from now, so
    // late calls do not bunch up.
    if (now < next_) return;
    next_ = now + period_;
    tracker_.refresh(state_);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    const std::vector<std::string> done = state_.done_files();
    // total_work_units / per_file gives back the file count; the minimum of 1 keeps a plan with no
    // steps from dividing by zero.
    const int per_file = std::max(1, tracker_.steps_per_file());
    const auto left =
        time_left_estimate(elapsed, done.size(), static_cast<std::size_t>(tracker_.total_work_units() / per_file),
                           tracker_.completed_work_units, tracker_.total_work_units());
    const std::string text =
        "kelvane: " + clock_text() + " " +
        progress_line_text(tracker_.get_progress_text(), state_.processing_dictionary(), done, elapsed, left);
    if (!terminal_) {
        write_note_text(text + "\n");
        return;
    }
    // Standard output first, so that nothing of it comes after the line.
    std::cout << std::flush;
    std::cerr << "\r\033[K" << text << std::flush;
    shown_ = true;
}

// ---- The console's batch ---------------------------------------------------------------

std::vector<std::string> earlier_analysis_warnings(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const std::string& f : files) {
        const std::string name = utf8_filename(path_from_utf8(f));
        for (const char* kind : {"Mean of ", "Max of ", "Min of "}) {
            // At most one warning per file: the loop breaks at the first prefix that matches.
            if (!name.starts_with(kind)) continue;
            out.push_back(f + ": its name starts with \"" + kind +
                          "\", as the results of an earlier average do; an average listed among the runs it was "
                          "made from counts them twice. Leave it out unless it is a run of its own.");
            break;
        }
    }
    return out;
}

void remove_visio_open(Settings& settings) {
    Value* output = settings.get("output");
    // Without an output list there is nothing to remove.
    if (!output || !output->is_list()) return;
    List& list = output->as_list();
    // Erase-remove drops every "visio_open" text entry and keeps the others in order.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Value& v) { return v.is_text() && v.as_text() == "visio_open"; }),
               list.end());
}

void show_closing_dialog(Dialogs& dialogs, std::size_t errors) {
    if (errors > 0) {
        dialogs.error("Post-processing complete with " + std::to_string(errors) + " error(s)",
                      "Processing finished with " + std::to_string(errors) + " error(s).\n" +
                          "Check the 'Errors' section above for details.\n\n" +
                          "Click 'Okay' to return to main screen.");
    } else {
        dialogs.info("Post-processing complete.",
                     "All files processed successfully!\n\nClick 'Okay' to return to main screen.");
    }
}

int run_batch_console(Settings& settings, Dialogs& dialogs, const PipelineSteps& steps, const AnalysisSteps& analyses) {
    // With worker_processes set, a cluster run is used when the settings ask for it; with "detach"
    // true the batch is only submitted, and that call's status is returned.
    if (steps.worker_processes && uses_slurm(settings)) {
        const Value* detach = settings.get("detach");
        if (detach && detach->is_bool() && detach->as_bool()) return submit_detached_batch(settings);
        SlurmRunner cluster(slurm_options(settings));
        return run_batch_console(settings, dialogs, cluster, analyses);
    }
    // Each branch calls the runner overload, so every batch runs through the same body.
    if (steps.worker_processes) {
        LocalWorkerPool pool(pool_options(settings));
        return run_batch_console(settings, dialogs, pool, analyses);
    }
    InProcessRunner here(steps);
    return run_batch_console(settings, dialogs, here, analyses);
}

int run_batch_console(Settings& settings, Dialogs& dialogs, TaskRunner& runner, const AnalysisSteps& analyses) {
    run_msg(nullptr, "Processing multiple files, openning monitor window.");
    remove_visio_open(settings);
    const ProcessSettings plan = create_process_settings(settings);
    const std::vector<std::string> files = settings_texts(settings, "ses_output_str");
    BatchState state;
    // Each error is also shown as a note the moment it is recorded.
    state.on_error = [](const std::string& text) { run_note(nullptr, text, Severity::Error); };
    std::vector<std::string> stems;
    for (const std::string& f : files) stems.push_back(utf8_stem(path_from_utf8(f)));
    for (const std::string& w : earlier_analysis_warnings(files)) run_note(nullptr, w, Severity::Warning);
    state.queue(stems);

    ProgressTracker tracker(files.size(), plan);
    log_debug("Pool started with " + runner.describe(files.size()) + " for " + std::to_string(files.size()) + " files");
    std::size_t ended = 0;
    bool stopped = false;
    {
        // While the files run, the first Ctrl-C stops the batch gracefully.
        struct GracefulInterrupt {
            GracefulInterrupt() { begin_graceful_interrupt(); }
            ~GracefulInterrupt() { end_graceful_interrupt(); }
        } graceful;
        ProgressLine line(state, tracker);
        // The runner calls tick during the run; it is reset afterwards because line is destroyed
        // at the end of this block.
        runner.tick = [&line] { line.tick(); };
        // Called as each file ends: refreshes the counts and prints "file k of n" with the
        // progress text.
        runner.run_tasks(files, plan, settings, state, [&](const std::string& stem) {
            tracker.refresh(state);
            run_note(nullptr,
                     "file " + std::to_string(++ended) + " of " + std::to_string(files.size()) + " (" + stem +
                         ") ended; " + tracker.get_progress_text(),
                     Severity::Info);
        });
        runner.tick = nullptr;
        // Read inside the block, before the guard's destructor ends the graceful interrupt.
        stopped = graceful_stop_requested();
    }
    if (stopped) {
        // The min keeps the count from wrapping if more files ended than were given; 10 files with
        // 4 ended gives 6 not run.
        const std::size_t not_run = files.size() - std::min(ended, files.size());
        run_note(nullptr,
                 "the batch was stopped by Ctrl-C: " + std::to_string(not_run) + " of " + std::to_string(files.size()) +
                     (files.size() == 1 ? " file" : " files") + (not_run == 1 ? " was" : " were") +
                     " not run; the analyses were skipped.",
                 Severity::Warning);
        // A stopped batch returns 1 without analyses or the closing dialog.
        return 1;
    }
    const auto progress = [](const std::string& text) { run_note(nullptr, text, Severity::Info); };
    run_analyses(settings, state, dialogs, analyses, progress);
    // Analyses are not work units, so progress is set to full once they have run.
    tracker.completed_work_units = tracker.total_work_units();
    progress("Complete! " + tracker.get_progress_text());

    // This count includes errors from the analyses as well as from the tasks.
    const std::size_t n = state.error_messages().size();
    show_closing_dialog(dialogs, n);
    run_msg(nullptr, "Post processing completed.\n");
    if (n == 0) return 0;
    run_note(nullptr,
             std::to_string(n) + (n == 1 ? " error" : " errors") +
                 " in the batch (see above); the exit "
                 "status is 1.",
             Severity::Error);
    return 1;
}

}  // namespace kv
