/*
 * Runs a batch's tasks as a Slurm job array and follows them through a batch folder shared by the
 * parent and the tasks. submit_slurm_batch writes batch.json (absolute file paths, settings, plan,
 * program, job ids) and two shell scripts into a new folder beside the first file, then submits
 * the array and, if asked, an analyses job that depends on it. Each array task (run_slurm_task)
 * processes its one file through FileTaskState, which rewrites task-<i>.json with every event it
 * reports; the pause is a file named pause that the tasks look for. follow_slurm_batch polls the
 * queue and then the task files, replays new events into the parent's BatchState, and fails tasks
 * that left the queue without ending by themselves. Reattaching and the analyses job rebuild the
 * state from the same folder.
 */
#include "KV_batch_slurm.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "KV_atomic_file.h"
#include "KV_log.h"
#include "KV_paths.h"
#include "KV_process.h"
#include "KV_text.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The script takes the program as $1 and the batch folder as $2; exec replaces the shell, so the
// program itself is the process Slurm runs and its exit status is the task's.
const char* const kTaskScript =
    "#!/bin/sh\n# One task of a Kelvane batch: the program and the batch folder come as arguments.\nexec \"$1\" "
    "--batch-task \"$2\"\n";
// Same argument order as the task script, but starts the analyses entry point instead.
const char* const kAnalysesScript =
    "#!/bin/sh\n# The analyses of a Kelvane batch, after every task has ended.\nexec \"$1\" --batch-analyses \"$2\"\n";

// Task i's report, e.g. task-3.json for index 3; the index is both SLURM_ARRAY_TASK_ID and the
// position in batch.json's files.
fs::path task_file(const fs::path& folder, std::size_t i) { return folder / ("task-" + std::to_string(i) + ".json"); }

// Used for every file the parent and the tasks share: batch.json, the scripts, the task reports
// and the pause file.
void write_atomically(const fs::path& p, const std::string& text) {
    AtomicFile f(p);
    f.write(text);
    f.commit();
}

// The path goes to tasks in other processes, where /proc/self/exe would name their own executable,
// so the link is resolved here; if it cannot be read the link path itself is returned.
std::string this_program() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : utf8_of(exe);
}

// Runs a Slurm command; its output, or nothing when it failed to start or
// ended with a bad status (then `error` holds why).
std::optional<std::string> slurm_command(const std::vector<std::string>& argv, std::string* error = nullptr) {
    // A copy, so the full path found on the PATH replaces the program name while argv[0] keeps the
    // bare name for the error text.
    std::vector<std::string> args = argv;
    if (auto found = find_program(args[0])) {
        args[0] = utf8_of(*found);
    } else {
        if (error) *error = args[0] + " was not found on the PATH: is this a Slurm submission host?";
        return std::nullopt;
    }
    ChildOptions o;
    o.capture_output = true;
    o.time_limit = std::chrono::seconds(120);
    const ChildResult r = run_child(args, o);
    // Only an exit with status 0 counts as success; any other end yields nothing and, when asked,
    // an error.
    if (r.kind == ChildResult::Kind::Exited && r.exit_code == 0) return r.output;
    if (error) {
        // Trailing newlines and spaces are cut so the message stays on one line, e.g. "sbatch
        // failed (<how it ended>): sbatch: error: ...".
        std::string out = r.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        *error = argv[0] + " failed (" + describe_child_end(r) + ")" + (out.empty() ? "" : ": " + out);
    }
    return std::nullopt;
}

std::string job_id_of(const std::string& parsable) {
    // With --parsable, sbatch prints the id, optionally followed by ";cluster", then a newline;
    // the id is the text before the first ';' or newline, e.g. "4711;main\n" gives "4711".
    // Anything empty or not all digits throws.
    std::string id = parsable.substr(0, parsable.find_first_of(";\n"));
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error("sbatch gave no job id: " + parsable);
    return id;
}

// Throws for a folder without batch.json and for text that does not parse to an object with files
// and settings; parse without exceptions returns a discarded value, which is_object rejects.
json read_batch(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "batch.json", ec))
        throw std::runtime_error("not the folder of a Kelvane batch (it has no batch.json)");
    const std::string text = read_file_bytes(folder / "batch.json");
    json b = json::parse(text, nullptr, false);
    if (!b.is_object() || !b.contains("files") || !b.contains("settings"))
        throw std::runtime_error("batch.json is damaged: it does not describe a Kelvane batch");
    return b;
}

