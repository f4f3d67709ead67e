// Many files in one run: the step plan of a batch, its shared state, the
// per-file task and the analyses that follow the tasks. No window here: the
// console and the monitor window both show this state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KV_run.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// ---- The step plan ---------------------------------------------------------------

// The per-file steps, in their order in a status row (after the name).
enum class BatchStep { Simulation = 1, ReadOutput = 2, Visio = 3, Excel = 4, Route = 5, Plots = 6 };
inline constexpr std::array<std::string_view, 7> kStatusColumns = {"name",  "Simulation", "Read Output", "Visio",
                                                                   "Excel", "Route",      "Plots"};

struct ProcessSettings {
    bool simulation = false;
    bool read_output = false;
    bool visio = false;
    bool excel = false;
    bool route = false;
    bool plots = false;
    // "name", then "Queued" for each planned step and "-" for the others.
    std::vector<std::string> process_status_start_values;

    bool planned(BatchStep step) const;
    // The number of planned steps.
    int steps_per_file() const;
};

// The plan for every file of a batch, from the run settings.
ProcessSettings create_process_settings(const Settings& settings);

// The status words of a row.
inline constexpr std::string_view kQueued = "Queued", kProcessing = "Processing", kDone = "Done", kFailed = "Failed";
using StatusRow = std::vector<std::string>;

// ---- The shared state ---------------------------------------------------------------

// What a task reports to its batch and asks of it. The batch's own state
// (below) is one; a worker process has another that passes every operation
// to the parent, which holds the state. Each operation is atomic by itself.
class TaskState {
public:
    virtual ~TaskState() = default;
    // Removes one occurrence of the stem from the queued files.
    virtual void start(const std::string& stem) = 0;
    // Replaces the row of a worker whole.
    virtual void publish(int worker, const StatusRow& row) = 0;
    virtual void finish(const std::string& stem) = 0;
    virtual void add_error(const std::string& text) = 0;
    virtual void add_results_file(const std::string& path) = 0;
    // True while the batch is paused.
    virtual bool paused() const = 0;
};

// What every task reports and the views read. Each operation is atomic by
// itself; no lock spans two of them.
class BatchState : public TaskState {
public:
    // Called (on the caller's thread, outside the state's lock) for each
    // error text as it is added, so that a view can show it at once.
    std::function<void(const std::string&)> on_error;

    void queue(const std::vector<std::string>& stems);
    void start(const std::string& stem) override;
    void publish(int worker, const StatusRow& row) override;
    void finish(const std::string& stem) override;
    void add_error(const std::string& text) override;
    void add_results_file(const std::string& path) override;
    bool paused() const override { return pause_value.load() == 1; }

    std::vector<std::string> queued_files() const;
    std::map<int, StatusRow> processing_dictionary() const;
    std::vector<std::string> done_files() const;
    std::vector<std::string> error_messages() const;
    std::vector<std::string> kv_file_paths() const;

    // 1 while paused.
    std::atomic<int> pause_value{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> queued_files_;
    std::map<int, StatusRow> processing_dictionary_;
    std::vector<std::string> done_files_;
    std::vector<std::string> error_messages_;
    std::vector<std::string> kv_file_paths_;
};

// Returns when the batch is not paused (looks again every second).
void pause_check(const TaskState& state);

// ---- One file ------------------------------------------------------------------------

// Takes one file through the planned steps, publishing every status change
// under `worker`; failures become error texts of the form
// "<stem>: SES simulation failed". `settings` is the task's own copy.
void single_process(const std::string& file_path, const ProcessSettings& plan, Settings settings, TaskState& state,
                    int worker, const PipelineSteps& steps = PipelineSteps::defaults());

// ---- After the tasks ---------------------------------------------------------------------

// The analyses over the results files of a batch.
struct AnalysisSteps {
    std::function<void(Settings&, StatusSink*)> average_outputs;
    std::function<void(Settings&, StatusSink*)> compare_outputs;
    std::function<void(Settings&, StatusSink*)> create_excel_summary;
    std::function<void(Settings&, StatusSink*)> create_overlay_plots;
    static AnalysisSteps defaults();
};

// Results files in the order the analyses take them: ascending, compared
// component by component with letters lowered.
std::vector<std::string> sorted_results_paths(std::vector<std::string> paths);

// The analyses after the tasks: the average, the comparison and the
// summary, as the settings ask, each guarded: a failure adds its text to the
// state and shows its dialog, and the next analysis still runs. `progress`
// receives the progress texts.
void run_analyses(Settings& settings, BatchState& state, Dialogs& dialogs, const AnalysisSteps& analyses,
                  const std::function<void(const std::string&)>& progress);

// ---- Progress -------------------------------------------------------------------------

class ProgressTracker {
public:
    ProgressTracker(std::size_t files, const ProcessSettings& plan);
    int steps_per_file() const { return steps_per_file_; }
    int total_work_units() const { return total_work_units_; }
    int completed_work_units = 0;

