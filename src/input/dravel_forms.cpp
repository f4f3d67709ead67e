// The form writers: which workbook cells become which lines of the SES input
// file, in the order of the file. Rows and columns are counted from 0 here
// (row 4 is Excel row 5, column 1 is column B).
#include <algorithm>
#include <cmath>

#include "dravel_detail.h"

namespace kv::detail {

namespace {

// Columns counted from 0.
constexpr int B = 1, C = 2, D = 3, E = 4, F = 5, G = 6, J = 9, K = 10, M = 12, P = 15, Q = 16, R = 17, S = 18, U = 20,
              W = 22, Z = 25, AB = 27, AE = 30, AF = 31, AG = 32, AM = 38, AN = 39, AR = 43, AT = 45;

// Returns the block's conversion list by address, as rows_to_input_df takes it. A key with no list
// makes form_si_2_ip throw std::out_of_range at the moment the form runs.
const UnitList* units(std::string_view key) { return &form_si_2_ip(key); }

// An empty optional (an empty steering cell) is neither equal to nor above anything, so an empty
// cell turns off every branch guarded by is() or above().
bool is(std::optional<double> v, double x) { return v && *v == x; }
bool above(std::optional<double> v, double x) { return v && *v > x; }

}  // namespace

// A group starts at each row whose column B holds a value; rows with an empty B are passed over
// one at a time. f returns how many rows its group took. The max with 1 makes the scan advance
// even when f returns 0 or less, so the loop always ends. For example, f returning 3 for row 4
// makes the next check row 7.
template <class Fn>
void Dravel::scan(const Grid& grid, int start_row, Fn&& f) {
    int row = start_row;
    while (row < grid.rows()) {
        if (grid.at(row, B).is_none()) {
            ++row;
            continue;
        }
        row += std::max(1, f(row));
    }
}

// ---- Form 1 --------------------------------------------------------------------------------------

void Dravel::form_01() {
    const Grid& ws = read_worksheet("F01");
    // Index of the first title line, so the trimming below can address the twenty title lines as
    // first to first + 19.
    const int first = static_cast<int>(input_df_.size());
    // The trimming loop expects each of these twenty calls (rows 2 to 21) to append exactly one
    // line.
    for (int row = 2; row <= 21; ++row) rows_to_input_df(ws, row, D, 1, 1, 1, 8);

    // Trailing blank titles go again; the first title line always stays.
    auto blank = [](const InputLine& line) {
        // A field counts as blank when it is empty or is a text of spaces only; an empty text also
        // counts, since find_first_not_of gives npos for it.
        return std::all_of(line.begin(), line.end(), [](const Value& v) {
            return v.is_none() || (v.is_text() && v.as_text().find_first_not_of(' ') == std::string::npos);
        });
    };
    // Walks back from the last title line and stops at the first one that is not blank. No line
    // after the titles exists yet, so erasing a line needs no renumbering of other map records,
    // only dropping its own.
    for (int line = first + 19; line >= first + 1; --line) {
        if (!blank(input_df_[static_cast<std::size_t>(line)])) break;
        input_df_.erase(input_df_.begin() + line);
        std::erase_if(map_list_, [line](const MapRecord& r) { return r.line == line; });
    }

    columns_to_row_input(ws, 22, D, 3, 0, 0, units("Form 1B"));
    columns_to_row_input(ws, 25, D, 8, 0, 0, units("Form 1C"));
    if (writes_ip(version_)) {
        // IP files carry a 0 as the sixth field of Form 1D: the workbook's sixth
        // and seventh values (D39, D40) become the seventh and eighth fields,
        // and their map records move with them.
        columns_to_row_input(ws, 33, D, 7);
        // Index of the Form 1D line just appended, used to find its map records.
        const int line = static_cast<int>(input_df_.size()) - 1;
        InputLine& l = input_df_.back();
        // Only seven values were read, so field 7 is empty. The rotation makes fields 5, 6 and 7
        // hold the old 7, 5 and 6. Once field 5 is set to 0, the old sixth and seventh values sit
        // in fields 6 and 7.
        std::rotate(l.begin() + 5, l.begin() + 7, l.begin() + 8);
        l[5] = Value(std::int64_t{0});
        for (auto& r : map_list_)
            if (r.line == line && r.field >= 5) ++r.field;
    } else {
        columns_to_row_input(ws, 33, D, 7, 0, 0, units("Form 1D"));
    }
    columns_to_row_input(ws, 40, D, 8, 0, 0, units("Form 1E"));
    columns_to_row_input(ws, 48, D, 8, 0, 0, units("Form 1F"));
    columns_to_row_input(ws, 56, D, 8, 0, 0, units("Form 1G"));
    // Form 1H is written only for SI and IP_TO_SI, the versions that write an SI file.
    if (!writes_ip(version_)) columns_to_row_input(ws, 64, D, 5, 0, 0, units("Form 1H"));
}

// Keeps the raw F01 steering cells in counts_. The later form writers read them only from there,
// through f01_count and f01_steer, so this must run before them.
void Dravel::form_01_variables() {
    const Grid& ws = read_worksheet("F01");
    counts_.train_performance_option = ws.at(25, D);
    counts_.environmental_control_load = ws.at(28, D);
    counts_.sections = ws.at(34, D);
    counts_.vent_sections = ws.at(35, D);
    counts_.unsteady_heat_sources = ws.at(38, D);
    counts_.number_of_fan_types = ws.at(39, D);
    counts_.environment_control_zones = ws.at(42, D);
    counts_.reading_options = ws.at(47, D);
    counts_.ambient_air_temperature = ws.at(48, D);
    counts_.ambient_barometric_pressure = ws.at(50, D);
    counts_.cooling_pipes = ws.at(68, D);
    counts_.restart_file_name = ws.at(47, G);

    // Cleared first, so calling this again after a version or workbook change keeps no density or
    // problem from an earlier call.
    ambient_density_.reset();
    ambient_problem_.clear();
    if (version_ == SesVersion::IP_TO_SI) {
        // Jet fan lines need the density; a missing value fails only when one does.
        const Value& t = counts_.ambient_air_temperature;
        const Value& p = counts_.ambient_barometric_pressure;
        // The temperature is checked first, so when both cells are wrong only the temperature is
        // named. The messages use Excel numbering (row 48 is D49).
        if (!t.is_number())
            ambient_problem_ = "cell D49 of worksheet F01, the ambient air temperature, is not a number";
        else if (!p.is_number())
            ambient_problem_ = "cell D51 of worksheet F01, the ambient barometric pressure, is not a number";
        else
            ambient_density_ = ambient_density(t.as_number(), p.as_number());
    }
}

// Puts the stored value back at its own row in column D of a one-cell grid named F01. count then
// checks it and names the right cell exactly as if it read the worksheet. An empty value is left
// unset, so the cell stays empty.
int Dravel::f01_count(const Value& v, int row, std::string_view what) const {
    Grid one("F01");
    if (!v.is_none()) one.set(row, D, v);
    return count(one, row, D, what);
}

std::optional<double> Dravel::f01_steer(const Value& v, int row, std::string_view what) const {
    Grid one("F01");
    if (!v.is_none()) one.set(row, D, v);
    return steer(one, row, D, what);
}

// ---- Forms 2 to 7 --------------------------------------------------------------------------------

void Dravel::form_02() {
    // The plain sections come from F02A (five cells per row) and the ventilation shaft sections
    // from F02B (four cells per row). For example, 10 sections with 3 ventilation shaft sections
    // give 7 rows from F02A and 3 from F02B.
    int sections = f01_count(counts_.sections, 34, "the number of sections");
    int vent = f01_count(counts_.vent_sections, 35, "the number of ventilation shaft sections");
    // Rejecting more ventilation shaft sections than sections keeps the F02A row count from going
    // negative.
    if (vent > sections)
        fail_at("F01", 35, D,
                "the " + std::to_string(vent) + " ventilation shaft sections are more than the " +
                    std::to_string(sections) + " sections of cell D35");
    if (sections - vent > 0) rows_to_input_df(read_worksheet("F02A"), 4, B, 5, sections - vent);
    if (vent > 0) rows_to_input_df(read_worksheet("F02B"), 4, B, 4, vent);
}

void Dravel::form_03() {
    const Grid& ws = read_worksheet("F03");
    const bool ecl = [&] {
        auto v = f01_steer(counts_.environmental_control_load, 28, "the environmental control load option");
        // Load options 1 and 2 add a Form 3F line to every section.
        return is(v, 1) || is(v, 2);
    }();
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 3, 1, 3, 6);
        rows_to_input_df(ws, r, E, 5, 1, 0, 0, units("Form_3A_2"));
        rows_to_input_df(ws, r, J, 8, 1, 0, 0, units("Form_3B_1"));
        rows_to_input_df(ws, r, R, 8, 1, 0, 0, units("Form_3B_2"));
        rows_to_input_df(ws, r, Z, 7);
        const int subsegments = count(ws, r, AE, "the number of subsegments");
        const int heat_sources = count(ws, r, AF, "the number of heat sources");
        // Heat source lines come from consecutive rows, starting at the section's own row.
        for (int i = 0; i < heat_sources; ++i) rows_to_input_df(ws, r + i, AG, 6, 1, 6, 3, units("Form_3D"));
        // Reads range lines down columns AM to AQ until a range's last subsegment (AN) reaches the
        // section's count. For example, with 5 subsegments and AN values 2 and 5, two lines are
        // read. With 0 subsegments the first range already ends the loop, so at least one range
        // line is always read.
        int ranges = 0;
        for (;;) {
            const int row = r + ranges;
            if (ws.at(row, AN).is_none())
                fail_at(ws.name(), row, AN,
                        "the subsegment ranges of the section on row " + std::to_string(r + 1) + " stop before its " +
                            std::to_string(subsegments) + " subsegments are reached (the last subsegment is empty)");
            rows_to_input_df(ws, row, AM, 5, 1, 0, 0, units("Form_3E"));
            ++ranges;
            if (count(ws, row, AN, "the last subsegment of the range") >= subsegments) break;
        }
        if (ecl) rows_to_input_df(ws, r, AR, 7, 1, 0, 0, units("Form_3F"));
        // The group is as tall as the longer of its range rows and heat source rows, so the next
        // section is looked for below both.
        return std::max({1, ranges, heat_sources});
    });
}

