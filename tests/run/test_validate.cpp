#include <gtest/gtest.h>

#include <filesystem>

#include "KV_GUI_command_line.h"
#include "KV_literal.h"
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
    explicit InFolder(std::initializer_list<const char*> files) : old_(fs::current_path()) {
        for (const char* f : files) test::write_file(dir_ / f, "text");
        fs::current_path(dir_.path());
    }
    ~InFolder() { fs::current_path(old_); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    test::TempDir dir_;
    fs::path old_;
};

struct RecordingDialogs : Dialogs {
    std::vector<std::pair<std::string, std::string>> shown;
    void info(std::string_view t, std::string_view m) override { shown.emplace_back(t, m); }
    bool ask_yes_no(std::string_view, std::string_view, bool d) override { return d; }
};

std::vector<std::string> outputs(const Settings& s) {
    std::vector<std::string> out;
    for (const Value& v : s.get("output")->as_list()) out.push_back(v.as_text());
    return out;
}

TEST(ValidateSettings, CollectsEveryProblemInOneDialogInOrder) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Settings s = parse_settings_literal(c.settings);
        RecordingDialogs d;
        EXPECT_EQ(validate_settings(s, d), c.ok);
        if (c.message) {
            ASSERT_EQ(d.shown.size(), 1u);
            EXPECT_EQ(d.shown[0].first, "Error with settings");
            EXPECT_EQ(d.shown[0].second, c.message);
        } else {
            EXPECT_TRUE(d.shown.empty());
        }
        EXPECT_EQ(outputs(s), c.output_after);
    }
}

TEST(ValidateSettings, TheExecutableMustBeAnExecutableFile) {
    InFolder folder{"a.inp", "ses41.exe"};
    fs::create_directory(folder / "SES");
    const auto settings = [&](const std::string& exe) {
        return parse_settings_literal(
            "{'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': [], 'simtime': -1, 'path_exe': '" +
            exe + "'}");
    };
    Settings plain = settings((folder / "ses41.exe").string());
    RecordingDialogs d;
    EXPECT_FALSE(validate_settings(plain, d));
    EXPECT_EQ(d.shown.at(0).second, (folder / "ses41.exe").string() +
                                        " is not executable (Permission denied). Give the SES executable in the "
                                        "setting 'path_exe'.\n");

    Settings folder_exe = settings((folder / "SES").string());
    RecordingDialogs d2;
    EXPECT_FALSE(validate_settings(folder_exe, d2));
    EXPECT_EQ(d2.shown.at(0).second, (folder / "SES").string() +
                                         " is a folder, not the SES executable. Give the executable file in the "
                                         "setting 'path_exe'.\n");

    fs::permissions(folder / "ses41.exe", fs::perms::owner_all);
    Settings ok = settings((folder / "ses41.exe").string());
    RecordingDialogs d3;
    EXPECT_TRUE(validate_settings(ok, d3));
}

