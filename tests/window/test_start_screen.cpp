// The main window: its option rules, its settings file, the checks before a
// run, the files it finds to process, and a run of the bundled example.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <toml++/toml.h>

#include "KV_GUI_start_screen.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// One message box as the window would have shown it; kind records whether it came through info()
// or error(), so a test can tell a warning from a failure with the same title.
struct Box {
    std::string kind;  // "info" or "error"
    std::string title;
    std::string message;
};

// Records the message boxes instead of showing them; runs may ask from
// their worker thread.
class RecordingDialogs : public Dialogs {
public:
    void info(std::string_view title, std::string_view message) override { add("info", title, message); }
    void error(std::string_view title, std::string_view message) override { add("error", title, message); }
    // Returns the answer the window itself proposes, so yes/no questions need no user and leave no
    // recorded box.
    bool ask_yes_no(std::string_view, std::string_view, bool default_answer) override { return default_answer; }
    // Returns a copy made under the lock, because a run may still be adding boxes from its worker
    // thread while the test reads them; a reference could be read while push_back moves the
    // vector's storage.
    std::vector<Box> boxes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return boxes_;
    }

private:
    // Title and message are copied into owned strings because the views point at the caller's
    // text, which need not outlive the call.
    void add(std::string kind, std::string_view title, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.push_back({std::move(kind), std::string(title), std::string(message)});
    }
    // Mutable so that the const boxes() can still take the lock.
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
};

// Answers the file choosers from a queue and remembers what was asked.
class ScriptedChooser : public FileChooser {
public:
    // Each click of a chooser takes the answer at the front; with an empty queue the chooser
    // behaves as cancelled and returns an empty list or folder.
    std::deque<QStringList> files;
    std::deque<QString> folders;
    // Arguments of the most recent call only, overwritten on each call; existing_folder leaves
    // filters and several as the last open_files set them.
    QString title, folder, filters;
    bool several = false;

    // With two answers queued, the first call gets the first list and the second call the other; a
    // third call returns {} as a cancel would.
    QStringList open_files(QWidget*, const QString& t, const QString& f, const QString& fl, bool s) override {
        title = t, folder = f, filters = fl, several = s;
        if (files.empty()) return {};
        QStringList answer = files.front();
        files.pop_front();
        return answer;
    }
    QString existing_folder(QWidget*, const QString& t, const QString& f) override {
        title = t, folder = f;
        if (folders.empty()) return {};
        QString answer = folders.front();
        folders.pop_front();
        return answer;
    }
};

// Each test gets its own temporary folder, so the settings file is absent unless the test writes
// one, and nothing touches a real user's settings.
class StartScreenTest : public ::testing::Test {
public:
    test::TempDir dir;
    RecordingDialogs dialogs;
    ScriptedChooser chooser;
    // What the ask_close hook answers; No by default, so a close neither saves nor stays open
    // unless a test chooses Yes or Cancel.
    CloseAnswer close_answer = CloseAnswer::No;
    // Counts the questions asked, so a test can tell a close that asked from one the window
    // refused before asking.
    int close_questions = 0;
    // Settings handed to the monitor hook, in order; no monitor window is built, so a test sees
    // exactly what a batch would receive.
    std::vector<Settings> monitors;

    fs::path settings_file() const { return dir / "KV_settings.toml"; }

    // The fixture's hooks are set after the caller's, so they replace whatever the caller put in
    // those five fields, while fields such as the analyses pass through unchanged.
    std::unique_ptr<Start_Screen> make(StartScreenHooks hooks = {}) {
        hooks.settings_file = settings_file();
        hooks.dialogs = &dialogs;
        hooks.chooser = &chooser;
        hooks.ask_close = [this] {
            ++close_questions;
            return close_answer;
        };
        hooks.open_monitor = [this](const Settings& s) { monitors.push_back(s); };
        return std::make_unique<Start_Screen>(std::move(hooks));
    }

    // Writes one byte so the file exists with content; returns the full path for use as a screen
    // variable.
    fs::path touch(const std::string& name) {
        test::write_file(dir / name, "x");
        return dir / name;
    }
};

// Controls are found by object name, radio buttons as "variable=value" such as "ses=Files"; a
// failed ASSERT here only leaves the helper, the calling test carries on.
void click(Start_Screen& s, const char* name) {
    QAbstractButton* b = s.control<QAbstractButton>(QString::fromLatin1(name));
    ASSERT_NE(b, nullptr) << name;
    b->click();
}

// Uses EXPECT rather than ASSERT because it must return a value; a control not found is reported
// and counts as disabled.
bool enabled(Start_Screen& s, const std::string& name) {
    QWidget* w = s.control<QWidget>(QString::fromStdString(name));
    EXPECT_NE(w, nullptr) << name;
    return w && w->isEnabled();
}

std::string status_text(Start_Screen& s) { return s.status_box()->toPlainText().toStdString(); }

