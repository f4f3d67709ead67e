/*
 * Times the pipeline over every output file in a folder tree. list_output_files gathers the .out
 * and .prn files. test_output_files runs each through single_sim with ses_output_str replaced by
 * that one file, measures its wall time and stores a profile per file. It then writes a two-column
 * workbook of relative paths and seconds, and prints the same table on the given stream.
 */
#include "test_output_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "KV_atomic_file.h"
#include "KV_log.h"
#include "KV_paths.h"
#include "KV_profile.h"
#include "KV_text.h"
#include "KV_version.h"
#include "KV_xlsx_writer.h"

namespace kv {

namespace fs = std::filesystem;

std::vector<fs::path> list_output_files(const fs::path& folder) {
    std::vector<fs::path> outs, prns;
    std::error_code ec;
    // Any error ends the walk without throwing, and the files found so far are returned; a folder
    // that cannot be opened gives none.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name = utf8_filename(it->path());
        if (ends_with_ci(name, ".out"))
            outs.push_back(it->path());
        else if (ends_with_ci(name, ".prn"))
            prns.push_back(it->path());
    }
    std::vector<fs::path> all = std::move(outs);
    all.insert(all.end(), prns.begin(), prns.end());
    // The final order is by path alone, whatever the extension.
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
    XlsxSheet sheet;
    sheet.name = "Sheet1";
    // One row more than the timings: row 0 holds only the version, in column 1, above the seconds.
    sheet.rows = static_cast<std::uint32_t>(rows.size() + 1);
    sheet.columns = 2;
    sheet.text_bytes = std::string_view(VERSION_NUMBER).size();
    for (const Timing& t : rows) sheet.text_bytes += t.label.size();
    try {
        // No header row to colour: the fill is not used.
        XlsxWriter writer(file.temp_path(), {sheet}, XlsxProperties{}, 0);
        writer.begin_sheet();
        writer.row(0);
        writer.text(1, VERSION_NUMBER);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            writer.row(static_cast<std::uint32_t>(i + 1));
            writer.text(0, rows[i].label);
            writer.number(1, rows[i].seconds);
        }
        writer.end_sheet();
        writer.close();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write " + utf8_of(target) + ": " + e.what());
    }
    file.commit();
}

}  // namespace

void test_output_files(Settings& settings, StatusSink* gui, const PipelineSteps& steps, std::ostream& out) {
    std::vector<std::string> entries = settings_texts(settings, "ses_output_str");
    if (entries.empty()) throw std::runtime_error("the timing run needs a file or folder in ses_output_str");
    const fs::path first = path_from_utf8(entries.front());
    std::error_code ec;
    // A file entry stands for its folder. For a bare name such as run.OUT the parent path is
    // empty, hence the "." below.
    fs::path folder = fs::is_directory(first, ec) ? first : first.parent_path();
    if (folder.empty()) folder = ".";

    std::vector<Timing> timings;
    for (const fs::path& file : list_output_files(folder)) {
        settings.set("ses_output_str", Value(List{Value(utf8_of(file))}));
        profile::start();
        auto t0 = std::chrono::steady_clock::now();
        try {
            single_sim(settings, gui, steps);
        } catch (const std::exception& e) {
            // One unreadable file must not end the timing of the others.
            log_error(e.what());
            run_msg(gui, "Timing run: " + utf8_filename(file) + " could not be processed: " + e.what(),
                    Severity::Error);
        }
        // The time is taken after a failure too, so every listed file gets a row and a profile.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<profile::Entry> entries_timed = profile::stop();

        fs::path rel = fs::relative(file, folder, ec);
        // A file that cannot be made relative to the folder is labelled by its bare name.
        if (ec || rel.empty()) rel = file.filename();
        // For folder/a/run.OUT the profile goes to folder/<version>/a/run.prof, mirroring the tree
        // under a folder named after the version.
        fs::path prof_dir = folder / VERSION_NUMBER / rel.parent_path();
        fs::create_directories(prof_dir, ec);
        fs::path prof = prof_dir / path_from_utf8(utf8_stem(file) + ".prof");
        std::ofstream(prof) << profile::render(entries_timed, seconds);
        // With forward slashes on every system, as UTF-8.
#ifdef _WIN32
        timings.push_back({utf8_from_wide(rel.generic_wstring()), seconds});
#else
        timings.push_back({rel.generic_string(), seconds});
#endif
    }

    write_timing_workbook(folder / (std::string(VERSION_NUMBER) + ".xlsx"), timings);

    std::size_t width = 0;
    // Labels are padded to the longest one, so the seconds line up beneath the version header.
    for (const auto& t : timings) width = std::max(width, t.label.size());
    out << "\nSummary of wall times:\n";
    char buf[64];
    out << std::string(width, ' ') << "  " << VERSION_NUMBER << '\n';
    for (const auto& t : timings) {
        // Six decimals: 1.5 seconds prints as 1.500000.
        std::snprintf(buf, sizeof buf, "%.6f", t.seconds);
        out << t.label << std::string(width - t.label.size(), ' ') << "  " << buf << '\n';
    }
    out << std::flush;
}

}  // namespace kv
