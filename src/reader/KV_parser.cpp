#include "KV_parser.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include "KV_conversion.h"
#include "KV_log.h"
#include "KV_parser_detail.h"
#include "KV_parser_forms.h"
#include "KV_text.h"

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The characters that `\s` matches in the patterns.
inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shape of a line that decides which patterns could match it at all:
// the length of its leading whitespace and the character after it.
struct LineShape {
    std::size_t indent = 0;
    char first = '\0';  // '\0' for a line of whitespace only
};

inline LineShape shape_of(std::string_view line) {
    LineShape s;
    while (s.indent < line.size() && blank(line[s.indent])) ++s.indent;
    if (s.indent < line.size()) s.first = line[s.indent];
    return s;
}

// False when the pattern cannot match a line of this shape; every pattern
// starts with a fixed run of whitespace and then a digit or a letter, so this
// skips most lines without running a regular expression.
inline bool could_match(PrintKey key, LineShape s) {
    const bool digit = is_digit(s.first);
    const std::size_t w = s.indent;
    switch (key) {
        case PrintKey::time:
            return w == 0 && s.first == 'T';
        case PrintKey::p_data:
            return digit && w >= 3 && w <= 5;
        case PrintKey::detail_segment_1:
            return digit && w >= 9;
        case PrintKey::abb_segment_1:
        case PrintKey::aero_segment:
            return digit && w >= 2 && w <= 4;
        case PrintKey::wall:
        case PrintKey::train_sup:
            return digit;
        case PrintKey::train:
            return digit && w <= 2;
        case PrintKey::sum_time:
            return w == 31 && s.first == 'S';
        case PrintKey::fluid:
            return digit && w >= 15;
    }
    return false;
}

bool is_time_line(std::string_view line, Match& m) {
    return could_match(PrintKey::time, shape_of(line)) && print_pattern(PrintKey::time).match(line, m);
}

// A time as a number (missing when the text is not one).
double time_value(std::string_view text) {
    NumberText n = detail::read_print_number(text);
    return n.kind == NumberText::NotNumber ? kNaN : n.real;
}

bool starts_with_blanks(std::string_view line, std::size_t count) {
    if (line.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!blank(line[i])) return false;
    return true;
}

std::string line_number_text(std::size_t index) { return std::to_string(index + 1); }

// Where the fields of one pattern go.
struct Target {
    PrintKey key;
    const Regex* re = nullptr;
    std::unique_ptr<Match> match;
    PrintRows* rows = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // group number -> field id
    std::size_t time_field = 0;
    std::size_t sub_field = 0;  // aerodynamic-only lines: every line is sub-segment 1
};

class Scanner {
public:
    Scanner(const Lines& lines, const std::vector<PrintKey>& keys, detail::PrintScan& scan)
        : lines_(lines), scan_(scan) {
        for (PrintKey key : keys) targets_.push_back(make_target(key));
    }

    void run(std::size_t start) {
        const std::size_t n = lines_.size();
        std::size_t i = start;
        try {
            while (i < n) {
                line_ = i;
                std::string_view line = lines_[i];
                if (is_empty_line(line)) {
                    ++i;
                    continue;
                }
                LineShape s = shape_of(line);
                std::size_t next = i + 1;
                for (Target& t : targets_) {
                    if (!could_match(t.key, s) || !t.re->match(line, *t.match)) continue;
                    next = handle(t, i);
                    break;
                }
                i = next;
            }
        } catch (const RegexError& e) {
            throw ReaderError(with_file_name("Cannot read line " + line_number_text(line_) + " of the output file (" +
                                             e.what() + ")"));
        }
    }

private:
    Target make_target(PrintKey key) {
        Target t;
        t.key = key;
        t.re = &print_pattern(key);
        t.match = std::make_unique<Match>(*t.re);
        switch (key) {
            case PrintKey::p_data:
                t.rows = &scan_.rows.pressure;
                break;
            case PrintKey::detail_segment_1:
            case PrintKey::abb_segment_1:
            case PrintKey::aero_segment:
                t.rows = &scan_.rows.segment;
                break;
            case PrintKey::wall:
                t.rows = &scan_.rows.wall;
                break;
            case PrintKey::train:
                t.rows = &scan_.rows.train;
                break;
            case PrintKey::train_sup:
                t.rows = &scan_.rows.train_sup;
                break;
            case PrintKey::fluid:
                t.rows = &scan_.rows.fluid;
                break;
            case PrintKey::time:
            case PrintKey::sum_time:
                return t;
        }
        const auto& names = t.re->group_names();
        const auto& numbers = t.re->named_group_numbers();
        for (std::size_t k = 0; k < names.size(); ++k) {
            t.fields.emplace_back(numbers[k], t.rows->field(names[k]));
            if (key == PrintKey::aero_segment && names[k] == "Segment") {
                t.sub_field = t.rows->field("Sub");
                t.fields.emplace_back(0, t.sub_field);  // group 0 marks the fixed sub-segment
            }
        }
        t.time_field = t.rows->field("Time");
        return t;
    }

