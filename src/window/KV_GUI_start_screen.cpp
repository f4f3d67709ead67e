/*
 * Builds the start window in which the user picks the files to process, the products and analyses
 * to make and the run options, keeps each choice in a table of named screen variables, and starts
 * the run. Each control is bound to one variable by radio, check or entry, which write the
 * variable on every change; set_variable writes a variable and refresh_control pushes it back to
 * its control with signals blocked. update_output_options and update_frame_ses_exe keep the rules
 * between options after loading and on clicks. run gathers the variables into Settings and checks
 * them with validation, then processes one file on a worker thread, hands several files to the
 * batch monitor, or runs only the analyses on a worker thread; finish_run joins the worker and
 * restores the Run button. The settings file is read at construction and written when the user
 * closes with "Yes".
 */
#include "KV_GUI_start_screen.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <sstream>
#include <toml++/toml.h>

#include "KV_GUI_monitor.h"
#include "KV_atomic_file.h"
#include "KV_paths.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A string_view need not end in a null, so the size is passed explicitly rather than relying on a
// terminator.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// Qt converts to UTF-8 here, the encoding the rest of this code uses for its std::string paths and
// texts.
std::string ss(const QString& text) { return text.toStdString(); }

// The screen variables with their defaults, in save order.
const std::vector<std::pair<std::string, Value>>& variable_defaults() {
    // Built once on first call; Value is constructed from text or bool, and only cbo_fire_segment
    // holds a bool. The order here is the order variable_names returns and save_settings writes.
    static const std::vector<std::pair<std::string, Value>> defaults = {
        {"cbo_visio", ""},
        {"cbo_excel", ""},
        {"cbo_route", ""},
        {"cbo_plots", ""},
        {"cbo_kv_file", ""},
        {"cbo_summary", ""},
        {"conversion", ""},
        {"cbo_compare", ""},
        {"cbo_average", ""},
        {"file_type", "output_file"},
        {"ses", "File"},
        {"path_file", ""},
        {"path_files", ""},
        {"path_folder", ""},
        {"path_exe", ""},
        {"path_visio", ""},
        {"rbo_time", "end"},
        {"user_time", ""},
        {"cbo_visio_open_option", ""},
        {"cbo_pdf", ""},
        {"cbo_png", ""},
        {"cbo_svg", ""},
        {"cbo_fire_segment", false},
        {"segment_numbers_str", ""},
    };
    // A reference to the static is returned, so callers never copy the table.
    return defaults;
}

// The extensions of the files of each file type, upper case.
std::vector<std::string> extensions_of(const std::string& file_type) {
    // An unknown file type gives no extensions, so ends_with_any then matches nothing and every
    // file counts as having a wrong extension.
    if (file_type == "input_file") return {".INP", ".SES"};
    if (file_type == "output_file") return {".OUT", ".PRN"};
    if (file_type == "H5_file") return {".H5"};
    return {};
}

bool ends_with_any(const std::string& name, const std::vector<std::string>& extensions) {
    // The name is upper-cased so that the comparison ignores case; for example "run.out" becomes
    // "RUN.OUT", which ends with ".OUT" for output files.
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const std::string& e) { return upper.size() >= e.size() && upper.ends_with(e); });
}

std::string strip(std::string_view text) {
    // An all-blank or empty text gives the empty string; otherwise both ends are cut, for example
    // "  ab " has first 2 and last 3 and yields "ab".
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    // The separator goes only between parts, so {"a","b"} with "; " gives "a; b" and an empty list
    // gives "".
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// One "key = value" line of TOML; toml++ quotes the key when it holds a dot.
template <class T>
std::string toml_line(const std::string& key, T&& value) {
    // A one-entry table is printed through toml++, which takes care of quoting and escaping the
    // value; each call yields exactly one line ending in a newline.
    toml::table one;
    one.insert(key, std::forward<T>(value));
    std::ostringstream out;
    out << one;
    return out.str() + "\n";
}

// The title and filters are shown in the chooser; variable names the screen variable that receives
// a single chosen path.
struct FileKind {
    const char* title;
    const char* filters;
    const char* variable;
};

const FileKind* file_kind(const std::string& key) {
    // Linux names are case-sensitive, so each pattern is offered in both
    // cases; an SES executable built on Linux has no extension at all.
    static const std::map<std::string, FileKind> kinds = {
        {"input_file", {"Select SES Input File(s)", "SES Input (*.INP *.inp *.SES *.ses)", "path_file"}},
        {"output_file", {"Select SES Output File(s)", "SES Output (*.PRN *.prn *.OUT *.out)", "path_file"}},
        {"H5_file", {"Select H5 File(s)", "H5 Files (*.H5 *.h5)", "path_file"}},
        {"EXE", {"Select SES Executable", "SES Executable (*.EXE *.exe);;All files (*)", "path_exe"}},
        {"Visio", {"Select Visio Template File", "Visio (*.vsdx *.VSDX)", "path_visio"}},
    };
    // The pointer points into the static map and stays valid for the whole program; an unknown key
    // gives null, which select_files reports as a message.
    auto it = kinds.find(key);
    return it == kinds.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Choosers ---------------------------------------------------------------------

QStringList QtFileChooser::open_files(QWidget* parent, const QString& title, const QString& folder,
                                      const QString& filters, bool several) {
    // With several files the dialog's own list is returned, which is empty on cancel.
    if (several) return QFileDialog::getOpenFileNames(parent, title, folder, filters);
    // A cancelled single choice gives an empty string, turned into an empty list so that both
    // modes tell cancel the same way.
    const QString one = QFileDialog::getOpenFileName(parent, title, folder, filters);
    return one.isEmpty() ? QStringList{} : QStringList{one};
}

QString QtFileChooser::existing_folder(QWidget* parent, const QString& title, const QString& folder) {
    // ShowDirsOnly keeps files out of the view; cancelling gives an empty string, which ses_folder
    // treats as no choice.
    return QFileDialog::getExistingDirectory(parent, title, folder, QFileDialog::ShowDirsOnly);
}

// ---- Helpers ----------------------------------------------------------------------

void set_frame_controls_enabled(QWidget* frame, bool enabled) {
    // findChildren searches recursively, so controls in nested layouts of the frame are reached
    // too; group boxes, frames and other widgets keep their state. QAbstractButton covers push
    // buttons, radio buttons and check boxes alike.
    for (QWidget* w : frame->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w))
            w->setEnabled(enabled);
    }
}