// Throws if files is not a list of strings.
std::vector<std::string> files_of(const json& batch) { return batch.at("files").get<std::vector<std::string>>(); }

// What a task reports, kept in its file in the batch folder: the state's
// operations in order, and whether the task ended by itself.
class FileTaskState : public TaskState {
public:
    // file_ is this task's report; folder_ is where the pause file is looked for.
    FileTaskState(fs::path file, fs::path folder) : file_(std::move(file)), folder_(std::move(folder)) {}
    // Each operation appends one event and rewrites the whole file, so a reader always gets the
    // complete ordered list and applies only what it has not seen yet.
    void start(const std::string& stem) override { add({{"op", "start"}, {"stem", stem}}); }
    // The row index the task gives is not stored: the parent publishes the row under the task's
    // index instead.
    void publish(int, const StatusRow& row) override { add({{"op", "publish"}, {"row", row}}); }
    void finish(const std::string& stem) override { add({{"op", "finish"}, {"stem", stem}}); }
    void add_error(const std::string& text) override { add({{"op", "error"}, {"text", text}}); }
    void add_results_file(const std::string& path) override { add({{"op", "results"}, {"path", path}}); }
    // Paused while folder/pause exists; an error while checking counts as not paused.
    bool paused() const override {
        std::error_code ec;
        return fs::exists(folder_ / "pause", ec);
    }
    // Called once, after single_process has returned or thrown; a report without ended true is,
    // once the task leaves the queue, taken for a task the cluster ended.
    void end() {
        ended_ = true;
        save();
    }

private:
    void add(json event) {
        events_.push_back(std::move(event));
        save();
    }
    // The file always holds {"events": [...], "ended": bool}.
    void save() { write_atomically(file_, json{{"events", events_}, {"ended", ended_}}.dump()); }

    fs::path file_, folder_;
    json events_ = json::array();
    bool ended_ = false;
};

// What the parent knows of one task.
struct TaskView {
    std::string stem;
    // Events are only ever appended, so this count lets each poll replay only the new tail of the
    // list.
    std::size_t applied = 0;  // events applied to the state
    bool started = false;
    bool ended = false;      // ended by itself (its file says so)
    bool accounted = false;  // ended, lost or not run: nothing more to come
    StatusRow row;
};

// Applies the new events of a task's file; true when the file says the task ended.
bool apply_task_file(const fs::path& folder, std::size_t i, TaskView& t, BatchState& state) {
    // A file that does not parse or has no events applies nothing and reports not ended; the next
    // poll reads it again.
    const json f = json::parse(read_file_bytes(task_file(folder, i)), nullptr, false);
    if (!f.is_object() || !f.contains("events")) return false;
    const json& events = f.at("events");
    for (; t.applied < events.size(); ++t.applied) {
        const json& e = events[t.applied];
        const std::string op = e.value("op", "");
        if (op == "start") {
            t.started = true;
            state.start(e.at("stem").get<std::string>());
        } else if (op == "publish") {
            t.row = e.at("row").get<StatusRow>();
            // The task's index in the batch is the row index, whatever the task itself passed.
            state.publish(static_cast<int>(i), t.row);
        } else if (op == "finish") {
            state.finish(e.at("stem").get<std::string>());
        } else if (op == "error") {
            state.add_error(e.at("text").get<std::string>());
        } else if (op == "results") {
            state.add_results_file(e.at("path").get<std::string>());
        }
    }
    // A file without an ended field counts as not ended.
    return f.value("ended", false);
}

