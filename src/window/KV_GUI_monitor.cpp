/*
 * Runs a batch of files through a TaskRunner on a control thread and shows its progress in a
 * window refreshed by a single-shot timer on the UI thread. The constructor queues each file's
 * stem in a shared BatchState, which workers and the window both read and write. The control
 * thread runs the tasks, then the analyses, each wrapped so it is skipped once abandoned_ is set,
 * and posts batch_ended to the UI thread. Each refresh copies the state's queued, done and
 * processing snapshots, then redraws the lists, counters, error log, progress bar and one grid row
 * per worker. Closing during a run asks whether to stop, requests the stop, and serves events
 * until the control thread has ended.
 */
#include "KV_GUI_monitor.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPalette>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "KV_GUI_support.h"
#include "KV_batch_slurm.h"
#include "KV_log.h"
#include "KV_paths.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

struct MonitorColumn {
    const char* header;
    int width;  // characters
};
// Widths are in characters and are turned into pixels by table_field. Column 0 holds the worker
// id; the rest line up, in order, with the entries of a status row.
constexpr MonitorColumn COLUMN_HEADERS_AND_WIDTH[] = {{"PID", 10},         {"File", 20},  {"Simulation", 10},
                                                      {"Read Output", 10}, {"Visio", 10}, {"Excel", 10},
                                                      {"Route", 10},       {"Plots", 10}};
// The process id, then one column for each entry of a status row.
static_assert(std::size(COLUMN_HEADERS_AND_WIDTH) == kStatusColumns.size() + 1);

const QColor kDarkOrange1(255, 127, 0);

// Picks the font colour of a status cell from its text; any other text, such as a file name, is
// drawn in black.
QColor STATUS_FONT_COLOR(const std::string& value) {
    if (value == kQueued) return QColor(0, 0, 255);
    if (value == kProcessing) return QColor(255, 165, 0);
    if (value == kDone) return QColor(0, 128, 0);
    if (value == kFailed) return QColor(255, 0, 0);
    return QColor(0, 0, 0);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A single-line field of the processing table, `chars` characters wide.
QLineEdit* table_field(QWidget* parent, int chars) {
    auto* field = new QLineEdit(parent);
    field->setFont(QFont(QStringLiteral("Arial"), 12));
    const QFontMetrics m(field->font());
    // Sized from the width of '0' plus 12 px of padding; if '0' is 9 px wide, a 20-character
    // column is 9*20+12 = 192 px.
    field->setFixedWidth(m.horizontalAdvance(QLatin1Char('0')) * chars + 12);
    return field;
}

void set_field(QLineEdit* field, const QString& text, const QColor& color) {
    // Called for every cell on every refresh, so text and palette are only set when they differ,
    // sparing a redraw of unchanged cells.
    if (field->text() != text) field->setText(text);
    QPalette p = field->palette();
    if (p.color(QPalette::Text) != color) {
        p.setColor(QPalette::Text, color);
        field->setPalette(p);
    }
}

// shown caches the last list drawn, so an unchanged list is not cleared and refilled on every
// tick.
void fill_list(QListWidget* list, std::vector<std::string>& shown, const std::vector<std::string>& now) {
    if (shown == now) return;
    shown = now;
    list->clear();
    for (const std::string& s : now) list->addItem(qs(s));
}

}  // namespace

