// What every window shares: the title and icon, message boxes that may be
// asked for from any thread, and the status box that takes status lines
// from any thread.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

#include "KV_status.h"

namespace kv {

// "Kelvane 5K" followed by `suffix`.
QString window_title(std::string_view suffix = "");

// Gives the window the icon KV_Icon.ico from the program's folder (or its
// ../share/kelvane) when that file exists; any failure is ignored.
void set_window_icon(QWidget* window);

// Message boxes over `parent`. Callable from any thread: a call from
// another thread waits until the box on the window's thread is answered.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void info(std::string_view title, std::string_view message) override;
    void error(std::string_view title, std::string_view message) override;
    bool ask_yes_no(std::string_view title, std::string_view message, bool default_answer) override;

private:
    QWidget* parent_;
};

// The read-only status box of the main and command-line windows: no line
// wrapping, a vertical scroll bar. gui_text appends the text and one line
// break and scrolls to the end; from another thread the line is handed to
// the window's thread in order.
class StatusBox : public QPlainTextEdit, public StatusSink {
public:
    explicit StatusBox(QWidget* parent = nullptr);
    void gui_text(std::string_view text) override;

private:
    void append_now(const QString& text);
};

// Runs `f` on the thread of the application's windows and waits for it.
void on_ui_thread_and_wait(const std::function<void()>& f);
// Runs `f` on the thread of `context`'s window later (never waits); nothing
// happens once `context` is gone.
void on_ui_thread(QObject* context, std::function<void()> f);

}  // namespace kv
