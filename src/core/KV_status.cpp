/*
 * Routes status lines either to a window sink or to two streams: standard output for run messages
 * and standard error for notes, unless either stream is replaced. It counts warnings, errors and
 * incomplete-input lines across threads. One mutex serialises every write to the two streams and
 * every replacement of them; the last error text has a lock of its own. Counting and recording the
 * last error happen before the destination is chosen, so both take place with or without a window.
 */
#include "KV_status.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace kv {

namespace {
std::ostream* g_console = nullptr;
std::ostream* g_notes = nullptr;
std::mutex g_console_mutex;
std::atomic<int> g_warnings{0}, g_errors{0}, g_incomplete{0};
std::mutex g_last_error_mutex;
std::string g_last_error;

std::ostream& console() { return g_console ? *g_console : std::cout; }
std::ostream& notes() { return g_notes ? *g_notes : std::cerr; }

// Info lines are not counted; each of the other three severities bumps its own atomic counter.
void count(Severity severity) {
    switch (severity) {
        case Severity::Info:
            break;
        case Severity::Warning:
            ++g_warnings;
            break;
        case Severity::Error:
            ++g_errors;
            break;
        case Severity::Incomplete:
            ++g_incomplete;
            break;
    }
}
}  // namespace

StatusCounts status_counts() { return {g_warnings.load(), g_errors.load(), g_incomplete.load()}; }

std::string last_error_text() {
    std::lock_guard lock(g_last_error_mutex);
    return g_last_error;
}

void set_console_stream(std::ostream* out) {
    std::lock_guard lock(g_console_mutex);
    g_console = out;
}

void set_note_stream(std::ostream* out) {
    std::lock_guard lock(g_console_mutex);
    g_notes = out;
}

void write_console_text(std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    console() << text << std::flush;
}

void write_note_text(std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    // Flushes pending status lines before the note, in the same way run_note does.
    console() << std::flush;
    notes() << text << std::flush;
}

namespace {
// Counts the line and shows it in the window, when there is one.
bool shown_in_window(StatusSink* gui, std::string_view text, Severity severity) {
    count(severity);
    if (severity == Severity::Error) {
        std::lock_guard lock(g_last_error_mutex);
        g_last_error.assign(text);
    }
    if (!gui) return false;
    gui->gui_text(text);
    // Info lines reach the window without a severity note.
    if (severity != Severity::Info) gui->note_severity(severity);
    return true;
}
}  // namespace

void run_msg(StatusSink* gui, std::string_view text, Severity severity) {
    if (shown_in_window(gui, text, severity)) return;
    std::lock_guard lock(g_console_mutex);
    console() << "Run msg: " << text << '\n' << std::flush;
}

void run_note(StatusSink* gui, std::string_view text, Severity severity) {
    if (shown_in_window(gui, text, severity)) return;
    // Incomplete lines take the same warning prefix as Warning lines.
    const char* prefix = severity == Severity::Error  ? "kelvane: error: "
                         : severity == Severity::Info ? "kelvane: "
                                                      : "kelvane: warning: ";
    std::lock_guard lock(g_console_mutex);
    // The status lines on standard output come first where both streams
    // end in one terminal.
    console() << std::flush;
    notes() << prefix << text << '\n' << std::flush;
}

void ConsoleSink::gui_text(std::string_view text) {
    // Without a stream of its own, the sink writes to the shared console stream.
    std::ostream& out = out_ ? *out_ : console();
    out << "Run msg: " << text << '\n' << std::flush;
}

void ConsoleSink::note_severity(Severity s) {
    // This sink counts Incomplete lines as errors.
    if (s == Severity::Error || s == Severity::Incomplete) ++errors_;
    if (s == Severity::Warning) ++warnings_;
}

void ConsoleDialogs::info(std::string_view title, std::string_view message) {
    std::ostream& err = err_ ? *err_ : std::cerr;
    err << title << '\n' << message;
    // Ends the message with one newline unless it already has one, so an empty message leaves a
    // blank line after the title.
    if (message.empty() || message.back() != '\n') err << '\n';
    err << std::flush;
}

bool ConsoleDialogs::ask_yes_no(std::string_view title, std::string_view message, bool default_answer) {
    std::ostream& err = err_ ? *err_ : std::cerr;
    err << title << '\n'
        << message << '\n'
        << "(no one to ask in console mode: answering " << (default_answer ? "yes" : "no") << ")\n"
        << std::flush;
    // No one is asked: the default answer is printed and then returned.
    return default_answer;
}

}  // namespace kv