// Returns an empty list for blank text and no value when any comma-separated piece is not a whole
// number. For example " 3, +7 " gives {3, 7}, while "3,,7", "3," or "3 x" give no value.
std::optional<std::vector<long long>> parse_segment_numbers(std::string_view text) {
    std::vector<long long> numbers;
    const std::string all = strip(text);
    if (all.empty()) return numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = all.find(',', start);
        std::string piece =
            strip(std::string_view(all).substr(start, comma == std::string::npos ? comma : comma - start));
        const char* first = piece.data();
        const char* last = piece.data() + piece.size();
        // from_chars rejects a leading plus, so it is skipped here; a lone "+" then leaves an
        // empty range and fails below.
        if (first != last && *first == '+') ++first;
        long long n = 0;
        const auto [end, ec] = std::from_chars(first, last, n);
        // end != last rejects trailing characters such as "12a"; an out-of-range number fails
        // through ec.
        if (piece.empty() || ec != std::errc() || end != last) return std::nullopt;
        numbers.push_back(n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return numbers;
}

// ---- Construction -----------------------------------------------------------------

Start_Screen::Start_Screen(QWidget* parent) : Start_Screen(StartScreenHooks{}, parent) {}

// The defaults are set before build_layout because refresh_control at the end of the layout reads
// every variable and expects it to exist. Settings are loaded only after the controls exist so
// that set_variable can update them, and the two option rules run last so that loaded values obey
// them.
Start_Screen::Start_Screen(StartScreenHooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), own_dialogs_(this) {
    for (const auto& [name, value] : variable_defaults()) vars_.set(name, value);
    build_layout();
    load_settings();
    update_output_options();
    update_frame_ses_exe();
}

Start_Screen::~Start_Screen() {
    // A window closed by the user never has a run going (closing waits for
    // it); one deleted by its owner during a run waits for the run here.
    if (worker_.joinable()) worker_.join();
}

const std::vector<std::string>& Start_Screen::variable_names() {
    // Derived once from variable_defaults, so the names keep the same order as the defaults.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& entry : variable_defaults()) out.push_back(entry.first);
        return out;
    }();
    return names;
}

// A dialogs object given in the hooks replaces the window's own one, for example in tests.
Dialogs& Start_Screen::dialogs() { return hooks_.dialogs ? *hooks_.dialogs : own_dialogs_; }

// The status box is created in build_layout, so this must not be called before the layout exists.
void Start_Screen::gui_text(std::string_view text) { status_->gui_text(text); }

QRadioButton* Start_Screen::radio(QWidget* parent, const std::string& variable, const QString& text,
                                  const std::string& value) {
    // operator[] creates the binding the first time a variable is used; every radio of one
    // variable shares one button group parented to the window, so they exclude each other even
    // across frames.
    Binding& b = bindings_[variable];
    if (!b.group) b.group = new QButtonGroup(this);
    auto* r = new QRadioButton(text, parent);
    // The object name joins variable and value, for example "ses=File", so each radio of a group
    // has its own name.
    r->setObjectName(qs(variable + "=" + value));
    b.group->addButton(r);
    b.radios.emplace_back(r, value);
    // Only the button being turned on writes the variable; the one being turned off stays silent,
    // so a switch writes exactly once.
    connect(r, &QRadioButton::toggled, this, [this, variable, value](bool on) {
        if (on) vars_.set(variable, value);
    });
    return r;
}

QCheckBox* Start_Screen::check(QWidget* parent, const std::string& variable, const QString& text,
                               const std::string& on_value) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(qs(variable));
    bindings_[variable].check = c;
    bindings_[variable].on_value = on_value;
    // cbo_fire_segment is kept as a bool; every other check box stores its on value when ticked
    // and the empty string when clear, for example cbo_excel holds "Excel" or "".
    connect(c, &QCheckBox::toggled, this, [this, variable, on_value](bool on) {
        if (variable == "cbo_fire_segment")
            vars_.set(variable, on);
        else
            vars_.set(variable, on ? on_value : std::string());
    });
    return c;
}

QLineEdit* Start_Screen::entry(QWidget* parent, const std::string& variable) {
    // The object name is the variable name, so the line edit can be found by name.
    auto* e = new QLineEdit(parent);
    e->setObjectName(qs(variable));
    bindings_[variable].entry = e;
    // Every keystroke writes the variable; refresh_control blocks this signal so that setting the
    // text from the variable does not write it back.
    connect(e, &QLineEdit::textChanged, this, [this, variable](const QString& t) { vars_.set(variable, ss(t)); });
    return e;
}

// The object name given here is what the later control lookups by name rely on.
QPushButton* Start_Screen::button(QWidget* parent, const QString& text, const QString& name) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    return b;
}

