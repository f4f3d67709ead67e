// Batches on a Slurm cluster: the files of a batch become the tasks of one
// job array. A batch folder beside the first file holds the task list, the
// settings and what each task reports; the parent reads those reports into
// the batch's shared state, so that progress, pause, the console view and
// the monitor window work as for a batch on this machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KV_batch.h"
#include "KV_batch_pool.h"
#include "KV_value.h"

namespace kv {

struct SlurmOptions {
    std::string partition;           // the setting `slurm_partition`; empty: the cluster's default
    std::vector<std::string> extra;  // the setting `slurm_options`: sbatch arguments, each "--..."
    int workers = 0;                 // the setting `workers`: tasks at once (0: no limit)
    // The program the tasks run: this executable (on the shared file system).
    std::string program;
    // How often the parent looks at the batch folder and the queue.
    std::chrono::milliseconds poll{1000};
};
SlurmOptions slurm_options(const Settings& settings);

// True when the settings ask for the cluster (`executor` "slurm").
bool uses_slurm(const Settings& settings);

// The runner a batch with these settings uses: the cluster's array, or
// worker processes on this machine.
std::unique_ptr<TaskRunner> make_task_runner(const Settings& settings);

// What a submission made.
struct SlurmSubmission {
    std::filesystem::path folder;  // .kelvane-batch-<id>/ beside the first file
    std::string array_job;         // the job id of the array
    std::string analyses_job;      // the dependent analyses job, when asked for
};

// Writes the batch folder and submits the array (and, with
// `analyses_job`, the analyses as a job that runs after every task).
// Throws std::runtime_error naming what failed (sbatch's own words).
SlurmSubmission submit_slurm_batch(const std::vector<std::string>& files, const Settings& settings,
                                   const SlurmOptions& options, bool analyses_job);

// A detached batch (`detach` True): submits the array and the analyses job
// that runs after it, prints their job ids and the batch folder on standard
// output and returns 0 (1 when the submission failed, saying why).
int submit_detached_batch(Settings& settings);

// The tasks of a batch on the cluster: run_tasks submits the array and
// follows it until every task has ended. A task that Slurm ends (time
// limit, memory, node failure, scancel) costs its file, with Slurm's reason
// in its error text. A graceful stop (the first Ctrl-C) cancels the tasks
// that have not started; request_stop cancels the whole array.
class SlurmRunner : public TaskRunner {
public:
    explicit SlurmRunner(SlurmOptions options) : options_(std::move(options)) {}
    void run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan, const Settings& settings,
                   BatchState& state, const std::function<void(const std::string&)>& task_ended) override;
    std::string describe(std::size_t files) const override;
    // The folder of the last submission (empty before).
    const std::filesystem::path& folder() const { return folder_; }

private:
    SlurmOptions options_;
    std::filesystem::path folder_;
};

// Follows the array of a batch folder into `state` until every task has
// ended. `stop` is asked often: "none", "graceful" (cancel what waits) or
// "now" (cancel everything). Used by SlurmRunner and by a reattached parent.
enum class SlurmStop { None, Graceful, Now };
void follow_slurm_batch(const std::filesystem::path& folder, BatchState& state,
                        const std::function<void(const std::string&)>& task_ended, const std::function<void()>& tick,
                        const std::function<SlurmStop()>& stop, std::chrono::milliseconds poll);

// The hidden command-line arguments of the cluster's side.
inline constexpr std::string_view kTaskArgument = "--batch-task";          // <folder>: one array task
inline constexpr std::string_view kAnalysesArgument = "--batch-analyses";  // <folder>: the dependent job

// One task of the array (SLURM_ARRAY_TASK_ID picks the file): runs it and
// writes what it reports into the batch folder. Returns the exit status.
int run_slurm_task(const std::filesystem::path& folder);
// The analyses job of a detached batch. Returns the exit status.
int run_slurm_analyses(const std::filesystem::path& folder);

// `kelvane --settings "{'batch_folder': ...}"`: shows the state of a batch
// folder, follows the tasks that still run and runs the analyses once every
// task has ended (unless a dependent analyses job does). Returns the exit
// status: 0 when every file and analysis succeeded, else 1.
int reattach_slurm_batch(const std::filesystem::path& folder, Dialogs& dialogs);

}  // namespace kv