// Task id -> state of the array's tasks still in the queue; nothing when
// the queue could not be asked.
std::optional<std::map<std::size_t, std::string>> queued_tasks(const std::string& job) {
    std::string error;
    // -h drops the header, -r gives one line per array task, and %K|%T prints the task index and
    // its state, e.g. "3|RUNNING".
    const std::optional<std::string> out = slurm_command({"squeue", "-h", "-r", "-j", job, "-o", "%K|%T"}, &error);
    if (!out) {
        // A job the controller has forgotten has no tasks left in the queue.
        if (error.find("Invalid job id") != std::string::npos) return std::map<std::size_t, std::string>{};
        // Said once a minute at most while the controller does not answer.
        static std::chrono::steady_clock::time_point last_said{};
        const auto now = std::chrono::steady_clock::now();
        if (last_said == std::chrono::steady_clock::time_point{} || now - last_said >= std::chrono::minutes(1)) {
            last_said = now;
            log_warning("The queue could not be read (asked again every second): " + error);
        }
        // Nothing: the caller then counts every unfinished task as still queued and waits.
        return std::nullopt;
    }
    std::map<std::size_t, std::string> tasks;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string id = line.substr(0, bar);
        // A pending range ("3-5%2") when the queue does not list each task.
        const std::size_t dash = id.find('-');
        try {
            if (dash == std::string::npos) {
                tasks[std::stoul(id)] = line.substr(bar + 1);
            } else {
                // When there is no '%' the length is huge and substr stops at the end, so "7-9"
                // gives 9 and "3-5%2" gives 5; tasks 3 to 5 then all get the line's state.
                const std::size_t last = std::stoul(id.substr(dash + 1, id.find('%') - dash - 1));
                for (std::size_t k = std::stoul(id.substr(0, dash)); k <= last; ++k) tasks[k] = line.substr(bar + 1);
            }
        } catch (const std::exception&) {
            // A line whose ids are not numbers is skipped.
            continue;
        }
    }
    return tasks;
}

// "TIMEOUT (exit code 0:15)": how Slurm says a task ended.
std::string slurm_end_of(const std::string& job, std::size_t i) {
    // -o prints the job on one line; an array task is named job_index, e.g. 4711_3.
    const std::optional<std::string> out =
        slurm_command({"scontrol", "-o", "show", "job", job + "_" + std::to_string(i)});
    if (!out) return "it left the queue without reporting its end, and the cluster no longer knows it";
    // Finds " Name=" and takes the text up to the next space or newline; e.g. "...
    // JobState=TIMEOUT Reason=TimeLimit ... ExitCode=0:15" gives "TIMEOUT, reason TimeLimit, exit
    // code 0:15".
    const auto field = [&](const std::string& name) {
        const std::size_t at = out->find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + name.size() + 2;
        return out->substr(start, out->find_first_of(" \n", start) - start);
    };
    std::string text = field("JobState");
    if (text.empty()) text = "state unknown";
    const std::string reason = field("Reason");
    // A reason of "None" says nothing and is left out.
    if (!reason.empty() && reason != "None") text += ", reason " + reason;
    const std::string code = field("ExitCode");
    if (!code.empty()) text += ", exit code " + code;
    return text;
}

}  // namespace

std::unique_ptr<TaskRunner> make_task_runner(const Settings& settings) {
    // The executor setting picks Slurm only when it is the text "slurm"; anything else, or no
    // setting, runs the local worker pool.
    if (uses_slurm(settings)) return std::make_unique<SlurmRunner>(slurm_options(settings));
    return std::make_unique<LocalWorkerPool>(pool_options(settings));
}

bool uses_slurm(const Settings& settings) {
    const Value* v = settings.get("executor");
    return v && v->is_text() && v->as_text() == "slurm";
}

SlurmOptions slurm_options(const Settings& settings) {
    SlurmOptions o;
    // Values of the wrong type are ignored and the defaults of SlurmOptions stay.
    if (const Value* v = settings.get("slurm_partition"); v && v->is_text()) o.partition = v->as_text();
    if (const Value* v = settings.get("slurm_options"); v && v->is_list())
        for (const Value& item : v->as_list())
            if (item.is_text()) o.extra.push_back(item.as_text());
    // workers becomes the array's limit of tasks running at once.
    if (const Value* v = settings.get("workers"); v && v->is_int()) o.workers = static_cast<int>(v->as_int());
    o.program = this_program();
    return o;
}