void Start_Screen::build_layout() {
    setWindowTitle(window_title());
    set_window_icon(this);
    setMinimumSize(550, 790);

    // The window grid has two columns; row 5, the status box, takes all extra height, and column 0
    // all extra width.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(3, 3, 3, 3);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(5, 1);

    const auto frame = [this](const QString& title, const QString& name) {
        auto* f = new QGroupBox(title, this);
        f->setObjectName(name);
        return f;
    };
    // Shared by the controls whose clicks must re-apply the option rules.
    const auto update_options = [this] { update_output_options(); };

    // SES Files to Process
    frame_files_ = frame(QStringLiteral("SES Files to Process"), QStringLiteral("frame_files"));
    {
        auto* g = new QGridLayout(frame_files_);
        g->setContentsMargins(4, 4, 4, 4);  // the top row is wide for the window's least width
        auto* top = new QHBoxLayout;
        top->setSpacing(0);  // the button texts bring their own blanks
        auto* type_label = new QLabel(QStringLiteral("File Type to Process: "), frame_files_);
        type_label->setMinimumWidth(type_label->sizeHint().width());  // never cut short
        top->addWidget(type_label);
        for (const auto& [text, value] :
             std::vector<std::pair<QString, std::string>>{{QStringLiteral("Input     "), "input_file"},
                                                          {QStringLiteral("Output     "), "output_file"},
                                                          {QStringLiteral("H5 File     "), "H5_file"}}) {
            QRadioButton* r = radio(frame_files_, "file_type", text, value);
            // Changing the file type re-applies the executable and H5 rules; clicked fires only on
            // user action, not when set_variable checks a radio.
            connect(r, &QRadioButton::clicked, this, [this] { update_frame_ses_exe(); });
            top->addWidget(r);
        }
        top->addStretch(1);
        g->addLayout(top, 0, 0, 1, 3);

        const std::vector<std::tuple<std::string, QString, QString, std::string>> rows = {
            {"File", QStringLiteral("One file"), QStringLiteral("button_one_file"), "path_file"},
            {"Files", QStringLiteral("Many files"), QStringLiteral("button_many_files"), "path_files"},
            {"Folder", QStringLiteral("Folder"), QStringLiteral("button_folder"), "path_folder"},
        };
        int row = 1;
        // Each row pairs a "ses" radio without text, a chooser button and the path entry bound to
        // that row's variable.
        for (const auto& [value, text, name, variable] : rows) {
            QRadioButton* r = radio(frame_files_, "ses", QString(), value);
            connect(r, &QRadioButton::clicked, this, update_options);
            g->addWidget(r, row, 0);
            QPushButton* b = button(frame_files_, text, name);
            g->addWidget(b, row, 1);
            g->addWidget(entry(frame_files_, variable), row, 2);
            ++row;
        }
        g->setColumnStretch(2, 1);
        // These lookups find the buttons by the object names given in the rows above, so they must
        // follow the loop.
        connect(control<QPushButton>(QStringLiteral("button_one_file")), &QPushButton::clicked, this,
                [this] { select_files("", false); });
        connect(control<QPushButton>(QStringLiteral("button_many_files")), &QPushButton::clicked, this,
                [this] { select_files("", true); });
        connect(control<QPushButton>(QStringLiteral("button_folder")), &QPushButton::clicked, this,
                [this] { ses_folder(); });
    }
    grid->addWidget(frame_files_, 0, 0);

    // SES Executable
    frame_exe_ = frame(QStringLiteral("SES Executable (for input files)"), QStringLiteral("frame_exe"));
    {
        auto* g = new QGridLayout(frame_exe_);
        QPushButton* b = button(frame_exe_, QStringLiteral("SES EXE"), QStringLiteral("button_exe"));
        connect(b, &QPushButton::clicked, this, [this] { select_files("EXE", false); });
        g->addWidget(b, 0, 0);
        g->addWidget(entry(frame_exe_, "path_exe"), 0, 1);
        g->setColumnStretch(1, 1);
    }
    grid->addWidget(frame_exe_, 1, 0);

    // Visio Template
    frame_visio_ = frame(QStringLiteral("Visio Template"), QStringLiteral("frame_visio"));
    {
        auto* g = new QGridLayout(frame_visio_);
        QPushButton* b = button(frame_visio_, QStringLiteral("Select"), QStringLiteral("button_visio"));
        connect(b, &QPushButton::clicked, this, [this] { select_files("Visio", false); });
        g->addWidget(b, 0, 0);
        g->addWidget(entry(frame_visio_, "path_visio"), 0, 1, 1, 3);
        // The simulation time radios choose between the end of the run and the number typed in
        // user_time, which validation checks.
        g->addWidget(new QLabel(QStringLiteral("Simulation Time: "), frame_visio_), 1, 0);
        g->addWidget(radio(frame_visio_, "rbo_time", QStringLiteral("End"), "end"), 1, 1);
        g->addWidget(radio(frame_visio_, "rbo_time", QStringLiteral("Specified"), "user_time"), 1, 2);
        g->addWidget(entry(frame_visio_, "user_time"), 1, 3);
        // The on value "visio_open" is the product name that run adds when this box is enabled and
        // ticked.
        g->addWidget(check(frame_visio_, "cbo_visio_open_option", QStringLiteral("Open in Visio"), "visio_open"), 2, 0,
                     1, 2);
        g->addWidget(new QLabel(QStringLiteral("Convert Visio to: "), frame_visio_), 3, 0);
        g->addWidget(check(frame_visio_, "cbo_pdf", QStringLiteral("PDF"), "visio_2_pdf"), 3, 1);
        g->addWidget(check(frame_visio_, "cbo_png", QStringLiteral("PNG"), "visio_2_png"), 3, 2);
        g->addWidget(check(frame_visio_, "cbo_svg", QStringLiteral("SVG"), "visio_2_svg"), 3, 3);
        g->addWidget(new QLabel(QStringLiteral("Note: Conversions are time-consuming"), frame_visio_), 4, 0, 1, 4);
        g->setColumnStretch(3, 1);
    }
    grid->addWidget(frame_visio_, 2, 0);

    // Summary Options
    frame_summary_ = frame(QStringLiteral("Summary Options (Requires H5 File)"), QStringLiteral("frame_summary"));
    {
        auto* g = new QGridLayout(frame_summary_);
        // The on value is unused for this box, which stores a bool.
        g->addWidget(check(frame_summary_, "cbo_fire_segment", QStringLiteral("Fire Segment"), ""), 0, 0);
        g->addWidget(new QLabel(QStringLiteral("Segment numbers (comma-separated):"), frame_summary_), 1, 0);
        g->addWidget(entry(frame_summary_, "segment_numbers_str"), 2, 0);
    }
    grid->addWidget(frame_summary_, 3, 0);

    // Post Processing
    auto* post = frame(QStringLiteral("Post Processing"), QStringLiteral("frame_post"));
    {
        auto* v = new QVBoxLayout(post);
        v->addWidget(check(post, "cbo_excel", QStringLiteral("Excel"), "Excel"));
        v->addWidget(check(post, "cbo_plots", QStringLiteral("Plots"), "Plots"));
        QCheckBox* visio = check(post, "cbo_visio", QStringLiteral("Visio"), "Visio");
        // Ticking Visio enables or disables the whole Visio frame through update_output_options.
        connect(visio, &QCheckBox::clicked, this, update_options);
        v->addWidget(visio);
        v->addWidget(check(post, "cbo_route", QStringLiteral("Route Data"), "Route"));
        v->addWidget(check(post, "cbo_kv_file", QStringLiteral("H5 File"), "H5_file"));
        QCheckBox* summary = check(post, "cbo_summary", QStringLiteral("Summary*"), "Summary");
        connect(summary, &QCheckBox::clicked, this, update_options);
        v->addWidget(summary);
        v->addStretch(1);
    }
    grid->addWidget(post, 0, 1);

    // Output Conversion, Analysis and the note, stacked in a plain frame.
    auto* side = new QFrame(this);
    side->setObjectName(QStringLiteral("frame_side"));
    {
        auto* v = new QVBoxLayout(side);
        v->setContentsMargins(0, 0, 0, 0);
        auto* conversion = frame(QStringLiteral("Output Conversion"), QStringLiteral("frame_conversion"));
        // The group box is made with the window as parent and moved into the side frame so that
        // its layout sits there.
        conversion->setParent(side);
        auto* cv = new QVBoxLayout(conversion);
        // The "None" radio carries the empty value, matching the empty default of "conversion", so
        // it is the one checked by default.
        cv->addWidget(radio(conversion, "conversion", QStringLiteral("None"), ""));
        cv->addWidget(radio(conversion, "conversion", QStringLiteral("IP to SI"), "IP_TO_SI"));
        cv->addWidget(radio(conversion, "conversion", QStringLiteral("SI to IP"), "SI_TO_IP"));
        v->addWidget(conversion);

        frame_analysis_ = frame(QStringLiteral("Analysis"), QStringLiteral("frame_analysis"));
        frame_analysis_->setParent(side);
        auto* av = new QVBoxLayout(frame_analysis_);
        // A check box draws the line breaks of its text; it never wraps.
        QCheckBox* compare = check(frame_analysis_, "cbo_compare", QStringLiteral("Compare two\noutputs"), "Compare");
        // Ticking compare clears average; ticking average clears compare through
        // update_output_options, so the two never stay ticked together.
        connect(compare, &QCheckBox::clicked, this, [this] { average_off(); });
        av->addWidget(compare);
        QCheckBox* average =
            check(frame_analysis_, "cbo_average", QStringLiteral("Staggered\nheadways\nmean, max, min*"), "Average");
        connect(average, &QCheckBox::clicked, this, update_options);
        av->addWidget(average);
        v->addWidget(frame_analysis_);
        v->addWidget(new QLabel(QStringLiteral("* Requires H5 Files"), side));
        v->addStretch(1);
    }
    // The side frame spans rows 1 to 3 of the second column, beside the executable, Visio and
    // summary frames.
    grid->addWidget(side, 1, 1, 3, 1);

    // Run
    auto* run_frame = new QFrame(this);
    run_frame->setObjectName(QStringLiteral("frame_run"));
    {
        auto* v = new QVBoxLayout(run_frame);
        v->setContentsMargins(0, 0, 0, 0);
        run_button_ = button(run_frame, QStringLiteral("Run"), QStringLiteral("button_run"));
        // The style sheet colours the button explicitly, since it is the main action of the
        // window.
        run_button_->setStyleSheet(
            QStringLiteral("QPushButton { background-color: #444444; color: white; }"
                           "QPushButton:hover, QPushButton:pressed { background-color: #222222; }"));
        run_button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // run guards against a second start while one is running.
        connect(run_button_, &QPushButton::clicked, this, [this] { run(); });
        v->addWidget(run_button_);
    }
    grid->addWidget(run_frame, 4, 0, 1, 2);

    // Status
    auto* status_frame = frame(QStringLiteral("Status"), QStringLiteral("frame_status"));
    {
        auto* v = new QVBoxLayout(status_frame);
        status_ = new StatusBox(status_frame);
        status_->setObjectName(QStringLiteral("status"));
        v->addWidget(status_);
    }
    grid->addWidget(status_frame, 5, 0, 1, 2);

    // Pushes every default into its control once all bindings exist; names without a control are
    // skipped by refresh_control.
    for (const auto& name : variable_names()) refresh_control(name);
}

