/*
 * Reads the input-verification part of an SES output file (the lines before `input_end`) into
 * tables and facts: segment titles, types and constant pressures, heat sources, shaft dampers and
 * fans, impulse fans, train route segments and sections, and train types. One set of named regexes
 * is built on first use and shared by every reader: `input_pattern` finds one by key, and
 * `detail::input_table` lists them in order for `form_parse`, which reads fixed-shape blocks. Most
 * readers stop at the heading of the form that follows theirs, and every reader stops at
 * `input_end`. Bad input throws `std::runtime_error`; the Form 3 reader throws `ReaderError`
 * tagged with the file name.
 */
#include "KV_parser_forms.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "KV_parser.h"
#include "KV_text.h"

namespace kv {

namespace {

// The input-verification patterns, in the order the readers rely on (the
// block reader takes fields by key prefix in this order).
struct InputPatterns {
    // Each key with its compiled pattern. The key's prefix decides which reader uses the entry,
    // and the order is the order in which `form_parse` expects the fields.
    std::vector<std::pair<std::string, Regex>> entries;
    // Pairs of key and pointer into `entries`. The pointers stay valid only while this object
    // stays where it is, so it exists only as the static inside `patterns()`.
    detail::PatternTable table;

    InputPatterns() {
        // Keys sharing a prefix ("f4_", "f7c_", "f9a_") form one block in `form_parse`, in the
        // order listed here. The first key of each such group is also the block's first-line
        // pattern.
        const std::pair<const char*, const char*> source[] = {
            {"f1c", R"re(\s{28}SUPPLEMENTARY OUTPUT OPTION\s+(?P<supplement_option>\d))re"},
            {"f1g_fire", R"re(FIRE SIMULATION OPTION\s+(?P<fire_simulation_option>\d))re"},
            {"f3a",
             R"re(INPUT VERIFICATION FOR (?P<type>LINE SEGMENT|VENTILATION SHAFT)\s+\d+\s\-\s*(?P<segment>\d+)\s+(?P<title>\S.+)+FORM)re"},
            {"f3a_2", R"re(LINE SEGMENT TYPE.{72}\s*(?P<segment_type>\d+)\s+)re"},
            {"f3a_pressure", R"re(CONSTANT PRESSURE ACROSS SEGMENT\s+(?P<pressure>.+)\s{3}PA\n)re"},
            {"f5a",
             R"re(INPUT VERIFICATION FOR VENTILATION SHAFT\s+\d+\s\-\s*(?P<segment>\d+)\s+(?P<title>\S.+)+FORM)re"},
            {"f4_location", R"re(LOCATION OF SOURCE.{65}\-\s*(?P<Segment>\d+)\s\-\s*(?P<Sub>\d+)\n)re"},
            {"f4_sensible", R"re(SENSIBLE HEAT RATE\s*(?P<sensible_heat_rate>-?\d+.\d*)\s{3})re"},
            {"f4_latent", R"re(LATENT HEAT RATE\s*(?P<latent_heat_rate>-?\d+.\d*)\s{3})re"},
            {"f4_active",
             R"re(SIMULATION TIME AFTER WHICH SOURCE BECOMES ACTIVE\s*(?P<source_active>-?\d+.\d*)\s{3})re"},
            {"f4_inactive",
             R"re(SIMULATION TIME AFTER WHICH SOURCE BECOMES INACTIVE\s*(?P<source_inactive>-?\d+.\d*)\s{3})re"},
            {"f4_flame", R"re(FIRE SOURCE EFFECTIVE FLAME TEMPERATURE\s*(?P<flame_temperature>-?\d+.\d*)\s{3})re"},
            {"f4_area", R"re(FIRE SOURCE EFFECTIVE AREA FOR RADIATION\s*(?P<raditation_area>-?\d+.\d*)\s{3})re"},
            {"f5c_fan_type", R"re(FAN TYPE\s+(?P<fan_type>\d+)\s+FORM 5C)re"},
            {"f5c_fan_on", R"re(SIMULATION TIME AFTER WHICH FAN SWITCHES ON\s+(?P<fan_on>\d+)\s+SECONDS)re"},
            {"f5c_fan_off", R"re(SIMULATION TIME AFTER WHICH FAN SWITCHES OFF\s+(?P<fan_off>\d+)\s+SECONDS)re"},
            {"f5c_fan_direction", R"re(DIRECTION OF FAN OPERATION\s+(?P<fan_direction>\-?\d+)\s+)re"},
            // The decimal point of the length sits in column 19 when lengths
            // print with two decimals (SI) and in column 20 with one (IP);
            // the other points keep their distance from it in both layouts.
            {"f5d_head_loss",
             R"re((.{18,19}\..{15}.{15}\.\d+\s{12,}(?P<for_pos>\d+\.\d+)\s+(?P<for_neg>\d+\.\d+)\s+(?P<back_pos>\d+\.\d+)\s+(?P<back_neg>\d+\.\d+)\n))re"},
            {"f6", R"re(NODE NUMBER\s)re"},
            {"f7c_A", R"re(\s{23}IMPULSE FAN TYPE\s{49,}(?P<fan_type>\d+))re"},
            {"f7c_B", R"re(\s{23}FOR LINE SEGMENT TYPE\s{44,}(?P<segment_type>\d+))re"},
            {"f7c_3", R"re(\s{23}IMPULSE FAN NOZZLE DISCHARGE VELOCITY\s+(?P<discharge_velocity>-?\d+\.\d+)\s+)re"},
            {"f7c_4",
             R"re(\s{23}SIMULATION TIME AFTER WHICH IMPULSE FAN SWITCHES ON\s+(?P<jet_fan_on>-?\d+\.\d+)\s+)re"},
            {"f7c_5",
             R"re(\s{23}SIMULATION TIME AFTER WHICH IMPULSE FAN SWITCHES OFF\s+(?P<jet_fan_off>-?\d+\.\d+)\s+)re"},
            {"f8a", R"re(INPUT VERIFICATION FOR TRAIN ROUTE\s+(?P<Route_Number>\d+)\s+(?P<Title>\S.+)FORM)re"},
            {"f8f",
             R"re((^(?:\s{26,29}(?P<Section>-?\d+)\s+|\s{46,49})(?P<Segment>-?\d+)\s+(?P<Backward>\d+\.\d+)\s+TO\s+(?P<Forward>\d+\.\d+)\s))re"},
            {"f9a_1", R"re(INPUT VERIFICATION FOR TRAIN TYPE\s*(?P<train_type>-?\d+)\s{3}.+FORM 9A)re"},
            {"f9a_length", R"re(TOTAL LENGTH OF TRAIN\s+(?P<train_length>\d+\.\d+)\s)re"},
            {"f12", R"re(\s{34}INPUT VERIFICATION OF CONTROL GROUP INFORMATION)re"},
            {"sum_op", R"re((\s+\d+\s+\d+\s+\d+.\d+\s+(?P<abb>\d+)\s+(?P<sum>\d+)\s-\s.+\d+\s+\d+\s+\d+\.\d+))re"},
        };
        entries.reserve(std::size(source));
        for (const auto& [key, pattern] : source) entries.emplace_back(key, Regex(pattern));
        // Pointers are taken only after every entry is in place, so growth of `entries` cannot
        // leave them dangling.
        for (const auto& [key, re] : entries) table.emplace_back(key, &re);
    }
};

const InputPatterns& patterns() {
    // Built once, on the first call from any reader. Initialisation of a function-local static is
    // thread-safe in C++11 and later.
    static const InputPatterns p;
    return p;
}

// A whole number printed in the file (blanks around it allowed).
std::int64_t whole_number(std::string_view text, std::string_view what) {
    // `what` names the field in the message, so the user sees which value was not whole.
    NumberText n = read_number(text);
    // Anything not read as whole throws, including a number `read_number` classes as real.
    if (n.kind != NumberText::Whole)
        throw std::runtime_error(std::string(what) + " '" + std::string(text) + "' is not a whole number");
    return n.whole;
}

// A number printed in the file; not a number gives NaN.
double real_number(std::string_view text) {
    NumberText n = read_number(text);
    // NaN lets a bad value travel on instead of stopping the read. In `get_form5`, a NaN in the
    // head-loss sum makes `sum >= 1998` false, so the shaft stays "OPEN".
    return n.kind == NumberText::NotNumber ? std::nan("") : n.real;
}

std::string line_ref(std::size_t index) { return "line " + std::to_string(index + 1); }

// Matches a segment or shaft heading. The headings' title group, a repeated
// "\S.+" before "FORM", backtracks without end on a heading cut short before
// its "FORM" (a truncated file), so such a line is ruled out first: without
// "FORM" the pattern cannot match anyway.
bool heading_match(const Regex& re, std::string_view line, Match& m) {
    // The plain substring test is cheap and runs before the regex on every line the Form 3 and
    // Form 5 readers test as a heading.
    return line.find("FORM") != std::string_view::npos && re.match(line, m);
}

// One-row records stacked into one store, in order.
Records stack_records(const std::vector<Records>& records) {
    Records all;
    // Rows keep the order of `records`, which is file order for every caller here.
    for (const auto& r : records) all.append(r);
    return all;
}

}  // namespace

const Regex& input_pattern(std::string_view key) {
    // A linear scan over the 30 entries. Readers look each pattern up once per call, never once
    // per line.
    for (const auto& [k, re] : patterns().entries)
        if (k == key) return re;
    // Only a key missing from the list above can reach this.
    throw std::out_of_range("no input-verification pattern '" + std::string(key) + "'");
}

const std::vector<std::string>& input_pattern_keys() {
    // Filled once, in the same order as `entries`.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& [k, re] : patterns().entries) out.push_back(k);
        return out;
    }();
    return keys;
}