SlurmSubmission submit_slurm_batch(const std::vector<std::string>& files, const Settings& settings,
                                   const SlurmOptions& options, bool analyses_job) {
    if (files.empty()) throw std::runtime_error("a batch without files cannot be submitted");
    SlurmSubmission s;
    // The timestamp and the process id together name the folder, so two submissions from different
    // processes in the same second get different folders.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path first = fs::absolute(path_from_utf8(files.front()));
    s.folder = first.parent_path() / (".kelvane-batch-" + std::string(stamp) + "-" + std::to_string(getpid()));
    fs::create_directories(s.folder);
    std::vector<std::string> absolute;
    // Absolute, normalized paths, so the tasks do not depend on the directory they start in.
    for (const std::string& f : files) absolute.push_back(utf8_of(fs::absolute(path_from_utf8(f)).lexically_normal()));
    // Written before sbatch runs, since a task may start and read batch.json as soon as the array
    // is submitted; the job ids stay empty until known.
    json batch{{"files", absolute},
               {"settings", json::parse(settings_to_json(settings))},
               {"plan", create_process_settings(settings).process_status_start_values},
               {"program", options.program},
               {"array_job", ""},
               {"analyses_job", ""}};
    write_atomically(s.folder / "batch.json", batch.dump(1));
    write_atomically(s.folder / "task.sh", kTaskScript);
    write_atomically(s.folder / "analyses.sh", kAnalysesScript);

    std::vector<std::string> argv = {"sbatch", "--parsable", "--job-name=kelvane"};
    // e.g. 10 files with workers 3 give --array=0-9%3.
    std::string array = "--array=0-" + std::to_string(files.size() - 1);
    if (options.workers > 0) array += "%" + std::to_string(options.workers);
    argv.push_back(array);
    // %a is Slurm's array task index, so each task writes its own log, e.g. task-3.log.
    argv.push_back("--output=" + utf8_of(s.folder / "task-%a.log"));
    if (!options.partition.empty()) argv.push_back("--partition=" + options.partition);
    for (const std::string& e : options.extra) argv.push_back(e);
    // The script, then its $1 (program) and $2 (batch folder).
    argv.insert(argv.end(), {utf8_of(s.folder / "task.sh"), options.program, utf8_of(s.folder)});
    std::string error;
    const std::optional<std::string> out = slurm_command(argv, &error);
    if (!out) {
        // Nothing was submitted: the folder would only mislead.
        std::error_code ec;
        // A failure to remove the folder is ignored; the submission error is what is thrown.
        fs::remove_all(s.folder, ec);
        throw std::runtime_error("the batch could not be submitted to the cluster: " + error);
    }
    s.array_job = job_id_of(*out);
    batch["array_job"] = s.array_job;
    if (analyses_job) {
        // afterany starts the analyses once every array task has ended, however it ended.
        std::vector<std::string> a = {"sbatch", "--parsable", "--job-name=kelvane-analyses",
                                      "--dependency=afterany:" + s.array_job,
                                      "--output=" + utf8_of(s.folder / "analyses.log")};
        if (!options.partition.empty()) a.push_back("--partition=" + options.partition);
        for (const std::string& e : options.extra) a.push_back(e);
        a.insert(a.end(), {utf8_of(s.folder / "analyses.sh"), options.program, utf8_of(s.folder)});
        const std::optional<std::string> aout = slurm_command(a, &error);
        if (!aout) {
            // The array is cancelled so no tasks run without their analyses; the result of scancel
            // is not checked.
            slurm_command({"scancel", s.array_job});
            throw std::runtime_error("the analyses job could not be submitted to the cluster (the array " +
                                     s.array_job + " was cancelled): " + error);
        }
        s.analyses_job = job_id_of(*aout);
        batch["analyses_job"] = s.analyses_job;
    }
    // Rewritten with the job ids, which follow_slurm_batch and reattaching read back.
    write_atomically(s.folder / "batch.json", batch.dump(1));
    log_info("Batch of " + std::to_string(files.size()) + " files submitted to the cluster as job " + s.array_job +
             " (batch folder " + utf8_of(s.folder) + ")");
    return s;
}

int submit_detached_batch(Settings& settings) {
    remove_visio_open(settings);
    std::vector<std::string> files;
    // The files come from the list setting ses_output_str; entries that are not text are skipped,
    // and an empty list makes the submission throw and the exit status 1.
    if (const Value* v = settings.get("ses_output_str"); v && v->is_list())
        for (const Value& f : v->as_list())
            if (f.is_text()) files.push_back(f.as_text());
    try {
        const SlurmSubmission s = submit_slurm_batch(files, settings, slurm_options(settings), true);
        // Prints the settings to pass for reattaching to this folder later.
        std::cout << "Submitted the batch of " << files.size() << " files as job " << s.array_job
                  << " and its analyses as job " << s.analyses_job << ".\nBatch folder: " << utf8_of(s.folder)
                  << "\nReattach with: kelvane --settings \"{'batch_folder': '" << utf8_of(s.folder) << "'}\"\n";
        return 0;
    } catch (const std::exception& e) {
        run_note(nullptr, e.what(), Severity::Error);
        return 1;
    }
}