Monitor_GUI::Monitor_GUI(QWidget* parent, Settings settings, std::unique_ptr<TaskRunner> runner, AnalysisSteps analyses,
                         bool start)
    : QWidget(parent, Qt::Window),
      settings_(std::move(settings)),
      state_(std::make_shared<BatchState>()),
      runner_(std::move(runner)),
      analyses_(std::move(analyses)),
      dialogs_(std::make_unique<QtDialogs>(this)) {
    // The step plan, and every file's stem queued.
    plan_ = create_process_settings(settings_);
    // Only text entries of the list setting become files; other entries are skipped, and an absent
    // or non-list setting leaves the batch empty.
    if (const Value* list = settings_.get("ses_output_str"); list && list->is_list())
        for (const Value& v : list->as_list())
            if (v.is_text()) files_.push_back(v.as_text());
    std::vector<std::string> stems;
    for (const std::string& f : files_) stems.push_back(utf8_stem(path_from_utf8(f)));
    // The lists show stems, not full paths.
    state_->queue(stems);
    // Without a runner from the caller, one is built from the settings.
    if (!runner_) runner_ = make_task_runner(settings_);

    setWindowTitle(window_title(" Monitor"));
    set_window_icon(this);
    build_layout();
    // Built after files_ is filled, since it is sized from the file count and the step plan.
    tracker_ = std::make_unique<ProgressTracker>(files_.size(), plan_);
    // With start false no control thread is launched and no task runs.
    if (start) seperate_thread();
    // First refresh; update_monitor_window reschedules itself for as long as in_progress_ holds.
    QTimer::singleShot(UPDATE_FREQUENCY, this, [this] { update_monitor_window(); });
}

