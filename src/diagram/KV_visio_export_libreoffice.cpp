// The diagram export without the drawing application: LibreOffice Draw
// reads the VSDX package and writes a PDF, and pdftocairo (poppler) makes
// one PNG and one SVG per foreground page from that PDF. LibreOffice writes
// the foreground pages first, in the order of the page index, with their
// background drawn under them, and the background pages after them; so PDF
// page N is the N-th foreground page, and the PDF is cut to the foreground
// pages as the drawing application's own PDF is.
#ifndef _WIN32

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "KV_atomic_file.h"
#include "KV_paths.h"
#include "KV_process.h"
#include "KV_visio_export_detail.h"

namespace kv::detail {

namespace fs = std::filesystem;

namespace {

// A failed step of the export: its cause, in words for the status box.
class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::string_view kWorkPrefix = "kelvane-export-";

// Removes the work folders of exports whose process has ended without
// removing its own (a run stopped by Ctrl-C or killed): their names carry
// the process number.
void sweep_stale_work_folders(const fs::path& base) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_filename(it->path());
        if (!name.starts_with(kWorkPrefix)) continue;
        const std::string rest = name.substr(kWorkPrefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        pid_t pid = 0;
        const auto [p, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
        if (err != std::errc() || p != rest.data() + dash || pid <= 0) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// A folder of our own for LibreOffice's profile and the files in the
// making, removed with everything in it at the end.
class WorkFolder {
public:
    WorkFolder() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        sweep_stale_work_folders(base);
        std::string pattern = utf8_of(base / (std::string(kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX"));
        if (!mkdtemp(pattern.data()))
            throw ExportFailure("no temporary folder could be made in " + utf8_of(base) + ": " + os_error_words(errno));
        path_ = path_from_utf8(pattern);
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file URL for LibreOffice: the absolute path with every byte outside the
// unreserved characters and "/" percent-encoded.
std::string file_url(const fs::path& p) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : utf8_of(p)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The last line of a program's output that holds more than blanks.
std::string last_line(const std::string& output) {
    std::size_t end = output.size();
    while (end > 0) {
        std::size_t start = output.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = output.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) return line;
        end = start == 0 ? 0 : start - 1;
    }
    return "";
}

// The text with one full stop at its end.
std::string sentence(std::string text) {
    if (text.empty() || text.back() != '.') text += '.';
    return text;
}

fs::path locate(const std::string& program, std::string_view package) {
    if (auto found = find_program(program)) return *found;
    throw ExportFailure(program + " is not installed: it was not found on the PATH (install the Debian package " +
                        std::string(package) + ")");
}

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// Runs one step of the export and throws its cause when it fails. `what`
// says what the program was doing, for the message.
void run_step(const std::vector<std::string>& argv, const std::string& program, const std::string& what,
              std::chrono::milliseconds limit) {
    ChildOptions options;
    options.time_limit = limit;
    options.capture_output = true;
    const ChildResult r = run_child(argv, options);
    const std::string said = last_line(r.output);
    const std::string tail = said.empty() ? "" : " (its last line: " + said + ")";
    switch (r.kind) {
        case ChildResult::Kind::Exited:
            if (r.exit_code == 0) return;
            throw ExportFailure(program + " ended with exit status " + std::to_string(r.exit_code) + " while " + what +
                                tail);
        case ChildResult::Kind::Signalled:
            throw ExportFailure(program + " was ended by signal " + std::to_string(r.exit_code) + " while " + what +
                                tail);
        case ChildResult::Kind::TimedOut:
            throw ExportFailure(program + " timed out after " + seconds_text(limit) + " while " + what +
                                " and was stopped" + tail);
        case ChildResult::Kind::NotFound:
        case ChildResult::Kind::StartFailed:
            break;
    }
    throw ExportFailure(program + " could not be started: " + r.description);
}

// Puts a finished file from the work folder in place of `target`, whole or
// not at all. `made_by` names the program for a file that is missing.
void install(const fs::path& made, const fs::path& target, const std::string& made_by) {
    std::error_code ec;
    if (!fs::is_regular_file(made, ec) || fs::file_size(made, ec) == 0)
        throw ExportFailure(made_by + " reported success but wrote no " + utf8_of(target.extension()).substr(1) +
                            " file for " + utf8_of(target));
    const std::string bytes = read_file_bytes(made);
    try {
        AtomicFile out(target);
        out.write(bytes);
        out.commit();
    } catch (const AtomicFileError& e) {
        throw ExportFailure(e.what());
    }
}

}  // namespace

void LibreOfficeExporter::convert(const fs::path& diagram, const std::vector<std::string>& options, StatusSink* gui) {
    const std::string name = utf8_filename(diagram);
    const bool want_pdf = has_word(options, "visio_2_pdf");
    const bool want_png = has_word(options, "visio_2_png");
    const bool want_svg = has_word(options, "visio_2_svg");
    run_msg(gui, "Preparing to convert Visio files " + name);
    if (!want_pdf && !want_png && !want_svg) return;
    try {
        std::error_code ec;
        const fs::path source = fs::absolute(diagram, ec);
        if (!fs::is_regular_file(source, ec))
            throw ExportFailure("the diagram " + utf8_of(diagram) + " does not exist");
        const std::vector<DiagramPage> pages = read_pages(source);
        const std::vector<PagePictures> pictures = picture_names(source, pages);
        for (const PagePictures& p : pictures)
            if (p.png.parent_path() != source.parent_path())
                throw ExportFailure("the page name \"" + pages[p.page - 1].name + "\" of " + utf8_of(diagram) +
                                    " holds a folder separator, so it cannot name a picture; rename the page");
        const fs::path soffice = locate(tools_.soffice, "libreoffice-draw-nogui");
        std::optional<fs::path> pdftocairo;
        if (want_png || want_svg) {
            // Found before the PDF is made, so that a missing program costs
            // no time when no PDF was asked for either.
            if (want_pdf)
                pdftocairo = find_program(tools_.pdftocairo);
            else
                pdftocairo = locate(tools_.pdftocairo, "poppler-utils");
        }

        WorkFolder work;
        if (want_pdf) run_msg(gui, "Creating PDF of " + name);
        // Only the foreground pages; LibreOffice adds the background pages
        // after them as pages of their own.
        std::string filter = "pdf:draw_pdf_Export";
        if (!pictures.empty() && pictures.size() < pages.size())
            filter += R"(:{"PageRange":{"type":"string","value":"1-)" + std::to_string(pictures.size()) + R"("}})";
        // A profile of our own, so that exports running at the same time
        // and a LibreOffice that the user has open do not meet.
        run_step({utf8_of(soffice), "-env:UserInstallation=" + file_url(work.path() / "profile"), "--headless",
                  "--norestore", "--convert-to", filter, "--outdir", utf8_of(work.path() / "pdf"), utf8_of(source)},
                 "soffice", "converting " + name + " to PDF", tools_.soffice_limit);
        const fs::path pdf = work.path() / "pdf" / path_from_utf8(utf8_stem(source) + ".pdf");
        if (!fs::is_regular_file(pdf, ec))
            throw ExportFailure("soffice made no PDF of " + utf8_of(diagram) +
                                " (LibreOffice Draw could not read the diagram)");
        if (want_pdf) {
            install(pdf, fs::path(source).replace_extension(".pdf"), "soffice");
            run_msg(gui, "Created PDF of " + name);
        }
        if (!want_png && !want_svg) return;
        if (!pdftocairo) pdftocairo = locate(tools_.pdftocairo, "poppler-utils");
        for (const PagePictures& p : pictures) {
            const std::string n = std::to_string(p.foreground);
            const std::string page_words = "page " + std::to_string(p.page) + " of " + name;
            if (want_png) {
                const fs::path made = work.path() / ("page-" + n);
                run_step({utf8_of(*pdftocairo), "-png", "-singlefile", "-f", n, "-l", n, utf8_of(pdf), utf8_of(made)},
                         "pdftocairo", "making the PNG picture of " + page_words, tools_.pdftocairo_limit);
                install(fs::path(made).concat(".png"), p.png, "pdftocairo");
            }
            if (want_svg) {
                const fs::path made = work.path() / ("page-" + n + ".svg");
                run_step({utf8_of(*pdftocairo), "-svg", "-f", n, "-l", n, utf8_of(pdf), utf8_of(made)}, "pdftocairo",
                         "making the SVG picture of " + page_words, tools_.pdftocairo_limit);
                install(made, p.svg, "pdftocairo");
            }
        }
        run_msg(gui, "Created png or svg or both of " + name);
    } catch (const std::exception& e) {
        run_msg(gui, "Error creating PDF or PNG for " + utf8_of(diagram), Severity::Error);
        run_note(gui, "Converting " + name + ": " + sentence(e.what()), Severity::Error);
    }
}

void LibreOfficeExporter::open(const fs::path& diagram, StatusSink* gui) {
    const std::string name = utf8_filename(diagram);
    run_msg(gui, "Opening " + name + " in Visio.");
    try {
        std::error_code ec;
        const fs::path source = fs::absolute(diagram, ec);
        if (!fs::is_regular_file(source, ec))
            throw ExportFailure("the diagram " + utf8_of(diagram) + " does not exist");
        const fs::path opener = locate(tools_.opener, "xdg-utils");
        const ChildResult r = start_detached({utf8_of(opener), utf8_of(source)});
        if (r.kind != ChildResult::Kind::Exited)
            throw ExportFailure(tools_.opener + " could not be started: " + r.description);
    } catch (const std::exception& e) {
        run_msg(gui, "Error Openning " + utf8_of(diagram), Severity::Error);
        run_note(gui, "Opening " + name + ": " + sentence(e.what()), Severity::Error);
    }
}

}  // namespace kv::detail

#endif