// Lets the window's thread work until the run has ended.
bool wait_for_run(Start_Screen& s, int timeout_ms) {
    // The run has ended only when the button reads Run again and running() is false; both are
    // checked so a moment where one has changed and the other not is not taken as the end.
    QElapsedTimer timer;
    timer.start();
    while (s.run_button()->text() != QStringLiteral("Run") || s.running()) {
        if (timer.elapsed() > timeout_ms) return false;
        // Each turn handles pending events for at most 50 ms; on timeout the helper returns false
        // at once.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // One more pass so that events queued as the run ended, such as its last status lines, are
    // handled before the caller reads the status box.
    QCoreApplication::processEvents();
    return true;
}

// ---- Option rules ---------------------------------------------------------------

struct RuleCase {
    const char* name;
    std::function<void(Start_Screen&)> actions;
    // Expected texts of screen variables: an unticked box reads "" and a ticked one its value,
    // such as "Visio"; radio groups read the chosen value.
    std::map<std::string, std::string> values;
    // Names as in click(): plain object names, or "variable=value" for one button of a radio
    // group.
    std::vector<std::string> on;   // enabled controls
    std::vector<std::string> off;  // disabled controls
};

// Each case starts from a fresh screen with no settings file, so the first case also pins the
// defaults the others start from.
TEST_F(StartScreenTest, OptionRules) {
    const std::vector<RuleCase> cases = {
        {"no saved settings",
         [](Start_Screen&) {},
         {{"file_type", "output_file"},
          {"ses", "File"},
          {"rbo_time", "end"},
          {"conversion", ""},
          {"cbo_excel", ""},
          {"cbo_plots", ""},
          {"cbo_visio", ""},
          {"cbo_kv_file", ""},
          {"cbo_summary", ""},
          {"cbo_average", ""},
          {"cbo_compare", ""},
          {"cbo_fire_segment", "False"}},
         {"cbo_kv_file", "cbo_excel", "cbo_route", "cbo_plots", "button_many_files", "path_folder", "button_run"},
         {"cbo_compare", "cbo_average", "button_visio", "path_visio", "rbo_time=end", "user_time",
          "cbo_visio_open_option", "cbo_pdf", "cbo_svg", "cbo_fire_segment", "segment_numbers_str", "button_exe",
          "path_exe"}},
        {"Visio with many files",
         [](Start_Screen& s) {
             // Many files plus Visio opens the time choice, the exports and the analyses, while
             // the open-in-Visio option stays greyed.
             click(s, "ses=Files");
             click(s, "cbo_visio");
         },
         {{"cbo_visio", "Visio"}, {"ses", "Files"}},
         {"button_visio", "path_visio", "rbo_time=user_time", "user_time", "cbo_pdf", "cbo_png", "cbo_compare",
          "cbo_average"},
         {"cbo_visio_open_option"}},
        {"Visio with one file",
         [](Start_Screen& s) { click(s, "cbo_visio"); },
         {{"cbo_visio", "Visio"}},
         {"cbo_visio_open_option", "path_visio"},
         {"cbo_compare"}},
        {"Visio unticked again",
         [](Start_Screen& s) {
             // Ticking twice brings the Visio controls back to their greyed default.
             click(s, "cbo_visio");
             click(s, "cbo_visio");
         },
         {{"cbo_visio", ""}},
         {},
         {"path_visio", "cbo_visio_open_option", "cbo_pdf"}},
        {"Open in Visio cleared by many files",
         [](Start_Screen& s) {
             // Open-in-Visio is ticked first so the case shows that switching to many files both
             // unticks and greys it.
             click(s, "cbo_visio");
             click(s, "cbo_visio_open_option");
             click(s, "ses=Files");
         },
         {{"cbo_visio_open_option", ""}},
         {"path_visio"},
         {"cbo_visio_open_option"}},
        {"Summary ticks H5 File",
         [](Start_Screen& s) { click(s, "cbo_summary"); },
         {{"cbo_summary", "Summary"}, {"cbo_kv_file", "H5_file"}},
         {"cbo_fire_segment", "segment_numbers_str"},
         {}},
        {"Summary unticked keeps H5 File",
         [](Start_Screen& s) {
             // Summary ticks H5 File and opens the fire-segment controls; unticking Summary greys
             // those controls again but leaves H5 File ticked.
             click(s, "cbo_summary");
             click(s, "cbo_summary");
         },
         {{"cbo_summary", ""}, {"cbo_kv_file", "H5_file"}},
         {},
         {"cbo_fire_segment", "segment_numbers_str"}},
        {"Average clears Compare",
         [](Start_Screen& s) {
             // Folder opens the analyses; Average then clears Compare and also ticks H5 File,
             // while both boxes stay enabled.
             click(s, "ses=Folder");
             click(s, "cbo_compare");
             click(s, "cbo_average");
         },
         {{"cbo_average", "Average"}, {"cbo_compare", ""}, {"cbo_kv_file", "H5_file"}},
         {"cbo_compare", "cbo_average"},
         {}},
        {"Compare after Average clears Average",
         [](Start_Screen& s) {
             // The reverse order: Compare clears Average, so at most one analysis is ticked at a
             // time.
             click(s, "ses=Folder");
             click(s, "cbo_average");
             click(s, "cbo_compare");
         },
         {{"cbo_average", ""}, {"cbo_compare", "Compare"}},
         {},
         {}},
        {"one-file radio clears the analyses",
         [](Start_Screen& s) {
             // Going back to one file unticks both analyses and greys them, since they need
             // several files.
             click(s, "ses=Files");
             click(s, "cbo_average");
             click(s, "ses=File");
         },
         {{"cbo_average", ""}, {"cbo_compare", ""}, {"ses", "File"}},
         {},
         {"cbo_compare", "cbo_average"}},
        {"H5 file type",
         [](Start_Screen& s) {
             // A conversion is chosen first so the case shows that the H5 type clears it; the
             // executable row and the H5 File option are greyed for this type.
             click(s, "conversion=IP_TO_SI");
             click(s, "file_type=H5_file");
         },
         {{"file_type", "H5_file"}, {"conversion", ""}},
         {"button_many_files", "path_files", "button_folder", "cbo_excel", "cbo_route", "cbo_plots"},
         {"cbo_kv_file", "button_exe", "path_exe"}},
        {"input file type after H5",
         [](Start_Screen& s) {
             // Input files after H5 reopen the executable row and the H5 File option.
             click(s, "file_type=H5_file");
             click(s, "file_type=input_file");
         },
         {{"file_type", "input_file"}},
         {"cbo_kv_file", "button_exe", "path_exe", "cbo_excel", "cbo_route", "cbo_plots"},
         {}},
        {"other controls run no rule",
         [](Start_Screen& s) {
             // Clicks on controls with no rule change their own value only: H5 File stays unticked
             // and greyed controls stay greyed.
             click(s, "cbo_excel");
             click(s, "cbo_plots");
             click(s, "conversion=SI_TO_IP");
         },
         {{"cbo_excel", "Excel"}, {"cbo_plots", "Plots"}, {"conversion", "SI_TO_IP"}, {"cbo_kv_file", ""}},
         {},
         {"cbo_compare", "path_visio"}},
    };
    // The dialogs are shared by all cases, so the check after the loop proves that no case raised
    // any box.
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = make();
        c.actions(*screen);
        for (const auto& [name, value] : c.values) EXPECT_EQ(screen->variable(name), value) << name;
        for (const auto& name : c.on) EXPECT_TRUE(enabled(*screen, name)) << name;
        for (const auto& name : c.off) EXPECT_FALSE(enabled(*screen, name)) << name;
    }
    EXPECT_TRUE(dialogs.boxes().empty());
}