    // One record from the match of `t` on `line`.
    void add_record(Target& t, const Match& m) {
        PrintRows& rows = *t.rows;
        rows.add_row();
        for (const auto& [group, field] : t.fields) {
            if (group == 0)
                rows.set_int(field, 1);
            else
                rows.set(field, m.group(group));
        }
        rows.set_real(t.time_field, scan_.time);
    }

    // Handles a line that matched `t`; returns the index of the next line to try.
    std::size_t handle(Target& t, std::size_t i) {
        switch (t.key) {
            case PrintKey::time: {
                std::string_view text = t.match->group("Time");
                double value = time_value(text);
                bool same =
                    (std::isnan(value) || std::isnan(scan_.time)) ? text == scan_.time_text : value == scan_.time;
                if (same) scan_.duplicate = true;
                scan_.time_text = text;
                scan_.time = value;
                return i + 1;
            }
            case PrintKey::p_data: {
                // Every pair on the line, from its start.
                std::string_view line = lines_[i];
                std::size_t pos = 0;
                while (pos < line.size() && t.re->search(line, *t.match, pos)) {
                    add_record(t, *t.match);
                    pos = std::max(t.match->end(), pos + 1);
                }
                return i + 1;
            }
            case PrintKey::detail_segment_1:
            case PrintKey::aero_segment:
            case PrintKey::fluid:
                add_record(t, *t.match);
                return i + 1;
            case PrintKey::abb_segment_1:
                return read_abbreviated(i, *t.match);
            case PrintKey::wall:
            case PrintKey::train:
            case PrintKey::train_sup: {
                // A run of lines of the same kind; the line that ends it is
                // passed over.
                add_record(t, *t.match);
                std::size_t j = i + 1;
                while (j < lines_.size()) {
                    line_ = j;
                    std::string_view line = lines_[j];
                    if (!could_match(t.key, shape_of(line)) || !t.re->match(line, *t.match)) break;
                    add_record(t, *t.match);
                    ++j;
                }
                return j + 1;
            }
            case PrintKey::sum_time:
                return summary_block(i);
        }
        return i + 1;
    }

    std::size_t read_abbreviated(std::size_t i, const Match& m) {
        std::string_view airflow = m.group("Airflow");
        std::string_view velocity = m.group("Air_Velocity");
        return detail::read_abbreviated_block(lines_, i, airflow, velocity, scan_.time, scan_.rows.segment);
    }

    // A summary block runs from its heading to the line before the line just
    // before the next time line (without a later time line: to the last two
    // lines of the file, which it leaves out).
    std::size_t summary_block(std::size_t i) {
        const std::size_t n = lines_.size();
        Match m(print_pattern(PrintKey::time));
        std::size_t next_time = n;
        for (std::size_t j = i + 1; j < n; ++j) {
            line_ = j;
            if (is_time_line(lines_[j], m)) {
                next_time = j;
                break;
            }
        }
        std::size_t end, resume;
        if (next_time < n) {
            end = next_time - 1;
            resume = next_time;
        } else {
            end = n >= 2 ? n - 2 : 0;
            resume = n - 1;
        }
        Lines block;
        if (end > i)
            block.assign(lines_.begin() + static_cast<std::ptrdiff_t>(i),
                         lines_.begin() + static_cast<std::ptrdiff_t>(end));
        line_ = i;
        sum_parser(block, scan_.time_text, scan_.summary);
        // A heading on the last line would otherwise be read again and again.
        return std::max(resume, i + 1);
    }