namespace detail {

const PatternTable& input_table() { return patterns().table; }

void set_groups(Records& out, const Regex& re, const Match& m) {
    // `names[g]` and `numbers[g]` are paired by position: the group's name and its number in the
    // match.
    const auto& names = re.group_names();
    const auto& numbers = re.named_group_numbers();
    for (std::size_t g = 0; g < names.size(); ++g) {
        std::string_view v = m.group(numbers[g]);
        // A view with no data means the group took no part in the match. It is stored as missing,
        // whereas a group that matched empty text is stored as that text.
        if (v.data() == nullptr)
            out.set_missing(names[g]);
        else
            out.set(names[g], v);
    }
}

// Walks from `start` to the smaller of `input_end` and the line count, and stops at the first line
// matching `next_form`. Each line matching `first_line` begins one one-row record. For every table
// key that contains `prefix`, taken in table order, the field is looked for first in the current
// line with `search`, then with `match` on each later line. A line that holds several fields
// therefore serves all of them, and fields must come in table order. `i` is left on the last field
// line, so the outer walk resumes after the block.
std::vector<Records> form_parse(const Lines& lines, std::size_t input_end, const Regex& next_form,
                                const Regex& first_line, std::string_view prefix, std::size_t start,
                                const PatternTable& table) {
    std::vector<Records> records;
    std::size_t end = std::min(input_end, lines.size());
    std::size_t i = start;
    while (i < end) {
        if (next_form.match(lines[i])) break;
        if (first_line.match(lines[i])) {
            std::size_t block_start = i;
            Records record;
            record.add_row();
            for (const auto& [key, re] : table) {
                // `find` tests for the prefix anywhere in the key, not only at its start.
                if (key.find(prefix) == std::string::npos) continue;
                Match m(*re);
                // The current line is tried first, so the first field can sit on the block's own
                // first line (for example, f4_location is both the first line and the first key
                // for Form 4).
                bool found = re->search(lines[i], m);
                while (!found && i + 1 < end) {
                    ++i;
                    found = re->match(lines[i], m);
                }
                // A block that ends before one of its fields fails the whole read, naming the key
                // and where the block starts.
                if (!found)
                    throw std::runtime_error("no '" + key + "' line for the entry starting at " +
                                             line_ref(block_start));
                set_groups(record, *re, m);
            }
            records.push_back(std::move(record));
        }
        ++i;
    }
    return records;
}

}  // namespace detail