// A greyed frame greys its labels too, and reaches into inner frames.
TEST_F(StartScreenTest, DisablingAFrameReachesLabelsAndInnerFrames) {
    auto screen = make();
    // The Visio frame starts greyed because Visio is unticked, and its labels are greyed with it.
    for (QLabel* label : screen->control<QWidget>(QStringLiteral("frame_visio"))->findChildren<QLabel*>())
        EXPECT_FALSE(label->isEnabled()) << label->text().toStdString();
    QWidget* side = screen->control<QWidget>(QStringLiteral("frame_side"));
    // Greys the side frame: the conversion radios and Average inside it go grey, while Excel and
    // the status box outside it stay enabled.
    set_frame_controls_enabled(side, false);
    EXPECT_FALSE(enabled(*screen, "conversion=IP_TO_SI"));
    EXPECT_FALSE(enabled(*screen, "cbo_average"));
    EXPECT_TRUE(enabled(*screen, "cbo_excel"));
    EXPECT_TRUE(screen->status_box()->isEnabled());
}

TEST_F(StartScreenTest, LayoutTextsAndSize) {
    auto screen = make();
    EXPECT_EQ(screen->windowTitle(), QStringLiteral("Kelvane 5K"));
    EXPECT_EQ(screen->minimumSize(), QSize(550, 790));
    // The label keeps its trailing spaces exactly.
    EXPECT_EQ(screen->control<QRadioButton>(QStringLiteral("file_type=output_file"))->text(),
              QStringLiteral("Output     "));
    // The analysis labels keep their line breaks and show them as lines.
    QCheckBox* average = screen->control<QCheckBox>(QStringLiteral("cbo_average"));
    // Heights are measured in lines of the box's font: Average needs at least three lines, Compare
    // at least two, and Excel fits in fewer than two.
    const int line = average->fontMetrics().lineSpacing();
    EXPECT_GE(average->sizeHint().height(), 3 * line);
    EXPECT_GE(screen->control<QCheckBox>(QStringLiteral("cbo_compare"))->sizeHint().height(), 2 * line);
    EXPECT_LT(screen->control<QCheckBox>(QStringLiteral("cbo_excel"))->sizeHint().height(), 2 * line);
}

// ---- Settings file --------------------------------------------------------------

TEST_F(StartScreenTest, SettingsSurviveCloseWithYes) {
    // One value for each of the 24 screen variables; the folder path holds both quote kinds to
    // check the quoting of saved strings, and the fire-segment value is a boolean.
    const std::map<std::string, Value> chosen = {
        {"cbo_visio", "Visio"},
        {"cbo_excel", "Excel"},
        {"cbo_route", "Route"},
        {"cbo_plots", "Plots"},
        {"cbo_kv_file", "H5_file"},
        {"cbo_summary", "Summary"},
        {"conversion", "SI_TO_IP"},
        {"cbo_compare", "Compare"},
        {"cbo_average", ""},
        {"file_type", "input_file"},
        {"ses", "Files"},
        {"path_file", "/runs/one.INP"},
        {"path_files", "/runs/a.INP; /runs/b.INP"},
        {"path_folder", "/runs/O'Neil \"old\""},
        {"path_exe", "/opt/ses/ses"},
        {"path_visio", "/t/line.vsdx"},
        {"rbo_time", "user_time"},
        {"user_time", "600"},
        {"cbo_visio_open_option", ""},
        {"cbo_pdf", "visio_2_pdf"},
        {"cbo_png", ""},
        {"cbo_svg", "visio_2_svg"},
        {"cbo_fire_segment", true},
        {"segment_numbers_str", "3, 12"},
    };
    {
        // The screen lives in this block so it is closed and destroyed before the file is read.
        auto screen = make();
        for (const auto& [name, value] : chosen) screen->set_variable(name, value);
        // Choosing the executable through the chooser records its folder, dir/exe, in the
        // directory cache; path_exe is then set back to the chosen value while the cache keeps
        // dir/exe.
        chooser.files.push_back({QString::fromStdString((dir / "exe" / "ses").string())});
        screen->select_files("EXE", false);
        screen->set_variable("path_exe", "/opt/ses/ses");
        // The size set here should come back from window_geometry.
        screen->resize(640, 820);
        close_answer = CloseAnswer::Yes;
        EXPECT_TRUE(screen->close());
    }
    EXPECT_EQ(close_questions, 1);

    // The screen variables are written in their own order, with the dotted
    // keys quoted so that they stay one key.
    const std::string text = test::read_file(settings_file());
    // Each variable's key must appear strictly after the previous one, so the keys follow the
    // order of variable_names().
    std::size_t previous = 0;
    for (const std::string& name : Start_Screen::variable_names()) {
        // Single-quoted keys are literal in TOML, so "self.x" stays one key instead of a table
        // self holding x.
        const std::size_t at = text.find("'self." + name + "' = ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        EXPECT_GT(at, previous) << name << "\n" << text;
        previous = at;
    }

    const toml::table file = toml::parse_file(settings_file().string());
    const toml::table* gui = file["gui_settings"].as_table();
    ASSERT_NE(gui, nullptr);
    // 24 entries, one per variable chosen above.
    EXPECT_EQ(gui->size(), 24u);
    EXPECT_EQ(file["gui_settings"]["self.path_files"].value_or(std::string()), "/runs/a.INP; /runs/b.INP");
    EXPECT_EQ(file["gui_settings"]["self.cbo_fire_segment"].value_or(false), true);
    // The summary section mirrors the fire-segment box and its text: "3, 12" is stored as the
    // array [3, 12], whose second item is 12.
    EXPECT_EQ(file["summary_settings"]["lookup_fire_data"].value_or(false), true);
    const toml::array* segments = file["summary_settings"]["segments_2_lookup"].as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[1].value_or(0), 12);
    EXPECT_EQ(file["directory_cache"]["EXE"].value_or(std::string()), (dir / "exe").string());
    // rfind at position 0 is a prefix test: the size part is checked, the position part is left
    // free.
    EXPECT_EQ(file["window_geometry"].value_or(std::string()).rfind("640x820+", 0), 0u);

    auto again = make();
    for (const auto& [name, value] : chosen)
        EXPECT_EQ(again->variable(name), Value(value).is_bool() ? "True" : value.as_text()) << name;
    EXPECT_EQ(again->directory_cache().at("EXE"), (dir / "exe").string());
    EXPECT_EQ(again->size(), QSize(640, 820));
    EXPECT_TRUE(dialogs.boxes().empty());
}

