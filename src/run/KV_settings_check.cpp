/*
 * Checks a parsed settings table before a run and returns one message line per problem, each
 * ending in a newline. It also works out the files that a run would write for one entry.
 * check_settings builds a Checker whose run() visits every setting in a fixed order and collects
 * its lines in lines_. Path texts spoiled by backslash escapes are recorded in garbled_ first, so
 * the later file checks skip them instead of reporting them twice. File problems are counted, and
 * past kMaxFileLines only a closing summary line is added. planned_products serves both the
 * Checker, to catch products that would overwrite an input or be written by two entries, and
 * callers outside this file.
 */
#include "KV_settings_check.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_plot_render.h"
#include "KV_run.h"
#include "KV_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

// Allowed values of 'file_type'. The last three are the workbook types that is_dravel_type picks
// out.
const std::vector<std::string> kFileTypes = {"output_file", "input_file", "H5_file",
                                             "dravel",      "iteration",  "iteration_then_simulate"};
// Allowed entries of 'output', checked by one_of_each. An empty text in that list is passed over
// rather than reported.
const std::vector<std::string> kProducts = {
    "Excel",      "Visio",       "Route",       "H5_file",     "Summary", "Average",           "Compare",
    "visio_open", "visio_2_pdf", "visio_2_png", "visio_2_svg", "kv_file", "test_output_files", "Plots"};
// The empty text means no conversion, and quoted_list shows it as '' (none).
const std::vector<std::string> kConversions = {"", "IP_TO_SI", "SI_TO_IP"};
const std::vector<std::string> kInputVersions = {"SI", "IP", "SI_TO_IP", "IP_TO_SI"};
// Every key that unknown_keys accepts. Any other key in the settings gets one line with a
// close-match suggestion.
const std::vector<std::string> kKeys = {
    "file_type", "ses_output_str",    "output",           "path_exe",          "visio_template",
    "simtime",   "output_conversion", "lookup_fire_data", "segments_2_lookup", "sim_time",
    "new_visio", "dravel_path",       "iteration_path",   "ses_version",       "simulate_iterations",
    "workers",   "step_timeout",      "executor",         "slurm_partition",   "slurm_options",
    "detach",    "batch_folder",      "reader_threads",   "plot_segments"};
const std::vector<std::string> kExecutors = {"local", "slurm"};
// The settings that hold paths of files and folders.
const std::vector<std::string> kPathKeys = {"ses_output_str", "path_exe",       "visio_template",
                                            "dravel_path",    "iteration_path", "batch_folder"};

// More than this many file problems are summed up in one last line.
constexpr std::size_t kMaxFileLines = 20;

bool is_dravel_type(std::string_view t) { return t == "dravel" || t == "iteration" || t == "iteration_then_simulate"; }

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// Bytes below a space, plus the delete byte. The cast to unsigned char keeps bytes of UTF-8
// sequences (128 and up) from ever counting as control characters.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The escape that gives a control character in a quoted setting (a
// backslash and r for a carriage return), as the user would have typed it.
std::string escape_of(char c) {
    switch (c) {
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default: {
            // Other control bytes become a two-digit hex escape. For byte 0x1b, u >> 4 is 1 and u
            // & 15 is 11, which gives backslash, x, 1, b.
            static const char* hex = "0123456789abcdef";
            const auto u = static_cast<unsigned char>(c);
            return std::string("\\x") + hex[u >> 4] + hex[u & 15];
        }
    }
}

// Joins values as 'a', 'b', 'c' and writes an empty value as '' (none), so that it stays visible
// in a message.
std::string quoted_list(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += values[i].empty() ? "'' (none)" : in_quotes(values[i]);
    }
    return out;
}

// Levenshtein distance kept in a single row. row[j] holds the distance from the first i letters of
// a to the first j letters of b, and diagonal keeps the previous row's row[j-1] before it is
// overwritten. For 'Excell' and 'Excel' the result is 1; for 'kitten' and 'sitting' it is 3.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // The three terms are the cost of a deletion, an insertion and a substitution; the
            // substitution is free when the letters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " Did you mean 'X'?" for a value close to one allowed, else nothing.