// Every file's diagram reads the template: a template that cannot be read
// stops the run before anything is done.
TEST(ValidateSettings, TheDiagramTemplateMustBeAReadableFile) {
    InFolder folder{"a.OUT", "tunnel.vsdx"};
    test::write_file(folder / "tunnel.vsdx", "PK");
    fs::create_directory(folder / "drawings");
    const auto problem = [&](const std::string& tpl) {
        Settings s =
            parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': ['" + (folder / "a.OUT").string() +
                                   "'], 'output': ['Visio'], 'simtime': -1, 'visio_template': '" + tpl + "'}");
        RecordingDialogs d;
        const bool ok = validate_settings(s, d);
        return ok ? std::string("accepted") : d.shown.at(0).second;
    };
    const std::string missing = (folder / "missing.vsdx").string(), drawings = (folder / "drawings").string();
    EXPECT_EQ(problem(missing), missing + ": no such file. Check the path in the setting 'visio_template'.\n");
    EXPECT_EQ(problem(drawings), drawings +
                                     " is a folder, not a VSDX template. Give the file itself in the setting "
                                     "'visio_template'.\n");
    EXPECT_EQ(problem((folder / "tunnel.vsdx").string()), "accepted");
}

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
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(check_settings(parse_settings_literal(text)), std::vector<std::string>{line});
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
    InFolder folder{"a.OUT", "a.h5"};
    fs::create_directory(folder / "runs");
    test::write_file(folder / "empty.OUT", "");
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
    EXPECT_EQ(problems("output_file", "empty.OUT"), V{"empty.OUT is empty (0 bytes): there is nothing to read.\n"});
    EXPECT_EQ(problems("H5_file", "a.OUT"), V{});  // a.h5 is found beside it
    EXPECT_EQ(problems("H5_file", "b.OUT"), V{"b.h5: no such results file (nor b.kv). Check the path in the setting "
                                              "'ses_output_str'.\n"});
    // Windows has no read permission to take away (only a read-only attribute).
    if (!test::running_as_root() && !test::kWindows) {
        fs::permissions(folder / "a.OUT", fs::perms::none);
        EXPECT_EQ(problems("output_file", "a.OUT"), V{"a.OUT cannot be opened for reading: Permission denied.\n"});
    }
}

// Two entries of one run that would write the same result files: each
// would replace the other's, and a batch must never write one file twice.
TEST(CheckSettings, EntriesThatWouldShareResultFilesAreRefusedNamingBoth) {
    InFolder folder{"run01.OUT", "run01.PRN", "run02.OUT"};
    using V = std::vector<std::string>;
    const auto problems = [](const std::string& files, const std::string& output) {
        return check_settings(parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': [" + files +
                                                     "], 'output': [" + output + "], 'simtime': -1}"));
    };
    EXPECT_EQ(problems("'run01.OUT', 'run02.OUT'", "'Excel', 'Average'"), V{});
    EXPECT_EQ(problems("'run01.OUT', 'run01.PRN'", "'Excel'"),
              V{"run01.OUT and run01.PRN would both write the results workbook run01.xlsx, each replacing the "
                "other's. Give only one of them, or rename one.\n"});
    EXPECT_EQ(problems("'run01.OUT', 'run02.OUT', './run01.OUT'", "'Route'"),
              V{"./run01.OUT is listed twice in the setting 'ses_output_str' (entries 1 and 3); give each run "
                "once.\n"});
}

TEST(CheckSettings, ProductsThatWouldOverwriteAnInputAreRefused) {
    InFolder folder{"run.xlsx", "book.xlsm", "tunnel.OUT"};
    fs::create_symlink(folder / "tunnel.OUT", folder / "link.xlsx");
    using V = std::vector<std::string>;
    const auto problems = [](const std::string& text) { return check_settings(parse_settings_literal(text)); };
    // An SES output file that happens to be called run.xlsx, and the results
    // workbook run.xlsx.
    EXPECT_EQ(problems("{'file_type': 'output_file', 'ses_output_str': ['run.xlsx'], 'output': ['Excel'], "
                       "'simtime': -1}"),
              V{"The results workbook run.xlsx would overwrite the input file run.xlsx. Rename the input file or "
                "leave out that product.\n"});
    // Through a link: link.xlsx is the output file tunnel.OUT.
    EXPECT_EQ(problems("{'file_type': 'output_file', 'ses_output_str': ['tunnel.OUT'], 'output': ['Route'], "
                       "'simtime': -1}"),
              V{});
    fs::rename(folder / "link.xlsx", folder / "tunnel-Routes.xlsx");
    EXPECT_EQ(problems("{'file_type': 'output_file', 'ses_output_str': ['tunnel.OUT'], 'output': ['Route'], "
                       "'simtime': -1}"),
              V{"The route workbook tunnel-Routes.xlsx would overwrite the input file tunnel.OUT. Rename the input "
                "file or leave out that product.\n"});
    // SES would write its output over its own input.
    test::write_file(folder / "ses", "#!/bin/sh\n");
    fs::permissions(folder / "ses", fs::perms::owner_all);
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

}  // namespace
}  // namespace kv