TEST_F(StartScreenTest, DamagedSettingsFileOpensWithDefaultsAndOneWarning) {
    // Text that does not parse as TOML.
    const std::string garbage = "[gui_settings\n\"self.ses\" = = 'Folder'\n\x01\x02 not toml at all\n";
    test::write_file(settings_file(), garbage);
    {
        auto screen = make();
        EXPECT_EQ(screen->variable("ses"), "File");
        EXPECT_EQ(screen->variable("file_type"), "output_file");
        const std::vector<Box> boxes = dialogs.boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message.rfind("Error loading " + settings_file().string() + ": ", 0), 0u)
            << boxes[0].message;
        // The message carries the parser's position of the error.
        EXPECT_NE(boxes[0].message.find("line 1"), std::string::npos) << boxes[0].message;
        close_answer = CloseAnswer::No;
        // No closes without saving, so the damaged file is left byte for byte as written.
        EXPECT_TRUE(screen->close());
    }
    EXPECT_EQ(test::read_file(settings_file()), garbage);
}

// Empty values keep their defaults, an unknown control and a key without the "self." prefix are
// ignored, and the summary section overrides the saved segment text.
TEST_F(StartScreenTest, LoadingSkipsEmptyAndUnknownEntries) {
    test::write_file(settings_file(),
                     "[gui_settings]\n"
                     "\"self.path_exe\" = ''\n"
                     "\"self.file_type\" = ''\n"
                     "\"self.rbo_time\" = ''\n"
                     "\"self.no_such_control\" = 'x'\n"
                     "\"path_file\" = '/not/a/screen/key.OUT'\n"
                     "\"self.path_folder\" = '/runs'\n"
                     "\"self.ses\" = 'Folder'\n"
                     "\"self.segment_numbers_str\" = '99'\n"
                     "[summary_settings]\n"
                     "lookup_fire_data = true\n"
                     "segments_2_lookup = [4, 17]\n"
                     "[directory_cache]\n"
                     "output_file = '/runs'\n");
    auto screen = make();
    EXPECT_EQ(screen->variable("path_exe"), "");
    EXPECT_EQ(screen->variable("file_type"), "output_file");
    // An empty saved value leaves the default "end", not an empty choice.
    EXPECT_EQ(screen->variable("rbo_time"), "end");
    EXPECT_EQ(screen->variable("path_file"), "");
    EXPECT_EQ(screen->variable("path_folder"), "/runs");
    EXPECT_EQ(screen->variable("ses"), "Folder");
    EXPECT_TRUE(screen->control<QRadioButton>(QStringLiteral("ses=Folder"))->isChecked());
    // The summary settings win over the saved text of the entry.
    EXPECT_EQ(screen->variable("segment_numbers_str"), "4, 17");
    EXPECT_TRUE(screen->control<QCheckBox>(QStringLiteral("cbo_fire_segment"))->isChecked());
    EXPECT_EQ(screen->directory_cache().at("output_file"), "/runs");
    // The rules ran on what was loaded: many files keep the analyses open.
    EXPECT_TRUE(enabled(*screen, "cbo_average"));
    EXPECT_TRUE(dialogs.boxes().empty());
}

// The geometry line cannot be read, yet the gui settings after it still load; a single box names
// the bad value.
TEST_F(StartScreenTest, BadGeometryKeepsWhatWasAppliedAndSaysWhy) {
    test::write_file(settings_file(), "window_geometry = 'huge'\n[gui_settings]\n\"self.path_file\" = '/runs/a.OUT'\n");
    auto screen = make();
    EXPECT_EQ(screen->variable("path_file"), "/runs/a.OUT");
    const std::vector<Box> boxes = dialogs.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].message.find("window_geometry \"huge\""), std::string::npos) << boxes[0].message;
}