void follow_slurm_batch(const fs::path& folder, BatchState& state,
                        const std::function<void(const std::string&)>& task_ended, const std::function<void()>& tick,
                        const std::function<SlurmStop()>& stop, std::chrono::milliseconds poll) {
    const json batch = read_batch(folder);
    const std::vector<std::string> files = files_of(batch);
    const std::string job = batch.value("array_job", "");
    std::vector<TaskView> tasks(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) tasks[i].stem = utf8_stem(path_from_utf8(files[i]));
    // Each kind of stop is sent once; a stop at once after a graceful one still cancels the whole
    // array.
    bool graceful_sent = false, stop_sent = false;
    bool paused_file = false;
    for (;;) {
        const SlurmStop asked = stop ? stop() : SlurmStop::None;
        if (asked == SlurmStop::Now && !stop_sent) {
            stop_sent = true;
            slurm_command({"scancel", job});
            log_info("The batch was stopped: job " + job + " was cancelled");
        } else if (asked == SlurmStop::Graceful && !graceful_sent) {
            graceful_sent = true;
            // Only the pending tasks are cancelled, so the running ones finish and report.
            slurm_command({"scancel", "--state=PENDING", job});
            run_note(nullptr,
                     "the tasks of job " + job +
                         " that had not started were cancelled; the running ones finish. A second Ctrl-C ends this "
                         "program only: the running tasks go on (end them with: scancel " +
                         job + ")",
                     Severity::Info);
        }
        // The pause is a file the tasks look for before each step.
        const bool pause = state.pause_value.load() == 1;
        // The file is written or removed only when the pause changes, not on every poll.
        if (pause != paused_file) {
            std::error_code ec;
            if (pause)
                write_atomically(folder / "pause", "");
            else
                fs::remove(folder / "pause", ec);
            paused_file = pause;
        }
        // The queue first, then the files: a task that has left the queue
        // has written its last report before.
        const std::optional<std::map<std::size_t, std::string>> queued = queued_tasks(job);
        bool all = true;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            TaskView& t = tasks[i];
            if (t.accounted) continue;
            std::error_code ec;
            // No report yet: nothing is applied and the task has not ended.
            if (fs::exists(task_file(folder, i), ec)) t.ended = apply_task_file(folder, i, t, state);
            if (t.ended) {
                t.accounted = true;
                task_ended(t.stem);
                continue;
            }
            // An unreadable queue, or a task still listed in it, keeps the loop going.
            if (!queued || queued->count(i)) {
                all = false;
                continue;
            }
            // Gone from the queue without ending by itself.
            t.accounted = true;
            // Tasks gone because of a requested stop add no error; under a graceful stop a task
            // that never started is not reported as ended at all.
            if (stop_sent || (graceful_sent && !t.started)) {
                if (t.started) task_ended(t.stem);
                continue;
            }
            // A task that never reported still needs its start so the state knows its row.
            if (!t.started) state.start(t.stem);
            // Without a reported row, a fresh one is built from the batch's settings with the stem
            // in column 0. The first Processing step after column 0, else the first Queued one,
            // becomes Failed, e.g. [stem, Done, Processing, Queued] becomes [stem, Done, Failed,
            // Queued].
            StatusRow row = t.row.empty() ? create_process_settings(settings_from_json(batch.at("settings").dump()))
                                                .process_status_start_values
                                          : t.row;
            if (t.row.empty()) row[0] = t.stem;
            auto step = std::find(row.begin() + 1, row.end(), kProcessing);
            if (step == row.end()) step = std::find(row.begin() + 1, row.end(), kQueued);
            if (step != row.end()) *step = kFailed;
            state.publish(static_cast<int>(i), row);
            state.add_error(t.stem + ": the cluster ended the task - " + slurm_end_of(job, i));
            task_ended(t.stem);
        }
        if (tick) tick();
        // The loop ends after a last tick, once every task is accounted for.
        if (all) break;
        std::this_thread::sleep_for(poll);
    }
    std::error_code ec;
    // No pause file is left in the folder after the batch.
    fs::remove(folder / "pause", ec);
}