// Scans until the Form 6 heading. Every segment or shaft heading records its trimmed title under
// its number; a later heading with the same number overwrites the earlier one. Line segments, not
// shafts, also give a type, read two lines below the heading. In SI files only, a constant
// pressure is then looked for 10 or 12 lines below the type line. Example: a heading at index 100
// takes its type from 102 and tries 112, then 114.
Form3Facts get_titles_and_form3(const Lines& lines, std::size_t input_end, std::string_view ses_version) {
    Form3Facts facts;
    const Regex& f6 = input_pattern("f6");
    const Regex& f3a = input_pattern("f3a");
    const Regex& f3a_2 = input_pattern("f3a_2");
    const Regex& f3a_pressure = input_pattern("f3a_pressure");
    const bool si = ses_version == "SI";
    std::size_t end = std::min(input_end, lines.size());
    Match m(f3a), mt(f3a_2), mp(f3a_pressure);
    for (std::size_t i = 0; i < end; ++i) {
        if (f6.match(lines[i])) break;
        if (!heading_match(f3a, lines[i], m)) continue;
        std::int64_t segment = whole_number(m.group("segment"), "segment number");
        facts.titles[segment] = std::string(trim(m.group("title")));
        if (m.group("type") != "LINE SEGMENT") continue;

        // The type line is expected at a fixed distance below the heading. Without it the read
        // stops with a message that names the segment and the heading's line.
        std::size_t type_line = i + 2;
        if (type_line >= lines.size() || !f3a_2.match(lines[type_line], mt))
            throw ReaderError(with_file_name("Error reading Form 3: line segment " + std::to_string(segment) +
                                             " has no line segment type two lines below its heading (" + line_ref(i) +
                                             ")"));
        facts.segment_types[segment] = whole_number(mt.group("segment_type"), "line segment type");
        // Skips the lines already read, so the scan resumes past the type line.
        i = type_line;
        if (!si) continue;
        // The first of the two offsets whose line matches wins. Reaching the end of the lines
        // stops the search without an error.
        for (std::size_t offset : {10, 12}) {
            std::size_t k = type_line + offset;
            if (k >= lines.size()) break;
            // `i` follows each line tried, so after this loop the scan continues after the last
            // pressure line looked at.
            i = k;
            if (!f3a_pressure.match(lines[k], mp)) continue;
            std::string_view text = mp.group("pressure");
            NumberText n = read_number(text);
            if (n.kind == NumberText::NotNumber)
                throw ReaderError(with_file_name("Error reading Form 3: the constant pressure of line segment " +
                                                 std::to_string(segment) + " is not a number: '" +
                                                 std::string(trim(text)) + "' (" + line_ref(k) + ")"));
            // A zero pressure is not stored, so the map holds only segments with a non-zero
            // constant pressure.
            if (n.real != 0) facts.form3_pressure.set(MapKey{segment}, Value(n.real));
            break;
        }
    }
    return facts;
}