// ---- Screen variables ---------------------------------------------------------------

std::string Start_Screen::variable(const std::string& name) const {
    // An unknown name is a programming error and throws, so misspelled names surface at once.
    const Value* v = vars_.get(name);
    if (!v) throw std::invalid_argument("no screen variable named " + name);
    // A bool reads as "True" or "False"; any value that is neither bool nor text reads as the
    // empty string.
    if (v->is_bool()) return v->as_bool() ? "True" : "False";
    return v->is_text() ? v->as_text() : std::string();
}

bool Start_Screen::fire_segment() const {
    const Value* v = vars_.get("cbo_fire_segment");
    // A missing or non-bool value counts as not ticked.
    return v && v->is_bool() && v->as_bool();
}

void Start_Screen::set_variable(const std::string& name, const Value& value) {
    // Only the variables of variable_defaults can be set, so a settings file cannot add new ones.
    if (!vars_.contains(name)) throw std::invalid_argument("no screen variable named " + name);
    vars_.set(name, value);
    refresh_control(name);
}

void Start_Screen::refresh_control(const std::string& name) {
    auto it = bindings_.find(name);
    if (it == bindings_.end()) return;
    Binding& b = it->second;
    // The variable exists here because every binding is made for a variable that set_variable and
    // the defaults already hold.
    const Value& v = *vars_.get(name);
    if (b.group) {
        const std::string text = v.is_text() ? v.as_text() : std::string();
        // A value no button has leaves every button of the group clear.
        b.group->setExclusive(false);
        for (auto& [r, value] : b.radios) {
            // Blocking signals keeps the toggled handler from writing the variable back while it
            // is being shown.
            const QSignalBlocker block(r);
            r->setChecked(value == text);
        }
        b.group->setExclusive(true);
    } else if (b.check) {
        const QSignalBlocker block(b.check);
        // A bool shows as is; text shows as ticked when non-empty, for example cbo_excel "Excel"
        // ticks the box.
        b.check->setChecked(v.is_bool() ? v.as_bool() : (v.is_text() && !v.as_text().empty()));
    } else if (b.entry) {
        const QSignalBlocker block(b.entry);
        // Non-text values show as an empty entry.
        b.entry->setText(qs(v.is_text() ? v.as_text() : std::string()));
    }
}

