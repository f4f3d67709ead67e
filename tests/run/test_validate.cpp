#include <gtest/gtest.h>

#include "KV_GUI_command_line.h"
#include "KV_literal.h"
#include "kv_test_support.h"

namespace kv {
namespace {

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

TEST(ValidateSettings, AnExistingExecutableIsAccepted) {
    test::TempDir dir;
    test::write_file(dir / "ses41.exe", "");
    Settings s = parse_settings_literal(
        "{'file_type': 'input_file', 'ses_output_str': ['a.inp'], 'output': [], "
        "'simtime': -1, 'path_exe': '" +
        (dir / "ses41.exe").string() + "'}");
    RecordingDialogs d;
    EXPECT_TRUE(validate_settings(s, d));
}

TEST(ValidateSettings, MissingKeysEndInTheValidationErrorAndKeepEarlierAppends) {
    const char* cases[] = {
        "{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['kv_file']}",  // no simtime
        "{'file_type': 'output_file', 'ses_output_str': ['a.OUT'], 'output': ['kv_file', 'Visio'], 'simtime': -1}",
        "{'ses_output_str': ['a.OUT'], 'output': ['kv_file'], 'simtime': -1}",
        "{'file_type': 'output_file', 'ses_output_str': 'a.OUT', 'output': ['kv_file'], 'simtime': -1}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        Settings s = parse_settings_literal(text);
        RecordingDialogs d;
        EXPECT_FALSE(validate_settings(s, d));
        ASSERT_EQ(d.shown.size(), 1u);
        EXPECT_EQ(d.shown[0].second, "Error with Validation");
        EXPECT_EQ(outputs(s).back(), "H5_file");
    }
    Settings no_output = parse_settings_literal("{'file_type': 'output_file', 'ses_output_str': [], 'simtime': 1}");
    RecordingDialogs d;
    EXPECT_FALSE(validate_settings(no_output, d));
    EXPECT_EQ(d.shown.at(0).second, "Error with Validation");
}

}  // namespace
}  // namespace kv