void Dravel::form_04() {
    const int n = f01_count(counts_.unsteady_heat_sources, 38, "the number of unsteady heat sources");
    // Returning before read_worksheet means a workbook with no unsteady heat sources needs no F04
    // worksheet.
    if (n == 0) return;
    const Grid& ws = read_worksheet("F04");
    for (int i = 0; i < n; ++i) {
        rows_to_input_df(ws, 4 + i, B, 3, 1, 1, 4);
        rows_to_input_df(ws, 4 + i, E, 6, 1, 0, 0, units("Form_4B"));
    }
}

void Dravel::form_05() {
    const Grid& ws = read_worksheet("F05");
    const bool fan_types = above(f01_steer(counts_.number_of_fan_types, 39, "the number of fan types"), 0);
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 3, 1, 3, 6);
        // Shaft type 3 takes its four cells from Q; other shafts take them from M, and only when
        // fan types exist.
        const bool type_3 = is(steer(ws, r, C, "the shaft type"), 3);
        rows_to_input_df(ws, r, E, 8, 1, 0, 0, units("Form_5B"));
        // The subsegment count is the cell at E, the same cell that starts the Form 5B line above.
        const int subsegments = count(ws, r, E, "the number of subsegments");
        if (type_3)
            rows_to_input_df(ws, r, Q, 4);
        else if (fan_types)
            rows_to_input_df(ws, r, M, 4);
        for (int i = 0; i < subsegments; ++i) rows_to_input_df(ws, r + i, U, 7, 1, 0, 0, units("Form_5D"));
        // One Form 5D row per subsegment sets the group's height; a count of 0 still advances the
        // scan by one row.
        return subsegments;
    });
}

