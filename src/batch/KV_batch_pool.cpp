#include "KV_batch_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "KV_log.h"
#include "KV_parser.h"
#include "KV_paths.h"
#include "KV_process.h"
#include "KV_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace kv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The file name of `file` (UTF-8 text) without its extension, as UTF-8
// text. On Windows the path is made from the wide text: a path made from a
// std::string there would read it in the narrow code page.
std::string stem_of_file(const std::string& file) { return utf8_stem(path_from_utf8(file)); }

}  // namespace

// ---- In this process --------------------------------------------------------------

void InProcessRunner::run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan,
                                const Settings& settings, BatchState& state,
                                const std::function<void(const std::string&)>& task_ended) {
    for (const std::string& file : files) {
        // A graceful stop or the monitor's stop: no other file starts.
        if (graceful_stop_requested() || stop_requested()) break;
        single_process(file, plan, settings, state, 0, steps_);
        task_ended(stem_of_file(file));
        if (tick) tick();
    }
}

// ---- The pool size and options ---------------------------------------------------------

int pool_size(unsigned processors, std::size_t files, std::optional<int> requested) {
    long n = requested ? *requested : static_cast<long>(processors) - 1;
    n = std::min<long>(n, static_cast<long>(std::min<std::size_t>(files, 1u << 20)));
    return static_cast<int>(std::max<long>(n, 1));
}

PoolOptions pool_options(const Settings& settings) {
    PoolOptions o;
    if (const Value* v = settings.get("workers"); v && v->is_int()) o.workers = static_cast<int>(v->as_int());
    if (const Value* v = settings.get("step_timeout"); v && v->is_number())
        o.step_timeout = std::chrono::milliseconds(static_cast<long long>(v->as_number() * 1000.0));
    return o;
}

int LocalWorkerPool::size(std::size_t files) const {
    return pool_size(std::thread::hardware_concurrency(), files,
                     options_.workers > 0 ? std::optional<int>(options_.workers) : std::nullopt);
}

std::string LocalWorkerPool::describe(std::size_t files) const {
    const int n = size(files);
    return std::to_string(n) + (n == 1 ? " worker process" : " worker processes");
}

// ---- Settings in messages ------------------------------------------------------------

namespace {

json value_to_json(const Value& v) {
    struct Visitor {
        json operator()(std::monostate) const { return nullptr; }
        json operator()(bool b) const { return b; }
        json operator()(std::int64_t i) const { return i; }
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return s; }
        json operator()(const List& l) const {
            json a = json::array();
            for (const Value& item : l) a.push_back(value_to_json(item));
            return a;
        }
        json operator()(const Map& m) const {
            // Keys may be numbers or texts: the map is a list of pairs.
            json pairs = json::array();
            for (const auto& [k, item] : m) {
                json key = std::holds_alternative<std::int64_t>(k) ? json(std::get<std::int64_t>(k))
                                                                   : json(std::get<std::string>(k));
                pairs.push_back(json::array({key, value_to_json(item)}));
            }
            return json{{"map", pairs}};
        }
    };
    return std::visit(Visitor{}, v.storage());
}

Value value_from_json(const json& j) {
    if (j.is_null()) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    if (j.is_number_integer()) return Value(j.get<std::int64_t>());
    if (j.is_number()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_array()) {
        List l;
        for (const json& item : j) l.push_back(value_from_json(item));
        return Value(std::move(l));
    }
    Map m;
    for (const json& pair : j.at("map")) {
        const json& key = pair.at(0);
        if (key.is_number_integer())
            m.set(MapKey(key.get<std::int64_t>()), value_from_json(pair.at(1)));
        else
            m.set(MapKey(key.get<std::string>()), value_from_json(pair.at(1)));
    }
    return Value(std::move(m));
}

}  // namespace

std::string settings_to_json(const Settings& settings) {
    json pairs = json::array();
    for (const auto& [key, value] : settings) pairs.push_back(json::array({key, value_to_json(value)}));
    return pairs.dump();
}

Settings settings_from_json(std::string_view text) {
    Settings s;
    for (const json& pair : json::parse(text)) s.set(pair.at(0).get<std::string>(), value_from_json(pair.at(1)));
    return s;
}

// ---- The worker --------------------------------------------------------------------------