TEST_F(StartScreenTest, ClosingAnswers) {
    auto screen = make();
    close_answer = CloseAnswer::Cancel;
    // Cancel keeps the window open, so close() returns false.
    EXPECT_FALSE(screen->close());
    close_answer = CloseAnswer::No;
    // No closes and writes nothing, so no settings file exists afterwards.
    EXPECT_TRUE(screen->close());
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(dialogs.boxes().empty());
}

TEST_F(StartScreenTest, FailedSaveSaysSoAndStillCloses) {
    auto screen = make();
    // Writing the file fails because its path is a folder; the close must still succeed and report
    // one error box.
    fs::create_directory(dir / "KV_settings.toml");  // a folder where the file should go
    close_answer = CloseAnswer::Yes;
    EXPECT_TRUE(screen->close());
    const std::vector<Box> boxes = dialogs.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, "error");
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].message.rfind("Failed to save settings: ", 0), 0u);
    EXPECT_NE(boxes[0].message.find("KV_settings.toml"), std::string::npos) << boxes[0].message;
}

// ---- Checks before a run ----------------------------------------------------------

struct CheckCase {
    const char* name;
    std::function<void(Start_Screen&, StartScreenTest&)> setup;
    // Full text of the "Error with settings" box, whose lines build up per problem, as in the
    // input-file case with two lines.
    std::string settings_message;
    std::string extra_status;  // a status line besides the validation's
    // True when an "Invalid File Types" box comes before the settings box.
    bool bad_extension = false;
};

TEST_F(StartScreenTest, RunRefusesWhatCannotWork) {
    const std::vector<CheckCase> cases = {
        {"Visio without template",
         [](Start_Screen& s, StartScreenTest& t) {
             s.set_variable("path_file", t.touch("a.OUT").string());
             click(s, "cbo_visio");
         },
         "No Visio Template File is Specified. \n", ""},
        {"Specified time that is not whole",
         [](Start_Screen& s, StartScreenTest& t) {
             // Visio with a template and a specified time, but "12.5" is not a whole number.
             s.set_variable("path_file", t.touch("a.OUT").string());
             click(s, "cbo_visio");
             s.set_variable("path_visio", "/t/line.vsdx");
             s.set_variable("rbo_time", "user_time");
             s.set_variable("user_time", "12.5");
         },
         "Specify a number for Visio's Simulation Time\n", ""},
        {"empty folder",
         [](Start_Screen& s, StartScreenTest& t) {
             fs::create_directory(t.dir / "empty");
             s.set_variable("ses", "Folder");
             s.set_variable("path_folder", (t.dir / "empty").string());
         },
         "No files to process. Check if input or output files are present.\n",
         "No files found in folder to process.\n"},
        {"input type with run.txt",
         [](Start_Screen& s, StartScreenTest& t) {
             // run.txt is never created; the case fails for both the missing executable and the
             // extension, in one message.
             click(s, "file_type=input_file");
             s.set_variable("path_file", (t.dir / "run.txt").string());
         },
         "Select an SES executable to perform simulations.\nInvalid file extensions to progress.\n", "", true},
        {"Average with one file",
         [](Start_Screen& s, StartScreenTest& t) {
             click(s, "ses=Files");
             s.set_variable("path_files", (t.dir / "a.OUT").string());
             click(s, "cbo_average");
         },
         "Need at least 2 files to for average analysis.\n", ""},
        {"Compare with three files",
         [](Start_Screen& s, StartScreenTest& t) {
             click(s, "ses=Files");
             // Three files where Compare needs exactly two.
             s.set_variable("path_files", (t.dir / "a.OUT").string() + "; " + (t.dir / "b.OUT").string() + "; " +
                                              (t.dir / "c.OUT").string());
             click(s, "cbo_compare");
         },
         "Need excatly 2 files to compare files.\n", ""},
        {"nothing chosen", [](Start_Screen&, StartScreenTest&) {},
         "No files to process. Check if input or output files are present.\n", ""},
        {"missing folder",
         [](Start_Screen& s, StartScreenTest& t) {
             s.set_variable("ses", "Folder");
             s.set_variable("path_folder", (t.dir / "no-such-folder").string());
         },
         "No files to process. Check if input or output files are present.\n",
         "ERROR finding input, output, or H5 Files\n"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case so each case counts only its own boxes; these hooks leave out
        // the chooser and the close question, which no case uses.
        RecordingDialogs fresh;
        StartScreenHooks hooks;
        hooks.dialogs = &fresh;
        hooks.settings_file = settings_file();
        hooks.open_monitor = [this](const Settings& s) { monitors.push_back(s); };
        Start_Screen screen(hooks);
        c.setup(screen, *this);
        screen.run();
        const std::vector<Box> boxes = fresh.boxes();
        // The settings box is always the last one, after the extension box when there is one.
        ASSERT_EQ(boxes.size(), c.bad_extension ? 2u : 1u);
        if (c.bad_extension) {
            EXPECT_EQ(boxes[0].kind, "error");
            EXPECT_EQ(boxes[0].title, "Invalid File Types");
            EXPECT_EQ(boxes[0].message, "The following files have invalid extensions for the selected file type:\n" +
                                            (dir / "run.txt").string());
        }
        EXPECT_EQ(boxes.back().title, "Error with settings");
        EXPECT_EQ(boxes.back().message, c.settings_message);
        const std::string status = status_text(screen);
        EXPECT_NE(status.find("Error with Validation of Settings\n"), std::string::npos) << status;
        if (!c.extra_status.empty()) {
            EXPECT_NE(status.find(c.extra_status), std::string::npos) << status;
        }
        // After a refusal the button is back to Run and enabled, so the user can correct and
        // retry.
        EXPECT_EQ(screen.run_button()->text(), QStringLiteral("Run"));
        EXPECT_TRUE(screen.run_button()->isEnabled());
    }
    // No case reached the monitor.
    EXPECT_TRUE(monitors.empty());
}

// validation() is called on a Settings built by hand, so the test sees how it rewrites the values.
TEST_F(StartScreenTest, SpecifiedWholeTimeBecomesTheSimulationTime) {
    auto screen = make();
    screen->set_variable("rbo_time", "user_time");
    screen->set_variable("user_time", "600");
    Settings settings;
    settings.set("ses_output_str", Value(List{Value(touch("a.OUT").string())}));
    settings.set("visio_template", "/t/line.vsdx");
    settings.set("simtime", -1);
    settings.set("output", Value(List{Value("Visio"), Value("Summary")}));
    settings.set("file_type", "output_file");
    settings.set("path_exe", "");
    EXPECT_TRUE(screen->validation(settings));
    // The whole number 600 replaces the -1 given for simtime.
    EXPECT_EQ(*settings.get("simtime"), Value(600));
    // The summary needs the results file, so the check adds it.
    EXPECT_EQ(*settings.get("output"), Value(List{Value("Visio"), Value("Summary"), Value("H5_file")}));
    EXPECT_TRUE(dialogs.boxes().empty());
}

// The overlay plots of several runs read the runs' results files, so the
// check asks for them as it does for the analyses; one run's plots and the
// other per-file products do not need them.
TEST_F(StartScreenTest, SeveralFilesWithPlotsNeedTheResultsFiles) {
    struct Case {
        const char* name;
        std::size_t files;
        List output;
        List expected;
    };
    // Several files with Plots or an analysis gain H5_file once at the end; one file, or H5_file
    // already present, leaves the list as given.
    const std::vector<Case> cases = {
        {"several files", 3, {Value("Plots")}, {Value("Plots"), Value("H5_file")}},
        {"two files with Excel",
         2,
         {Value("Excel"), Value("Plots")},
         {Value("Excel"), Value("Plots"), Value("H5_file")}},
        {"one file", 1, {Value("Plots")}, {Value("Plots")}},
        {"already asked for", 2, {Value("H5_file"), Value("Plots")}, {Value("H5_file"), Value("Plots")}},
        {"with an analysis",
         2,
         {Value("Plots"), Value("Average")},
         {Value("Plots"), Value("Average"), Value("H5_file")}},
        {"several files without Plots", 2, {Value("Excel"), Value("Route")}, {Value("Excel"), Value("Route")}},
    };
    // One screen serves every case; touch rewrites run0.OUT and the others each time, which is
    // harmless.
    auto screen = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List files;
        for (std::size_t i = 0; i < c.files; ++i)
            files.emplace_back(touch("run" + std::to_string(i) + ".OUT").string());
        Settings settings;
        settings.set("ses_output_str", Value(std::move(files)));
        settings.set("visio_template", "");
        settings.set("simtime", -1);
        settings.set("output", Value(c.output));
        settings.set("file_type", "output_file");
        settings.set("path_exe", "");
        EXPECT_TRUE(screen->validation(settings));
        EXPECT_EQ(*settings.get("output"), Value(c.expected));
    }
    EXPECT_TRUE(dialogs.boxes().empty());
}