    const Lines& lines_;
    detail::PrintScan& scan_;
    std::vector<Target> targets_;
    std::size_t line_ = 0;
};

template <class Fn>
void guarded_form(StatusSink* gui, std::string_view failure, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::string text = with_file_name(failure);
        log_warning(text + ": " + e.what());
        run_msg(gui, text, Severity::Warning);
    }
}

std::optional<int> first_option(const Lines& lines, std::size_t end, const Regex& re, std::string_view field) {
    Match m(re);
    for (std::size_t i = 0; i < end && i < lines.size(); ++i)
        if (re.match(lines[i], m)) return m.group(field)[0] - '0';
    return std::nullopt;
}

// The ambient dry-bulb line of Form 1F: its value and the unit letter after
// "DEG" (F, C, or '\0' when neither follows).
struct AmbientLine {
    std::optional<double> value;
    char unit = '\0';
};

std::optional<AmbientLine> find_ambient_line(const Lines& lines) {
    const Regex& re = ambient_temperature_pattern();
    Match m(re);
    for (std::size_t i = 69; i < 202 && i < lines.size(); ++i) {
        if (!re.match(lines[i], m)) continue;
        AmbientLine out;
        NumberText n = read_number(m.group("ambient_temperature"));
        if (n.kind != NumberText::NotNumber) out.value = n.real;
        std::string_view rest = lines[i].substr(m.end());
        if (rest.size() >= 2 && rest[0] == ' ' && (rest[1] == 'F' || rest[1] == 'C')) out.unit = rest[1];
        return out;
    }
    return std::nullopt;
}

}  // namespace

// ---- Header readers ------------------------------------------------------------------

std::string select_version(const Lines& lines) {
    for (std::size_t i = 0; i < 68 && i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.find("SES VER 4.") != std::string_view::npos) return "IP";
        if (line.find("VERSION 6") != std::string_view::npos) return "SI";
        if (line.find("Version 4.10") != std::string_view::npos || line.find("OpenSES") != std::string_view::npos)
            return "IP";
    }
    // Some builds print no banner that tells; the unit of the ambient
    // temperature does.
    if (std::optional<AmbientLine> ambient = find_ambient_line(lines)) {
        if (ambient->unit == 'F') return "IP";
        if (ambient->unit == 'C') return "SI";
    }
    return "SI";
}

std::optional<double> get_ambient_temperature(const Lines& lines) {
    std::optional<AmbientLine> ambient = find_ambient_line(lines);
    return ambient ? ambient->value : std::nullopt;
}

std::size_t get_end_of_input_verification(const Lines& lines) {
    std::optional<std::size_t> first = detail::find_first_time_line(lines);
    return first ? *first + 1 : lines.size();
}

Data create_dictionary_from_list(std::vector<Table> tables) {
    Data data;
    for (Table& t : tables)
        if (!t.empty()) {
            std::string name = t.name();
            data.set(std::move(name), std::move(t));
        }
    return data;
}

