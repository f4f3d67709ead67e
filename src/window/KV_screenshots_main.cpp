// Saves a picture of each window in a typical state, for the documentation:
//   kelvane_screenshots <folder>
// Run it under a display (docs/make-screenshots.sh starts a virtual one).
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <string>

#include "KV_GUI_command_line_screen.h"
#include "KV_GUI_monitor.h"
#include "KV_GUI_start_screen.h"
#include "KV_paths.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Pumps events in slices of at most 20 ms until `ms` has passed, so layout and painting are done
// before the window is grabbed.
void settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget& w, const fs::path& file) {
    settle();
    const bool ok = w.grab().save(QString::fromStdString(utf8_of(file)), "PNG");
    // Reports each file on standard output, whether it was written or not.
    std::printf("%s %s\n", ok ? "wrote" : "could not write", utf8_of(file).c_str());
    return ok;
}

// Builds the settings of a run over output files that asks for three products, with no conversion
// and a simtime of -1.
Settings output_settings(const std::vector<std::string>& files) {
    Settings s;
    s.set("file_type", Value("output_file"));
    List list;
    for (const std::string& f : files) list.emplace_back(f);
    s.set("ses_output_str", Value(std::move(list)));
    s.set("output", Value(List{Value("Excel"), Value("Route"), Value("Visio")}));
    s.set("output_conversion", Value(""));
    s.set("simtime", Value(-1));
    s.set("visio_template", Value("template.vsdx"));
    return s;
}

// The monitor of a design study of twelve headway runs, part way through.
bool monitor(const fs::path& folder) {
    std::vector<std::string> files;
    // Pads numbers below 10 with a zero, giving hw01 to hw12.
    for (int i = 1; i <= 12; ++i)
        files.push_back("/projects/harbour/hw" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".OUT");
    Monitor_GUI m(nullptr, output_settings(files), nullptr, AnalysisSteps::defaults(), false);
    BatchState& s = m.state();
    // Six runs start and four finish, so hw05 and hw06 show as in progress, each with a published
    // status row.
    for (const char* stem : {"hw01", "hw02", "hw03", "hw04", "hw05", "hw06"}) s.start(stem);
    for (const char* stem : {"hw01", "hw02", "hw03", "hw04"}) s.finish(stem);
    s.publish(48213, {"hw05", "-", "Done", "Processing", "Queued", "Queued", "-"});
    s.publish(48214, {"hw06", "-", "Done", "Done", "Done", "Processing", "-"});
    s.add_error("hw03: Visio diagram failed - the template has no page named Tunnel");
    m.update_monitor_table();
    m.resize(m.sizeHint().expandedTo(QSize(1000, 560)));
    m.show();
    const bool ok = save(m, folder / "monitor.png");
    m.close_answer_for_tests = true;
    return ok;
}

// The command-line window after a one-file run of the bundled example.
bool command_line(const fs::path& folder, const fs::path& example) {
    const fs::path work = fs::temp_directory_path() / "kelvane-screenshot-run";
    // Clears a folder left by an earlier run; copy_file with default options fails when the target
    // already exists.
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(example, work / "harbour-line.OUT");
    Settings s = output_settings({utf8_of(work / "harbour-line.OUT")});
    s.set("output", Value(List{Value("Excel"), Value("H5_file")}));
    command_line_screen w(s);
    w.show();
    w.run();
    QElapsedTimer t;
    t.start();
    while (!w.finished() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const bool ok = save(w, folder / "command-line.png");
    fs::remove_all(work);
    return ok;
}

// The main window with a typical choice: several output files to an Excel
// workbook, a diagram and the route data.
bool main_window(const fs::path& folder) {
    StartScreenHooks hooks;
    // A settings file in the temporary folder, removed first, so no earlier settings are loaded
    // and the user's own KV_settings.toml is not touched.
    hooks.settings_file = fs::temp_directory_path() / "kelvane-screenshot-settings.toml";
    fs::remove(hooks.settings_file);
    Start_Screen w(hooks);
    w.set_variable("ses", Value("Files"));
    w.set_variable("path_files", Value("/projects/harbour/hw01.OUT; /projects/harbour/hw02.OUT"));
    w.set_variable("cbo_excel", Value("Excel"));
    w.set_variable("cbo_visio", Value("Visio"));
    w.set_variable("cbo_route", Value("Route"));
    w.set_variable("path_visio", Value("/projects/harbour/harbour-template.vsdx"));
    w.set_variable("cbo_pdf", Value("visio_2_pdf"));
    // set_variable runs no rule, so the option rules are applied afterwards to bring the dependent
    // controls in line.
    w.update_output_options();
    w.update_frame_ses_exe();
    w.gui_text("Parsing data from hw00.OUT.");
    w.gui_text("Finished importing data from hw00.OUT.");
    w.gui_text("Post processing completed.\n");
    // The smallest size gives a compact picture.
    w.resize(w.minimumSize());
    w.show();
    const bool ok = save(w, folder / "main-window.png");
    w.hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Expects the program name, the picture folder and the example output file; any other count
    // exits with 2.
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvane_screenshots <folder> <example output file>\n");
        return 2;
    }
    const fs::path folder = kv::path_from_utf8(argv[1]);
    fs::create_directories(folder);
    bool ok = main_window(folder);
    // The new picture is called before `&& ok`, so every picture is attempted even after an
    // earlier failure.
    ok = monitor(folder) && ok;
    ok = command_line(folder, kv::path_from_utf8(argv[2])) && ok;
    // Exits with 1 when any picture could not be written.
    return ok ? 0 : 1;
}