Monitor_GUI::~Monitor_GUI() {
    // The control thread may still be finishing an analysis, or waiting for
    // a dialog on this thread: serve it until it has ended.
    if (runner_ && in_progress_.load()) {
        abandoned_.store(true);
        runner_->request_stop();
    }
    while (control_.joinable() && !control_done_.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // join is only reached once control_done_ is set, so it does not block the UI thread while the
    // control thread still needs it.
    if (control_.joinable()) control_.join();
}

void Monitor_GUI::build_layout() {
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    const auto frame = [this](const QString& title) {
        auto* box = new QGroupBox(title, this);
        return box;
    };

    queued_frame_ = frame(QStringLiteral("Queued (0)"));
    auto* ql = new QVBoxLayout(queued_frame_);
    ql->setContentsMargins(5, 5, 5, 5);
    queued_list_ = new QListWidget(queued_frame_);
    queued_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ql->addWidget(queued_list_);
    outer->addWidget(queued_frame_, 0, 0);

    processing_frame_ = frame(QStringLiteral("Processing (0)"));
    auto* pl = new QVBoxLayout(processing_frame_);
    pl->setContentsMargins(5, 5, 5, 5);
    table_ = new QWidget(processing_frame_);
    table_grid_ = new QGridLayout(table_);
    table_grid_->setContentsMargins(0, 0, 0, 0);
    table_grid_->setHorizontalSpacing(0);
    table_grid_->setVerticalSpacing(0);
    int column = 0;
    for (const MonitorColumn& c : COLUMN_HEADERS_AND_WIDTH) {
        QLineEdit* header = table_field(table_, c.width);
        header->setText(QString::fromLatin1(c.header));
        header->setReadOnly(true);
        QPalette p = header->palette();
        p.setColor(QPalette::Base, kDarkOrange1);
        p.setColor(QPalette::Text, Qt::black);
        header->setPalette(p);
        table_grid_->addWidget(header, 0, column++);
    }
    // A stretch on a far row keeps the worker rows, which start at row 1, packed at the top of the
    // table.
    table_grid_->setRowStretch(1000, 1);
    pl->addWidget(table_, 0, Qt::AlignTop);
    outer->addWidget(processing_frame_, 0, 1, Qt::AlignTop);

    done_frame_ = frame(QStringLiteral("Done (0)"));
    auto* dl = new QVBoxLayout(done_frame_);
    dl->setContentsMargins(5, 5, 5, 5);
    done_list_ = new QListWidget(done_frame_);
    done_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    dl->addWidget(done_list_);
    outer->addWidget(done_frame_, 0, 2);

    auto* progress = frame(QStringLiteral("Overall Progress"));
    auto* prl = new QVBoxLayout(progress);
    prl->setContentsMargins(5, 5, 5, 5);
    progress_label_ = new QLabel(QStringLiteral("0/0 tasks (0%)"), progress);
    progress_label_->setFont(QFont(QStringLiteral("Arial"), 10));
    progress_label_->setContentsMargins(0, 5, 0, 5);
    prl->addWidget(progress_label_);
    progress_bar_ = new QProgressBar(progress);
    progress_bar_->setRange(0, 100);
    progress_bar_->setMinimumWidth(400);
    progress_bar_->setTextVisible(false);
    prl->addWidget(progress_bar_);
    outer->addWidget(progress, 1, 0, 1, 3);

    auto* errors = frame(QStringLiteral("Errors"));
    auto* el = new QVBoxLayout(errors);
    el->setContentsMargins(5, 5, 5, 5);
    error_log_ = new QPlainTextEdit(errors);
    error_log_->setReadOnly(true);
    error_log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    error_log_->setFont(QFont(QStringLiteral("Arial"), 9));
    QPalette ep = error_log_->palette();
    ep.setColor(QPalette::Text, QColor(255, 0, 0));
    error_log_->setPalette(ep);
    error_log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    {
        const QFontMetrics m(error_log_->font());
        error_log_->setMinimumWidth(m.horizontalAdvance(QLatin1Char('0')) * 60);
        // Exactly six text lines high, plus both frame edges and 8 px of margin.
        error_log_->setFixedHeight(m.lineSpacing() * 6 + 2 * error_log_->frameWidth() + 8);
    }
    el->addWidget(error_log_);
    outer->addWidget(errors, 2, 0, 1, 3);

    auto* control = frame(QStringLiteral("Control"));
    auto* cl = new QVBoxLayout(control);
    cl->setContentsMargins(5, 5, 5, 5);
    pause_button_ = new QPushButton(QStringLiteral("Pause"), control);
    pause_button_->setMinimumWidth(QFontMetrics(pause_button_->font()).horizontalAdvance(QLatin1Char('0')) * 20);
    connect(pause_button_, &QPushButton::clicked, this, [this] { pause_press(); });
    cl->addWidget(pause_button_);
    outer->addWidget(control, 3, 1, Qt::AlignHCenter);

    outer->setRowStretch(0, 1);
    outer->setColumnStretch(0, 1);
    outer->setColumnStretch(2, 1);
}

void Monitor_GUI::seperate_thread() {
    log_debug("Pool started with " + runner_->describe(files_.size()) + " for " + std::to_string(files_.size()) +
              " files");
    // control_ is assigned here; a second call while it is still joinable would terminate the
    // program.
    control_ = std::thread([this] { control_thread(); });
}

void Monitor_GUI::control_thread() {
    // Sets control_done_ on every way out, including early returns and exceptions, so the waiting
    // loops in the destructor and closeEvent always end.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(true); }
    } done{control_done_};
    try {
        // The progress callback is discarded; the window polls the shared state instead.
        runner_->run_tasks(files_, plan_, settings_, *state_, [](const std::string&) {});
        if (abandoned_.load()) return;
        // The analyses; once the window was closed with Yes, the one that runs
        // finishes and no other starts.
        AnalysisSteps guarded;
        // An empty analysis stays empty, so run_analyses still sees which analyses are absent.
        // abandoned_ is checked when each analysis is called, not when it is wrapped.
        const auto guard = [this](std::function<void(Settings&, StatusSink*)> f) {
            std::function<void(Settings&, StatusSink*)> g;
            if (f)
                g = [this, f](Settings& s, StatusSink* sink) {
                    if (!abandoned_.load()) f(s, sink);
                };
            return g;
        };
        guarded.average_outputs = guard(analyses_.average_outputs);
        guarded.compare_outputs = guard(analyses_.compare_outputs);
        guarded.create_excel_summary = guard(analyses_.create_excel_summary);
        std::vector<std::string> texts;
        run_analyses(settings_, *state_, *dialogs_, guarded, [this](const std::string& text) {
            // Each analysis status line is copied into a QString and shown in the progress label
            // on the UI thread.
            on_ui_thread(this, [this, t = qs(text)] { progress_label_->setText(t); });
        });
        if (abandoned_.load()) return;
        // The batch ends with 0 when no error was recorded, otherwise with 1.
        const int status = state_->error_messages().empty() ? 0 : 1;
        on_ui_thread(this, [this, status] { batch_ended(status, {}); });
    } catch (const std::exception& e) {
        // An exception from the runner or the analyses becomes an error line and exit status 1.
        state_->add_error(std::string("the batch stopped: ") + e.what());
        on_ui_thread(this, [this] { batch_ended(1, {}); });
    }
}