    double get_progress_percentage() const;
    // "6/15 tasks (40.0%)".
    std::string get_progress_text() const;
    // Finished steps: the files done that no row shows, times the steps per
    // file, plus the "Done" steps of every row.
    int calculate_progress_from_status(const std::map<int, StatusRow>& rows, int finished_not_shown) const;
    // Reads the state as a refresh of a view does and updates the count.
    void refresh(const BatchState& state);

private:
    int steps_per_file_;
    int total_work_units_;
};

// ---- The console's progress line ----------------------------------------------------------

// "1:05", "12:00", "1:02:03": elapsed time in minutes and seconds (hours when
// there are any).
std::string elapsed_text(std::chrono::seconds elapsed);

// The periodic line of a console batch without its prefix and clock:
// "<progress>; running: <stem> (<step>), ...; elapsed <m:ss>[; about <m:ss>
// left]". The running files are the rows with a step "Processing" whose file
// is not done.
std::string progress_line_text(const std::string& progress, const std::map<int, StatusRow>& rows,
                               const std::vector<std::string>& done, std::chrono::seconds elapsed,
                               std::optional<std::chrono::seconds> left = std::nullopt);

// What is left of a batch at the rate seen so far: from the files ended once
// one has ended (steps differ too much in length to count them instead),
// from the finished steps before that, nothing before the first step ends.
std::optional<std::chrono::seconds> time_left_estimate(std::chrono::seconds elapsed, std::size_t files_ended,
                                                       std::size_t files, int steps_done, int steps);

// Shows that line on standard error at most once a period while the files
// run: a plain line "kelvane: <HH:MM:SS> <text>" when standard error is not
// a terminal; on a terminal the same text rewriting itself ("\r"), cleared
// before any other output of the run while it is shown.
class ProgressLine {
public:
    ProgressLine(const BatchState& state, ProgressTracker& tracker,
                 std::chrono::steady_clock::duration period = std::chrono::seconds(5));
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // Called often while the files run; writes when a period has passed.
    void tick();
    // Removes a line shown on a terminal.
    void clear();

private:
    struct Clearing;
    const BatchState& state_;
    ProgressTracker& tracker_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point start_, next_;
    bool terminal_;
    bool shown_ = false;
    std::unique_ptr<Clearing> clearing_;
};

// ---- The console's batch ---------------------------------------------------------------

// A warning for each file whose name is that of an earlier average's
// results ("Mean of ...", "Max of ...", "Min of ...").
std::vector<std::string> earlier_analysis_warnings(const std::vector<std::string>& files);

class TaskRunner;

// Takes "visio_open" out of `output`: a batch opens no diagram.
void remove_visio_open(Settings& settings);

// The dialog at the end of a batch: how many errors it had, or that every
// file was processed.
void show_closing_dialog(Dialogs& dialogs, std::size_t errors);

// Runs a batch of several files, then the analyses, showing progress on the
// console. The real steps run in a pool of worker processes (the setting
// `workers`, else the logical processors minus one; `step_timeout` limits
// each step); stand-in steps run in this process, one file after another.
// Returns the exit status: 0 when every file and analysis succeeded, else 1.
// While the files run, the first Ctrl-C stops the batch gracefully: no other
// file starts, the running ones finish, the analyses are skipped, a last
// line says how many files were not run, and the status is 1.
int run_batch_console(Settings& settings, Dialogs& dialogs, const PipelineSteps& steps = PipelineSteps::defaults(),
                      const AnalysisSteps& analyses = AnalysisSteps::defaults());
// The same with the tasks run by `runner`.
int run_batch_console(Settings& settings, Dialogs& dialogs, TaskRunner& runner, const AnalysisSteps& analyses);

}  // namespace kv
