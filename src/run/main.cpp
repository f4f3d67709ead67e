// Kelvane's entry: reads the command line and hands the job on.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "KV_memory.h"
#include "KV_GUI_command_line.h"
#include "KV_atomic_file.h"
#include "KV_batch_pool.h"
#include "KV_batch_slurm.h"
#include "KV_literal.h"
#include "KV_settings_check.h"
#include "KV_log.h"
#include "KV_paths.h"
#include "KV_process.h"
#include "KV_status.h"
#include "KV_version.h"
#include "KV_window_loader.h"
#include "dravel.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
// The program's arguments as UTF-8: the narrow argv that the C runtime
// gives holds them in the ANSI code page, where a name in another script
// is lost ("?"). Windows keeps the command line in UTF-16.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(kv::utf8_from_wide(wide[i]));
    ::LocalFree(wide);
    return args;
}
#endif

constexpr std::string_view kUsage =
    "usage: kelvane [-h] [--console] [--settings SETTINGS]\n"
    "\n"
    "Run the simulation or open the GUI.\n"
    "\n"
    "options:\n"
    "  -h, --help           show this help message and exit\n"
    "  --settings SETTINGS  the run settings, written as a dictionary literal, e.g.\n"
    "                       \"{'file_type': 'output_file', 'ses_output_str': ['run.OUT'],\n"
    "                         'output': ['Excel'], 'simtime': -1, 'visio_template': '',\n"
    "                         'output_conversion': ''}\"\n"
    "  --console            run without windows: status lines go to standard output\n"
    "                       and dialogs to standard error (the default where no\n"
    "                       display is available)\n";

int usage_error(std::string_view problem) {
    std::cerr << "kelvane: " << problem << "\n\n" << kUsage;
    return kv::kExitBadSettings;
}

// The job of a --settings run without its windows: the input-workbook jobs
// here, any other through the command-line run.
int run_job(kv::Settings& settings, const std::string& file_type, kv::Dialogs& dialogs,
            const kv::BatchFunction& run_batch = nullptr) {
    if (file_type == "iteration" || file_type == "iteration_then_simulate" || file_type == "dravel") {
        // Input-file jobs do not pass the run validation; their settings get
        // the same strict check before any file is written.
        std::string problems;
        for (const std::string& line : kv::check_settings(settings)) problems += line;
        if (!problems.empty()) {
            dialogs.info("Error with settings", problems);
            return kv::kExitBadSettings;
        }
    }
    try {
        if (file_type == "iteration" || file_type == "iteration_then_simulate") {
            // The written files run as a batch of input files, checked as
            // any command-line run is.
            return kv::create_iterations_from_dravel(settings, dialogs, [&](kv::Settings& batch) {
                return kv::run_iteration_batch(batch, dialogs, run_batch);
            });
        }
        if (file_type == "dravel") {
            const std::string input = settings.get("ses_output_str")->as_list().front().as_text();
            kv::create_input_files(settings.get("dravel_path")->as_text(), input,
                                   settings.get("ses_version")->as_text());
            std::cout << "Created input file  " << input << '\n';
            return kv::kExitOk;
        }
    } catch (const std::exception& e) {
        kv::run_note(nullptr, e.what(), kv::Severity::Error);
        return kv::kExitStepFailed;
    }

    return kv::run_command_line(settings, nullptr, dialogs);
}

// The windows library; null, with the cause on standard error, when it
// cannot be loaded.
const kv::WindowsEntry* windows_or_message() {
    try {
        return &kv::windows_entry();
    } catch (const std::exception& e) {
        std::cerr << "kelvane: " << e.what() << '\n';
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    kv::start_with_big_pages(argv);
#ifdef _WIN32
    // What Kelvane prints is UTF-8; the console shows it so. (The windows
    // library takes the original argc and argv: Qt reads the wide command
    // line itself on Windows.)
    ::SetConsoleOutputCP(CP_UTF8);
    const std::vector<std::string> utf8_args = utf8_arguments(argc, argv);
    std::vector<std::string_view> args;
    for (std::size_t i = 1; i < utf8_args.size(); ++i) args.push_back(utf8_args[i]);
#else
    std::vector<std::string_view> args(argv + 1, argv + argc);
#endif
    // A copy of this program that serves a batch as one of its workers.
    if (args.size() == 1 && args[0] == kv::kWorkerArgument) {
        kv::install_interrupt_handlers(kv::remove_open_temp_files_from_signal);
        return kv::run_batch_worker();
    }
    // A task of a batch on the cluster, and the analyses job after it.
    if (args.size() == 2 && (args[0] == kv::kTaskArgument || args[0] == kv::kAnalysesArgument)) {
        kv::install_interrupt_handlers(kv::remove_open_temp_files_from_signal);
        const std::string folder(args[1]);
        const std::filesystem::path folder_path = kv::path_from_utf8(folder);
        return args[0] == kv::kTaskArgument ? kv::run_slurm_task(folder_path) : kv::run_slurm_analyses(folder_path);
    }
    bool have_settings = false;
    bool console = false;
    std::string settings_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "Kelvane " << kv::VERSION_NUMBER << '\n';
            return 0;
        }
        if (a == "--console") {
            console = true;
            continue;
        }
        if (a == "--settings") {
            if (i + 1 >= args.size()) return usage_error("--settings needs a value");
            settings_text = std::string(args[++i]);
            have_settings = true;
            continue;
        }
        if (a.substr(0, 11) == "--settings=") {
            settings_text = std::string(a.substr(11));
            have_settings = true;
            continue;
        }
        return usage_error("unrecognised argument '" + std::string(a) + "'");
    }

    const bool windows = !console && kv::display_available();
    if (!have_settings || settings_text.empty()) {
        // Without settings the main window opens where a display is.
        if (windows) {
            const kv::WindowsEntry* w = windows_or_message();
            return w ? w->launch_window(argc, argv) : kv::kExitStepFailed;
        }
        std::cerr << "kelvane: no display is available for the main window; give the job with --settings.\n\n"
                  << kUsage;
        return kv::kExitBadSettings;
    }

    // An interrupted run removes its temporary files and stops SES.
    kv::install_interrupt_handlers(kv::remove_open_temp_files_from_signal);

    kv::Settings settings;
    try {
        settings = kv::parse_settings_literal(settings_text);
    } catch (const kv::LiteralError& e) {
        std::cerr << "kelvane: invalid --settings value: at position " << e.position() << ": " << e.problem() << '\n';
        return kv::kExitBadSettings;
    }

    std::string file_type;
    if (const kv::Value* ft = settings.get("file_type"); ft && ft->is_text()) file_type = ft->as_text();
    const bool workbook_job =
        file_type == "iteration" || file_type == "iteration_then_simulate" || file_type == "dravel";
    // With a display the job's status lines and questions go to windows.
    if (windows) {
        const kv::WindowsEntry* w = windows_or_message();
        if (!w) return kv::kExitStepFailed;
        if (!workbook_job) return w->run_command_line_screen(argc, argv, settings);
        return w->run_with_dialogs(argc, argv, [&](kv::Dialogs& dialogs, const kv::BatchFunction& run_batch) {
            return run_job(settings, file_type, dialogs, run_batch);
        });
    }
    kv::ConsoleDialogs dialogs;
    return run_job(settings, file_type, dialogs);
}