// Blank text gives an empty list, not a failure; signs and spaces around items are accepted, while
// an empty item, a word, a fraction or a trailing comma fail the whole text.
TEST(SegmentNumbers, ParsesCommaSeparatedWholeNumbers) {
    using Numbers = std::vector<long long>;
    const std::vector<std::pair<std::string, std::optional<Numbers>>> cases = {
        {"", Numbers{}},        {"   ", Numbers{}},
        {"7", Numbers{7}},      {" 3, 12 ,-4,+5 ", Numbers{3, 12, -4, 5}},
        {"3,,4", std::nullopt}, {"3, x", std::nullopt},
        {"1.5", std::nullopt},  {"3,", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_segment_numbers(text), expected) << "'" << text << "'";
}

// Bad segment text does not stop the run: it goes on with an empty list and a status warning.
TEST_F(StartScreenTest, InvalidSegmentNumbersWarnAndRunWithout) {
    auto screen = make();
    screen->set_variable("path_file", touch("a.OUT").string());
    screen->set_variable("segment_numbers_str", "4, five");
    click(*screen, "cbo_excel");
    // Two files send the run to the monitor hook, whose settings the test can then inspect.
    click(*screen, "ses=Files");
    screen->set_variable("path_files", touch("a.OUT").string() + "; " + touch("b.OUT").string());
    screen->run();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(*monitors[0].get("segments_2_lookup"), Value(List{}));
    EXPECT_NE(status_text(*screen).find("Warning: Invalid segment numbers format. Using empty list.\n"),
              std::string::npos);
}

// ---- Files to process and the choosers --------------------------------------------

TEST_F(StartScreenTest, FolderGivesTheFilesOfTheTypeInNameOrder) {
    // Only files whose extension fits the output type count, in any case of letters: .txt is left
    // out, and so is the folder named d.OUT.
    touch("b.PRN");
    touch("c.txt");
    touch("a.out");
    fs::create_directory(dir / "d.OUT");  // a folder is not a file to process
    auto screen = make();
    // The chooser answers with the temporary folder.
    chooser.folders.push_back(QString::fromStdString(dir.path().string()));
    click(*screen, "button_folder");
    EXPECT_EQ(chooser.title, QStringLiteral("Select folder with files to process"));
    EXPECT_EQ(screen->variable("ses"), "Folder");
    EXPECT_EQ(screen->variable("path_folder"), dir.path().string());
    // The directory cache is keyed by file type, so this folder becomes the start of the next
    // output chooser.
    EXPECT_EQ(screen->directory_cache().at("output_file"), dir.path().string());
    // Sorted by name: a.out comes before b.PRN.
    EXPECT_EQ(screen->get_files_2_process_in_str(),
              (std::vector<std::string>{(dir / "a.out").string(), (dir / "b.PRN").string()}));
}

TEST_F(StartScreenTest, ManyFilesAreJoinedAndSplitAgain) {
    const std::string a = touch("a.OUT").string(), b = touch("b.prn").string();
    auto screen = make();
    // One answer with two files for the multi-file chooser.
    chooser.files.push_back({QString::fromStdString(a), QString::fromStdString(b)});
    click(*screen, "button_many_files");
    EXPECT_TRUE(chooser.several);
    EXPECT_EQ(chooser.title, QStringLiteral("Select SES Output File(s)"));
    EXPECT_EQ(chooser.filters, QStringLiteral("SES Output (*.PRN *.prn *.OUT *.out)"));
    // The files are joined with "; " and split on the same separator when the run collects them.
    EXPECT_EQ(screen->variable("path_files"), a + "; " + b);
    EXPECT_EQ(screen->variable("ses"), "Files");
    EXPECT_EQ(screen->directory_cache().at("output_file"), dir.path().string());
    EXPECT_EQ(screen->get_files_2_process_in_str(), (std::vector<std::string>{a, b}));

    // The next chooser of the type starts where the last one ended; a
    // cancelled chooser changes nothing.
    click(*screen, "button_one_file");
    EXPECT_EQ(chooser.folder, QString::fromStdString(dir.path().string()));
    EXPECT_EQ(screen->variable("ses"), "Files");
    EXPECT_EQ(screen->variable("path_file"), "");
}

TEST_F(StartScreenTest, EachChooserFillsItsOwnRow) {
    auto screen = make();
    click(*screen, "ses=Folder");
    chooser.files.push_back({QStringLiteral("/opt/ses/bin/ses")});
    // The input type enables the executable button.
    click(*screen, "file_type=input_file");
    click(*screen, "button_exe");
    EXPECT_EQ(chooser.title, QStringLiteral("Select SES Executable"));
    EXPECT_NE(chooser.filters.indexOf(QStringLiteral(";;All files (*)")), -1);
    EXPECT_EQ(screen->variable("path_exe"), "/opt/ses/bin/ses");
    EXPECT_EQ(screen->variable("ses"), "Folder");
    // The cache keeps the executable's parent folder, not the file.
    EXPECT_EQ(screen->directory_cache().at("EXE"), "/opt/ses/bin");

    chooser.files.push_back({QStringLiteral("/t/line.vsdx")});
    // select_files is called directly; the Visio chooser fills path_visio and leaves ses as it
    // was.
    screen->select_files("Visio", false);
    EXPECT_EQ(chooser.title, QStringLiteral("Select Visio Template File"));
    EXPECT_EQ(screen->variable("path_visio"), "/t/line.vsdx");
    EXPECT_EQ(screen->variable("ses"), "Folder");

    chooser.files.push_back({QStringLiteral("/runs/one.inp")});
    click(*screen, "button_one_file");
    EXPECT_EQ(chooser.title, QStringLiteral("Select SES Input File(s)"));
    EXPECT_EQ(screen->variable("path_file"), "/runs/one.inp");
    EXPECT_EQ(screen->variable("ses"), "File");
    // Choosing sets the radio but runs no rule; Run applies them.
    EXPECT_TRUE(enabled(*screen, "cbo_average"));
}

// ---- Dispatch -----------------------------------------------------------------------

TEST_F(StartScreenTest, SeveralOutputFilesGoToTheMonitor) {
    auto screen = make();
    click(*screen, "ses=Files");
    screen->set_variable("path_files", touch("a.OUT").string() + "; " + touch("b.OUT").string());
    click(*screen, "cbo_excel");
    click(*screen, "cbo_compare");
    // The run hands the files to the monitor and returns at once, so the window is idle right
    // after.
    screen->run();
    ASSERT_EQ(monitors.size(), 1u);
    // Compare on several files appends H5_file after the chosen outputs.
    EXPECT_EQ(*monitors[0].get("output"), Value(List{Value("Excel"), Value("Compare"), Value("H5_file")}));
    EXPECT_EQ(monitors[0].get("ses_output_str")->as_list().size(), 2u);
    EXPECT_EQ(screen->run_button()->text(), QStringLiteral("Run"));
    EXPECT_FALSE(screen->running());
}

// Plots are drawn for each file, so several files with Plots go to the
// monitor even when they are results files already; its batch draws the
// overlays after the files. The window runs no analysis of its own then.
TEST_F(StartScreenTest, SeveralFilesWithPlotsGoToTheMonitor) {
    for (const char* type : {"output_file", "H5_file"}) {
        SCOPED_TRACE(type);
        monitors.clear();
        StartScreenHooks hooks;
        // Any analysis the window ran itself would fail the test.
        const auto none = [](Settings&, StatusSink*) { ADD_FAILURE() << "the window ran an analysis itself"; };
        hooks.analyses.average_outputs = none;
        hooks.analyses.compare_outputs = none;
        hooks.analyses.create_excel_summary = none;
        hooks.analyses.create_overlay_plots = none;
        auto screen = make(hooks);
        click(*screen, (std::string("file_type=") + type).c_str());
        click(*screen, "ses=Files");
        // The extension matches the chosen type so validation accepts the files.
        const std::string ext = std::string(type) == "H5_file" ? ".h5" : ".OUT";
        screen->set_variable("path_files", touch("a" + ext).string() + "; " + touch("b" + ext).string());
        click(*screen, "cbo_plots");
        screen->run();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(*monitors[0].get("output"), Value(List{Value("Plots"), Value("H5_file")}));
        // The monitor gets the file type as chosen, results files included.
        EXPECT_EQ(settings_text(monitors[0], "file_type"), type);
        EXPECT_FALSE(screen->running());
        EXPECT_EQ(screen->run_button()->text(), QStringLiteral("Run"));
    }
    EXPECT_TRUE(dialogs.boxes().empty());
}

TEST_F(StartScreenTest, ResultsFileAnalysesRunEachDespiteAFailure) {
    std::vector<std::string> ran;
    // Guards the record, since the analyses run on the window's worker thread.
    std::mutex m;
    StartScreenHooks hooks;
    hooks.analyses.average_outputs = [&](Settings&, StatusSink*) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back("average");
        // Throws so the test can check that the summary still runs after a failed average.
        throw std::runtime_error("a.h5 has no fire data");
    };
    hooks.analyses.compare_outputs = [&](Settings&, StatusSink*) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back("compare");
    };
    hooks.analyses.create_excel_summary = [&](Settings& s, StatusSink*) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back("summary " + settings_text(s, "file_type"));
        throw std::runtime_error("disk full");
    };
    auto screen = make(hooks);
    click(*screen, "file_type=H5_file");
    click(*screen, "ses=Files");
    // The paths are never opened, because every analysis is replaced; b.H5 shows an upper-case
    // extension is accepted.
    screen->set_variable("path_files", "/r/a.h5; /r/b.H5; /r/c.h5");
    click(*screen, "cbo_summary");
    click(*screen, "cbo_average");
    screen->run();
    ASSERT_TRUE(wait_for_run(*screen, 20000));
    EXPECT_TRUE(monitors.empty());
    // Compare was not asked for, so only average and the summary ran, in that order, the summary
    // with the H5 type.
    EXPECT_EQ(ran, (std::vector<std::string>{"average", "summary H5_file"}));
    const std::string status = status_text(*screen);
    EXPECT_NE(status.find("a.h5 has no fire data\n"), std::string::npos) << status;
    // The summary's failure is reported with its own prefix, and the run still ends.
    EXPECT_NE(status.find("Error with summary creation: disk full\n"), std::string::npos) << status;
}