std::optional<Table> get_form4(const Lines& lines, std::size_t input_end) {
    std::size_t end = std::min(input_end, lines.size());
    const Regex& fire = input_pattern("f1g_fire");
    Match m(fire);
    std::optional<std::int64_t> fire_option;
    // Only the first fire-option line before `end` counts.
    for (std::size_t i = 0; i < end && !fire_option; ++i)
        if (fire.search(lines[i], m)) fire_option = whole_number(m.group("fire_simulation_option"), "fire option");

    detail::PatternTable table;
    for (const auto& entry : detail::input_table()) {
        // The flame-temperature and radiation-area fields are expected only when the fire option
        // is present and non-zero; otherwise `form_parse` does not look for them.
        if (fire_option.value_or(0) == 0 && (entry.first == "f4_flame" || entry.first == "f4_area")) continue;
        table.push_back(entry);
    }
    std::vector<Records> records =
        detail::form_parse(lines, input_end, input_pattern("f5a"), input_pattern("f4_location"), "f4_", 0, table);
    // A file without sources gives no table, even when it has no fire-option line.
    if (records.empty()) return std::nullopt;
    // Sources without the option that says whether they carry fire fields.
    if (!fire_option) throw std::runtime_error("no FIRE SIMULATION OPTION line in the input verification");

    // Sources stay in file order: build without an index, then index.
    Table t = to_dataframe2(stack_records(records), {"Segment", "Sub"}, {});
    t.set_index({"Segment", "Sub"});
    t.set_name("form4_df");
    return t;
}