std::string suggestion(std::string_view value, const std::vector<std::string>& allowed) {
    // Compares without letter case, so 'excel' matches 'Excel' at distance 0.
    const std::string lower = to_lower_ascii(value);
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const std::string& a : allowed) {
        if (a.empty()) continue;
        std::size_t d = edit_distance(lower, to_lower_ascii(a));
        // Only a strictly smaller distance replaces the best, so on a tie the earlier allowed
        // value wins.
        if (!best || d < best_distance) {
            best = &a;
            best_distance = d;
        }
    }
    // A match is offered only within max(2, length/4) edits of the best value. That is 2 edits for
    // 'Excel' and 4 for 'test_output_files' (17/4 = 4).
    if (!best || best_distance > std::max<std::size_t>(2, best->size() / 4)) return "";
    return " Did you mean " + in_quotes(*best) + "?";
}

// Validates one settings table. It holds a reference to the table, so the table must outlive the
// Checker.
class Checker {
public:
    explicit Checker(const Settings& s) : s_(s) {}

    // The order matters. escaped_paths must run before any check that calls garbled, and the
    // result of file_type decides which settings are required. lines_ is returned by move, so each
    // Checker serves one call.
    std::vector<std::string> run() {
        unknown_keys();
        const std::string type = file_type();
        escaped_paths();
        const bool dravel = is_dravel_type(type);
        // A known type that is not a workbook type: output_file, input_file or H5_file.
        const bool command_line = !type.empty() && !dravel;

        // Only the two iteration types may leave out the file list.
        const List* files = text_list("ses_output_str", type != "iteration" && type != "iteration_then_simulate",
                                      "the list of files to process, e.g. ['/runs/tunnel.OUT']");
        // Iteration files that are simulated run as a batch of input files.
        flag("simulate_iterations");
        const Value* sim = get("simulate_iterations");
        // Only a real True turns simulation on. A value of the wrong type has already been
        // reported by flag.
        const bool simulate = type == "iteration_then_simulate" && sim && sim->is_bool() && sim->as_bool();
        // With an unknown type the list is still required, so that its own problems are reported
        // too.
        const List* output = text_list("output", command_line || type.empty() || simulate,
                                       "the list of products, e.g. ['Excel', 'H5_file']");
        // Every entry is a text here, because text_list returns null when any entry is not.
        if (output) one_of_each(*output, "output", kProducts, "a product or option Kelvane knows");
        if (output && has(*output, "Plots") && !plots_available())
            add("The product 'Plots' is not part of this build of Kelvane: it has no plotting library (the plots "
                "are drawn by the Linux build). Take 'Plots' out of the setting 'output'.");
        // Skipped for the workbook types; with an unknown type the check is made anyway.
        if ((command_line || type.empty()) && !s_.get("simtime"))
            add("The setting 'simtime' is missing: give the simulation time in seconds for the diagram, or -1 for "
                "the last time printed.");
        text_setting("visio_template", output && has(*output, "Visio"), "the VSDX drawing to fill with results");
        one_of("output_conversion", kConversions, "a unit conversion");
        // A simulated iteration run needs the executable just as an input_file run does.
        text_setting("path_exe", type == "input_file" || simulate, "the SES executable that simulates the input files");
        if (simulate)
            if (std::optional<std::string> exe = text_of("path_exe")) {
                std::error_code ec;
                // A path already reported as garbled is not reported again as missing. executable
                // then stays silent on a missing file, so the missing file gets this one line
                // only.
                if (!exe->empty() && !garbled(*exe) && !fs::exists(path_from_utf8(*exe), ec))
                    add(*exe + ": no such file. Check the path of the SES executable in the setting 'path_exe'.");
                executable(*exe);
            }
        flag("lookup_fire_data");
        whole_number_list("segments_2_lookup");
        whole_number_list("plot_segments");
        number("sim_time");
        workers();
        reader_threads();
        step_timeout();
        one_of("executor", kExecutors, "a place to run a batch");
        text_setting("slurm_partition", false, "");
        slurm_arguments();
        flag("detach");
        text_setting("batch_folder", false, "");
        text_setting("new_visio", false, "");
        text_setting("dravel_path", dravel, "the input workbook");
        text_setting("iteration_path", type == "iteration" || type == "iteration_then_simulate",
                     "the folder for the iteration input files");
        if (dravel && !s_.get("ses_version"))
            add("The setting 'ses_version' is missing: give the unit handling of the input workbook, one of " +
                quoted_list(kInputVersions) + ".");
        one_of("ses_version", kInputVersions, "a unit handling of input workbooks");

        files_and_products(type, files, output);
        return std::move(lines_);
    }

private:
    // Every line ends in a newline, so callers can print the lines back to back.
    void add(std::string line) { lines_.push_back(std::move(line) + "\n"); }