TEST_F(StartScreenTest, FailedComparisonIsNamedAndTheSummaryStillRuns) {
    std::atomic<int> summaries{0};
    StartScreenHooks hooks;
    hooks.analyses.average_outputs = [](Settings&, StatusSink*) { ADD_FAILURE() << "no average was asked for"; };
    hooks.analyses.compare_outputs = [](Settings& s, StatusSink*) {
        // The message names the second file of the list, /r/b.h5, so the status shows which file
        // failed.
        throw std::runtime_error(settings_texts(s, "ses_output_str").at(1) + " has other units");
    };
    // Atomic because the analysis runs on another thread than the test.
    hooks.analyses.create_excel_summary = [&](Settings&, StatusSink*) { ++summaries; };
    auto screen = make(hooks);
    click(*screen, "file_type=H5_file");
    click(*screen, "ses=Files");
    screen->set_variable("path_files", "/r/a.h5; /r/b.h5");
    click(*screen, "cbo_compare");
    click(*screen, "cbo_summary");
    screen->run();
    ASSERT_TRUE(wait_for_run(*screen, 20000));
    EXPECT_EQ(summaries.load(), 1);
    EXPECT_NE(status_text(*screen).find("Error with compare outputs: /r/b.h5 has other units\n"), std::string::npos)
        << status_text(*screen);
}

