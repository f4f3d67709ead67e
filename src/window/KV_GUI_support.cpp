/*
 * Holds the helpers every window shares: the title, the icon lookup, message boxes and the status
 * box, and two ways of handing work to the thread of the application's windows. on_ui_thread_now
 * decides whether a call may run at once. Message boxes go through on_ui_thread_and_wait, so a
 * worker thread blocks until the user answers. Status lines go through on_ui_thread, which queues
 * them without waiting and drops them once the box is gone.
 */
#include "KV_GUI_support.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <filesystem>

#include "KV_paths.h"
#include "KV_version.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Uses the view's explicit length, so the text needs no terminating null.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool on_ui_thread_now() {
    // With no application object there is no event loop to post to, so every thread counts as the
    // window's thread and calls run directly.
    return QCoreApplication::instance() == nullptr ||
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The folder of this program.
fs::path program_folder() {
    std::error_code ec;
    // The error_code overload does not throw; where the link cannot be read, the folder comes from
    // the toolkit instead.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return path_from_utf8(QCoreApplication::applicationDirPath().toStdString());
}

}  // namespace

QString window_title(std::string_view suffix) {
    return qs("Kelvane " + std::string(VERSION_NUMBER) + std::string(suffix));
}

void set_window_icon(QWidget* window) {
    // Path building and conversion may still throw, so any exception leaves the toolkit's default
    // icon in place.
    try {
        const fs::path folder = program_folder();
        for (const fs::path& candidate :
             {folder / "KV_Icon.ico", folder / ".." / "share" / "kelvane" / "KV_Icon.ico"}) {
            std::error_code ec;
            if (!fs::is_regular_file(candidate, ec)) continue;
            QIcon icon(QString::fromStdString(utf8_of(candidate)));
            if (!icon.isNull()) window->setWindowIcon(icon);
            // Stops at the first file that exists, whether or not it loaded as an icon.
            return;
        }
    } catch (...) {
        // A missing or unreadable icon leaves the toolkit's own.
    }
}

void on_ui_thread_and_wait(const std::function<void()>& f) {
    if (on_ui_thread_now()) {
        f();
        return;
    }
    // BlockingQueuedConnection runs f on the application object's thread and returns only after f
    // has run, so references captured by f stay valid.
    QMetaObject::invokeMethod(QCoreApplication::instance(), f, Qt::BlockingQueuedConnection);
}

void on_ui_thread(QObject* context, std::function<void()> f) {
    // The QPointer turns null when `context` is destroyed and is checked when the queued call
    // finally runs.
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        context,
        [guard, f = std::move(f)] {
            if (guard) f();
        },
        Qt::QueuedConnection);
}

void QtDialogs::info(std::string_view title, std::string_view message) {
    const QString t = qs(title), m = qs(message);
    on_ui_thread_and_wait([&] { QMessageBox::information(parent_, t, m); });
}

void QtDialogs::error(std::string_view title, std::string_view message) {
    const QString t = qs(title), m = qs(message);
    on_ui_thread_and_wait([&] { QMessageBox::critical(parent_, t, m); });
}

bool QtDialogs::ask_yes_no(std::string_view title, std::string_view message, bool default_answer) {
    const QString t = qs(title), m = qs(message);
    // Keeps default_answer if the lambda never assigns it.
    bool yes = default_answer;
    on_ui_thread_and_wait([&] {
        yes = QMessageBox::question(parent_, t, m, QMessageBox::Yes | QMessageBox::No,
                                    default_answer ? QMessageBox::Yes : QMessageBox::No) == QMessageBox::Yes;
    });
    return yes;
}

StatusBox::StatusBox(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // 30 characters wide, 5 lines high, growing with the window.
    const QFontMetrics m(font());
    // For example, a '0' 8 px wide, a 1 px frame and a 15 px scroll bar give 8*30+2+15 = 257 px; a
    // 16 px line spacing and a 4 px margin give 16*5+2+8 = 90 px.
    setMinimumSize(
        m.horizontalAdvance(QLatin1Char('0')) * 30 + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(),
        m.lineSpacing() * 5 + 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin()));
}

void StatusBox::append_now(const QString& text) {
    // A separate cursor appends at the end without moving the widget's own text cursor.
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void StatusBox::gui_text(std::string_view text) {
    // Adds exactly one line break, so text that already ends in "\n" leaves an empty line after
    // it.
    const QString line = qs(text) + QLatin1Char('\n');
    if (on_ui_thread_now()) {
        append_now(line);
        return;
    }
    // The line is copied because the call does not wait; queued calls run in posting order, so
    // lines keep their order.
    on_ui_thread(this, [this, line] { append_now(line); });
}

}  // namespace kv
