/*
 * Averages several runs' results files into mean, maximum and minimum results. average_files reads
 * the entries from the settings, and gather_runs loads each run one table at a time through
 * RunLoader, feeding every table to the GroupStats of its code. The statistics keep the first
 * run's table order and the facts of the last run. average_outputs then takes each kind from the
 * statistics and points the facts' file_path at a name made for that kind. It writes a workbook
 * and, when asked, a results file for each kind, and only after every run has been gathered.
 */
#include "KV_average.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KV_Excel_R01.h"
#include "KV_average_detail.h"
#include "KV_file_tools.h"
#include "KV_paths.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The order in which average_outputs takes and writes the kinds: Mean, then Max, then Min.
constexpr StatKind kKinds[] = {StatKind::Mean, StatKind::Max, StatKind::Min};

// A selection that loads nothing: no node of a results file has an empty name.
const std::vector<std::string> kNothing{""};

// True when the `output` setting, one text or a list of texts, holds `product`; an absent setting
// or any other kind of value gives false.
bool output_has(const Settings& settings, std::string_view product) {
    const Value* v = settings.get("output");
    if (!v) return false;
    if (v->is_text()) return v->as_text() == product;
    if (v->is_list())
        for (const Value& item : v->as_list())
            if (item.is_text() && item.as_text() == product) return true;
    return false;
}

// The SSA and SST results keep the text columns of the first run (ID and
// Title; ID), in front of the numbers.
bool keeps_texts(const std::string& code) { return code == "SSA" || code == "SST"; }

// Linear search over the gathered codes; nullptr when the first run had no rows in that table, so
// its code was never added.
GroupStats* stats_of(detail::AveragedRuns& runs, const std::string& code) {
    for (auto& [c, stats] : runs.tables)
        if (c == code) return &stats;
    return nullptr;
}

// One run's results file, loaded one table at a time. Its first load also
// brings the run's facts (and checks its unit system); the later ones load
// only their table.
class RunLoader {
public:
    explicit RunLoader(const fs::path& file) : file_(file) {}

    // The first call reads the table together with the run's facts and keeps those facts; later
    // calls pass kNothing and false beside the code. A code the file does not give back yields an
    // empty Table, which gather_run skips.
    Table table(const std::string& code) {
        Results r = facts_ ? read_h5_file(file_, {code}, kNothing, false) : read_h5_file(file_, {code});
        if (!facts_) facts_ = std::move(r.meta);
        Table* t = r.data.get(code);
        return t ? std::move(*t) : Table();
    }

    // Reads the facts with kNothing as the selection only when no table was loaded. The facts are
    // moved out, so gather_run calls this once, after its last table.
    Meta facts() {
        if (!facts_) facts_ = read_h5_file(file_, kNothing).meta;
        return std::move(*facts_);
    }

private:
    fs::path file_;
    std::optional<Meta> facts_;
};

// Points the facts at the made-up path that names one kind's files.
void name_results(Meta& facts, const fs::path& path) {
    // The loaded facts always hold file_path; it is changed in place.
    if (Fact* f = facts.get("file_path"))
        f->emplace<Value>(utf8_of(path));
    else
        facts.set("file_path", Fact(std::in_place_type<Value>, utf8_of(path)));
}

// An absent ses_version counts as "unknown".
std::string units_of(const Meta& facts) { return meta_text(facts, "ses_version").value_or("unknown"); }

// The unit system of the values: "SI from IP" holds SI values like "SI".
std::string value_units(const std::string& units) { return units.substr(0, units.find(' ')); }

// For the first run each table with rows starts a GroupStats; later runs add to the one of their
// code. A later run's code that the first run lacks is an error only when its table has rows,
// since the first run skipped its empty tables too. A failure to join tables becomes an
// AverageError that names both files.
void gather_run(detail::AveragedRuns& runs, const fs::path& file, const fs::path& first_file, bool first) {
    RunLoader run(file);
    for (const std::string& code : read_h5_table_codes(file)) {
        GroupStats* stats = stats_of(runs, code);
        if (!first && !stats) {
            if (run.table(code).empty()) continue;
            throw AverageError("Cannot average " + utf8_of(file) + " with the first results file " +
                               utf8_of(first_file) + ": it has a table " + code +
                               " that the first run lacks. Average runs of one model, whose results files hold the "
                               "same tables.");
        }
        Table t = run.table(code);
        if (t.empty()) continue;
        // The pointer to the last element is used at once, before the next emplace_back can move
        // the vector's elements.
        if (first) {
            runs.tables.emplace_back(code, GroupStats(keeps_texts(code)));
            stats = &runs.tables.back().second;
        }
        try {
            stats->add(std::move(t));
        } catch (const TableError& e) {
            throw AverageError("Cannot average table " + code + " of " + utf8_of(file) +
                               " with that of the first results file " + utf8_of(first_file) + ": " + e.what() + ".");
        }
    }
    // Overwritten by each run, so once every file is gathered the facts are those of the last run.
    runs.last_facts = run.facts();
}

}  // namespace