// ---- The bundled example, end to end ----------------------------------------------

TEST_F(StartScreenTest, OneOutputFileRunsBesideTheWindow) {
    const fs::path out = dir / "harbour-line.OUT";
    fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", out);
    auto screen = make();
    chooser.files.push_back({QString::fromStdString(out.string())});
    click(*screen, "button_one_file");
    click(*screen, "cbo_excel");
    click(*screen, "cbo_kv_file");
    // One file runs beside the window on its own thread, not through the monitor.
    click(*screen, "button_run");
    EXPECT_EQ(screen->run_button()->text(), QStringLiteral("In-progress"));
    EXPECT_FALSE(screen->run_button()->isEnabled());

    // The window refuses to close while the file is processed.
    close_answer = CloseAnswer::No;
    // Only checked while the run lasts; the window refuses the close without asking, so no
    // question is counted.
    if (screen->running()) {
        EXPECT_FALSE(screen->close());
        EXPECT_EQ(close_questions, 0);
    }

    // Up to five minutes for the real processing of the example.
    ASSERT_TRUE(wait_for_run(*screen, 300000)) << status_text(*screen);
    const std::string status = status_text(*screen);
    EXPECT_NE(status.find("Post processing completed.\n"), std::string::npos) << status;
    EXPECT_TRUE(screen->run_button()->isEnabled());
    EXPECT_TRUE(fs::exists(dir / "harbour-line.xlsx")) << status;
    bool h5 = false;
    // Any .h5 file in the folder counts, since its name is not checked here.
    for (const auto& e : fs::directory_iterator(dir.path())) h5 = h5 || e.path().extension() == ".h5";
    EXPECT_TRUE(h5) << status;
    // A single file never opens the monitor, and a clean run shows no box.
    EXPECT_TRUE(monitors.empty());
    EXPECT_TRUE(dialogs.boxes().empty());
}

}  // namespace
}  // namespace kv