    const Value* get(std::string_view key) const { return s_.get(key); }

    // The setting as a text, or nothing when it is absent or not a text
    // (reported elsewhere).
    std::optional<std::string> text_of(std::string_view key) const {
        // Absent or non-text gives nothing, because text_setting or text_list reports the wrong
        // type.
        const Value* v = get(key);
        if (!v || !v->is_text()) return std::nullopt;
        return v->as_text();
    }

    // True when some entry equals the text exactly; non-text entries never match.
    static bool has(const List& list, std::string_view text) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Value& v) { return v.is_text() && v.as_text() == text; });
    }

    // A Windows path typed with single backslashes, such as 'C:\runs\a.OUT',
    // is changed where a backslash and a letter form an escape ('\r' is a
    // carriage return, '\a' a bell), and then names no file. Such a path is
    // reported once, as typed and as it should be written, and is not
    // checked further. A control character in the name of an existing file
    // (possible on POSIX systems) is left alone.
    void escaped_paths() {
        for (const std::string& key : kPathKeys) {
            const Value* v = get(key);
            if (!v) continue;
            if (v->is_text()) escaped_path(v->as_text(), key);
            // List settings such as 'ses_output_str' are checked entry by entry. Non-text entries
            // are left to text_list.
            if (v->is_list())
                for (const Value& item : v->as_list())
                    if (item.is_text()) escaped_path(item.as_text(), key);
        }
    }

    void escaped_path(const std::string& text, std::string_view key) {
        // Only texts that hold a control character are examined. A text that names an existing
        // file is then left alone.
        if (std::none_of(text.begin(), text.end(), is_control)) return;
        std::error_code ec;
        if (fs::exists(path_from_utf8(text), ec)) return;
        std::string typed;
        std::vector<std::string> escapes;
        std::set<std::string> seen;
        // Rebuilds the text as it was typed by turning each control byte back into its escape.
        // Each distinct escape is listed once, in the order it is first seen.
        for (char c : text) {
            if (!is_control(c)) {
                typed += c;
                continue;
            }
            const std::string e = escape_of(c);
            typed += e;
            if (seen.insert(e).second) escapes.push_back(in_quotes(e));
        }
        std::string named;
        for (std::size_t i = 0; i < escapes.size(); ++i)
            named += (i == 0 ? "" : i + 1 == escapes.size() ? " and " : ", ") + escapes[i];
        // For that example, slashed is C:/runs/a.OUT and doubled is C:\\runs\\a.OUT.
        std::string slashed = typed, doubled;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        for (char c : typed) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
        // The raw text, exactly as it appears in the settings, is what garbled compares against
        // later.
        garbled_.insert(text);
        add("The setting " + in_quotes(key) + " holds the path " + in_quotes(typed) + ", in which " + named +
            (seen.size() == 1 ? " was read as a control character" : " were read as control characters") +
            ", so it names no file: in a quoted setting a backslash starts an escape. Write the path with / (" +
            in_quotes(slashed) + ") or with each backslash doubled (" + in_quotes(doubled) + ").");
    }

    // True for a path text that escaped_paths has already reported.
    bool garbled(const std::string& text) const { return garbled_.count(text) != 0; }

    void unknown_keys() {
        // Settings iterate as key and value pairs. Each unknown key gets its own line, which also
        // lists every known key.
        for (const auto& [key, value] : s_) {
            if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) continue;
            add("The setting " + in_quotes(key) + " is not one Kelvane knows." + suggestion(key, kKeys) +
                " Known settings: " + quoted_list(kKeys) + ".");
        }
    }

    std::string file_type() {
        const Value* v = get("file_type");
        if (!v) {
            add("The setting 'file_type' is missing: give one of " + quoted_list(kFileTypes) + ".");
            return "";
        }
        // A non-text value and an unlisted text both end here and return an empty type, which
        // later checks treat as unknown.
        if (!v->is_text() || std::find(kFileTypes.begin(), kFileTypes.end(), v->as_text()) == kFileTypes.end()) {
            // Texts are shown in quotes. Other values are shown with repr and get no suggestion.
            std::string shown = v->is_text() ? v->as_text() : v->repr();
            add("The setting 'file_type' is " + (v->is_text() ? in_quotes(shown) : shown) +
                ", which is not a file type Kelvane knows. Allowed: " + quoted_list(kFileTypes) + "." +
                (v->is_text() ? suggestion(shown, kFileTypes) : ""));
            return "";
        }
        return v->as_text();
    }

    // A list of texts; reports a missing (when required) or wrong value.
    const List* text_list(std::string_view key, bool required, std::string_view what) {
        const Value* v = get(key);
        if (!v) {
            if (required) add("The setting " + in_quotes(key) + " is missing: give " + std::string(what) + ".");
            return nullptr;
        }
        if (!v->is_list()) {
            add("The setting " + in_quotes(key) + " must be " + std::string(what) + "; it is " + v->repr() + ".");
            return nullptr;
        }
        // Every non-text entry is reported with its 1-based position. Any one of them makes the
        // whole result null, so the checks that read the texts skip the list.
        bool ok = true;
        for (std::size_t i = 0; i < v->as_list().size(); ++i) {
            const Value& item = v->as_list()[i];
            if (item.is_text()) continue;
            add("Entry " + std::to_string(i + 1) + " of the setting " + in_quotes(key) + " is " + item.repr() +
                ", not a text.");
            ok = false;
        }
        return ok ? &v->as_list() : nullptr;
    }

    void one_of_each(const List& list, std::string_view key, const std::vector<std::string>& allowed,
                     std::string_view what) {
        // Relies on every item being a text, which text_list ensures for the lists passed here.
        for (const Value& item : list) {
            const std::string& text = item.as_text();
            // Empty texts are skipped without a message.
            if (text.empty() || std::find(allowed.begin(), allowed.end(), text) != allowed.end()) continue;
            add("The setting " + in_quotes(key) + " holds " + in_quotes(text) + ", which is not " + std::string(what) +
                ". Allowed: " + quoted_list(allowed) + "." + suggestion(text, allowed));
        }
    }

    // An absent setting is allowed. A present one must be a text equal to one allowed value,
    // letter case included.
    void one_of(std::string_view key, const std::vector<std::string>& allowed, std::string_view what) {
        const Value* v = get(key);
        if (!v) return;
        if (v->is_text() && std::find(allowed.begin(), allowed.end(), v->as_text()) != allowed.end()) return;
        add("The setting " + in_quotes(key) + " is " + v->repr() + ", which is not " + std::string(what) +
            ". Allowed: " + quoted_list(allowed) + "." + (v->is_text() ? suggestion(v->as_text(), allowed) : ""));
    }

    // With required false, as for the optional path settings, only a non-text value is reported.
    void text_setting(std::string_view key, bool required, std::string_view what) {
        const Value* v = get(key);
        if (!v) {
            if (required) add("The setting " + in_quotes(key) + " is missing: give " + std::string(what) + ".");
            return;
        }
        if (!v->is_text()) add("The setting " + in_quotes(key) + " must be a text; it is " + v->repr() + ".");
    }

    // An absent setting is fine; anything present must be a boolean.
    void flag(std::string_view key) {
        const Value* v = get(key);
        if (v && !v->is_bool())
            add("The setting " + in_quotes(key) + " must be True or False; it is " + v->repr() + ".");
    }

    void number(std::string_view key) {
        const Value* v = get(key);
        if (v && !v->is_number()) add("The setting " + in_quotes(key) + " must be a number; it is " + v->repr() + ".");
    }

    // Extra sbatch arguments: each one option of its own, passed as it is
    // (never through a shell).
    void slurm_arguments() {
        const Value* v = get("slurm_options");
        if (!v) return;
        // The whole value fails if it is not a list, or if any entry is not a text of at least
        // three characters that starts with '--'. So '--' alone fails. One line covers all the bad
        // entries.
        bool ok = v->is_list();
        if (ok)
            for (const Value& item : v->as_list())
                if (!item.is_text() || !item.as_text().starts_with("--") || item.as_text().size() < 3) ok = false;
        if (!ok)
            add("The setting 'slurm_options' must be a list of sbatch options, each starting with '--', e.g. "
                "['--time=02:00:00', '--mem=4G']; it is " +
                v->repr() + ".");
    }

    // The number of worker processes of a batch.
    void workers() {
        const Value* v = get("workers");
        // Must be an integer of at least 1; no upper limit is checked here.
        if (v && !(v->is_int() && v->as_int() >= 1))
            add("The setting 'workers' must be a whole number of worker processes, at least 1; it is " + v->repr() +
                ".");
    }

    // The threads that read one output file.
    void reader_threads() {
        const Value* v = get("reader_threads");
        // An integer from 1 to 64, both ends included.
        if (v && !(v->is_int() && v->as_int() >= 1 && v->as_int() <= 64))
            add("The setting 'reader_threads' must be the number of threads that read one output file, a whole "
                "number from 1 to 64; it is " +
                v->repr() + ".");
    }

    // The longest a step of a batch may take, in seconds.
    void step_timeout() {
        const Value* v = get("step_timeout");
        // Any number, not only an integer, strictly between 0 and 1e9 seconds.
        if (v && !(v->is_number() && v->as_number() > 0 && v->as_number() < 1e9))
            add("The setting 'step_timeout' must be the longest time a step of a batch may take, in seconds, more "
                "than 0; it is " +
                v->repr() + ".");
    }

    void whole_number_list(std::string_view key) {
        const Value* v = get(key);
        if (!v) return;
        // An empty list passes, since all_of holds when there are no entries.
        bool ok = v->is_list() &&
                  std::all_of(v->as_list().begin(), v->as_list().end(), [](const Value& i) { return i.is_int(); });
        if (!ok)
            add("The setting " + in_quotes(key) + " must be a list of segment numbers, e.g. [101, 102]; it is " +
                v->repr() + ".");
    }

    // ---- Files ----------------------------------------------------------------

    // One line when `path` cannot be read as a file of the given kind.
    void readable_file(const fs::path& path, std::string_view kind, std::string_view key) {
        // A path already reported by escaped_paths gets no second line.
        if (garbled(utf8_of(path))) return;
        // Past kMaxFileLines only the count grows. The summary line is added at the end of
        // files_and_products.
        if (file_lines_ >= kMaxFileLines) {
            ++files_not_shown_;
            return;
        }
        // Only files that do have a problem count toward the cap.
        std::string problem = file_problem(path, kind, key);
        if (problem.empty()) return;
        ++file_lines_;
        add(problem);
    }

    // Runs its checks in order and stops at the first problem: the path can be examined, exists,
    // is not a folder, is a regular file, can be opened, and is not empty.
    static std::string file_problem(const fs::path& path, std::string_view kind, std::string_view key) {
        const std::string p = utf8_of(path);
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        // A missing file is not an error at this point; the next check reports it and names the
        // setting to fix.
        if (ec && ec != std::errc::no_such_file_or_directory) return p + " cannot be examined: " + ec.message() + ".";
        if (!fs::exists(st)) return p + ": no such file. Check the path in the setting " + in_quotes(key) + ".";
        if (fs::is_directory(st))
            return p + " is a folder, not " + std::string(kind) + ". Give the file itself in the setting " +
                   in_quotes(key) + ".";
        if (!fs::is_regular_file(st))
            return p + " is not a regular file, so it cannot be read as " + std::string(kind) + ".";
        // The file is actually opened, so the check meets what a reader of the file would meet.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return p + " cannot be opened for reading: " + std::error_code(errno, std::generic_category()).message() +
                   ".";
        // A size that cannot be read is not reported.
        if (fs::file_size(path, ec) == 0 && !ec) return p + " is empty (0 bytes): there is nothing to read.";
        return "";
    }

    // An existing non-folder and a missing path each get one line. These lines do not count
    // against kMaxFileLines.
    void folder(const fs::path& path, std::string_view key) {
        if (garbled(utf8_of(path))) return;
        std::error_code ec;
        if (fs::is_directory(path, ec)) return;
        if (fs::exists(path, ec))
            add(utf8_of(path) + " is not a folder. Give an existing folder in the setting " + in_quotes(key) + ".");
        else
            add(utf8_of(path) + ": no such folder. Create it, or give an existing folder in the setting " +
                in_quotes(key) + ".");
    }

    void executable(const std::string& exe) {
        // A missing or empty path has its own message in the validation.
        std::error_code ec;
        // Stays silent for an empty or missing path, which other checks report.
        if (exe.empty() || !fs::exists(path_from_utf8(exe), ec)) return;
        if (fs::is_directory(path_from_utf8(exe), ec)) {
            add(exe + " is a folder, not the SES executable. Give the executable file in the setting 'path_exe'.");
            return;
        }
#ifdef _WIN32
        // Windows starts only files in its program format, which begin with
        // "MZ". Anything else (a script, a file saved by a text editor)
        // would only fail when the first input file is simulated.
        std::ifstream in(path_from_utf8(exe), std::ios::binary);
        if (!in) {
            add(exe + " cannot be opened for reading: " + std::error_code(errno, std::generic_category()).message() +
                ". Give the SES executable in the setting 'path_exe'.");
            return;
        }
        char head[2] = {};
        // A file shorter than two bytes fails the read and is reported the same way.
        if (!in.read(head, 2) || head[0] != 'M' || head[1] != 'Z')
            add(exe +
                " is not a Windows program (an .exe file), so it cannot be started. Give the SES executable in the "
                "setting 'path_exe'.");
#else
        // access asks whether this process may execute the file, and errno then holds the reason
        // for a refusal.
        if (::access(exe.c_str(), X_OK) != 0)
            add(exe + " is not executable (" + std::error_code(errno, std::generic_category()).message() +
                "). Give the SES executable in the setting 'path_exe'.");
#endif
    }

    // same_file decides whether the planned product and the input are one file.
    void clash(const fs::path& input, const PlannedProduct& product) {
        if (!same_file(product.path, input)) return;
        add("The " + product.what + " " + utf8_of(product.path) + " would overwrite the input file " + utf8_of(input) +
            ". Rename the input file or leave out that product.");
    }

    void files_and_products(const std::string& type, const List* files, const List* output) {
        // With an unknown type there is no telling which files to expect, so nothing is checked.
        if (type.empty()) return;
        std::vector<std::string> paths;
        if (files)
            for (const Value& v : *files) paths.push_back(v.as_text());

        // For the workbook types the workbook must be readable. Then 'dravel' checks the file it
        // writes, and the iteration types check their folder.
        if (is_dravel_type(type)) {
            const std::optional<std::string> workbook = text_of("dravel_path");
            if (!workbook) return;
            readable_file(path_from_utf8(*workbook), "an input workbook", "dravel_path");
            if (type == "dravel") {
                // A bad or missing list already has its own message.
                if (!files) return;
                if (paths.empty()) {
                    add("The setting 'ses_output_str' is empty: give the SES input file to write as its first "
                        "entry.");
                    return;
                }
                std::error_code ec;
                const fs::path target = path_from_utf8(paths.front());
                if (garbled(paths.front())) return;
                // The target is checked in order: a folder, the workbook itself, then a missing
                // parent folder. A bare file name has no parent and passes that last check.
                if (fs::is_directory(target, ec))
                    add(utf8_of(target) +
                        " is a folder: give the SES input file to write as the first entry of "
                        "'ses_output_str'.");
                else if (same_file(target, path_from_utf8(*workbook)))
                    add("The SES input file to write, " + utf8_of(target) +
                        ", is the input workbook itself and would overwrite it. Give another name in "
                        "'ses_output_str'.");
                else if (!target.parent_path().empty() && !fs::is_directory(target.parent_path(), ec))
                    add(utf8_of(target.parent_path()) + ": no such folder for the SES input file " + utf8_of(target) +
                        ".");
            } else if (std::optional<std::string> dir = text_of("iteration_path")) {
                folder(path_from_utf8(*dir), "iteration_path");
            }
            return;
        }

        if (!files) return;
        // A timing run only needs its first entry to exist, as a file or a folder. No other file
        // checks are made.
        if (output && has(*output, "test_output_files")) {
            // The timing run walks the folder of its first entry.
            std::error_code ec;
            if (!paths.empty() && !garbled(paths.front()) && !fs::exists(path_from_utf8(paths.front()), ec))
                add(paths.front() + ": no such file or folder. Check the path in the setting 'ses_output_str'.");
            return;
        }

        // The executable is checked once here, before the checks on each file.
        if (type == "input_file") {
            std::optional<std::string> exe = text_of("path_exe");
            if (!exe) return;
            executable(*exe);
        }
        // The diagram's template is read by every file's diagram step: a
        // missing one would cost every file its diagram.
        if (output && has(*output, "Visio"))
            if (std::optional<std::string> tpl = text_of("visio_template"); tpl && !tpl->empty())
                readable_file(path_from_utf8(*tpl), "a VSDX template", "visio_template");
        // Each entry's own problems are checked first. The clash checks run only for entries that
        // added no line.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const fs::path file = path_from_utf8(paths[i]);
            if (paths[i].empty()) {
                add("Entry " + std::to_string(i + 1) + " of the setting 'ses_output_str' is an empty text.");
                continue;
            }
            // Garbled entries were already reported by escaped_paths.
            if (garbled(paths[i])) continue;
            std::size_t before = lines_.size();
            if (type == "output_file") {
                readable_file(file, "an SES output file", "ses_output_str");
            } else if (type == "input_file") {
                readable_file(file, "an SES input file", "ses_output_str");
            } else if (type == "H5_file") {
                // The entry's path with suffix .h5, or with the legacy suffix .kv, must exist.
                // Only the .h5 file is checked for reading.
                fs::path h5 = get_file_path_with_suffix(file, ".h5"), legacy = get_file_path_with_suffix(file, ".kv");
                std::error_code ec;
                if (!fs::exists(h5, ec) && !fs::exists(legacy, ec)) {
                    // This missing-file line counts against the same cap as readable_file.
                    if (file_lines_ < kMaxFileLines) {
                        ++file_lines_;
                        add(utf8_of(h5) + ": no such results file (nor " + utf8_of(legacy) +
                            "). Check the path in the setting 'ses_output_str'.");
                    } else {
                        ++files_not_shown_;
                    }
                } else if (fs::exists(h5, ec)) {
                    readable_file(h5, "a results file", "ses_output_str");
                }
            }
            // Any new line for this entry skips its clash check.
            if (lines_.size() != before) continue;
            for (const PlannedProduct& p : planned_products(s_, paths[i])) clash(file, p);
        }
        if (files_not_shown_)
            add("... and " + std::to_string(files_not_shown_) + " more files with problems like those above.");
        // Duplicates and shared products can only arise with two or more entries.
        if (paths.size() > 1) shared_results(paths);
    }

    // Two entries of one run that would write the same files: the same file
    // twice, or run01.OUT and run01.PRN in one folder. Each would replace the
    // other's results, and a batch must never write one file twice at once.
    void shared_results(const std::vector<std::string>& paths) {
        std::map<std::string, std::size_t> inputs, products;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i].empty()) continue;
            // The first entry for each resolved path is kept. A repeat is reported with both
            // 1-based positions, and its products are not compared.
            auto [seen, fresh] = inputs.emplace(path_key(path_from_utf8(paths[i])), i);
            if (!fresh) {
                add(paths[i] + " is listed twice in the setting 'ses_output_str' (entries " +
                    std::to_string(seen->second + 1) + " and " + std::to_string(i + 1) + "); give each run once.");
                continue;
            }
            for (const PlannedProduct& p : planned_products(s_, paths[i])) {
                // A product path first claimed by an earlier entry is a clash; repeats within the
                // same entry are ignored. For example, run01.OUT and run01.PRN in one folder both
                // plan run01.h5, because beside uses the stem. The break keeps it to one line per
                // entry.
                auto [other, first] = products.emplace(path_key(p.path), i);
                if (first || other->second == i) continue;
                add(paths[other->second] + " and " + paths[i] + " would both write the " + p.what + " " +
                    utf8_of(p.path) + ", each replacing the other's. Give only one of them, or rename one.");
                break;
            }
        }
    }

    // A path as a key that is equal for equal files: links resolved, and
    // without letter case where file names ignore it.
    static std::string path_key(const fs::path& p) {
        std::error_code ec;
        // weakly_canonical resolves links for the part of the path that exists, so files not yet
        // written still get a key. On failure the absolute path is normalised without touching the
        // disk.
        fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (ec) resolved = fs::absolute(p).lexically_normal();
#ifdef _WIN32
        // Windows file names ignore letter case, accented letters' too.
        std::wstring name = resolved.native();
        // Upper-cases the path in place with the system's case rules, which cover accented letters
        // as well.
        if (!name.empty()) ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
        return utf8_from_wide(name);
#else
        return utf8_of(resolved);
#endif
    }

    const Settings& s_;
    std::vector<std::string> lines_;
    std::set<std::string> garbled_;
    std::size_t file_lines_ = 0, files_not_shown_ = 0;
};