namespace detail {

// An absent setting gives no files, which average_outputs reports; a single text is one file.
std::vector<fs::path> average_files(const Settings& settings) {
    std::vector<fs::path> files;
    const Value* v = settings.get("ses_output_str");
    if (!v) return files;
    if (v->is_text()) {
        files.emplace_back(v->as_text());
        return files;
    }
    if (!v->is_list())
        throw AverageError("The list of results files to average (ses_output_str) is " + v->repr() + ".");
    for (const Value& item : v->as_list()) {
        if (!item.is_text())
            throw AverageError("The list of results files to average (ses_output_str) holds " + item.repr() +
                               ", which is not the path of a file.");
        files.emplace_back(item.as_text());
    }
    return files;
}

AveragedRuns gather_runs(const std::vector<fs::path>& files, StatusSink* gui) {
    AveragedRuns runs;
    const std::string num = std::to_string(files.size());
    std::string first_units;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& file = files[i];
        try {
            gather_run(runs, file, files.front(), i == 0);
        } catch (const StoreError&) {
            // Some load failures name only the part of the file that failed.
            run_note(gui,
                     "The average stopped at results file " + std::to_string(i + 1) + " of " + num + ", " +
                         utf8_of(file) + ".",
                     Severity::Error);
            // Rethrown unchanged, after the note that says where the average stopped, e.g.
            // "results file 3 of 5".
            throw;
        }
        if (i == 0) {
            if (runs.tables.empty())
                throw AverageError("The results file of " + utf8_of(file) +
                                   " holds no table with rows: there is nothing to average.");
            first_units = units_of(runs.last_facts);
        } else if (value_units(units_of(runs.last_facts)) != value_units(first_units)) {
            run_note(gui,
                     utf8_of(file) + " holds results in " + units_of(runs.last_facts) +
                         " units, the first results file " + utf8_of(files.front()) + " in " + first_units +
                         " units: their values are averaged as they are. Convert the runs to one unit system first.",
                     Severity::Warning);
        }
        run_msg(gui, "Parsed " + utf8_filename(file) + ", " + std::to_string(i + 1) + " of " + num + " output files");
    }
    return runs;
}

// Keeps the first run's table order, which runs.tables holds.
Data average_tables(AveragedRuns& runs, StatKind kind) {
    Data data;
    for (auto& [code, stats] : runs.tables) {
        Table t = stats.take(kind);
        t.set_name(code);
        data.set(code, std::move(t));
    }
    return data;
}

// For first = "runs/a.out" and 4 others this is "runs/<kind name> of a and 4 others.out"; the
// workbook and the results file are then found beside this made-up path.
fs::path average_file_path(const fs::path& first, StatKind kind, std::size_t others) {
    return first.parent_path() /
           path_from_utf8(std::string(stat_kind_name(kind)) + " of " + utf8_stem(first) + " and " +
                          std::to_string(others) + " others" + utf8_of(first.extension()));
}

}  // namespace detail

void average_outputs(Settings& settings, StatusSink* gui) {
    const std::vector<fs::path> files = detail::average_files(settings);
    // The count is reported before the empty check, so an empty list still shows "0 output files".
    run_msg(gui, "Finding mean, max, and min of " + std::to_string(files.size()) + " output files.");
    if (files.empty())
        throw AverageError("There are no results files to average: the list of files (ses_output_str) is empty.");

    detail::AveragedRuns runs = detail::gather_runs(files, gui);
    const bool h5 = output_has(settings, "H5_file");
    for (StatKind kind : kKinds) {
        Data data = detail::average_tables(runs, kind);
        // Renamed before each create_excel, because the workbook and results file take their names
        // from the facts' file_path; files.size() - 1 counts the runs besides the first.
        name_results(runs.last_facts, detail::average_file_path(files.front(), kind, files.size() - 1));
        create_excel(settings, data, runs.last_facts, gui);
        // A false return from save_h5_file is only noted; the remaining kinds are still written.
        if (h5 && !save_h5_file(data, runs.last_facts, &settings))
            run_note(gui,
                     "The results file " + utf8_of(get_results_path2(runs.last_facts, ".h5")) +
                         " was not written: the file or its folder cannot be written now. Close the file in any "
                         "program that has it open and check that the folder can be written, then run the average "
                         "again.",
                     Severity::Error);
    }
}

}  // namespace kv