void Dravel::form_06() {
    const Grid& ws = read_worksheet("F06");
    struct Columns {
        int first, count;
    };
    // Aerodynamic type to the first column and cell count of its line; for example, type 4 reads
    // five cells from W. A type not listed here (7, for one) adds no line.
    const std::map<int, Columns> aero = {{1, {K, 5}},  {2, {P, 3}},  {3, {S, 4}}, {4, {W, 5}},
                                         {5, {AB, 5}}, {6, {AN, 6}}, {8, {AT, 6}}};
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 3);
        std::optional<double> aero_type = steer(ws, r, C, "the aerodynamic type");
        std::optional<double> thermo_type = steer(ws, r, D, "the thermodynamic type");
        if (is(thermo_type, 3)) rows_to_input_df(ws, r, E, 6, 1, 0, 0, units("Form_6B"));
        // A type that is not a whole number, such as 1.5, is skipped rather than cut down to type
        // 1 by the cast.
        if (aero_type && *aero_type == std::floor(*aero_type)) {
            auto it = aero.find(static_cast<int>(*aero_type));
            if (it != aero.end()) rows_to_input_df(ws, r, it->second.first, it->second.count);
        }
        // Thermodynamic type 2 reads the seven cells AG:AM.
        if (is(thermo_type, 2)) rows_to_input_df(ws, r, AG, 7);
        return 1;
    });
}

