/*
 * Tests settings validation end to end. Each test builds a settings map from literal text with
 * parse_settings_literal, then either calls validate_settings, which reports problems through a
 * Dialogs object and returns whether the settings pass, or calls check_settings, which returns the
 * problem lines as a vector of strings. InFolder makes a temporary folder holding the named files
 * the working directory for the object's lifetime, so relative paths in the settings resolve
 * against it; it must stay alive across every call that reads those paths. RecordingDialogs keeps
 * each shown title and message so the dialog text can be compared exactly. Expectations that
 * differ by platform branch on test::kWindows and plots_available.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "KV_GUI_command_line.h"
#include "KV_literal.h"
#include "KV_paths.h"
#include "KV_plot_render.h"
#include "KV_settings_check.h"
#include "kv_test_platform.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Runs a test in a fresh folder that holds the given files (each with some
// text), and goes back to where it was at the end.
class InFolder {
public:
    // old_ is read from the current directory in the initializer list, before the switch, so the
    // destructor can return to it. Each file is written into dir_ with the content "text", which
    // makes it non-empty, and only then does the process move into the folder.
    explicit InFolder(std::initializer_list<const char*> files) : old_(fs::current_path()) {
        for (const char* f : files) test::write_file(dir_ / f, "text");
        fs::current_path(dir_.path());
    }
    // The destructor body runs before the members are destroyed, so the process has already left
    // the temporary folder when dir_'s own destructor runs.
    ~InFolder() { fs::current_path(old_); }
    // Gives full paths inside the folder. Tests use them for files made after construction and for
    // expected messages that quote the full path.
    fs::path operator/(const fs::path& name) const { return dir_ / name; }

private:
    test::TempDir dir_;
    fs::path old_;
};

// A path as a quoted text of a settings map: backslashes (Windows'
// separators) doubled, since a single one starts an escape there.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    // utf8_of yields the path's bytes as UTF-8, and each byte is copied, so non-ASCII names pass
    // through unchanged; for example C:\a becomes 'C:\\a'.
    for (char c : utf8_of(p)) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Records every info call in call order. ask_yes_no returns the default it is given without
// recording anything, so a question neither blocks a test nor shows up in shown.
struct RecordingDialogs : Dialogs {
    // Each pair is a title and a message, in the order they were shown.
    std::vector<std::pair<std::string, std::string>> shown;
    void info(std::string_view t, std::string_view m) override { shown.emplace_back(t, m); }
    bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
};

// Reads back the 'output' list after validation, which may have appended entries to it. get's
// result is dereferenced without a check, so the setting must be present; the test whose settings
// lack 'output' never calls this.
std::vector<std::string> outputs(const Settings& s) {
    std::vector<std::string> out;
    for (const Value& v : s.get("output")->as_list()) out.push_back(v.as_text());
    return out;
}

// Problems from several failing checks are joined into one dialog, in check order. The Visio case
// shows this: template, then simtime, then files. The cases also show that "H5_file" is appended
// to 'output' for kv_file, Average and Compare even when validation fails, but not for Summary
// when it is already listed.
TEST(ValidateSettings, CollectsEveryProblemInOneDialogInOrder) {
    // These files exist, so the output_file cases pass the file checks; a.inp serves the
    // input_file cases, and a, b and c give the multi-file cases real files.
    InFolder folder{"a.OUT", "a", "b", "c", "a.inp"};
    struct Case {
        const char* settings;
        bool ok;
        const char* message;  // nullptr: no dialog
        std::vector<std::string> output_after;
    };
    const Case cases[] = {
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['Excel'], 'simtime': -1}",
         true,
         nullptr,
         {"Excel"}},
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['kv_file'], 'simtime': 5.5}",
         true,
         nullptr,
         {"kv_file", "H5_file"}},
        // "kv_file" appends H5_file even when it is already there.
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['H5_file', 'kv_file'], 'simtime': 0}",
         true,
         nullptr,
         {"H5_file", "kv_file", "H5_file"}},
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['Excel'], 'simtime': '100'}",
         false,
         "Simulation Time is not a number. \n",
         {"Excel"}},
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['Average', 'Compare'], 'simtime': -1}",
         false,
         "Need at least 2 files for average analysis.\nNeed exactly 2 files to compare files.\n",
         {"Average", "Compare", "H5_file"}},
        {"{'file_type': 'output_file', 'ses_output_str': ['a', 'b', 'c'], 'output': ['Compare'], 'simtime': -1}",
         false,
         "Need exactly 2 files to compare files.\n",
         {"Compare", "H5_file"}},
        {"{'file_type': 'output_file', 'ses_output_str': ['a', 'b'], 'output': ['Summary', 'H5_file'], 'simtime': -1}",
         true,
         nullptr,
         {"Summary", "H5_file"}},
        {"{'file_type': 'output_file', 'ses_output_str': [], 'output': ['Visio'], 'visio_template': '', "
         "'simtime': None}",
         false,
         "No Visio Template File is Specified. \nSimulation Time is not a number. \nFiles to process. Check if input "
         "or output files are present.\n",
         {"Visio"}},
        {"{'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': ['Excel'], 'simtime': -1, "
         "'path_exe': '/no/such/ses41.exe'}",
         false,
         "Select an SES executable to perform simulations.\n",
         {"Excel"}},
        {"{'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': ['Excel'], 'simtime': -1, "
         "'path_exe': ''}",
         false,
         "Select an SES executable to perform simulations.\n",
         {"Excel"}},
    };
    // Each case parses a fresh Settings and uses a fresh RecordingDialogs, so appends and dialogs
    // from one case cannot leak into the next. SCOPED_TRACE prints the settings text when a case
    // fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Settings s = parse_settings_literal(c.settings);
        RecordingDialogs d;
        EXPECT_EQ(validate_settings(s, d), c.ok);
        if (c.message) {
            // ASSERT_EQ returns from the whole test function, so a wrong dialog count skips the
            // remaining cases instead of indexing past the end of shown.
            ASSERT_EQ(d.shown.size(), 1u);
            EXPECT_EQ(d.shown[0].first, "Error with settings");
            EXPECT_EQ(d.shown[0].second, c.message);
        } else {
            EXPECT_TRUE(d.shown.empty());
        }
        EXPECT_EQ(outputs(s), c.output_after);
    }
}

// A path_exe that exists is still refused unless it is a file the system can start. The test
// tries, in order, a plain text file, a folder, and then the same file rewritten with a program
// header and execute permission.
TEST(ValidateSettings, TheExecutableMustBeAnExecutableFile) {
    // ses41.exe begins as the four bytes "text", with the default permissions, so it is neither
    // executable nor a program.
    InFolder folder{"a.inp", "ses41.exe"};
    fs::create_directory(folder / "SES");
    // Builds input_file settings with an empty 'output'. The executable path goes through quoted,
    // so Windows backslashes survive the literal parser.
    const auto settings = [&](const fs::path& exe) {
        return parse_settings_literal(
            "{'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': [], 'simtime': -1, 'path_exe': " +
            quoted(exe) + "}");
    };
    // A text file without execute permission: POSIX systems would refuse to
    // run it for the permission, Windows for its format.
    const std::string exe = (folder / "ses41.exe").string();
    // The expected message starts with exe, the folder path as string(), so the check must quote
    // the path in that form.
    Settings plain = settings(folder / "ses41.exe");
    RecordingDialogs d;
    EXPECT_FALSE(validate_settings(plain, d));
    EXPECT_EQ(d.shown.at(0).second,
              test::kWindows ? exe +
                                   " is not a Windows program (an .exe file), so it cannot be started. Give the SES "
                                   "executable in the setting 'path_exe'.\n"
                             : exe +
                                   " is not executable (Permission denied). Give the SES executable in the setting "
                                   "'path_exe'.\n");

    Settings folder_exe = settings(folder / "SES");
    RecordingDialogs d2;
    EXPECT_FALSE(validate_settings(folder_exe, d2));
    EXPECT_EQ(d2.shown.at(0).second, (folder / "SES").string() +
                                         " is a folder, not the SES executable. Give the executable file in the "
                                         "setting 'path_exe'.\n");

    // A program as each system knows one: execute permission, and the
    // "MZ" that every Windows program starts with.
    test::write_file(folder / "ses41.exe", std::string("MZ\x90\0\3\0", 6));
    // fs::permissions replaces the bits by default, so owner_all gives the owner read, write and
    // execute, and leaves group and others with none.
    fs::permissions(folder / "ses41.exe", fs::perms::owner_all);
    Settings ok = settings(folder / "ses41.exe");
    RecordingDialogs d3;
    // On failure the streamed text shows the first dialog message, if there is one, to explain why
    // the file was refused.
    EXPECT_TRUE(validate_settings(ok, d3)) << (d3.shown.empty() ? "" : d3.shown[0].second);
}

// Every file's diagram reads the template: a template that cannot be read
// stops the run before anything is done.
TEST(ValidateSettings, TheDiagramTemplateMustBeAReadableFile) {
    // tunnel.vsdx is then rewritten with two bytes of its own; what counts is that it is a
    // readable, non-empty file.
    InFolder folder{"a.OUT", "tunnel.vsdx"};
    test::write_file(folder / "tunnel.vsdx", "PK");
    fs::create_directory(folder / "drawings");
    // Returns "accepted" when validation passes, and otherwise the first dialog message. at throws
    // if validation fails without showing a dialog, and gtest reports that as a failure of the
    // test.
    const auto problem = [&](const fs::path& tpl) {
        Settings s =
            parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': [" + quoted(folder / "a.OUT") +
                                   "], 'output': ['Visio'], 'simtime': -1, 'visio_template': " + quoted(tpl) + "}");
        RecordingDialogs d;
        const bool ok = validate_settings(s, d);
        return ok ? std::string("accepted") : d.shown.at(0).second;
    };
    // The expected messages start with the full path, because the template is given to the
    // settings as a full path.
    const std::string missing = (folder / "missing.vsdx").string(), drawings = (folder / "drawings").string();
    EXPECT_EQ(problem(folder / "missing.vsdx"),
              missing + ": no such file. Check the path in the setting 'visio_template'.\n");
    EXPECT_EQ(problem(folder / "drawings"), drawings +
                                                " is a folder, not a VSDX template. Give the file itself in the "
                                                "setting 'visio_template'.\n");
    EXPECT_EQ(problem(folder / "tunnel.vsdx"), "accepted");
}

// Each case stops at a missing or wrongly shaped key and ends in one dialog that starts "Error
// with Validation". The last entry of 'output' is checked to be "H5_file", so the append for
// kv_file, made before the failing key is reached, stays in the settings.
TEST(ValidateSettings, MissingKeysEndInTheValidationErrorNamingTheKeyAndKeepEarlierAppends) {
    InFolder folder{"a.OUT"};
    const std::pair<const char*, const char*> cases[] = {
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['kv_file']}",
         "The setting 'simtime' is missing: give the simulation time in seconds for the diagram, or -1 for the last "
         "time printed.\n"},
        {"{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['kv_file', 'Visio'], 'simtime': -1}",
         "The setting 'visio_template' is missing: give the VSDX drawing to fill with results.\n"},
        {"{'ses_output_str': ['a.OUT'], 'output': ['kv_file'], 'simtime': -1}",
         "The setting 'file_type' is missing: give one of 'output_file', 'input_file', 'H5_file', 'dravel', "
         "'iteration', 'iteration_then_simulate'.\n"},
        {"{'file_type': 'output_file', 'ses_output_str': 'a.OUT', 'output': ['kv_file'], 'simtime': -1}",
         "The setting 'ses_output_str' must be the list of files to process, e.g. ['/runs/tunnel.OUT']; it is "
         "'a.OUT'.\n"},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        Settings s = parse_settings_literal(text);
        RecordingDialogs d;
        EXPECT_FALSE(validate_settings(s, d));
        ASSERT_EQ(d.shown.size(), 1u);
        EXPECT_EQ(d.shown[0].first, "Error with settings");
        EXPECT_EQ(d.shown[0].second, std::string("Error with Validation\n") + line);
        EXPECT_EQ(outputs(s).back(), "H5_file");
    }
    // With 'output' absent, outputs() cannot be called, so only the message is checked.
    Settings no_output = parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': [], 'simtime': 1}");
    RecordingDialogs d;
    EXPECT_FALSE(validate_settings(no_output, d));
    EXPECT_EQ(d.shown.at(0).second,
              "Error with Validation\nThe setting 'output' is missing: give the list of products, e.g. ['Excel', "
              "'H5_file'].\n");
}

// Mistyped settings were ignored: a product that is never made, a
// conversion that never happens. Each is now refused, naming the key, the
// value and what is allowed.
TEST(CheckSettings, UnknownKeysAndValuesNameTheKeyTheValueAndWhatIsAllowed) {
    InFolder folder{"a.OUT"};
    // The shared middle of each settings text ends with ", " so every case can append its own keys
    // and closing brace.
    const std::string base = "'ses_output_str': ['a.OUT'], 'simtime': -1, ";
    const std::pair<std::string, std::string> cases[] = {
        {"{'file_type': 'output_file', " + base + "'output': ['Exel']}",
         "The setting 'output' holds 'Exel', which is not a product or option Kelvane knows. Allowed: 'Excel', "
         "'Visio', 'Route', 'H5_file', 'Summary', 'Average', 'Compare', 'visio_open', 'visio_2_pdf', 'visio_2_png', "
         "'visio_2_svg', 'kv_file', 'test_output_files', 'Plots'. Did you mean 'Excel'?\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'output_conversion': 'IP_to_SI'}",
         "The setting 'output_conversion' is 'IP_to_SI', which is not a unit conversion. Allowed: '' (none), "
         "'IP_TO_SI', 'SI_TO_IP'. Did you mean 'IP_TO_SI'?\n"},
        {"{'file_type': 'outputfile', " + base + "'output': ['Excel']}",
         "The setting 'file_type' is 'outputfile', which is not a file type Kelvane knows. Allowed: 'output_file', "
         "'input_file', 'H5_file', 'dravel', 'iteration', 'iteration_then_simulate'. Did you mean "
         "'output_file'?\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'ouput_conversion': 'IP_TO_SI'}",
         "The setting 'ouput_conversion' is not one Kelvane knows. Did you mean 'output_conversion'? Known settings: "
         "'file_type', 'ses_output_str', 'output', 'path_exe', 'visio_template', 'simtime', 'output_conversion', "
         "'lookup_fire_data', 'segments_2_lookup', 'sim_time', 'new_visio', 'dravel_path', 'iteration_path', "
         "'ses_version', 'simulate_iterations', 'workers', 'step_timeout', 'executor', 'slurm_partition', "
         "'slurm_options', 'detach', 'batch_folder', 'reader_threads', 'plot_segments'.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'worker': 2}",
         "The setting 'worker' is not one Kelvane knows. Did you mean 'workers'? Known settings: 'file_type', "
         "'ses_output_str', 'output', 'path_exe', 'visio_template', 'simtime', 'output_conversion', "
         "'lookup_fire_data', 'segments_2_lookup', 'sim_time', 'new_visio', 'dravel_path', 'iteration_path', "
         "'ses_version', 'simulate_iterations', 'workers', 'step_timeout', 'executor', 'slurm_partition', "
         "'slurm_options', 'detach', 'batch_folder', 'reader_threads', 'plot_segments'.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'workers': 0}",
         "The setting 'workers' must be a whole number of worker processes, at least 1; it is 0.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'workers': 2.5}",
         "The setting 'workers' must be a whole number of worker processes, at least 1; it is 2.5.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'workers': '4'}",
         "The setting 'workers' must be a whole number of worker processes, at least 1; it is '4'.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'reader_threads': 0}",
         "The setting 'reader_threads' must be the number of threads that read one output file, a whole number from "
         "1 to 64; it is 0.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'reader_threads': 'two'}",
         "The setting 'reader_threads' must be the number of threads that read one output file, a whole number from "
         "1 to 64; it is 'two'.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'step_timeout': -5}",
         "The setting 'step_timeout' must be the longest time a step of a batch may take, in seconds, more than 0; "
         "it is -5.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel'], 'step_timeout': 'long'}",
         "The setting 'step_timeout' must be the longest time a step of a batch may take, in seconds, more than 0; "
         "it is 'long'.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Excel', 42]}",
         "Entry 2 of the setting 'output' is 42, not a text.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Summary'], 'segments_2_lookup': [101, '102']}",
         "The setting 'segments_2_lookup' must be a list of segment numbers, e.g. [101, 102]; it is [101, "
         "'102'].\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Plots'], 'plot_segments': 106}",
         "The setting 'plot_segments' must be a list of segment numbers, e.g. [101, 102]; it is 106.\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Plot']}",
         "The setting 'output' holds 'Plot', which is not a product or option Kelvane knows. Allowed: 'Excel', "
         "'Visio', 'Route', 'H5_file', 'Summary', 'Average', 'Compare', 'visio_open', 'visio_2_pdf', 'visio_2_png', "
         "'visio_2_svg', 'kv_file', 'test_output_files', 'Plots'. Did you mean 'Plots'?\n"},
        {"{'file_type': 'output_file', " + base + "'output': ['Summary'], 'lookup_fire_data': 'yes'}",
         "The setting 'lookup_fire_data' must be True or False; it is 'yes'.\n"},
        {"{'file_type': 'dravel', 'ses_output_str': ['new.inp'], 'dravel_path': 'a.OUT', 'ses_version': 'metric'}",
         "The setting 'ses_version' is 'metric', which is not a unit handling of input workbooks. Allowed: 'SI', "
         "'IP', 'SI_TO_IP', 'IP_TO_SI'.\n"},
    };
    // A build without the plotting library (the Windows one) also says that
    // 'Plots' cannot be made there, before the line of the case.
    const std::string no_plots =
        "The product 'Plots' is not part of this build of Kelvane: it has no plotting library (the plots are drawn "
        "by the Linux build). Take 'Plots' out of the setting 'output'.\n";
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> expected{line};
        // The notice goes before the case's own line. The match needs the exact text "'output':
        // ['Plots']", so the 'Plot' case and any list with other entries do not get it, while the
        // plot_segments case does.
        if (!plots_available() && text.find("'output': ['Plots']") != std::string::npos)
            expected.insert(expected.begin(), no_plots);
        // Vector equality checks both the number of lines and their order.
        EXPECT_EQ(check_settings(parse_settings_literal(text)), expected);
    }
    // Whole numbers of workers and positive time limits pass.
    EXPECT_TRUE(check_settings(parse_settings_literal("{'file_type': 'output_file', " + base +
                                                      "'output': ['Excel'], 'workers': 3, 'step_timeout': 0.5}"))
                    .empty());
    // Empty product texts are ignored, as before.
    EXPECT_TRUE(check_settings(parse_settings_literal("{'file_type': 'output_file', " + base +
                                                      "'output': ['', 'Excel', ''], 'output_conversion': ''}"))
                    .empty());
}

// A folder where an output file belongs ended in an allocation failure;
// a missing file in a reader failure deep in the run.
TEST(CheckSettings, InputFilesAreCheckedBeforeAnythingRuns) {
    // a.h5 beside a.OUT is the results file that the H5_file type looks for.
    InFolder folder{"a.OUT", "a.h5"};
    fs::create_directory(folder / "runs");
    test::write_file(folder / "empty.OUT", "");
    // The empty path_exe produces no line for these file types, since the expected results for
    // a.OUT are empty.
    const auto problems = [](const std::string& type, const std::string& file) {
        return check_settings(parse_settings_literal("{'file_type': '" + type + "', 'ses_output_str': ['" + file +
                                                     "'], 'output': ['Excel'], 'simtime': -1, 'path_exe': ''}"));
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(problems("output_file", "a.OUT"), V{});
    EXPECT_EQ(problems("output_file", "b.OUT"), V{"b.OUT: no such file. Check the path in the setting "
                                                  "'ses_output_str'.\n"});
    EXPECT_EQ(problems("output_file", "runs"), V{"runs is a folder, not an SES output file. Give the file itself in "
                                                 "the setting 'ses_output_str'.\n"});
    // A zero-byte file is refused even though it exists and can be opened.
    EXPECT_EQ(problems("output_file", "empty.OUT"), V{"empty.OUT is empty (0 bytes): there is nothing to read.\n"});
    EXPECT_EQ(problems("H5_file", "a.OUT"), V{});  // a.h5 is found beside it
    // The expected names show that the .OUT extension is replaced by .h5 and by .kv, and that both
    // are tried before the file is reported missing.
    EXPECT_EQ(problems("H5_file", "b.OUT"), V{"b.h5: no such results file (nor b.kv). Check the path in the setting "
                                              "'ses_output_str'.\n"});
    // Windows has no read permission to take away (only a read-only attribute).
    if (!test::running_as_root() && !test::kWindows) {
        // This is skipped for root, which can read a file whatever its permission bits.
        fs::permissions(folder / "a.OUT", fs::perms::none);
        EXPECT_EQ(problems("output_file", "a.OUT"), V{"a.OUT cannot be opened for reading: Permission denied.\n"});
    }
}

// Two entries of one run that would write the same result files: each
// would replace the other's, and a batch must never write one file twice.
TEST(CheckSettings, EntriesThatWouldShareResultFilesAreRefusedNamingBoth) {
    // run01.OUT and run01.PRN share the stem run01, so the results workbook of each would be
    // run01.xlsx.
    InFolder folder{"run01.OUT", "run01.PRN", "run02.OUT"};
    using V = std::vector<std::string>;
    const auto problems = [](const std::string& files, const std::string& output) {
        return check_settings(parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': [" + files +
                                                     "], 'output': [" + output + "], 'simtime': -1}"));
    };
    // Different stems give different workbooks, so two files with Average raise nothing.
    EXPECT_EQ(problems("'run01.OUT', 'run02.OUT'", "'Excel', 'Average'"), V{});
    EXPECT_EQ(problems("'run01.OUT', 'run01.PRN'", "'Excel'"),
              V{"run01.OUT and run01.PRN would both write the results workbook run01.xlsx, each replacing the "
                "other's. Give only one of them, or rename one.\n"});
    // 'run01.OUT' and './run01.OUT' name one file. They are reported as entries 1 and 3, counting
    // from 1, and only that line is expected: the shared-result-file line is not given for that
    // pair as well.
    EXPECT_EQ(problems("'run01.OUT', 'run02.OUT', './run01.OUT'", "'Route'"),
              V{"./run01.OUT is listed twice in the setting 'ses_output_str' (entries 1 and 3); give each run "
                "once.\n"});

    // Windows file names ignore letter case, accented letters' too: there
    // été.xlsx and ÉTÉ.xlsx are one workbook.
    const std::string lower = "\xC3\xA9t\xC3\xA9", upper = "\xC3\x89T\xC3\x89";
    // path_from_utf8 builds the names from UTF-8 bytes on every platform, so both files exist
    // under these spellings.
    test::write_file(folder / path_from_utf8(lower + ".OUT"), "text");
    test::write_file(folder / path_from_utf8(upper + ".PRN"), "text");
    // On Windows the message names the workbook with the second entry's spelling. Elsewhere the
    // two are distinct files with distinct workbooks, and no line is expected.
    EXPECT_EQ(problems("'" + lower + ".OUT', '" + upper + ".PRN'", "'Excel'"),
              test::kWindows ? V{lower + ".OUT and " + upper + ".PRN would both write the results workbook " + upper +
                                 ".xlsx, each replacing the other's. Give only one of them, or rename one.\n"}
                             : V{});
}

// Covers three ways a product can land on an input: a results workbook, SES output written over
// its input, and a dravel input workbook.
TEST(CheckSettings, ProductsThatWouldOverwriteAnInputAreRefused) {
    // run.xlsx is used below as an SES output file whose results workbook would have the same
    // name.
    InFolder folder{"run.xlsx", "book.xlsm", "tunnel.OUT"};
    using V = std::vector<std::string>;
    const auto problems = [](const std::string& text) { return check_settings(parse_settings_literal(text)); };
    // An SES output file that happens to be called run.xlsx, and the results
    // workbook run.xlsx.
    EXPECT_EQ(problems("{'file_type': 'output_file', 'ses_output_str': ['run.xlsx'], 'output': ['Excel'], "
                       "'simtime': -1}"),
              V{"The results workbook run.xlsx would overwrite the input file run.xlsx. Rename the input file or "
                "leave out that product.\n"});
    // SES would write its output over its own input.
    test::write_file(folder / "ses", std::string("MZ\x90\0", 4));
    // The file is made executable and given a program header, so path_exe passes and only the
    // overwrite remains. The expected line shows that the SES output for the input tunnel.OUT
    // takes the same name.
    fs::permissions(folder / "ses", fs::perms::owner_all);
    // Each expected result is a single line, so the overwrite check reports nothing else for these
    // settings.
    EXPECT_EQ(problems("{'file_type': 'input_file', 'ses_output_str': ['tunnel.OUT'], 'output': [], 'simtime': -1, "
                       "'path_exe': 'ses'}"),
              V{"The SES output file tunnel.OUT would overwrite the input file tunnel.OUT. Rename the input file or "
                "leave out that product.\n"});
    // The SES input file to write is the workbook itself.
    EXPECT_EQ(problems("{'file_type': 'dravel', 'ses_output_str': ['./book.xlsm'], 'dravel_path': 'book.xlsm', "
                       "'ses_version': 'SI'}"),
              V{"The SES input file to write, ./book.xlsm, is the input workbook itself and would overwrite it. Give "
                "another name in 'ses_output_str'.\n"});
}

// A product that is the input file under another name: reached through a
// link, or (on Windows, whose file names ignore letter case) spelt in other
// letters.
const char* const kRouteSettings =
    "{'file_type': 'output_file', 'ses_output_str': ['tunnel.OUT'], 'output': ['Route'], 'simtime': -1}";
// The route workbook is named from the input's stem plus "-Routes.xlsx", so the link below is made
// under exactly that name.
const char* const kRouteOverwrite =
    "The route workbook tunnel-Routes.xlsx would overwrite the input file tunnel.OUT. Rename the input file or leave "
    "out that product.\n";

// On POSIX, a symbolic link named like the route workbook and pointing at the input must be
// treated as the input itself.
TEST(CheckSettings, AProductThatIsTheInputThroughASymbolicLinkIsRefused) {
    if (test::kWindows)
        GTEST_SKIP() << "Windows lets only administrators make symbolic links (and Wine none), so no product can be "
                        "an input through one; the hard link case checks two names of one file there";
    InFolder folder{"tunnel.OUT"};
    // create_symlink takes the target first and then the link's name.
    fs::create_symlink(folder / "tunnel.OUT", folder / "tunnel-Routes.xlsx");
    EXPECT_EQ(check_settings(parse_settings_literal(kRouteSettings)), std::vector<std::string>{kRouteOverwrite});
}

TEST(CheckSettings, AProductThatIsTheInputUnderAnotherNameIsRefused) {
    InFolder folder{"tunnel.OUT"};
    using V = std::vector<std::string>;
    // Before any link exists the settings raise nothing, so the line after the link is due to the
    // link alone.
    EXPECT_EQ(check_settings(parse_settings_literal(kRouteSettings)), V{});
    // A hard link: two names of one file, on every system.
    fs::create_hard_link(folder / "tunnel.OUT", folder / "tunnel-Routes.xlsx");
    // A hard link shares the file's identity and not its name, so the check must compare files,
    // not path texts.
    EXPECT_EQ(check_settings(parse_settings_literal(kRouteSettings)), V{kRouteOverwrite});

    // Where file names ignore letter case, the results workbook run.xlsx is
    // the output file run.XLSX; elsewhere it is a file of its own.
    test::write_file(folder / "run.XLSX", "text");
    // On POSIX, run.XLSX is the input and run.xlsx is a separate workbook, so no line is expected.
    EXPECT_EQ(check_settings(parse_settings_literal(
                  "{'file_type': 'output_file', 'ses_output_str': ['run.XLSX'], 'output': ['Excel'], 'simtime': -1}")),
              test::kWindows ? V{"The results workbook run.xlsx would overwrite the input file run.XLSX. Rename the "
                                 "input file or leave out that product.\n"}
                             : V{});
}

// A Windows path typed with single backslashes in a settings map loses
// them where a backslash and a letter form an escape ('\r' is a carriage
// return). The check names the path as it was typed and how to write it,
// instead of a file name broken by control characters.
TEST(CheckSettings, PathsChangedByEscapesAreShownAsTypedWithTheWayToWriteThem) {
    // The files exist, but the cases name them with full Windows paths, which the escapes change.
    InFolder folder{"a.OUT", "a.inp"};
    using V = std::vector<std::string>;
    struct Case {
        std::string settings;  // as typed, single backslashes included
        V lines;
    };
    // Each expected line quotes the path as typed, names the escapes read as control characters in
    // the order they appear, and gives both the slash form and the doubled-backslash form.
    const Case cases[] = {
        {R"({'file_type': 'output_file', 'ses_output_str': ['C:\runs\a.OUT'], 'output': ['Excel'], 'simtime': -1})",
         V{R"(The setting 'ses_output_str' holds the path 'C:\runs\a.OUT', in which '\r' and '\a' were read as )"
           R"(control characters, so it names no file: in a quoted setting a backslash starts an escape. Write the )"
           R"(path with / ('C:/runs/a.OUT') or with each backslash doubled ('C:\\runs\\a.OUT').)"
           "\n"}},
        // Unknown escapes such as \S keep their backslash; \b is a backspace.
        {R"({'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': [], 'simtime': -1, )"
         R"('path_exe': 'D:\SES\bin\ses.exe'})",
         V{R"(The setting 'path_exe' holds the path 'D:\SES\bin\ses.exe', in which '\b' was read as a control )"
           R"(character, so it names no file: in a quoted setting a backslash starts an escape. Write the path )"
           R"(with / ('D:/SES/bin/ses.exe') or with each backslash doubled ('D:\\SES\\bin\\ses.exe').)"
           "\n"}},
        {R"({'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['Visio'], 'simtime': -1, )"
         R"('visio_template': 'C:\templates\new\tunnel.vsdx'})",
         V{R"(The setting 'visio_template' holds the path 'C:\templates\new\tunnel.vsdx', in which '\t' and '\n' )"
           R"(were read as control characters, so it names no file: in a quoted setting a backslash starts an )"
           R"(escape. Write the path with / ('C:/templates/new/tunnel.vsdx') or with each backslash doubled )"
           R"(('C:\\templates\\new\\tunnel.vsdx').)"
           "\n"}},
    };
    // Each case must yield exactly its escape line and nothing else about the same path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(check_settings(parse_settings_literal(c.settings)), c.lines);
    }

    // Doubled backslashes and raw texts keep a path as it is: these are
    // checked as the paths they are (which this folder does not hold).
    EXPECT_EQ(check_settings(parse_settings_literal(
                  R"({'file_type': 'output_file', 'ses_output_str': ['C:\\runs\\a.OUT', r'C:\runs\b.OUT'], )"
                  R"('output': ['Excel'], 'simtime': -1})")),
              (V{R"(C:\runs\a.OUT: no such file. Check the path in the setting 'ses_output_str'.)"
                 "\n",
                 R"(C:\runs\b.OUT: no such file. Check the path in the setting 'ses_output_str'.)"
                 "\n"}));

    // A POSIX file name may hold a tab: a file that exists under that name
    // is taken as it is. Windows names cannot hold control characters.
    if (!test::kWindows) {
        // In C++, "tab\there.OUT" holds a real tab. In the settings text below, the doubled
        // backslash puts a backslash and a t into the literal, which the parser reads as a tab, so
        // the parsed path names the file that exists and no escape line is given.
        test::write_file(folder / "tab\there.OUT", "text");
        EXPECT_EQ(check_settings(parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': "
                                                        "['tab\\there.OUT'], 'output': ['Excel'], 'simtime': -1}")),
                  V{});
    }
}

}  // namespace
}  // namespace kv