// ---- Option rules -----------------------------------------------------------------

void Start_Screen::update_output_options() {
    QCheckBox* open_visio = control<QCheckBox>(QStringLiteral("cbo_visio_open_option"));
    // One file allows opening the diagram; the analyses need several files, so they are cleared
    // and their frame disabled.
    const bool one_file = variable("ses") == "File";
    if (one_file) {
        open_visio->setEnabled(true);
        set_variable("cbo_average", "");
        set_variable("cbo_compare", "");
        set_frame_controls_enabled(frame_analysis_, false);
    } else {
        open_visio->setEnabled(false);
        // With several files the diagram cannot be opened, so the option is cleared as well as
        // disabled.
        set_variable("cbo_visio_open_option", "");
        set_frame_controls_enabled(frame_analysis_, true);
    }

    const bool visio = ticked("cbo_visio");
    // The Visio frame holds the open-in-Visio box too, so enabling the frame here re-enables it
    // for several files.
    set_frame_controls_enabled(frame_visio_, visio);

    if (ticked("cbo_summary")) {
        set_frame_controls_enabled(frame_summary_, true);
        // The summary reads results files, so ticking it also ticks the H5 product.
        set_variable("cbo_kv_file", "H5_file");
    } else {
        set_frame_controls_enabled(frame_summary_, false);
    }

    if (ticked("cbo_average")) {
        // Average and compare exclude each other; average wins here, and the average analysis also
        // needs the H5 product.
        set_variable("cbo_compare", "");
        set_variable("cbo_kv_file", "H5_file");
    }

    // The diagram can only be opened for one file.
    if (visio) open_visio->setEnabled(one_file);
}

void Start_Screen::average_off() {
    // Clearing average here keeps it from staying ticked beside compare.
    if (ticked("cbo_compare")) set_variable("cbo_average", "");
}

void Start_Screen::update_frame_ses_exe() {
    const std::string type = variable("file_type");
    // The executable is only needed to run input files, so its frame is enabled for that type
    // alone.
    set_frame_controls_enabled(frame_exe_, type == "input_file");
    QCheckBox* kv_file = control<QCheckBox>(QStringLiteral("cbo_kv_file"));
    if (type == "H5_file") {
        kv_file->setEnabled(false);
        // H5 files are results already, so the H5 product and unit conversion do not apply; the
        // conversion is reset to "None".
        set_variable("conversion", "");
    } else {
        kv_file->setEnabled(true);
    }
    // These four controls are re-enabled for every file type.
    for (const char* name : {"button_many_files", "path_files", "button_folder", "path_folder"})
        control<QWidget>(QString::fromLatin1(name))->setEnabled(true);
}

// ---- File choosers ----------------------------------------------------------------

void Start_Screen::select_files(const std::string& given_key, bool several) {
    // An empty key means the chooser for the current file type; "EXE" and "Visio" select the
    // executable and the template instead.
    const std::string key = given_key.empty() ? variable("file_type") : given_key;
    const FileKind* kind = file_kind(key);
    if (!kind) {
        run_msg(this, "No file chooser for the file type '" + key + "'.");
        return;
    }
    // A chooser from the hooks replaces the window's own file dialogs, for example in tests.
    FileChooser& chooser = hooks_.chooser ? *hooks_.chooser : own_chooser_;
    auto cached = directory_cache_.find(key);
    // The last folder used for this key opens the chooser; with none cached the dialog picks its
    // own start.
    const QString start = cached == directory_cache_.end() ? QString() : qs(cached->second);
    const QStringList chosen = chooser.open_files(this, qs(kind->title), start, qs(kind->filters), several);
    if (chosen.isEmpty()) return;

    std::vector<std::string> paths;
    for (const QString& p : chosen) paths.push_back(ss(p));
    // Only the first chosen file decides the folder remembered for the key, for example
    // "C:/runs/a.out" caches "C:/runs".
    directory_cache_[key] = utf8_of(path_from_utf8(paths.front()).parent_path());
    const bool file_type_key = key == "input_file" || key == "output_file" || key == "H5_file";
    if (several) {
        // Several files are joined with "; ", the separator get_files_2_process_in_str splits on,
        // and the "Files" radio is selected to match.
        set_variable("path_files", join(paths, "; "));
        set_variable("ses", "Files");
    } else {
        set_variable(kind->variable, paths.front());
        // A single executable or template path leaves the "ses" choice as it was; only a file to
        // process selects "One file".
        if (file_type_key) set_variable("ses", "File");
    }
}

void Start_Screen::ses_folder() {
    FileChooser& chooser = hooks_.chooser ? *hooks_.chooser : own_chooser_;
    const std::string key = variable("file_type");
    auto cached = directory_cache_.find(key);
    const QString start = cached == directory_cache_.end() ? QString() : qs(cached->second);
    // The folder chooser shares the directory cache of the current file type.
    const QString folder = chooser.existing_folder(this, QStringLiteral("Select folder with files to process"), start);
    if (folder.isEmpty()) return;
    set_variable("path_folder", ss(folder));
    set_variable("ses", "Folder");
    // Unlike select_files, the chosen folder itself is cached, not its parent.
    directory_cache_[key] = ss(folder);
}

// ---- Settings file ------------------------------------------------------------------