void Dravel::form_07() {
    const Grid& ws = read_worksheet("F07");
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 5, 1, 1, 4, units("Form_7A"));
        rows_to_input_df(ws, r, G, 8, 1, 0, 0, units("Form_7B"));
        // Column 14 is where the first Form 7B line's eight cells (G to N) end, so the second line
        // takes the next eight.
        rows_to_input_df(ws, r, 14, 8, 1, 0, 0, units("Form_7B"));
        return 1;
    });
}

void Dravel::form_07c() {
    const Grid& ws = read_worksheet("F07C");
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 7, 1, 0, 0, units("Form_7C"));
        return 1;
    });
}

void Dravel::form_07d() {
    const Grid& ws = read_worksheet("F07D");
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 8);
        return 1;
    });
}

// ---- Forms 8 to 10: trains -------------------------------------------------------------------------

void Dravel::form_08() {
    const std::optional<double> option =
        f01_steer(counts_.train_performance_option, 25, "the train performance option");
    // No train forms are written when the option is empty or not above 0.
    if (!above(option, 0)) return;
    const Grid& routes = read_worksheet("F08A");
    // k counts the routes. Each route has its own block of columns in the F08 worksheets: 3 wide
    // in F08B, F08D and F08F, 8 in F08C and 5 in F08E. For example, route k = 2 starts F08C at
    // column B + 16.
    int k = 0;
    scan(routes, 4, [&](int r) {
        rows_to_input_df(routes, r, B, 1, 1, 1, 7);
        rows_to_input_df(routes, r, C, 7, 1, 0, 0, units("Form_8A_2"));
        const int groups = count(routes, r, D, "the number of train groups");
        const int tracks = count(routes, r, E, "the number of track sections");
        // The route's first train group is on its F08A line, so F08B holds only the other groups -
        // 1 rows.
        if (groups > 1) rows_to_input_df(read_worksheet("F08B"), 3, B + 3 * k, 3, groups - 1);
        if ((is(option, 1) || is(option, 2)) && tracks > 0)
            rows_to_input_df(read_worksheet("F08C"), 4, B + 8 * k, 8, tracks, 0, 0, units("Form_8C"));
        if (is(option, 1)) {
            const Grid& ws = read_worksheet("F08D");
            // The first of the two cells read here is also the stop count read on the next line.
            columns_to_row_input(ws, 1, D + 3 * k, 2);
            const int stops = count(ws, 1, D + 3 * k, "the number of scheduled stops");
            if (stops > 0) rows_to_input_df(ws, 6, B + 3 * k, 3, stops, 0, 0, units("Form_8D"));
        }
        if (is(option, 2) || is(option, 3)) {
            const Grid& ws = read_worksheet("F08E");
            rows_to_input_df(ws, 1, F + 5 * k, 1);
            const int points = count(ws, 1, F + 5 * k, "the number of speed-time points");
            if (points > 0) rows_to_input_df(ws, 5, B + 5 * k, 5, points, 0, 0, units("Form_8E"));
        }
        const Grid& ws = read_worksheet("F08F");
        columns_to_row_input(ws, 1, D + 3 * k, 2, 0, 0, units("Form_8F_1"));
        const int n = count(ws, 1, D + 3 * k, "the number of sections on the route");
        if (n > 0) rows_to_input_df(ws, 4, D + 3 * k, 1, n);
        ++k;
        return 1;
    });
}

