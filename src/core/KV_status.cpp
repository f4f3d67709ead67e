#include "KV_status.h"

#include <iostream>

namespace kv {

namespace {
std::ostream* g_console = nullptr;
std::mutex g_console_mutex;

std::ostream& console() { return g_console ? *g_console : std::cout; }
}  // namespace

ConsoleTally& console_tally() {
    static ConsoleTally tally;
    return tally;
}

void set_console_stream(std::ostream* out) {
    std::lock_guard lock(g_console_mutex);
    g_console = out;
}

void run_msg(StatusSink* gui, std::string_view text, Severity severity) {
    if (gui) {
        gui->gui_text(text);
        if (severity != Severity::Info) gui->note_severity(severity);
        return;
    }
    std::lock_guard lock(g_console_mutex);
    console() << "Run msg: " << text << '\n' << std::flush;
    if (severity == Severity::Error) ++console_tally().errors;
    if (severity == Severity::Warning) ++console_tally().warnings;
}

void ConsoleSink::gui_text(std::string_view text) {
    std::ostream& out = out_ ? *out_ : console();
    out << "Run msg: " << text << '\n' << std::flush;
}

void ConsoleSink::note_severity(Severity s) {
    if (s == Severity::Error) ++errors_;
    if (s == Severity::Warning) ++warnings_;
}

void ConsoleDialogs::info(std::string_view title, std::string_view message) {
    std::ostream& err = err_ ? *err_ : std::cerr;
    err << title << '\n' << message;
    if (message.empty() || message.back() != '\n') err << '\n';
    err << std::flush;
}

bool ConsoleDialogs::ask_yes_no(std::string_view title, std::string_view message, bool default_answer) {
    std::ostream& err = err_ ? *err_ : std::cerr;
    err << title << '\n'
        << message << '\n'
        << "(no one to ask in console mode: answering " << (default_answer ? "yes" : "no") << ")\n"
        << std::flush;
    return default_answer;
}

}  // namespace kv