void Start_Screen::load_settings() {
    std::error_code ec;
    // A missing file opens the window with defaults; when the check itself fails, ec is set and
    // the read is still tried, so the failure is reported below.
    const bool exists = fs::exists(hooks_.settings_file, ec);
    if (!exists && !ec) return;
    // A damaged or unreadable settings file opens the window with what could
    // be applied and one message; the file stays as it is until the user
    // closes the window with "Yes", so nothing of it is lost at start.
    try {
        apply_settings_file();
    } catch (const toml::parse_error& e) {
        std::ostringstream what;
        // The parse error's position is added so that the message points at the damaged place in
        // the file.
        what << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
        dialogs().info("Error", "Error loading " + utf8_of(hooks_.settings_file) + ": " + what.str());
    } catch (const std::exception& e) {
        dialogs().info("Error", "Error loading " + utf8_of(hooks_.settings_file) + ": " + e.what());
    }
}

void Start_Screen::apply_settings_file() {
    // The sections are applied in order, and a throw stops there: anything applied before it
    // stays, nothing after it is read.
    const toml::table file = toml::parse_file(utf8_of(hooks_.settings_file));

    if (const toml::table* cache = file["directory_cache"].as_table()) {
        for (const auto& [key, node] : *cache)
            if (const auto* text = node.as_string()) directory_cache_[std::string(key.str())] = text->get();
    }

    if (const toml::table* summary = file["summary_settings"].as_table()) {
        if (const auto* flag = (*summary)["lookup_fire_data"].as_boolean()) lookup_fire_data_ = flag->get();
        if (const toml::array* list = (*summary)["segments_2_lookup"].as_array()) {
            std::vector<long long> numbers;
            for (const toml::node& n : *list) {
                const auto* number = n.as_integer();
                // One non-integer entry rejects the whole list and, by throwing, also skips
                // gui_settings and the window geometry.
                if (!number)
                    throw std::runtime_error(
                        "summary_settings.segments_2_lookup holds a value that is not a whole number");
                numbers.push_back(number->get());
            }
            segments_2_lookup_ = std::move(numbers);
        }
    }

    if (const toml::table* gui = file["gui_settings"].as_table()) {
        for (const auto& [key, node] : *gui) {
            const std::string k(key.str());
            // Keys are written as "self.<name>" by save_settings; other keys and names not in the
            // defaults are skipped.
            if (!k.starts_with("self.")) continue;
            const std::string name = k.substr(5);
            if (!vars_.contains(name)) continue;
            if (name == "cbo_fire_segment") {
                // A non-bool value for the fire segment is skipped rather than reported.
                if (const auto* flag = node.as_boolean()) set_variable(name, flag->get());
                continue;
            }
            const auto* text = node.as_string();
            // Any other variable must be text, or loading stops here.
            if (!text) throw std::runtime_error("gui_settings \"" + k + "\" is not a text");
            // An empty text leaves the default, so for example file_type keeps "output_file" when
            // the file holds "".
            if (!text->get().empty()) set_variable(name, text->get());
        }
    }

    // The summary flag can only tick the box; when false it leaves what gui_settings set.
    if (lookup_fire_data_) set_variable("cbo_fire_segment", true);
    if (const toml::table* summary = file["summary_settings"].as_table();
        summary && summary->contains("segments_2_lookup")) {
        std::vector<std::string> parts;
        for (long long n : segments_2_lookup_) parts.push_back(std::to_string(n));
        // The entry is rebuilt from the stored numbers whenever the list is present, replacing any
        // text from gui_settings; for example [3, 7] gives "3, 7".
        set_variable("segment_numbers_str", join(parts, ", "));
    }

    if (const auto* geometry = file["window_geometry"].as_string(); geometry && !geometry->get().empty()) {
        // Accepts what save_settings writes, for example "800x600+10+20", and also
        // "800x600+-5+20", where a negative position follows the plus sign.
        static const std::regex pattern(R"((\d+)x(\d+)([+-]-?\d+)([+-]-?\d+))");
        std::smatch m;
        const std::string& g = geometry->get();
        if (!std::regex_match(g, m, pattern))
            throw std::runtime_error("window_geometry \"" + g + "\" is not WIDTHxHEIGHT+X+Y");
        // A leading plus is dropped before stoi; "-5" and "+-5" both give -5. A number too large
        // for int throws out_of_range, which load_settings reports.
        const auto offset = [](const std::string& s) { return std::stoi(s[0] == '+' ? s.substr(1) : s); };
        resize(std::stoi(m[1]), std::stoi(m[2]));
        move(offset(m[3]), offset(m[4]));
    }
}

void Start_Screen::save_settings() {
    std::string text;
    // The position is always written after a plus, so a negative x gives for example "+-5", a form
    // the loading pattern accepts.
    text += toml_line("window_geometry", std::to_string(width()) + "x" + std::to_string(height()) + "+" +
                                             std::to_string(x()) + "+" + std::to_string(y()));
    text += "\n[gui_settings]\n";
    for (const auto& name : variable_names()) {
        if (name == "cbo_fire_segment")
            text += toml_line("self." + name, fire_segment());
        else
            text += toml_line("self." + name, variable(name));
    }
    text += "\n[summary_settings]\n";
    text += toml_line("lookup_fire_data", fire_segment());
    toml::array segments;
    // Text that does not parse is saved as an empty list rather than stopping the save.
    for (long long n : parse_segment_numbers(variable("segment_numbers_str")).value_or(std::vector<long long>{}))
        segments.push_back(static_cast<int64_t>(n));
    text += toml_line("segments_2_lookup", std::move(segments));
    text += "\n[directory_cache]\n";
    // Each cached folder is saved under its key, the file type or chooser key it was used for.
    for (const auto& [key, folder] : directory_cache_) text += toml_line(key, folder);

    // The whole text is built first and written in one piece; commit comes only after the write.
    AtomicFile file(hooks_.settings_file);
    file.write(text);
    file.commit();
}

// ---- Closing ------------------------------------------------------------------------