void Dravel::form_09() {
    const std::optional<double> option =
        f01_steer(counts_.train_performance_option, 25, "the train performance option");
    if (!above(option, 0)) return;
    const Grid& ws = read_worksheet("F09");
    // Every column from F with a value in row 2 is one train type; a column whose row 2 is empty
    // is skipped, and the scan goes on to the last column.
    for (int x = F; x < ws.cols(); ++x) {
        if (ws.at(2, x).is_none()) continue;
        columns_to_row_input(ws, 2, x, 5, 1, 4, units("Form_9A"));
        columns_to_row_input(ws, 7, x, 5, 0, 0, units("Form_9B"));
        columns_to_row_input(ws, 12, x, 6, 0, 0, units("Form_9C"));
        columns_to_row_input(ws, 18, x, 8, 0, 0, units("Form_9D_1"));
        columns_to_row_input(ws, 26, x, 8, 0, 0, units("Form_9D_2"));
        columns_to_row_input(ws, 34, x, 6, 0, 0, units("Form_9E"));
        // Option 3 writes only Forms 9A to 9E for each train type.
        if (is(option, 3)) continue;
        columns_to_row_input(ws, 40, x, 3, 1, 4, units("Form_9F_1"));
        columns_to_row_input(ws, 43, x, 5, 0, 0, units("Form_9F_2"));
        columns_to_row_input(ws, 48, x, 4, 0, 0, units("Form_9G_1"));
        columns_to_row_input(ws, 52, x, 4, 0, 0, units("Form_9G_2"));
        columns_to_row_input(ws, 56, x, 4, 0, 0, units("Form_9G_3"));
        columns_to_row_input(ws, 60, x, 1, 0, 0, units("Form_9G_4"));
        // The controller type is the single cell of the Form 9G_4 line above.
        const std::optional<double> controller = steer(ws, 60, x, "the train controller type");
        // Defaults to 1, so Form 9K lines appear only for controller type 2 with a flywheel cell
        // of 2. The flywheel cell (row 70) is the last of the Form 9H_2 line.
        std::optional<double> flywheel = 1.0;
        if (is(controller, 2)) {
            columns_to_row_input(ws, 61, x, 5, 0, 0, units("Form_9H_1"));
            columns_to_row_input(ws, 66, x, 5, 0, 0, units("Form_9H_2"));
            flywheel = steer(ws, 70, x, "the flywheel option");
        }
        if (is(controller, 3)) {
            columns_to_row_input(ws, 71, x, 5);
            columns_to_row_input(ws, 76, x, 5);
            columns_to_row_input(ws, 81, x, 5);
        }
        columns_to_row_input(ws, 86, x, 5, 0, 0, units("Form_9I"));
        if (is(option, 1)) columns_to_row_input(ws, 91, x, 5, 0, 0, units("Form_9J"));
        if (is(flywheel, 2)) {
            columns_to_row_input(ws, 96, x, 5, 0, 0, units("Form_9K"));
            columns_to_row_input(ws, 101, x, 7);
        }
    }
}

void Dravel::form_10() {
    const std::optional<double> option =
        f01_steer(counts_.train_performance_option, 25, "the train performance option");
    if (!above(option, 0)) return;
    const Grid& ws = read_worksheet("F10");
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 8, 1, 0, 0, units("Form_10"));
        return 1;
    });
}