namespace detail {

std::optional<std::size_t> find_first_time_line(const Lines& lines) {
    Match m(print_pattern(PrintKey::time));
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (is_time_line(lines[i], m)) return i;
    return std::nullopt;
}

std::vector<PrintKey> choose_print_patterns(const PrintOptions& options, std::string_view ses_version) {
    const bool ip = ses_version == "IP";
    const int supp = options.supplement_option.value_or(-1);
    std::vector<PrintKey> keys;
    for (PrintKey key : print_table_keys()) {
        if (key == PrintKey::sum_time && !options.summary) continue;
        if (key == PrintKey::abb_segment_1 && !options.abbreviated) continue;
        if (key == PrintKey::fluid && ip) continue;
        if (key == PrintKey::p_data && supp != 3 && supp != 5) continue;
        if (key == PrintKey::train_sup && !(ip && supp >= 2 && supp <= 5)) continue;
        keys.push_back(key);
    }
    if (options.temperature_option == 0) {
        // Runs without temperatures print airflows only; their segment line
        // goes with the other segment lines.
        auto after = std::find(keys.begin(), keys.end(), PrintKey::abb_segment_1);
        if (after == keys.end()) after = std::find(keys.begin(), keys.end(), PrintKey::detail_segment_1);
        keys.insert(after + 1, PrintKey::aero_segment);
    }
    return keys;
}

std::size_t read_abbreviated_block(const Lines& lines, std::size_t i, std::string_view airflow,
                                   std::string_view velocity, double time, PrintRows& rows) {
    const std::size_t n = lines.size();
    const std::size_t f_airflow = rows.field("Airflow"), f_velocity = rows.field("Air_Velocity"),
                      f_time = rows.field("Time"), f_segment = rows.field("Segment"), f_sub = rows.field("Sub"),
                      f_temp = rows.field("Air_Temp"), f_humidity = rows.field("Humidity");

    std::vector<std::string_view> tokens = split_blanks(lines[i]);
    tokens.erase(std::remove(tokens.begin(), tokens.end(), std::string_view("-")), tokens.end());
    if (tokens.size() < 2)
        throw ReaderError(with_file_name("The abbreviated print at line " + line_number_text(i) +
                                         " of the output file has no segment number"));
    std::string_view segment = tokens[1];
    while (!segment.empty() && segment.front() == '-') segment.remove_prefix(1);
    std::vector<std::string_view> temps(tokens.begin() + std::min<std::ptrdiff_t>(4, tokens.size()), tokens.end());

    std::int64_t sub = 1;
    std::size_t j = i + 1;  // where the humidity line is looked for
    for (;;) {
        while (j < n && !starts_with_blanks(lines[j], 37)) ++j;
        if (j >= n)
            throw ReaderError(with_file_name("The abbreviated print at line " + line_number_text(i) +
                                             " of the output file ends before its humidity line"));
        std::vector<std::string_view> humidities = split_blanks(lines[j]);
        if (humidities.size() < temps.size())
            throw ReaderError(with_file_name("The abbreviated print at line " + line_number_text(i) +
                                             " of the output file has fewer humidities than temperatures (line " +
                                             line_number_text(j) + ")"));
        for (std::size_t k = 0; k < temps.size(); ++k) {
            rows.add_row();
            rows.set(f_airflow, airflow);
            rows.set(f_velocity, velocity);
            rows.set_real(f_time, time);
            rows.set(f_segment, segment);
            rows.set_int(f_sub, sub++);
            rows.set(f_temp, temps[k]);
            rows.set(f_humidity, humidities[k]);
        }
        // A full line of eight may go on with the next sub-segments directly
        // after its humidity line.
        if (temps.size() != 8 || j + 1 >= n) return j;
        if (!starts_with_blanks(lines[j + 1], 37)) return j + 1;
        temps = split_blanks(lines[j + 1]);
        j += 2;
    }
}

PrintOptions read_print_options(const Lines& lines, std::size_t input_end, StatusSink* gui) {
    PrintOptions options;
    options.supplement_option = first_option(lines, input_end, input_pattern("f1c"), "supplement_option");
    options.temperature_option = first_option(lines, input_end, temperature_option_pattern(), "temperature_option");

    const Regex& f12 = input_pattern("f12");
    std::optional<std::size_t> heading;
    for (std::size_t i = 0; i < input_end && i < lines.size(); ++i)
        if (f12.match(lines[i])) {
            heading = i;
            break;
        }
    std::optional<std::size_t> first_time = find_first_time_line(lines);
    if (!heading) {
        if (!first_time)
            throw ReaderError(with_file_name("Cannot find Form 12! Line variable " +
                                             std::to_string(static_cast<long long>(lines.size()) - 1)));
        throw ReaderError(
            with_file_name("The control group information (Form 12) was not found before the first "
                           "time print of the output file"));
    }
    if (!first_time) {
        std::string text = with_file_name("Error in reading output file. Simulation never started.");
        run_msg(gui, text, Severity::Error);
        throw ReaderError(text);
    }
    const Regex& sum_op = input_pattern("sum_op");
    Match m(sum_op);
    for (std::size_t i = *heading + 1; i <= *first_time; ++i) {
        if (!sum_op.match(lines[i], m)) continue;
        NumberText abb = read_number(m.group("abb"));
        NumberText sum = read_number(m.group("sum"));
        if (abb.kind != NumberText::NotNumber && abb.real > 0) options.abbreviated = true;
        if (sum.kind != NumberText::NotNumber && sum.real > 1) options.summary = true;
    }
    return options;
}

void scan_prints(const Lines& lines, std::size_t start, std::string_view time_text, const std::vector<PrintKey>& keys,
                 PrintScan& scan) {
    scan.time_text = time_text;
    scan.time = time_value(time_text);
    Scanner(lines, keys, scan).run(start);
}

namespace {

Results read_results(std::string& text, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    normalise_line_ends(text);
    if (has_high_bytes(text)) text = decode_cp1252(text);
    Lines lines = split_lines(text);

    Results results;
    Meta& meta = results.meta;
    meta.set("file_path", Fact(Value(file.path)));
    meta.set("file_time", Fact(Value(file.time)));
    const std::string version = select_version(lines);
    meta.set("ses_version", Fact(Value(version)));
    const std::optional<double> ambient = get_ambient_temperature(lines);
    const std::size_t input_end = get_end_of_input_verification(lines);

    // Input verification.
    Form3Facts form3;
    try {
        form3 = get_titles_and_form3(lines, input_end, version);
    } catch (const ReaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ReaderError(with_file_name(std::string("Cannot read the segment titles and line segment types "
                                                     "(Form 3) of the output file: ") +
                                         e.what()));
    }
    meta.set("form3_pressure", Fact(Value(std::move(form3.form3_pressure))));
    guarded_form(gui, "Error processing Form 4 position", [&] {
        if (std::optional<Table> t = get_form4(lines, input_end)) meta.set("form4_df", Fact(std::move(*t)));
    });
    guarded_form(gui, "Error processing Form 5 position", [&] {
        Form5Facts f5 = get_form5(lines, input_end);
        meta.set("damper_position", Fact(Value(std::move(f5.damper_position))));
        meta.set("form5_fan_data", f5.fan_data ? Fact(std::move(*f5.fan_data)) : Fact(Value()));
    });
    guarded_form(gui, "Error processing Form 7C, Jet Fan Data", [&] {
        std::vector<Records> fans = get_form7c(lines, input_end);
        if (std::optional<Table> t = get_jet_fan_data(fans, form3.segment_types))
            meta.set("jet_fan_data", Fact(std::move(*t)));
    });
    guarded_form(gui, "Error Processing Form 8F", [&] {
        auto [segment, section] = get_form8fs(lines, input_end);
        Fact seg = segment ? Fact(std::move(*segment)) : Fact(Value());
        Fact sec = section ? Fact(std::move(*section)) : Fact(Value());
        meta.set("form_8f_segment", std::move(seg));
        meta.set("form_8f_section", std::move(sec));
    });
    guarded_form(gui, "Error Processing Form 9", [&] {
        std::optional<Table> t = get_form9(lines, input_end);
        meta.set("form9_df", t ? Fact(std::move(*t)) : Fact(Value()));
    });

    // Print options and the print scan.
    const PrintOptions options = read_print_options(lines, input_end, gui);
    if (!options.supplement_option)
        throw ReaderError(with_file_name("The supplementary output option (Form 1C) was not found in the output file"));
    const std::vector<PrintKey> keys = choose_print_patterns(options, version);
    const std::size_t first_time = input_end - 1;
    Match m(print_pattern(PrintKey::time));
    print_pattern(PrintKey::time).match(lines[first_time], m);
    PrintScan scan;
    scan_prints(lines, first_time + 1, m.group("Time"), keys, scan);

    Lines().swap(lines);

    // Tables. The summary records still point into the text: they are made
    // into tables first, so that the text can go before the big tables are
    // built.
    if (scan.rows.segment.empty()) create_ss_dfs(scan.rows, scan.duplicate, form3.titles, version, meta);
    std::vector<Table> summary_tables;
    if (options.summary && !scan.summary.segment.empty()) {
        SummaryTables sum = build_summary_tables(scan.summary, version);
        scan.summary.clear();
        const char* codes[] = {"SA", "ST", "PER", "TES", "HSA", "ECS"};
        Table* parts[] = {&sum.SA, &sum.ST, &sum.PER, &sum.TES, &sum.HSA, &sum.ECS};
        for (std::size_t k = 0; k < 6; ++k) {
            parts[k]->set_name(codes[k]);
            summary_tables.push_back(std::move(*parts[k]));
        }
    }
    scan.summary.clear();
    std::string().swap(text);

    SecondBySecond ss = create_ss_dfs(scan.rows, scan.duplicate, form3.titles, version, meta);
    if (!ss.SST.empty()) {
        if (!ambient)
            throw ReaderError(
                with_file_name("The ambient dry-bulb temperature (Form 1F) was not found in lines 70 "
                               "to 202 of the output file"));
        ss.SST.add_column(calculate_actual_airflow(ss.SST, ss.SSA, *ambient, version));
    }
    std::vector<Table> tables;
    tables.push_back(std::move(ss.SSA));
    tables.push_back(std::move(ss.SST));
    tables.push_back(std::move(ss.SSP));
    tables.push_back(std::move(ss.TRA));
    for (Table& t : summary_tables) tables.push_back(std::move(t));
    results.data = create_dictionary_from_list(std::move(tables));

    if (conversion == "IP_TO_SI" || conversion == "SI_TO_IP") convert_output_units(conversion, results.data, meta, gui);
    run_msg(gui, "Finished importing data from " + file.name + ".");
    return results;
}

// Every failure leaves as a ReaderError whose text names the file.
Results read_guarded(std::string& text, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    try {
        return read_results(text, file, gui, conversion);
    } catch (const ReaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ReaderError(with_file_name(std::string("Cannot read the output file: ") + e.what()));
    }
}

}  // namespace

Results parse_bytes(std::string bytes, const SourceFile& file, StatusSink* gui, std::string_view conversion) {
    set_current_parse_file_name(file.name);
    run_msg(gui, "Parsing data from " + file.name + ".");
    return read_guarded(bytes, file, gui, conversion);
}

std::string file_time_text(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return "";
    auto sys = std::chrono::file_clock::to_sys(written);
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(sys));
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d, %H:%M:%S", &local);
    return std::string(buf, len);
}

}  // namespace detail

Results parse_file(const std::filesystem::path& file, StatusSink* gui, std::string_view conversion) {
    detail::SourceFile source{file.filename().string(), file.string(), ""};
    set_current_parse_file_name(source.name);
    run_msg(gui, "Parsing data from " + source.name + ".");
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw ReaderError(with_file_name("Cannot open the output file: " + std::string(std::strerror(errno))));
        in.seekg(0, std::ios::end);
        std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        if (size > 0) {
            detail::reserve_big(bytes, static_cast<std::size_t>(size));
            bytes.resize(static_cast<std::size_t>(size));
            in.read(bytes.data(), size);
            bytes.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad() || size < 0) throw ReaderError(with_file_name("Cannot read the output file from disk"));
    }
    source.time = detail::file_time_text(file);
    return detail::read_guarded(bytes, source, gui, conversion);
}

}  // namespace kv
