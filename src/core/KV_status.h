// Status lines and dialogs. Every operation that reports progress takes a
// `StatusSink*`: a window that shows lines, or nullptr for none, in which
// case the line goes to standard output behind "Run msg: ".
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace kv {

// How serious a status line is. Windows show every line the same way; the
// run uses the level to decide its exit status.
enum class Severity {
    Info,
    Warning,     // worth knowing; the run still counts as a success
    Error,       // a step failed: the run ends with status 1
    Incomplete,  // the input was incomplete; products were made from what
                 // there was, and the run ends with status 1
};

class StatusSink {
public:
    virtual ~StatusSink() = default;
    // Appends the text and one newline to the status box and shows it at once.
    virtual void gui_text(std::string_view text) = 0;
    // Called alongside gui_text for lines that report a problem.
    virtual void note_severity(Severity) {}
};

// Writes one status line to the sink, or "Run msg: " + text + "\n" to
// standard output when there is no sink. These are the fixed status texts of
// every step.
void run_msg(StatusSink* gui, std::string_view text, Severity severity = Severity::Info);

// A line of Kelvane's own beside the fixed status texts: what was missing
// from the input, the cause of a failed step, the count of failed steps. A
// window shows it in its status box; without one it goes to standard error
// as "kelvane: warning: " or "kelvane: error: " followed by the text.
void run_note(StatusSink* gui, std::string_view text, Severity severity);

// The problems reported so far in this process, through a window or not.
struct StatusCounts {
    int warnings = 0;
    int errors = 0;
    int incomplete = 0;
};
StatusCounts status_counts();
// The text of the latest line reported as an error (empty when none), so
// that a step that reports its own failure can be named by it.
std::string last_error_text();

// Redirects the "Run msg: " lines (tests use it to capture them).
void set_console_stream(std::ostream* out);
// Redirects the lines of run_note without a window (nullptr: standard error).
void set_note_stream(std::ostream* out);
// Writes `text` as it is where the "Run msg: " lines go, or where the lines
// of run_note go, in one piece: a batch passes on the lines of its worker
// processes this way, so that they are never mixed mid-line.
void write_console_text(std::string_view text);
void write_note_text(std::string_view text);

// A sink that prints like the console and counts problems; used by console
// runs that want their own tally.
class ConsoleSink : public StatusSink {
public:
    explicit ConsoleSink(std::ostream* out = nullptr) : out_(out) {}
    void gui_text(std::string_view text) override;
    void note_severity(Severity s) override;
    int errors() const { return errors_; }
    int warnings() const { return warnings_; }

private:
    std::ostream* out_;
    int errors_ = 0;
    int warnings_ = 0;
};

// ---- Dialogs -------------------------------------------------------------------

// Message boxes. The desktop windows show real dialogs; console runs write
// the title and the text to standard error.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void info(std::string_view title, std::string_view message) = 0;
    virtual void error(std::string_view title, std::string_view message) { info(title, message); }
    // Console runs cannot ask; they answer `default_answer`.
    virtual bool ask_yes_no(std::string_view title, std::string_view message, bool default_answer) = 0;
};

class ConsoleDialogs : public Dialogs {
public:
    explicit ConsoleDialogs(std::ostream* err = nullptr) : err_(err) {}
    void info(std::string_view title, std::string_view message) override;
    bool ask_yes_no(std::string_view title, std::string_view message, bool default_answer) override;

private:
    std::ostream* err_;
};

}  // namespace kv