namespace {

// The worker's ends of the message pipes: a descriptor (POSIX) or a handle
// (Windows).
#ifdef _WIN32
using Channel = HANDLE;
#else
using Channel = int;
#endif

// Writes all of `text`; false once the parent no longer reads.
bool write_channel(Channel channel, std::string_view text) {
    while (!text.empty()) {
#ifdef _WIN32
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!WriteFile(channel, text.data(), chunk, &n, nullptr)) return false;
#else
        const ssize_t n = ::write(channel, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
#endif
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what has come, waiting for something; 0 at the end (or on an error).
std::size_t read_channel(Channel channel, char* buf, std::size_t size) {
    for (;;) {
#ifdef _WIN32
        DWORD n = 0;
        if (!ReadFile(channel, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
        // A read of nothing is a write of nothing at the other end, not the end.
        if (n > 0) return n;
#else
        const ssize_t n = ::read(channel, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
    }
}

long current_process_id() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// The worker's end of the message pipe, for the child group observer.
Channel g_worker_channel{};

// Writes one message, one line, in one piece.
void send_message(Channel channel, const json& message) {
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The parent has gone: nothing is left to report to.
    if (!write_channel(channel, line)) std::_Exit(3);
}

// The text the stream collected, sent to the parent as one message at each
// flush: status lines reach the console whole, never mixed with another
// worker's.
class ForwardingBuffer : public std::streambuf {
public:
    ForwardingBuffer(Channel channel, std::string op) : channel_(channel), op_(std::move(op)) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) text_ += static_cast<char>(c);
        return c == traits_type::eof() ? 0 : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        if (!text_.empty()) send_message(channel_, json{{"op", op_}, {"text", text_}});
        text_.clear();
        return 0;
    }

private:
    Channel channel_;
    std::string op_;
    std::string text_;
};

// The parent's messages, read line by line.
class LineReader {
public:
    explicit LineReader(Channel channel) : channel_(channel) {}
    // The next line without its line feed; false at end of file.
    bool next(std::string& line) {
        for (;;) {
            if (const std::size_t nl = text_.find('\n'); nl != std::string::npos) {
                line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            const std::size_t n = read_channel(channel_, buf, sizeof buf);
            if (n == 0) return false;
            text_.append(buf, n);
        }
    }

private:
    Channel channel_;
    std::string text_;
};

// A worker's view of the batch: every operation is a message to the parent,
// which holds the state; the pause is asked of it.
class WorkerState : public TaskState {
public:
    WorkerState(Channel channel, LineReader& in) : fd_(channel), in_(in) {
        // A test hook: "<stem>/<step>" in KV_TEST_WORKER_ABORT makes this
        // worker abort when that file's step starts, as a crash would.
        if (const char* hook = std::getenv("KV_TEST_WORKER_ABORT")) abort_at_ = hook;
    }
    void start(const std::string& stem) override { send_message(fd_, {{"op", "start"}, {"stem", stem}}); }
    void publish(int, const StatusRow& row) override {
        send_message(fd_, {{"op", "publish"}, {"row", row}});
        if (abort_at_.empty() || row.empty()) return;
        for (std::size_t i = 1; i < row.size() && i < kStatusColumns.size(); ++i)
            if (row[i] == kProcessing && abort_at_ == row[0] + "/" + std::string(kStatusColumns[i])) std::abort();
    }
    void finish(const std::string& stem) override { send_message(fd_, {{"op", "finish"}, {"stem", stem}}); }
    void add_error(const std::string& text) override { send_message(fd_, {{"op", "error"}, {"text", text}}); }
    void add_results_file(const std::string& path) override { send_message(fd_, {{"op", "results"}, {"path", path}}); }
    bool paused() const override {
        send_message(fd_, {{"op", "paused?"}});
        std::string line;
        // Without an answer the parent has gone; the task ends with the worker.
        if (!in_.next(line)) std::_Exit(3);
        return json::parse(line).value("value", 0) == 1;
    }

private:
    Channel fd_;
    LineReader& in_;
    std::string abort_at_;
};

}  // namespace

int run_batch_worker() {
    // The workers share the machine's processors among themselves: each
    // reads its file on one thread unless the settings say otherwise.
    set_reader_threads(1);
    // The messages come in and go out on copies of standard input and output
    // that no child inherits. Standard input then reads nothing, so that SES
    // cannot take the parent's messages; standard output joins standard
    // error, so that what anything else prints (SES, a library) cannot break
    // a message.
#ifdef _WIN32
    // A crash (or an abort) ends the worker at once, without a Windows error
    // dialog that nobody would see and that would hold its file forever; the
    // batch then goes on with a new worker. SES inherits the mode, so that
    // it does the same. The C runtime's abort message goes to standard error.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    _set_error_mode(_OUT_TO_STDERR);
    const HANDLE self = GetCurrentProcess();
    HANDLE in_handle = nullptr, out_handle = nullptr;
    int null_fd = -1;
    const bool ready =
        DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &in_handle, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
        DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &out_handle, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
        (null_fd = _open("NUL", _O_RDONLY | _O_NOINHERIT)) >= 0 && _dup2(null_fd, 0) == 0 && _dup2(2, 1) == 0;
    if (!ready) {
        std::cerr << "kelvane: the batch worker cannot set up its pipe to the parent (Windows error " << GetLastError()
                  << ")\n";
        return 2;
    }
    _close(null_fd);
    // The system's standard handles follow (they are what a child started
    // without handles of its own gets): the original pipe handles, which
    // _dup2 closed, are nowhere left.
    SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(0)));
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    const Channel in_channel = in_handle, channel = out_handle;
#else
    const int in_channel = fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int channel = fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_channel < 0 || channel < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(2, 1) < 0) {
        std::cerr << "kelvane: the batch worker cannot set up its pipe to the parent: " << std::strerror(errno) << '\n';
        return 2;
    }
    close(null_fd);
#endif
    ForwardingBuffer out_buffer(channel, "out"), note_buffer(channel, "note"), log_buffer(channel, "log");
    std::ostream out(&out_buffer), note(&note_buffer), log(&log_buffer);
    set_console_stream(&out);
    set_note_stream(&note);
    set_log_stream(&log);
    LineReader in(in_channel);
    WorkerState state(channel, in);
    // The parent learns the process group of each program the worker runs
    // (SES), so that it can stop that group should this worker die. On
    // Windows the message names SES's process id; there the parent needs
    // it not, since SES runs inside the worker's job and ends with it.
    g_worker_channel = channel;
    set_child_group_observer([](long group, bool started) {
        send_message(g_worker_channel, {{"op", "group"}, {"pgid", started ? group : 0L}});
    });
    Settings settings;
    ProcessSettings plan;
    const PipelineSteps steps = PipelineSteps::defaults();
    std::string line;
    while (in.next(line)) {
        const json message = json::parse(line, nullptr, false);
        const std::string op = message.is_object() ? message.value("op", "") : "";
        if (op == "setup") {
            settings = settings_from_json(message.at("settings").dump());
            plan = create_process_settings(settings);
            set_log_level(static_cast<LogLevel>(message.value("log_level", static_cast<int>(LogLevel::Info))));
        } else if (op == "task") {
            const std::string file = message.at("file").get<std::string>();
            try {
                single_process(file, plan, settings, state, static_cast<int>(current_process_id()), steps);
            } catch (const std::exception& e) {
                // A failure outside the task's own guards still costs only
                // this file, and says so.
                state.add_error(stem_of_file(file) + ": the task stopped - " + e.what());
            }
            send_message(channel, {{"op", "ended"}});
        } else if (op == "quit") {
            break;
        } else {
            std::cerr << "kelvane: the batch worker received a message it does not know: " << line << '\n';
            return 2;
        }
    }
    set_child_group_observer(nullptr);
    set_console_stream(nullptr);
    set_note_stream(nullptr);
    set_log_stream(nullptr);
    return 0;
}

// ---- The parent ------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that overran its step has to stop its own children
// before it is killed.
constexpr auto kGraceAfterTerminate = std::chrono::seconds(5);

// One worker process and what the parent knows of it.
struct Worker {
    PipedChild child;
    std::string out_text, err_text;
    bool out_open = true;
    bool err_open = true;
    std::optional<std::size_t> task;  // the file it runs now
    bool started = false;             // its task has taken the stem from the queue
    std::optional<Clock::time_point> deadline;
    std::string step;  // the step that runs now
    bool overran = false;
    Clock::time_point kill_at{};
    long child_group = 0;  // the process group of the program it runs now (SES)
};

// The program the pool starts as its workers when none is named: this one.
std::string own_program() {
#ifdef _WIN32
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return utf8_from_wide(path);
#else
    return "/proc/self/exe";
#endif
}

// How a worker that had a file ended, for that file's error line. On
// Windows a worker never ends with the status 1 by itself (it ends with 0,
// with 2 when it cannot start, with 3 when it aborts or loses the batch, or
// by an exception code): 1 is the status that ending it from outside
// gives, by the task manager or taskkill, and the line says so.
std::string worker_end_text(const ChildResult& end) {
#ifdef _WIN32
    if (end.kind == ChildResult::Kind::Exited && end.exit_code == 1)
        return "exit status 1, the status of a program ended from outside (by the task manager or taskkill)";
#endif
    return describe_child_end(end);
}

// Takes the complete lines off the front of `text`.
std::vector<std::string> complete_lines(std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    text.erase(0, start);
    return lines;
}

class Pool {
public:
    Pool(const PoolOptions& options, int size, const std::vector<std::string>& files, const ProcessSettings& plan,
         const Settings& settings, BatchState& state, const std::function<void(const std::string&)>& task_ended,
         const std::function<void()>& tick, const std::function<bool()>& stop)
        : options_(options),
          size_(size),
          files_(files),
          plan_(plan),
          setup_(json{{"op", "setup"},
                      {"settings", json::parse(settings_to_json(settings))},
                      {"log_level", static_cast<int>(log_level())}}
                     .dump() +
                 "\n"),
          program_(options.program.empty() ? own_program() : options.program),
          state_(state),
          task_ended_(task_ended),
          tick_(tick),
          stop_(stop) {}

