// The main window: the engineer picks the SES files, the products and the
// options, presses Run, and the window processes one file itself (on a
// thread beside the window) or hands several to the batch monitor. Every
// choice lives in the window's screen variables, which KV_settings.toml
// keeps from one session to the next.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KV_GUI_support.h"
#include "KV_batch.h"
#include "KV_run.h"
#include "KV_value.h"

namespace kv {

// The file and folder choosers of the main window. The window uses the
// toolkit's dialogs; tests put their own answers in place.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // The chosen files; empty when the user cancelled. `filters` is a list of
    // filters separated by ";;".
    virtual QStringList open_files(QWidget* parent, const QString& title, const QString& folder, const QString& filters,
                                   bool several) = 0;
    // The chosen existing folder; empty when the user cancelled.
    virtual QString existing_folder(QWidget* parent, const QString& title, const QString& folder) = 0;
};

class QtFileChooser : public FileChooser {
public:
    QStringList open_files(QWidget* parent, const QString& title, const QString& folder, const QString& filters,
                           bool several) override;
    QString existing_folder(QWidget* parent, const QString& title, const QString& folder) override;
};

enum class CloseAnswer { Yes, No, Cancel };

// What the window works with besides the user. Every member has a working
// default; tests replace the dialogs, the choosers and the steps.
struct StartScreenHooks {
    std::filesystem::path settings_file = "KV_settings.toml";
    Dialogs* dialogs = nullptr;                         // null: message boxes over the window
    FileChooser* chooser = nullptr;                     // null: the toolkit's file dialogs
    std::function<CloseAnswer()> ask_close;             // null: asks with a message box
    std::function<void(const Settings&)> open_monitor;  // null: open_monitor_gui over the window
    PipelineSteps steps = PipelineSteps::defaults();
    AnalysisSteps analyses = AnalysisSteps::defaults();
};

class Start_Screen : public QWidget, public StatusSink {
public:
    explicit Start_Screen(QWidget* parent = nullptr);
    explicit Start_Screen(StartScreenHooks hooks, QWidget* parent = nullptr);
    ~Start_Screen() override;

    // StatusSink: the line goes to the status box (from any thread).
    void gui_text(std::string_view text) override;

    // ---- Screen variables ----
    // The names of the screen variables in their save order.
    static const std::vector<std::string>& variable_names();
    // The text of a variable ("True"/"False" for cbo_fire_segment).
    std::string variable(const std::string& name) const;
    bool fire_segment() const;
    // Sets a variable and shows it in its control; runs no rule.
    void set_variable(const std::string& name, const Value& value);
    const std::map<std::string, std::string>& directory_cache() const { return directory_cache_; }

    // ---- Option rules ----
    void update_output_options();
    void average_off();
    void update_frame_ses_exe();

    // ---- File choosers ----
    // `key` empty: the current file type.
    void select_files(const std::string& key, bool several);
    void ses_folder();

    // ---- Run ----
    std::vector<std::string> get_files_2_process_in_str();
    // Starts a run; a single file or the analyses go on after it returns.
    void run();
    bool validation(Settings& settings);
    bool running() const { return running_.load(); }

    // ---- Closing ----
    // Asks and saves as the user answers; true when the window may close.
    bool on_closing();
    // Writes KV_settings.toml from the current screen (throws on failure).
    void save_settings();

    // ---- Controls, for tests ----
    QPushButton* run_button() const { return run_button_; }
    StatusBox* status_box() const { return status_; }
    // A control by its objectName: radio buttons "<variable>=<value>", check
    // boxes and entries by their variable, push buttons "button_<what>",
    // frames "frame_<what>".
    template <class T>
    T* control(const QString& name) const {
        return findChild<T*>(name);
    }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Binding {
        QButtonGroup* group = nullptr;
        std::vector<std::pair<QRadioButton*, std::string>> radios;
        QCheckBox* check = nullptr;
        std::string on_value;
        QLineEdit* entry = nullptr;
    };

    void build_layout();
    QRadioButton* radio(QWidget* parent, const std::string& variable, const QString& text, const std::string& value);
    QCheckBox* check(QWidget* parent, const std::string& variable, const QString& text, const std::string& on_value);
    QLineEdit* entry(QWidget* parent, const std::string& variable);
    QPushButton* button(QWidget* parent, const QString& text, const QString& name);
    void refresh_control(const std::string& name);
    bool ticked(const std::string& name) const { return !variable(name).empty(); }

    void load_settings();
    void apply_settings_file();
    void finish_run();
    void run_analyses(Settings settings);
    Dialogs& dialogs();

    StartScreenHooks hooks_;
    QtDialogs own_dialogs_;
    QtFileChooser own_chooser_;
    Settings vars_;
    std::map<std::string, Binding> bindings_;
    std::map<std::string, std::string> directory_cache_;
    bool lookup_fire_data_ = false;
    std::vector<long long> segments_2_lookup_;

    std::thread worker_;
    std::atomic<bool> running_{false};

    QGroupBox* frame_files_ = nullptr;
    QGroupBox* frame_exe_ = nullptr;
    QGroupBox* frame_visio_ = nullptr;
    QGroupBox* frame_summary_ = nullptr;
    QGroupBox* frame_analysis_ = nullptr;
    QPushButton* run_button_ = nullptr;
    StatusBox* status_ = nullptr;
};

// Enables or disables every control inside `frame` (buttons, entries,
// labels), descending into inner frames. The frame itself stays as it is.
void set_frame_controls_enabled(QWidget* frame, bool enabled);

// The segment numbers of the summary: the text split at commas, each piece
// a whole number. Empty text: an empty list; std::nullopt when a piece is
// not a whole number.
std::optional<std::vector<long long>> parse_segment_numbers(std::string_view text);

}  // namespace kv