// The plan is not used: each task builds its own from the settings in batch.json.
void SlurmRunner::run_tasks(const std::vector<std::string>& files, const ProcessSettings&, const Settings& settings,
                            BatchState& state, const std::function<void(const std::string&)>& task_ended) {
    SlurmSubmission s;
    try {
        // Submitted without a dependent analyses job.
        s = submit_slurm_batch(files, settings, options_, false);
    } catch (const std::exception& e) {
        // No file can run: each says why.
        for (const std::string& f : files) {
            const std::string stem = utf8_stem(path_from_utf8(f));
            state.start(stem);
            state.add_error(stem + ": not processed - " + e.what());
            task_ended(stem);
        }
        return;
    }
    folder_ = s.folder;
    run_note(nullptr,
             "the batch runs on the cluster as job " + s.array_job + "; its batch folder is " + utf8_of(s.folder) +
                 " (reattach with --settings \"{'batch_folder': '" + utf8_of(s.folder) + "'}\")",
             Severity::Info);
    follow_slurm_batch(
        s.folder, state, task_ended, tick,
        [this] {
            if (stop_requested()) return SlurmStop::Now;
            if (graceful_stop_requested()) return SlurmStop::Graceful;
            return SlurmStop::None;
        },
        options_.poll);
}

// e.g. "a Slurm job array of 10 tasks, at most 3 at once".
std::string SlurmRunner::describe(std::size_t files) const {
    return "a Slurm job array of " + std::to_string(files) + " tasks" +
           (options_.workers > 0 ? ", at most " + std::to_string(options_.workers) + " at once" : "");
}

int run_slurm_task(const fs::path& folder) {
    // Slurm sets this index for each array task; without it, or out of range, the exit status is
    // 2.
    const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
    if (!id || !*id) {
        std::cerr << "kelvane: " << kTaskArgument << " runs only as a task of a Slurm job array\n";
        return 2;
    }
    try {
        const json batch = read_batch(folder);
        const std::vector<std::string> files = files_of(batch);
        // A value that is not a number throws and ends in exit status 1.
        const std::size_t i = std::stoul(id);
        if (i >= files.size()) {
            std::cerr << "kelvane: task " << i << " of a batch of " << files.size() << " files\n";
            return 2;
        }
        Settings settings = settings_from_json(batch.at("settings").dump());
        const ProcessSettings plan = create_process_settings(settings);
        FileTaskState state(task_file(folder, i), folder);
        try {
            single_process(files[i], plan, settings, state, static_cast<int>(getpid()));
        } catch (const std::exception& e) {
            // An exception becomes an error event, so the parent shows why instead of taking the
            // task for one the cluster ended.
            state.add_error(utf8_stem(path_from_utf8(files[i])) + ": the task stopped - " + e.what());
        }
        // Reached whether the file ran through or threw, so the report always ends with ended
        // true.
        state.end();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kelvane: batch task in " << utf8_of(folder) << ": " << e.what() << '\n';
        return 1;
    }
}

namespace {

// The state of a batch folder as its task files tell it.
void read_folder_state(const fs::path& folder, BatchState& state, std::size_t& ended, std::size_t& files) {
    // Queues every stem, then replays each task file that exists into the state with a fresh view,
    // counting those that ended by themselves.
    const json batch = read_batch(folder);
    const std::vector<std::string> list = files_of(batch);
    files = list.size();
    std::vector<std::string> stems;
    for (const std::string& f : list) stems.push_back(utf8_stem(path_from_utf8(f)));
    state.queue(stems);
    ended = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::error_code ec;
        if (!fs::exists(task_file(folder, i), ec)) continue;
        TaskView t;
        t.stem = stems[i];
        if (apply_task_file(folder, i, t, state)) ++ended;
    }
}

int analyses_in_this_process(const fs::path& folder, BatchState& state, Dialogs& dialogs) {
    const json batch = read_batch(folder);
    Settings settings = settings_from_json(batch.at("settings").dump());
    run_analyses(settings, state, dialogs, AnalysisSteps::defaults(),
                 [](const std::string& text) { run_note(nullptr, text, Severity::Info); });
    // analyses.json holds every error of the state, including those replayed from the task files;
    // the exit status is 1 when there is any.
    write_atomically(folder / "analyses.json", json{{"errors", state.error_messages()}}.dump(1));
    return state.error_messages().empty() ? 0 : 1;
}

}  // namespace