Form5Facts get_form5(const Lines& lines, std::size_t input_end) {
    Form5Facts facts;
    const Regex& f5a = input_pattern("f5a");
    const Regex& fan_type = input_pattern("f5c_fan_type");
    const Regex& fan_on = input_pattern("f5c_fan_on");
    const Regex& fan_off = input_pattern("f5c_fan_off");
    const Regex& fan_direction = input_pattern("f5c_fan_direction");
    const Regex& head_loss = input_pattern("f5d_head_loss");
    Match ma(f5a), mt(fan_type), mon(fan_on), moff(fan_off), mdir(fan_direction), mh(head_loss);

    std::size_t end = std::min(input_end, lines.size());
    std::int64_t shaft = 0;
    std::vector<std::int64_t> fan_segments;
    std::vector<std::string> types, ons, offs, directions;

    // Checks the line at `k`, bounded by the line count rather than by `end`. A missing or
    // unmatched line throws, naming the shaft currently in force.
    auto need = [&](std::size_t k, const Regex& re, Match& mm, const char* what) {
        if (k >= lines.size() || !re.match(lines[k], mm))
            throw std::runtime_error(std::string("no ") + what + " line at " + line_ref(k) + " for the fan of shaft " +
                                     std::to_string(shaft));
    };

    std::size_t i = 0;
    while (i < end) {
        std::string_view line = lines[i];
        // Each shaft heading starts as "OPEN"; a head-loss line further down can turn it "CLOSED".
        if (heading_match(f5a, line, ma)) {
            shaft = whole_number(ma.group("segment"), "shaft segment number");
            facts.damper_position.set(MapKey{shaft}, Value("OPEN"));
        } else if (fan_type.match(line, mt)) {
            // A fan belongs to the last shaft heading seen, or to 0 before any.
            fan_segments.push_back(shaft);
            types.emplace_back(mt.group("fan_type"));
            std::size_t on_line = i + 2;
            // The switch-on line sits two lines below the fan type. When it is there, switch-off
            // and direction must follow two and four lines after it.
            if (on_line < end && fan_on.match(lines[on_line], mon)) {
                need(on_line + 2, fan_off, moff, "fan switch-off");
                need(on_line + 4, fan_direction, mdir, "fan direction");
                ons.emplace_back(mon.group("fan_on"));
                offs.emplace_back(moff.group("fan_off"));
                directions.emplace_back(mdir.group("fan_direction"));
                // Resumes one line after the direction line, that is, six lines below the fan type
                // line.
                i = on_line + 5;
            } else {
                // A fan without timing lines gets on "0", off "0" and direction "1", and the scan
                // resumes three lines below its type line.
                ons.emplace_back("0");
                offs.emplace_back("0");
                directions.emplace_back("1");
                i = on_line + 1;
            }
            continue;
        } else if (head_loss.match(line, mh)) {
            double sum = 0;
            // Sums the four coefficients. Example: 500.0 each gives 2000, which is at least 1998,
            // so the shaft is set "CLOSED".
            for (const char* g : {"for_pos", "for_neg", "back_pos", "back_neg"}) sum += real_number(mh.group(g));
            // Head-loss lines only belong to a shaft once its heading is seen.
            if (sum >= 1998 && shaft != 0) facts.damper_position.set(MapKey{shaft}, Value("CLOSED"));
        }
        ++i;
    }

    // The fan table exists only when at least one fan type line was seen. Its values stay as the
    // text printed, while the shaft index is narrowed to the smallest integer type that fits.
    if (!fan_segments.empty()) {
        Table t("form5_fan_data");
        Column seg = Column::ints("Segment", fan_segments);
        seg.narrow_integers();
        t.add_level(std::move(seg));
        t.add_column(Column::texts("fan_type", types));
        t.add_column(Column::texts("fan_on", ons));
        t.add_column(Column::texts("fan_off", offs));
        t.add_column(Column::texts("fan_direction", directions));
        facts.fan_data = std::move(t);
    }
    return facts;
}

std::vector<Records> get_form7c(const Lines& lines, std::size_t input_end) {
    // Impulse fan blocks start at each IMPULSE FAN TYPE line and stop at the first train route
    // heading. Their fields are the five "f7c_" keys, in order.
    return detail::form_parse(lines, input_end, input_pattern("f8a"), input_pattern("f7c_A"), "f7c_");
}

std::optional<Table> get_jet_fan_data(const std::vector<Records>& fans,
                                      const std::map<std::int64_t, std::int64_t>& segment_types) {
    if (fans.empty()) return std::nullopt;
    Table fan_table = to_dataframe2(stack_records(fans), {}, {});
    const Column& fan_segment_type = fan_table.column("segment_type");

    // For every line segment, one row per impulse fan entry of its type.
    std::vector<std::int64_t> ids, types;
    std::vector<std::size_t> fan_rows;
    // `segment_types` is a `std::map`, so rows come in ascending segment order. Example: segments
    // 3 and 5 of type 2 with fan rows 0 and 1 of type 2 give the rows (3, 0), (3, 1), (5, 0) and
    // (5, 1).
    for (const auto& [segment, type] : segment_types)
        for (std::size_t r = 0; r < fan_table.rows(); ++r)
            if (!fan_segment_type.is_missing(r) && fan_segment_type.real(r) == static_cast<double>(type)) {
                ids.push_back(segment);
                types.push_back(type);
                fan_rows.push_back(r);
            }

    Table t("jet_fan_data");
    t.add_level(Column::ints("segment_ID", ids));
    t.add_column(Column::ints("segment_type", types));
    for (const auto& c : fan_table.columns())
        if (c.name() != "segment_type") t.add_column(c.take(fan_rows));
    return t;
}