void Monitor_GUI::batch_ended(int status, const std::vector<std::string>&) {
    // Runs before in_progress_ is cleared, because update_progress_bar does nothing once the run
    // has ended.
    update_monitor_table();
    in_progress_.store(false);
    exit_status_.store(status);
    // Forces the tracker to full, so the final text shows every work unit as done.
    tracker_->completed_work_units = tracker_->total_work_units();
    progress_bar_->setValue(100);
    progress_label_->setText(qs("Complete! " + tracker_->get_progress_text()));
    if (!quiet_for_tests) {
        raise();
        activateWindow();
        show_closing_dialog(*dialogs_, state_->error_messages().size());
    }
    // in_progress_ is already false, so closeEvent accepts at once and reports the exit status
    // through on_closed.
    close();
}

void Monitor_GUI::update_monitor_window() {
    // The timer chain stops once the run has ended or been abandoned.
    if (!in_progress_.load()) return;
    update_monitor_table();
    QTimer::singleShot(UPDATE_FREQUENCY, this, [this] { update_monitor_window(); });
}

void Monitor_GUI::update_monitor_table() {
    const std::vector<std::string> queued = state_->queued_files();
    const std::vector<std::string> done = state_->done_files();
    // Each snapshot is taken once per refresh, so counters and table come from the same reading.
    const std::map<int, StatusRow> rows = state_->processing_dictionary();
    fill_list(queued_list_, shown_queued_, queued);
    fill_list(done_list_, shown_done_, done);
    int processing = 0;
    for (const auto& [pid, row] : rows)
        if (std::any_of(row.begin(), row.end(), [](const std::string& v) { return v == kProcessing || v == kQueued; }))
            ++processing;
    queued_frame_->setTitle(QStringLiteral("Queued (%1)").arg(queued.size()));
    processing_frame_->setTitle(QStringLiteral("Processing (%1)").arg(processing));
    done_frame_->setTitle(QStringLiteral("Done (%1)").arg(done.size()));
    update_error_log();
    update_progress_bar();

    // Rows of workers that are gone, then every worker in ascending order.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (rows.count(it->first)) {
            ++it;
            continue;
        }
        for (QLineEdit* f : it->second) delete f;
        it = rows_.erase(it);
    }
    int grid_row = 1;
    for (const auto& [pid, row] : rows) {
        // A new worker id gets an empty vector here, and its first field, the id cell in blue, is
        // created below.
        std::vector<QLineEdit*>& fields = rows_[pid];
        if (fields.empty()) {
            QLineEdit* id = table_field(table_, COLUMN_HEADERS_AND_WIDTH[0].width);
            set_field(id, QString::number(pid), QColor(0, 0, 255));
            fields.push_back(id);
        }
        // At most seven status cells are shown, one per column after the id; extra entries of a
        // row are ignored.
        for (std::size_t i = 0; i < row.size() && i + 1 < std::size(COLUMN_HEADERS_AND_WIDTH); ++i) {
            if (fields.size() <= i + 1) fields.push_back(table_field(table_, COLUMN_HEADERS_AND_WIDTH[i + 1].width));
            set_field(fields[i + 1], qs(row[i]), STATUS_FONT_COLOR(row[i]));
        }
        for (std::size_t c = 0; c < fields.size(); ++c) {
            int r = -1, col = -1, rs = 0, cs = 0;
            const int index = table_grid_->indexOf(fields[c]);
            if (index >= 0) table_grid_->getItemPosition(index, &r, &col, &rs, &cs);
            // A field is placed again only when its grid row has changed, e.g. when a lower worker
            // id has gone and the rows below it move up one.
            if (r != grid_row) {
                if (index >= 0) table_grid_->removeWidget(fields[c]);
                table_grid_->addWidget(fields[c], grid_row, static_cast<int>(c));
                // A widget added to an already visible parent stays hidden until shown.
                fields[c]->show();
            }
        }
        ++grid_row;
    }
}