bool Start_Screen::on_closing() {
    // Refusing to close while running means a closed window never has a worker left; the
    // destructor covers deletion by the owner.
    if (running()) {
        // Closing now would abandon the file being processed.
        run_msg(this, "A run is in progress; Kelvane can be closed when it has ended.");
        return false;
    }
    CloseAnswer answer = CloseAnswer::Cancel;
    if (hooks_.ask_close) {
        // A hook from the tests answers instead of the message box.
        answer = hooks_.ask_close();
    } else {
        const auto pressed = QMessageBox::question(
            this, QStringLiteral("Quit Kelvane?"),
            QStringLiteral("Click 'Yes' to quit and save the most recent settings.\nClick 'No' to exit without "
                           "saving.\nClick 'Cancel' to return back to Kelvane\n"),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
        // Closing the message box without a button gives the Cancel default, which keeps the
        // window open.
        answer = pressed == QMessageBox::Yes  ? CloseAnswer::Yes
                 : pressed == QMessageBox::No ? CloseAnswer::No
                                              : CloseAnswer::Cancel;
    }
    if (answer == CloseAnswer::Cancel) return false;
    if (answer == CloseAnswer::Yes) {
        try {
            save_settings();
        } catch (const std::exception& e) {
            // A failed save is reported, yet the window still closes.
            dialogs().error("Error", std::string("Failed to save settings: ") + e.what());
        }
    }
    return true;
}

void Start_Screen::closeEvent(QCloseEvent* event) {
    // Accepting lets the window close; ignoring keeps it open.
    if (on_closing())
        event->accept();
    else
        event->ignore();
}

// ---- Run ----------------------------------------------------------------------------

std::vector<std::string> Start_Screen::get_files_2_process_in_str() {
    // The "ses" choice decides where the file list comes from: one path, the files of a folder, or
    // the joined list of several files.
    const std::string ses = variable("ses");
    if (ses == "File") {
        // No file chosen yet is no file to process (rather than a file with
        // a wrong extension).
        const std::string file = variable("path_file");
        return file.empty() ? std::vector<std::string>{} : std::vector<std::string>{file};
    }
    if (ses == "Folder") {
        // The folder is searched for files whose extension matches the file type, ignoring case.
        const std::vector<std::string> extensions = extensions_of(variable("file_type"));
        std::vector<fs::path> found;
        // The iterator does not descend into subfolders; a missing or unreadable folder throws,
        // which run catches.
        for (const fs::directory_entry& e : fs::directory_iterator(path_from_utf8(variable("path_folder")))) {
            if (e.is_regular_file() && ends_with_any(utf8_filename(e.path()), extensions)) found.push_back(e.path());
        }
        // Files are ordered by name alone, so the batch order does not depend on the directory's
        // own order.
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        // The message is shown here, and the empty list is still returned for validation to report
        // too.
        if (found.empty()) run_msg(this, "No files found in folder to process.\n");
        std::vector<std::string> out;
        for (const fs::path& p : found) out.push_back(utf8_of(p));
        return out;
    }
    // Several files, joined by "; " when they were chosen; an empty piece
    // names no file.
    std::vector<std::string> out;
    const std::string all = variable("path_files");
    std::size_t start = 0;
    // A text ending in "; " leaves start at the size, giving one last empty piece that is skipped.
    // For example "a.out; ; b.out" gives "a.out" and "b.out".
    while (start <= all.size()) {
        const std::size_t sep = all.find("; ", start);
        const std::string piece = all.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (!piece.empty()) out.push_back(piece);
        if (sep == std::string::npos) break;
        start = sep + 2;
    }
    return out;
}

// Collects every problem into one message and shows it once, returning false; it also edits the
// settings, adding the user's simulation time and the H5 product when needed.
bool Start_Screen::validation(Settings& settings) {
    std::string msg;
    const std::vector<std::string> files = settings_texts(settings, "ses_output_str");
    const std::string file_type = settings_text(settings, "file_type");

    if (output_has(settings, "Visio")) {
        if (settings_text(settings, "visio_template").empty()) msg += "No Visio Template File is Specified. \n";
        if (variable("rbo_time") == "user_time") {
            const std::string t = variable("user_time");
            // Only plain digits are accepted, so "12a", "-5" or an empty text ask for a number;
            // for example "120" sets simtime to 120.
            if (!t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
                long long seconds = 0;
                const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
                // A string of digits too long for long long fails here and gets the same message.
                if (ec == std::errc() && end == t.data() + t.size())
                    settings.set("simtime", static_cast<std::int64_t>(seconds));
                else
                    msg += "Specify a number for Visio's Simulation Time\n";
            } else {
                msg += "Specify a number for Visio's Simulation Time\n";
            }
        }
    }
    if (files.empty()) msg += "No files to process. Check if input or output files are present.\n";
    if (file_type == "input_file") {
        const std::string exe = settings_text(settings, "path_exe");
        std::error_code ec;
        // The executable must exist on disk; a failing check counts as missing.
        if (exe.empty() || !fs::exists(path_from_utf8(exe), ec))
            msg += "Select an SES executable to perform simulations.\n";
    }
    std::vector<std::string> wrong;
    for (const std::string& f : files)
        if (!ends_with_any(f, extensions_of(file_type))) wrong.push_back(f);
    if (!wrong.empty()) {
        // The wrong files are listed in their own error dialog before the collected message.
        dialogs().error(
            "Invalid File Types",
            "The following files have invalid extensions for the selected file type:\n" + join(wrong, "\n"));
        msg += "Invalid file extensions to progress.\n";
    }
    const bool average = output_has(settings, "Average");
    const bool compare = output_has(settings, "Compare");
    // The analyses, and the overlay plots of several runs, read the runs'
    // results files.
    const bool overlays = output_has(settings, "Plots") && files.size() > 1;
    // These products read results files, so the H5 product is added to the output list when it is
    // not there; for example Summary alone adds "H5_file".
    if ((average || compare || overlays || output_has(settings, "Summary")) && !output_has(settings, "H5_file"))
        settings.get("output")->as_list().push_back(Value("H5_file"));
    // Average needs two or more files and compare exactly two.
    if (average && files.size() < 2) msg += "Need at least 2 files to for average analysis.\n";
    if (compare && files.size() != 2) msg += "Need excatly 2 files to compare files.\n";

    if (!msg.empty()) {
        dialogs().info("Error with settings", msg);
        return false;
    }
    return true;
}

void Start_Screen::run() {
    // A second click while a worker runs does nothing.
    if (running()) return;
    // Re-applies the option rules so that the products below follow them.
    update_output_options();
    run_button_->setText(QStringLiteral("In-progress"));
    run_button_->setEnabled(false);

    const std::string file_type = variable("file_type");
    List products;
    for (const char* name :
         {"cbo_excel", "cbo_visio", "cbo_summary", "cbo_route", "cbo_plots", "cbo_compare", "cbo_average"})
        if (ticked(name)) products.emplace_back(variable(name));
    // The H5 product is skipped for H5 files, which are results already.
    if (ticked("cbo_kv_file") && file_type != "H5_file") products.emplace_back(variable("cbo_kv_file"));
    for (const char* name : {"cbo_pdf", "cbo_png", "cbo_svg"})
        if (ticked(name)) products.emplace_back(variable(name));
    QCheckBox* open_visio = control<QCheckBox>(QStringLiteral("cbo_visio_open_option"));
    // The open option is added only when it is enabled as well as ticked, that is, for one file
    // with Visio.
    if (open_visio->isEnabled() && open_visio->isChecked()) products.emplace_back("visio_open");

    List files;
    try {
        // A failing folder search leaves the file list empty, which validation then reports.
        for (const std::string& f : get_files_2_process_in_str()) files.emplace_back(f);
    } catch (const std::exception& e) {
        run_msg(this, "ERROR finding input, output, or H5 Files");
        run_note(this, e.what(), Severity::Error);
    }

    List segments;
    // Text that does not parse gives a warning and no segments instead of stopping the run.
    if (auto numbers = parse_segment_numbers(variable("segment_numbers_str"))) {
        for (long long n : *numbers) segments.emplace_back(static_cast<std::int64_t>(n));
    } else {
        run_msg(this, "Warning: Invalid segment numbers format. Using empty list.\n");
    }

    Settings settings;
    settings.set("ses_output_str", Value(std::move(files)));
    settings.set("visio_template", variable("path_visio"));
    // -1 stands for the end of the run; validation replaces it when the user specifies a time.
    settings.set("simtime", -1);
    settings.set("output_conversion", variable("conversion"));
    settings.set("output", Value(std::move(products)));
    settings.set("file_type", file_type);
    settings.set("path_exe", variable("path_exe"));
    settings.set("lookup_fire_data", fire_segment());
    settings.set("segments_2_lookup", Value(std::move(segments)));

    if (!validation(settings)) {
        run_msg(this, "Error with Validation of Settings");
        // The button is restored because no run was started.
        finish_run();
        return;
    }

    const std::size_t count = settings.get("ses_output_str")->as_list().size();
    try {
        // The count is taken after validation, which has checked that at least one file is
        // present.
        if (count == 1) {
            // One file runs beside the window, so that the window keeps
            // answering and shows the status lines as they come.
            running_.store(true);
            // The lambda holds its own copy of the settings, so it does not depend on the local
            // after run returns.
            worker_ = std::thread([this, settings]() mutable {
                try {
                    single_sim(settings, this, hooks_.steps);
                    run_msg(this, "Post processing completed.\n");
                } catch (const std::exception& e) {
                    run_msg(this, "Error after validation, before single_sim or multiple_sim. \n");
                    run_note(this, e.what(), Severity::Error);
                }
                // finish_run is posted to the window's thread, where it joins this worker, which
                // is then about to end.
                on_ui_thread(this, [this] { finish_run(); });
            });
            return;
        }
        // A per-file product, or files that are not results files yet, need
        // the batch; the batch then runs the analyses and, for Plots, the
        // overlays of the runs after the files.
        if (output_has(settings, "Excel") || output_has(settings, "Visio") || output_has(settings, "Route") ||
            output_has(settings, "Plots") || file_type != "H5_file") {
            // The monitor is modal and runs the batch itself.
            if (hooks_.open_monitor)
                hooks_.open_monitor(settings);
            else
                open_monitor_gui(this, settings);
            // The button is restored at once, since the monitor window runs the batch.
            finish_run();
            return;
        }
        // What remains is H5 files with only analyses or the summary to make, which run on a
        // worker without the batch.
        running_.store(true);
        worker_ = std::thread([this, settings]() mutable {
            run_analyses(settings);
            on_ui_thread(this, [this] { finish_run(); });
        });
    } catch (const std::exception& e) {
        // Reached when the thread cannot be started or opening the monitor throws; the button is
        // restored since nothing runs.
        run_msg(this, "Error after validation, before single_sim or multiple_sim. \n");
        run_note(this, e.what(), Severity::Error);
        finish_run();
    }
}

void Start_Screen::run_analyses(Settings settings) {
    // Each analysis catches its own failure, so one failing step still lets the next run; the
    // order is average, compare, summary.
    if (output_has(settings, "Average")) {
        try {
            hooks_.analyses.average_outputs(settings, this);
        } catch (const std::exception& e) {
            run_msg(this, e.what(), Severity::Error);
        }
    }
    if (output_has(settings, "Compare")) {
        try {
            hooks_.analyses.compare_outputs(settings, this);
        } catch (const std::exception& e) {
            run_msg(this, std::string("Error with compare outputs: ") + e.what() + "\n", Severity::Error);
        }
    }
    if (output_has(settings, "Summary")) {
        try {
            hooks_.analyses.create_excel_summary(settings, this);
        } catch (const std::exception& e) {
            run_msg(this, std::string("Error with summary creation: ") + e.what() + "\n", Severity::Error);
        }
    }
}

void Start_Screen::finish_run() {
    // Runs on the window's thread; joining first ensures the worker has ended before the flag is
    // cleared and the button is usable again.
    if (worker_.joinable()) worker_.join();
    running_.store(false);
    run_button_->setEnabled(true);
    run_button_->setText(QStringLiteral("Run"));
}

}  // namespace kv