// The entry point of the analyses job: the state is rebuilt from the folder, then the analyses run
// with console dialogs.
int run_slurm_analyses(const fs::path& folder) {
    try {
        BatchState state;
        std::size_t ended = 0, files = 0;
        read_folder_state(folder, state, ended, files);
        ConsoleDialogs dialogs;
        return analyses_in_this_process(folder, state, dialogs);
    } catch (const std::exception& e) {
        std::cerr << "kelvane: the analyses of the batch in " << utf8_of(folder) << " failed: " << e.what() << '\n';
        return 1;
    }
}

int reattach_slurm_batch(const fs::path& folder, Dialogs& dialogs) {
    json batch;
    try {
        batch = read_batch(folder);
    } catch (const std::exception& e) {
        run_note(nullptr, utf8_of(folder) + ": " + e.what(), Severity::Error);
        return 2;
    }
    const std::vector<std::string> files = files_of(batch);
    std::vector<std::string> stems;
    for (const std::string& f : files) stems.push_back(utf8_stem(path_from_utf8(f)));
    BatchState state;
    // Each error is printed as soon as it is added.
    state.on_error = [](const std::string& text) { run_note(nullptr, text, Severity::Error); };
    state.queue(stems);
    const std::string job = batch.value("array_job", "");
    run_note(nullptr,
             "reattached to the batch of " + std::to_string(files.size()) + " files in " + utf8_of(folder) + " (job " +
                 job + ")",
             Severity::Info);
    std::size_t ended = 0;
    const Settings settings = settings_from_json(batch.at("settings").dump());
    // The tracker gives the progress text printed each time a file ends.
    ProgressTracker tracker(files.size(), create_process_settings(settings));
    follow_slurm_batch(
        folder, state,
        [&](const std::string& stem) {
            tracker.refresh(state);
            run_note(nullptr,
                     "file " + std::to_string(++ended) + " of " + std::to_string(files.size()) + " (" + stem +
                         ") ended; " + tracker.get_progress_text(),
                     Severity::Info);
        },
        nullptr, [] { return SlurmStop::None; }, std::chrono::milliseconds(1000));
    const std::string analyses_job = batch.value("analyses_job", "");
    std::error_code ec;
    if (!analyses_job.empty()) {
        // The dependent job runs the analyses: wait for it and report.
        for (;;) {
            // Empty output or a failed query both count as the analyses job having left the queue.
            const std::optional<std::string> out = slurm_command({"squeue", "-h", "-j", analyses_job, "-o", "%T"});
            if (!out || out->empty()) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const json a = json::parse(read_file_bytes(folder / "analyses.json"), nullptr, false);
        // A report that does not parse to an object means the analyses job wrote none.
        if (!a.is_object()) {
            run_note(nullptr,
                     "the analyses job " + analyses_job + " wrote no report; see " + utf8_of(folder / "analyses.log"),
                     Severity::Error);
            return 1;
        }
        // analyses.json repeats the errors already replayed from the task files, so only new ones
        // are added.
        const std::vector<std::string> known = state.error_messages();
        for (const std::string& e : a.value("errors", std::vector<std::string>{}))
            if (std::find(known.begin(), known.end(), e) == known.end()) state.add_error(e);
        run_note(nullptr, "the analyses ran as job " + analyses_job + " (" + utf8_of(folder / "analyses.log") + ")",
                 Severity::Info);
    } else if (fs::exists(folder / "analyses.json", ec)) {
        run_note(nullptr, "the analyses of this batch have run already", Severity::Info);
    } else {
        // Otherwise they run here, writing analyses.json for any later reattach.
        analyses_in_this_process(folder, state, dialogs);
    }
    // The exit status is 0 only when the state holds no errors at all.
    const std::size_t n = state.error_messages().size();
    if (n == 0) {
        run_note(nullptr, "every file of the batch was processed", Severity::Info);
        return 0;
    }
    run_note(nullptr,
             std::to_string(n) + (n == 1 ? " error" : " errors") + " in the batch (see above); the exit status is 1.",
             Severity::Error);
    return 1;
}

}  // namespace kv