    void run() {
        // A program that does not serve as a worker runs as a whole when
        // started as one; should it start a batch in turn, it stops here
        // rather than start workers of its own without end.
        if (std::getenv(kWorkerEnvironment.data())) {
            start_failure_ =
                "this process is itself a batch worker (is the worker program " + program_ + " a build of kelvane?)";
            log_error("A batch worker cannot start a batch of its own");
            size_ = 0;
        }
        for (int i = 0; i < size_ && more_files(); ++i) {
            workers_.emplace_back();
            if (!start(workers_.back())) break;
        }
        while (std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.child.pid() > 0; })) {
            wait_for_news();
            if (stop_() && !stopping_) stop_all();
            for (Worker& w : workers_) look_after(w);
            if (tick_) tick_();
        }
        // Files that no worker could take.
        while (more_files()) {
            const std::string stem = stem_of(next_++);
            state_.start(stem);
            state_.add_error(stem + ": not processed - no worker process could be started: " + start_failure_);
            task_ended_(stem);
        }
    }

private:
    std::string stem_of(std::size_t i) const { return stem_of_file(files_[i]); }

    // Files are left to start, and no stop (Ctrl-C, the monitor) was asked for.
    bool more_files() const { return next_ < files_.size() && !graceful_stop_requested() && !stop_(); }

    // The monitor's stop: every worker is told to end at once (its handler
    // stops its SES) and killed if it has not after the grace period.
    void stop_all() {
        stopping_ = true;
        const auto now = Clock::now();
        for (Worker& w : workers_) {
            if (w.child.pid() <= 0) continue;
            w.overran = false;
            w.deadline.reset();
            w.kill_at = now + kGraceAfterTerminate;
            w.child.terminate();
        }
        log_info("The batch was stopped: its worker processes are ended");
    }

    // Starts a worker and gives it the next file; false when it cannot start.
    bool start(Worker& w) {
        w = Worker{};
        const ChildResult r =
            w.child.start({program_, std::string(kWorkerArgument)}, {std::string(kWorkerEnvironment) + "=1"});
        if (r.kind != ChildResult::Kind::Exited) {
            start_failure_ = r.description;
            log_error("A batch worker process could not be started: " + r.description);
            return false;
        }
        log_debug("Worker " + std::to_string(w.child.pid()) + " started");
        w.child.write_input(setup_);
        assign(w);
        return true;
    }

    void assign(Worker& w) {
        w.task.reset();
        w.started = false;
        w.deadline.reset();
        w.step.clear();
        // No more files, a graceful stop or a worker that is being stopped: it ends.
        if (!more_files() || w.overran) {
            w.child.close_input();
            return;
        }
        w.task = next_++;
        w.child.write_input(json{{"op", "task"}, {"file", files_[*w.task]}}.dump() + "\n");
    }

    void wait_for_news() {
        std::vector<const PipedChild*> children;
        for (const Worker& w : workers_)
            if (w.child.pid() > 0) children.push_back(&w.child);
        // A worker that has closed its output is looked at every 20 ms until
        // it has ended; a deadline wakes the loop when it passes.
        int timeout_ms = 200;
        const auto now = Clock::now();
        for (const Worker& w : workers_) {
            if (w.child.pid() <= 0) continue;
            if (!w.out_open) timeout_ms = std::min(timeout_ms, 20);
            const std::optional<Clock::time_point> at = w.overran || stopping_ ? std::optional(w.kill_at) : w.deadline;
            if (!at) continue;
            const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count();
            timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, std::max<long long>(left, 0) + 1));
        }
        PipedChild::wait_for_output(children, std::chrono::milliseconds(timeout_ms));
    }

    void look_after(Worker& w) {
        if (w.child.pid() <= 0) return;
        if (w.err_open) {
            w.err_open = w.child.read_available(PipedChild::Stream::Error, w.err_text);
            pass_on_errors(w, false);
        }
        if (w.out_open) {
            w.out_open = w.child.read_available(PipedChild::Stream::Output, w.out_text);
            for (const std::string& line : complete_lines(w.out_text)) handle(w, line);
        }
        const auto now = Clock::now();
        if (!w.overran && w.deadline && now >= *w.deadline) {
            w.overran = true;
            w.kill_at = now + kGraceAfterTerminate;
            log_warning("Worker " + std::to_string(w.child.pid()) + ": step " + w.step +
                        " exceeded its time limit; the worker is stopped");
            // The worker's own handler stops the programs it started.
            w.child.terminate();
        } else if ((w.overran || stopping_) && now >= w.kill_at) {
            w.child.kill();
        }
        if (w.out_open) return;
        // The worker has closed its messages: it is ending.
        std::optional<ChildResult> end = w.child.try_wait();
        if (!end) return;
        if (w.err_open) w.err_open = w.child.read_available(PipedChild::Stream::Error, w.err_text);
        pass_on_errors(w, true);
        // A worker that died while its SES ran cannot stop it: the parent
        // does, with everything SES started.
#ifdef _WIN32
        // SES runs in a job inside the worker's job: ending the worker's job
        // ends it and what it started.
        w.child.kill();
#else
        if (w.child_group > 0) ::kill(static_cast<pid_t>(-w.child_group), SIGKILL);
#endif
        w.child_group = 0;
        const bool had_task = w.task.has_value();
        if (had_task) lost_task(w, *end);
        const bool clean = end->kind == ChildResult::Kind::Exited && end->exit_code == 0;
        // After its last file a worker ends by itself; anything else is worth a line.
        if (had_task || clean || stopping_)
            log_debug("Worker " + std::to_string(w.child.pid()) + " ended: " + describe_child_end(*end));
        else
            log_warning("Worker " + std::to_string(w.child.pid()) + " ended after its last file with " +
                        describe_child_end(*end));
        w.child = PipedChild{};
        if (more_files()) start(w);
    }

    // What the worker wrote to its standard error itself (not through the
    // messages: SES, a library, its interrupt handler), passed on to the
    // log in whole lines that name the worker.
    void pass_on_errors(Worker& w, bool all) {
        std::vector<std::string> lines = complete_lines(w.err_text);
        if (all && !w.err_text.empty()) lines.push_back(std::exchange(w.err_text, {}));
        std::string text;
        for (std::string& line : lines) {
#ifdef _WIN32
            // The C runtime's text mode ends a line with "\r\n" there.
            if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
            if (!line.empty()) text += "worker " + std::to_string(w.child.pid()) + ": " + line + "\n";
        }
        if (!text.empty()) write_log_text(text);
    }

    // A worker ended while it had a file: that file's running step fails.
    void lost_task(Worker& w, const ChildResult& end) {
        const std::string stem = stem_of(*w.task);
        if (stopping_) {
            // Stopped on purpose: not an error of the file.
            log_debug("Task " + stem + ": stopped with the batch (" + describe_child_end(end) + ")");
            w.task.reset();
            task_ended_(stem);
            return;
        }
        const int id = static_cast<int>(w.child.pid());
        const std::map<int, StatusRow> rows = state_.processing_dictionary();
        StatusRow row;
        if (auto it = rows.find(id); w.started && it != rows.end() && !it->second.empty() && it->second[0] == stem) {
            row = it->second;
        } else {
            if (!w.started) state_.start(stem);
            row = plan_.process_status_start_values;
            row[0] = stem;
        }
        // The step that ran, or else the one that was to run next.
        auto step = std::find(row.begin() + 1, row.end(), kProcessing);
        if (step == row.end()) step = std::find(row.begin() + 1, row.end(), kQueued);
        if (step != row.end()) *step = kFailed;
        state_.publish(id, row);
        const std::string why = w.overran ? "step " + w.step + " exceeded the time limit of " + seconds_text() + " s"
                                          : worker_end_text(end);
        log_debug("Task " + stem + ": worker ended unexpectedly - " + why);
        state_.add_error(stem + ": worker ended unexpectedly - " + why);
        w.task.reset();
        task_ended_(stem);
    }

    std::string seconds_text() const {
        const long long ms = options_.step_timeout.count();
        if (ms % 1000 == 0) return std::to_string(ms / 1000);
        return shortest_real_text(static_cast<double>(ms) / 1000.0);
    }

    void handle(Worker& w, const std::string& line) {
        const json m = json::parse(line, nullptr, false);
        const std::string op = m.is_object() ? m.value("op", "") : "";
        const int id = static_cast<int>(w.child.pid());
        try {
            if (op == "out") {
                write_console_text(m.at("text").get<std::string>());
            } else if (op == "note") {
                write_note_text(m.at("text").get<std::string>());
            } else if (op == "log") {
                write_log_text(m.at("text").get<std::string>());
            } else if (op == "start") {
                w.started = true;
                state_.start(m.at("stem").get<std::string>());
            } else if (op == "publish") {
                const StatusRow row = m.at("row").get<StatusRow>();
                state_.publish(id, row);
                running_step(w, row);
            } else if (op == "finish") {
                state_.finish(m.at("stem").get<std::string>());
            } else if (op == "error") {
                state_.add_error(m.at("text").get<std::string>());
            } else if (op == "results") {
                state_.add_results_file(m.at("path").get<std::string>());
            } else if (op == "group") {
                w.child_group = m.at("pgid").get<long>();
            } else if (op == "paused?") {
                w.child.write_input(json{{"op", "pause"}, {"value", state_.pause_value.load()}}.dump() + "\n");
            } else if (op == "ended") {
                if (w.task) task_ended_(stem_of(*w.task));
                assign(w);
            } else {
                log_warning("Worker " + std::to_string(id) + " sent a message the batch does not know: " + line);
            }
        } catch (const json::exception& e) {
            log_warning("Worker " + std::to_string(id) + " sent a message the batch cannot read (" + e.what() +
                        "): " + line);
        }
    }

    // Starts or clears the time limit as a step starts or ends.
    void running_step(Worker& w, const StatusRow& row) {
        for (std::size_t i = 1; i < row.size() && i < kStatusColumns.size(); ++i) {
            if (row[i] != kProcessing) continue;
            const std::string step(kStatusColumns[i]);
            if (step != w.step) {
                w.step = step;
                if (options_.step_timeout.count() > 0) w.deadline = Clock::now() + options_.step_timeout;
            }
            return;
        }
        w.step.clear();
        w.deadline.reset();
    }

    const PoolOptions& options_;
    int size_;
    const std::vector<std::string>& files_;
    const ProcessSettings& plan_;
    const std::string setup_;
    const std::string program_;
    BatchState& state_;
    const std::function<void(const std::string&)>& task_ended_;
    const std::function<void()>& tick_;
    std::function<bool()> stop_;
    bool stopping_ = false;
    std::vector<Worker> workers_;
    std::size_t next_ = 0;
    std::string start_failure_;
};

}  // namespace

void LocalWorkerPool::run_tasks(const std::vector<std::string>& files, const ProcessSettings& plan,
                                const Settings& settings, BatchState& state,
                                const std::function<void(const std::string&)>& task_ended) {
    Pool(options_, size(files.size()), files, plan, settings, state, task_ended, tick, [this] {
        return stop_requested();
    }).run();
}

}  // namespace kv