std::pair<std::optional<Table>, std::optional<Table>> get_form8fs(const Lines& lines, std::size_t input_end) {
    const Regex& f9a_1 = input_pattern("f9a_1");
    const Regex& f8a = input_pattern("f8a");
    const Regex& f8f = input_pattern("f8f");
    Match ma(f8a), mf(f8f);
    std::size_t end = std::min(input_end, lines.size());

    std::optional<std::int64_t> route;
    std::optional<std::int64_t> section;
    std::vector<std::int64_t> seg_route, seg_segment;
    std::vector<double> seg_back, seg_fwd;
    struct Span {
        double backward, forward;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, Span> sections;

    // Route lines are read only after a route heading, and the scan stops at the first train type
    // heading.
    for (std::size_t i = 0; i < end; ++i) {
        std::string_view line = lines[i];
        if (f9a_1.match(line)) break;
        if (f8a.match(line, ma)) {
            route = whole_number(ma.group("Route_Number"), "route number");
            continue;
        }
        if (!route || !f8f.match(line, mf)) continue;
        // Only lines whose leading blanks fit the Section alternative of the pattern carry a
        // section number. Other lines keep the last section seen.
        if (mf.participated(f8f.group_number("Section"))) section = whole_number(mf.group("Section"), "section number");
        if (!section)
            throw std::runtime_error("route " + std::to_string(*route) + ": a route line without a section number at " +
                                     line_ref(i) + " comes before any line with one");
        double backward = real_number(mf.group("Backward"));
        double forward = real_number(mf.group("Forward"));
        seg_route.push_back(*route);
        seg_segment.push_back(whole_number(mf.group("Segment"), "segment number"));
        seg_back.push_back(backward);
        seg_fwd.push_back(forward);
        // Sections are keyed by route and the section number without its sign, so -2 and 2 fall
        // into one section.
        auto key = std::make_pair(*route, *section < 0 ? -*section : *section);
        auto [it, fresh] = sections.try_emplace(key, Span{backward, forward});
        // The first line of a section sets its backward end, and each later line moves its forward
        // end. Example: 10.0 TO 20.0, then 20.0 TO 35.0, gives the section 10.0 to 35.0.
        if (!fresh) it->second.forward = forward;
    }

    std::pair<std::optional<Table>, std::optional<Table>> out;
    if (!seg_route.empty()) {
        Table t("form_8f_segment");
        Column r = Column::ints("Route_Number", seg_route);
        Column s = Column::ints("Segment", seg_segment);
        r.narrow_integers();
        s.narrow_integers();
        t.add_level(std::move(r));
        t.add_level(std::move(s));
        t.add_column(Column::reals("Backward", seg_back));
        t.add_column(Column::reals("Forward", seg_fwd));
        out.first = std::move(t);
    }
    // Rows follow the map's key order: by route, then by section.
    if (!sections.empty()) {
        std::vector<std::int64_t> routes, numbers;
        std::vector<double> back, fwd;
        for (const auto& [key, span] : sections) {
            routes.push_back(key.first);
            numbers.push_back(key.second);
            back.push_back(span.backward);
            fwd.push_back(span.forward);
        }
        Table t("form_8f_section");
        Column r = Column::ints("Route_Number", routes);
        Column s = Column::ints("Section", numbers);
        r.narrow_integers();
        s.narrow_integers();
        t.add_level(std::move(r));
        t.add_level(std::move(s));
        t.add_column(Column::reals("Backward", back));
        t.add_column(Column::reals("Forward", fwd));
        out.second = std::move(t);
    }
    return out;
}

std::optional<Table> get_form9(const Lines& lines, std::size_t input_end) {
    // Train type blocks start at each Form 9A heading and stop at the control group heading. They
    // take the "f9a_" fields (type and total length), in order.
    std::vector<Records> records =
        detail::form_parse(lines, input_end, input_pattern("f12"), input_pattern("f9a_1"), "f9a_");
    if (records.empty()) return std::nullopt;
    // Rows are indexed by their train type.
    Table t = to_dataframe2(stack_records(records), {"train_type"}, {"train_type"});
    t.set_name("form9_df");
    return t;
}

}  // namespace kv