void Monitor_GUI::update_error_log() {
    const std::vector<std::string> errors = state_->error_messages();
    // Nothing is redrawn when there are no errors or the list is unchanged. After a redraw the log
    // is scrolled to the end so the newest error is visible.
    if (errors.empty() || errors == shown_errors_) return;
    shown_errors_ = errors;
    QString text;
    for (const std::string& e : errors) text += QStringLiteral("\u2022 ") + qs(e) + QLatin1Char('\n');
    error_log_->setPlainText(text);
    error_log_->verticalScrollBar()->setValue(error_log_->verticalScrollBar()->maximum());
}

void Monitor_GUI::update_progress_bar() {
    // After the run, batch_ended sets the bar to 100% itself.
    if (!in_progress_.load()) return;
    tracker_->refresh(*state_);
    progress_bar_->setValue(static_cast<int>(tracker_->get_progress_percentage()));
    progress_label_->setText(qs(tracker_->get_progress_text()));
}

// The button text holds the pause state; pressing it flips the shared state's pause_value between
// 1 and 0.
void Monitor_GUI::pause_press() {
    if (pause_button_->text() == QStringLiteral("Pause")) {
        state_->pause_value = 1;
        pause_button_->setText(QStringLiteral("Continue"));
    } else {
        state_->pause_value = 0;
        pause_button_->setText(QStringLiteral("Pause"));
    }
}

std::vector<std::vector<QLineEdit*>> Monitor_GUI::table_rows() const {
    std::vector<std::vector<QLineEdit*>> out;
    // Rows come out in ascending worker-id order, the order of the map.
    for (const auto& [pid, fields] : rows_) out.push_back(fields);
    return out;
}

void Monitor_GUI::closeEvent(QCloseEvent* event) {
    if (!in_progress_.load()) {
        event->accept();
        // closing_ makes on_closed fire at most once, even if close events repeat.
        if (on_closed && !closing_) {
            closing_ = true;
            on_closed(exit_status_.load());
        }
        return;
    }
    // No worker starts a new step while the user decides.
    update_monitor_table();
    // Paused while the question is open.
    state_->pause_value = 1;
    pause_button_->setText(QStringLiteral("Continue"));
    bool yes;
    // A preset answer replaces the dialog.
    if (close_answer_for_tests) {
        yes = *close_answer_for_tests;
    } else {
        yes = QMessageBox::question(this, QStringLiteral("Stop processing immediately?"),
                                    QStringLiteral("Click 'Yes' to quit immediately.\nClick 'No' to continue.\n"),
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    }
    // No: the work resumes and the window stays open.
    if (!yes) {
        state_->pause_value = 0;
        pause_button_->setText(QStringLiteral("Pause"));
        event->ignore();
        return;
    }
    // Stop: the workers end at once, with the simulations they run; the
    // analysis that runs, if any, finishes and nothing after it runs.
    in_progress_.store(false);
    abandoned_.store(true);
    exit_status_.store(1);
    state_->pause_value = 0;
    runner_->request_stop();
    while (control_.joinable() && !control_done_.load())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    if (control_.joinable()) control_.join();
    event->accept();
    if (on_closed && !closing_) {
        closing_ = true;
        // A stopped batch is reported with status 1.
        on_closed(1);
    }
}

Monitor_GUI* open_monitor_gui(QWidget* parent, const Settings& settings) {
    Settings batch = settings;
    // The monitor works on a copy of the settings with the visio open option removed. The window
    // deletes itself on close, so the returned pointer is only valid until then.
    remove_visio_open(batch);
    auto* monitor = new Monitor_GUI(parent, std::move(batch));
    monitor->setAttribute(Qt::WA_DeleteOnClose);
    monitor->setWindowModality(Qt::ApplicationModal);
    monitor->show();
    monitor->raise();
    monitor->activateWindow();
    return monitor;
}

}  // namespace kv
