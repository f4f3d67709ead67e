// Where the tasks of a batch run: one after another in this process, or in
// a pool of worker processes on this machine. The shared state, the
// progress, the pause and the analyses are the same whichever runs them; a
// cluster's scheduler would be one more runner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KV_batch.h"

namespace kv {

class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    // Runs one task (single_process) per file, started in batch order, all
    // reporting into `state`, and returns when every task has ended.
    // `task_ended` is called on the calling thread with each file's stem
    // when its task has ended, however it ended. Once a graceful stop is
    // asked for (graceful_stop_requested: the first Ctrl-C of a batch), no
    // other file starts; the tasks that run finish and the call returns.
    virtual void run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan, const Settings& settings,
                           BatchState& state, const std::function<void(const std::string& stem)>& task_ended) = 0;
    // "1 worker", "3 worker processes": for the log.
    virtual std::string describe(std::size_t files) const = 0;
    // Called on the calling thread now and then while the tasks run (the
    // pool: every few hundred milliseconds; in this process: between files).
    std::function<void()> tick;

    // Ends the batch at once (the monitor window's stop), from any thread:
    // no other file starts, the worker processes are stopped with the
    // programs they run, and run_tasks returns. The files stopped this way
    // add no error text. In this process the running file still finishes.
    void request_stop() { stop_.store(true); }
    bool stop_requested() const { return stop_.load(); }

private:
    std::atomic<bool> stop_{false};
};

// The tasks one after another in this process, with the given steps (tests
// put stand-ins in place of the real ones).
class InProcessRunner : public TaskRunner {
public:
    explicit InProcessRunner(PipelineSteps steps) : steps_(std::move(steps)) {}
    void run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan, const Settings& settings,
                   BatchState& state, const std::function<void(const std::string&)>& task_ended) override;
    std::string describe(std::size_t) const override { return "1 worker in this process"; }

private:
    PipelineSteps steps_;
};

// The number of worker processes for a batch: the logical processors minus
// one, or `requested` (the setting `workers`) when given; at least one and
// at most one per file.
int pool_size(unsigned processors, std::size_t files, std::optional<int> requested = std::nullopt);

struct PoolOptions {
    // Worker processes; 0: pool_size of this machine.
    int workers = 0;
    // The longest a step may take (the setting `step_timeout`); zero: no limit.
    std::chrono::milliseconds step_timeout{0};
    // The program started as a worker: this executable, unless a test
    // names another build of it. Empty: this executable too (on Windows,
    // where /proc is not, the path the system gives for it).
#ifdef _WIN32
    std::string program;
#else
    std::string program = "/proc/self/exe";
#endif
};

// The tasks in worker processes: copies of this program started with
// kWorkerArgument, each taking one file after another. The parent holds the
// state; the workers send each change of it over a pipe, one JSON message a
// line, and the parent applies it at once. A worker that dies costs only
// the file it had: the step that was running shows "Failed", the error
// names how the worker ended, and a new worker takes its place.
class LocalWorkerPool : public TaskRunner {
public:
    explicit LocalWorkerPool(PoolOptions options) : options_(std::move(options)) {}
    void run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan, const Settings& settings,
                   BatchState& state, const std::function<void(const std::string&)>& task_ended) override;
    std::string describe(std::size_t files) const override;
    // The pool size for this many files.
    int size(std::size_t files) const;

private:
    PoolOptions options_;
};

// The pool that runs a batch with these settings (`workers`, `step_timeout`).
PoolOptions pool_options(const Settings& settings);

// The hidden command-line argument that makes the program a batch worker.
inline constexpr std::string_view kWorkerArgument = "--batch-worker";
// Set in the environment of every worker process; a process that has it
// never starts workers of its own.
inline constexpr std::string_view kWorkerEnvironment = "KV_BATCH_WORKER";

// A batch worker's life: reads its settings and then one file after another
// from standard input, runs each task with the real steps and sends what the
// task reports on standard output. Returns the exit status.
int run_batch_worker();

// Settings as a JSON value and back, for the messages between the parent
// and its workers.
std::string settings_to_json(const Settings& settings);
Settings settings_from_json(std::string_view json);

}  // namespace kv