// Joins the file's folder, its stem and the suffix: /runs/a.OUT with '-Routes.xlsx' gives
// /runs/a-Routes.xlsx.
fs::path beside(const fs::path& file, const std::string& suffix) {
    return file.parent_path() / path_from_utf8(utf8_stem(file) + suffix);
}

}  // namespace

const std::vector<std::string>& known_products() { return kProducts; }
const std::vector<std::string>& known_file_types() { return kFileTypes; }

// Makes one Checker per call. The lines come back each ending in a newline, and the list is empty
// when the settings pass.
std::vector<std::string> check_settings(const Settings& settings) { return Checker(settings).run(); }

// Lists what a run would write for one entry of 'ses_output_str', taking the type and the products
// from the settings. The workbook types and an unknown type plan nothing.
std::vector<PlannedProduct> planned_products(const Settings& settings, const std::string& file) {
    const std::string type = settings_text(settings, "file_type");
    std::vector<PlannedProduct> out;
    fs::path base;
    if (type == "input_file") {
        // An input file first yields the SES output file that output_from_input names beside it
        // (.PRN or .OUT). The products are then named after that output file.
        base = path_from_utf8(output_from_input(file, settings_text(settings, "path_exe")));
        out.push_back({"SES output file", base});
    } else if (type == "output_file") {
        base = path_from_utf8(file);
    } else if (type == "H5_file") {
        // Loaded results are named after the results file.
        base = get_file_path_with_suffix(path_from_utf8(file), ".out");
    } else {
        return out;
    }
    // The .h5 results file is planned for any product that writes or needs it. It is not planned
    // when loading results, because there the results file is the input itself.
    if (type != "H5_file" &&
        (output_has(settings, "H5_file") || output_has(settings, "kv_file") || output_has(settings, "Average") ||
         output_has(settings, "Compare") || output_has(settings, "Summary")))
        out.push_back({"results file", beside(base, ".h5")});
    // For example, output_file /runs/a.OUT with 'Excel' and 'Plots' plans /runs/a.xlsx and
    // /runs/a-plots.pdf.
    if (output_has(settings, "Excel")) out.push_back({"results workbook", beside(base, ".xlsx")});
    if (output_has(settings, "Route")) out.push_back({"route workbook", beside(base, "-Routes.xlsx")});
    if (output_has(settings, "Plots")) out.push_back({"plots", beside(base, "-plots.pdf")});
    return out;
}

}  // namespace kv