// ---- Forms 11 to 14 and the restart line ------------------------------------------------------------

void Dravel::form_11() {
    const Grid& ws = read_worksheet("F11A");
    const bool several =
        above(f01_steer(counts_.environment_control_zones, 42, "the number of environmental control zones"), 1);
    // z picks the zone's column in F11B. Its section numbers run down from row 2, eight to a line;
    // for example, 19 sections give lines of 8, 8 and 3 from rows 2, 10 and 18.
    int z = 0;
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 6, 1, 0, 0, units("Form_11A"));
        const int n = count(ws, r, C, "the number of sections in the zone");
        if (several) {
            const Grid& sections = read_worksheet("F11B");
            for (int done = 0; done < n; done += 8)
                columns_to_row_input(sections, 2 + done, B + z, std::min(8, n - done));
        }
        ++z;
        return 1;
    });
}

void Dravel::form_12() {
    const Grid& ws = read_worksheet("F12");
    // The two cells D2:D3 make one line ahead of the rows.
    columns_to_row_input(ws, 1, D, 2, 0, 0, units("Form_12"));
    scan(ws, 4, [&](int r) {
        rows_to_input_df(ws, r, B, 7);
        return 1;
    });
}

void Dravel::form_13() {
    const Grid& ws = read_worksheet("F13");
    // F13 rows start at row 3, not at row 4 as in most other worksheets.
    scan(ws, 3, [&](int r) {
        rows_to_input_df(ws, r, B, 4);
        return 1;
    });
}

void Dravel::form_14() {
    // Returns before any worksheet is read, so F14AB and F14C are needed only when there are
    // cooling pipes.
    if (!above(f01_steer(counts_.cooling_pipes, 68, "the number of cooling pipes"), 0)) return;
    const Grid& pipes = read_worksheet("F14AB");
    // c picks the F14C column. It advances only when a pipe's column has a first cell, so a pipe
    // whose column is empty leaves that same column for the next pipe.
    int c = 0;
    scan(pipes, 3, [&](int r) {
        rows_to_input_df(pipes, r, B, 1, 1, 1, 8);
        rows_to_input_df(pipes, r, C, 7);
        const int inlets = count(pipes, r, C, "the number of inlets");
        const int sections = count(pipes, r, D, "the number of pipe sections");
        for (int i = 0; i < inlets; ++i) rows_to_input_df(pipes, r + i, J, 3);
        const Grid& connections = read_worksheet("F14C");
        if (!connections.at(3, B + c).is_none()) {
            // Connection values carry no map records; positive ones get a plus sign.
            for (int i = 0; i < sections; ++i) {
                const Value& v = connections.at(3 + i, B + c);
                check_cell_text(connections, 3 + i, B + c, v);
                // A positive number gets a plus sign ahead of its text, so 3 becomes "+3.". Zero,
                // negatives and texts go in unchanged.
                if (v.is_number() && v.as_number() > 0)
                    append_line({Value("+" + format_numeric_entry(v.as_number()))});
                else
                    append_line({v});
            }
            ++c;
        }
        // A pipe is as tall as its inlet rows; 0 inlets still advance by one row.
        return inlets;
    });
}

void Dravel::form_01_restart() {
    const std::optional<double> option = f01_steer(counts_.reading_options, 47, "the restart option");
    // The option is cut to a whole number, so an empty cell or 0.5 writes no restart line.
    if (!option || std::trunc(*option) <= 0) return;
    std::vector<Value> line;
    if (counts_.restart_file_name.is_text() &&
        counts_.restart_file_name.as_text().find_first_of("\r\n") != std::string::npos)
        fail_at("F01", 47, G, "the restart file name holds a line break, which an input line cannot hold");
    // The name fills eight ten-character fields; a cell that holds no text gives eight blank
    // fields.
    for (auto& piece : split_text_to_list(counts_.restart_file_name, 8)) line.emplace_back(std::move(piece));
    append_line(std::move(line));
}

}  // namespace kv::detail
