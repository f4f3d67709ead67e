#include "test_output_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>

#include <xlsxwriter.h>

#include "KV_atomic_file.h"
#include "KV_log.h"
#include "KV_profile.h"
#include "KV_text.h"
#include "KV_version.h"

namespace kv {

namespace fs = std::filesystem;

std::vector<fs::path> list_output_files(const fs::path& folder) {
    std::vector<fs::path> outs, prns;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name = it->path().filename().string();
        if (ends_with_ci(name, ".out"))
            outs.push_back(it->path());
        else if (ends_with_ci(name, ".prn"))
            prns.push_back(it->path());
    }
    std::vector<fs::path> all = std::move(outs);
    all.insert(all.end(), prns.begin(), prns.end());
    std::sort(all.begin(), all.end());
    return all;
}

namespace {

struct Timing {
    std::string label;  // path relative to the listed folder
    double seconds;
};

void write_timing_workbook(const fs::path& target, const std::vector<Timing>& rows) {
    AtomicFile file(target);
    lxw_workbook* wb = workbook_new(file.temp_path().string().c_str());
    if (!wb) throw std::runtime_error("cannot create " + target.string());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
    worksheet_write_string(ws, 0, 1, VERSION_NUMBER, nullptr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto r = static_cast<lxw_row_t>(i + 1);
        worksheet_write_string(ws, r, 0, rows[i].label.c_str(), nullptr);
        worksheet_write_number(ws, r, 1, rows[i].seconds, nullptr);
    }
    lxw_error err = workbook_close(wb);
    if (err != LXW_NO_ERROR) throw std::runtime_error("cannot write " + target.string() + ": " + lxw_strerror(err));
    file.commit();
}

}  // namespace

void test_output_files(Settings& settings, StatusSink* gui, const PipelineSteps& steps, std::ostream& out) {
    std::vector<std::string> entries = settings_texts(settings, "ses_output_str");
    if (entries.empty()) throw std::runtime_error("the timing run needs a file or folder in ses_output_str");
    fs::path first(entries.front());
    std::error_code ec;
    fs::path folder = fs::is_directory(first, ec) ? first : first.parent_path();
    if (folder.empty()) folder = ".";

    std::vector<Timing> timings;
    for (const fs::path& file : list_output_files(folder)) {
        settings.set("ses_output_str", Value(List{Value(file.string())}));
        profile::start();
        auto t0 = std::chrono::steady_clock::now();
        try {
            single_sim(settings, gui, steps);
        } catch (const std::exception& e) {
            // One unreadable file must not end the timing of the others.
            log_error(e.what());
            run_msg(gui, "Timing run: " + file.filename().string() + " could not be processed: " + e.what(),
                    Severity::Error);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<profile::Entry> entries_timed = profile::stop();

        fs::path rel = fs::relative(file, folder, ec);
        if (ec || rel.empty()) rel = file.filename();
        fs::path prof_dir = folder / VERSION_NUMBER / rel.parent_path();
        fs::create_directories(prof_dir, ec);
        fs::path prof = prof_dir / (file.stem().string() + ".prof");
        std::ofstream(prof) << profile::render(entries_timed, seconds);
        timings.push_back({rel.generic_string(), seconds});
    }

    write_timing_workbook(folder / (std::string(VERSION_NUMBER) + ".xlsx"), timings);

    std::size_t width = 0;
    for (const auto& t : timings) width = std::max(width, t.label.size());
    out << "\nSummary of wall times:\n";
    char buf[64];
    out << std::string(width, ' ') << "  " << VERSION_NUMBER << '\n';
    for (const auto& t : timings) {
        std::snprintf(buf, sizeof buf, "%.6f", t.seconds);
        out << t.label << std::string(width - t.label.size(), ' ') << "  " << buf << '\n';
    }
    out << std::flush;
}

}  // namespace kv
