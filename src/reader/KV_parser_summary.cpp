/*
 * Reads the summary part of an output file and turns it into the six summary tables. sum_parser
 * walks a block, finds each summary page, train energy block and heat sink block by its heading,
 * and hands the lines to the detail parsers. Those parsers match each line against named-group
 * patterns and write the groups as fields of records in shared PrintRows collectors.
 * build_summary_tables then turns the collectors into tables, sums rows with the same index,
 * derives an average dry bulb, and empties the collectors. The patterns are compiled once on first
 * use; group names too long for the engine get aliases.
 */
#include "KV_parser_summary.h"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "KV_parser.h"
#include "KV_text.h"

namespace kv {

namespace {

using detail::FieldPattern;
using detail::FieldTable;
using detail::LineSpan;

// The engine's limit on group names.
constexpr std::size_t kMaxGroupName = 32;

// Holds every summary pattern once, along with named tables of pointers into them. Table order
// matters: the page parser tries patterns in this order.
struct SummaryPatterns {
    struct Named {
        std::string name;
        FieldTable table;
    };
    // FieldTable entries point into this deque, and emplace_back on a deque never moves existing
    // elements.
    std::deque<FieldPattern> all;  // stable addresses
    std::vector<Named> tables;

    using Source = std::vector<std::pair<const char*, const char*>>;

    // Builds five tables: SUM holds the block headings, SUMMARY_OF_SIMULATION the page lines,
    // PERCENTAGE the percentage table lines, TES the train energy lines and HE the heat sink
    // lines.
    SummaryPatterns() {
        add("SUM",
            {
                {"sum_time", R"re(\s{31}SUMMARY OF SIMULATION FROM\s+\d+\.\d+\sTO\s+(?P<Time>\d+.\d{2})\sSECONDS)re"},
                {"train_energy", R"re(\s{50,}TRAIN ENERGY SUMMARY)re"},
                {"heat_sink", R"re(\s{50,}SES HEAT SINK ANALYSIS)re"},
            });
        // Within this table the first pattern that matches a line is the one used, so a line that
        // two patterns could match goes to the earlier one.
        add("SUMMARY_OF_SIMULATION",
            {
                {"airflow",
                 R"re((AIR\sFLOW\sRATE.+(?:\d+)+\s-\s*(?P<Segment>\d+)\s{5,}(?P<Max_Airflow>-?\d+\.\d*)\s+(?P<Max_Airflow_Time>\d+\.\d*)\s+(?P<Min_Airflow>-?\d+\.\d*)\s+(?P<Min_Airflow_Time>\d+\.\d*)\s+(?P<Average_Positive_Airflow>\d+\.\d*)\s+(?P<Average_Negative_Airflow>-?\d+\.\d*)$))re"},
                {"velocity",
                 R"re((AIR\sVELOCITY\s.+(?:\d+)+\s-\s*(?P<Segment>\d+)\s{5,}(?P<Max_Velocity>-?\d+\.\d*)\s+(?P<Max_Velocity_Time>-?\d+\.\d*)\s+(?P<Min_Velocity>-?\d+\.\d*)\s+(?P<Min_Velocity_Time>-?\d+\.\d*)\s+(?P<Average_Velocity_Positive>-?\d+\.\d*)\s+(?P<Average_Velocity_Negative>-?\d+\.\d*)$))re"},
                {"airflow_direction",
                 R"re((AIR\sFLOW\sDIRECTION.+(?:\d+)+\s-\s*(?P<Segment>\d+)\s{5,}(?P<Airflow_Direction_Positive>\d+\.\d*)\s+(?P<Airflow_Direction_Negative>\d+\.\d*)$))re"},
                {"temperature",
                 R"re((.{33,}(?:\d+)\s-(?P<Segment>\s*\d+)\s-(?P<Sub>\s*\d+)\s{4,}(?P<Max_Dry_Bulb>-?\d+\.\d*)\s+(?P<Max_Dry_Bulb_Time>-?\d+\.\d*)\s{7,}(?P<Min_Dry_Bulb>-?\d+\.\d*)\s+(?P<Min_Dry_Bulb_Time>-?\d+\.\d*)\s+(?P<Average_Positive_Dry_Bulb>-?\d+\.\d*)\s+(?P<Average_Negative_Dry_Bulb>-?\d+\.\d*)$))re"},
                {"humidity",
                 R"re((.{33,}(?:\d+)\s-(?P<Segment>\s*\d+)\s-(?P<Sub>\s*\d+)\s{4,}(?P<Max_Humidity>-?\d+\.\d*)\s+(?P<Max_Humidity_Time>-?\d+\.\d*)\s+(?P<Min_Humidity>-?\d+\.\d*)\s+(?P<Min_Humidity_Time>-?\d+\.\d*)\s+(?P<Average_Humidity>-?\d+\.\d*)$))re"},
                {"percentage", R"re(\s{41}P E R C E N T A G E  O F  T I M E  T E M P E R A T U R E  I S  A B O V E)re"},
                {"V_E",
                 R"re(\s{3}EXCEEDS\s+(?P<Outflow_Velocity_Exceedance>-?\d+\.\d+).+(?:\d+)\s-\s*(?P<Segment>\d+)\s{57,}(?P<Percentage_of_Velocity_Exceedance>-?\d+\.\d*)$)re"},
                {"HTPB",
                 R"re(\s{6}TRAIN PROPULSION AND BRAKING SYSTEM HEAT\s+(?P<Train_Propulsion_and_Braking_Heat>-?\d+\.\d*)$)re"},
                {"HTA",
                 R"re(\s{6}TRAIN AUXILIARY SYSTEM AND PASSENGER HEAT\s+(?P<Train_Aux_and_Passenger_Sensible>-?\d+\.\d*)\s+(?P<Train_Aux_and_Passenger_Latent>-?\d+\.\d*)$)re"},
                {"HSS",
                 R"re(\s{6}SEGMENT STEADY-STATE HEAT SOURCES\s+(?P<Steady_State_Heat_Sensible>-?\d+\.\d*)\s+(?P<Steady_State_Heat_Latent>-?\d+\.\d*)$)re"},
                {"HU",
                 R"re(\s{6}SEGMENT UNSTEADY-STATE HEAT SOURCES, EVAPORATION AND VISCOUS HEATING\s+(?P<Unsteady_State_Heat_Sensible>-?\d+\.\d*)\s+(?P<Unsteady_State_Heat_Latent>-?\d+\.\d*)$)re"},
                {"HE",
                 R"re(\s{6}SEGMENT ENVIRONMENTAL CONTROL SYSTEM\s+(?P<Environental_Control_System_Sensible>-?\d+\.\d*)\s+(?P<Environental_Control_System_Latent>-?\d+\.\d*)$)re"},
                {"HC",
                 R"re(\s{6}SEGMENT COOLING PIPES\s+(?P<Cooling_Pipes_Sensible>-?\d+\.\d?)\s+(?P<Cooling_Pipes_Latent>-?\d+\.\d*)$)re"},
                {"HS", R"re(\s{6}HEAT SINK\s+(?P<Heat_Sink>-?\d+\.\d*)$)re"},
            });
        add("PERCENTAGE",
            {
                {"percent_temperature",
                 R"re((\s{50,}(?P<T1>-?\d+\.\d*)\s{5,}(?P<T2>-?\d+\.\d*)\s{5,}(?P<T3>-?\d+\.\d*)\s{5,}(?P<T4>-?\d+\.\d*)\s{5,}(?P<T5>-?\d+\.\d*)\s{5,}(?P<T6>-?\d+\.\d*)$))re"},
                {"percent_time",
                 R"re((\s{35,}(?:\d+)\s-(?P<Segment>\s*\d+)\s-(?P<Sub>\s*\d+)\s{3,}(?P<Percentage_Above_T1>-?\d+\.\d*)\s{5,}(?P<Percentage_Above_T2>-?\d+\.\d*)\s{5,}(?P<Percentage_Above_T3>-?\d+\.\d*)\s{5,}(?P<Percentage_Above_T4>-?\d+\.\d*)\s{5,}(?P<Percentage_Above_T5>-?\d+\.\d*)\s{5,}(?P<Percentage_Above_T6>-?\d+\.\d*)$))re"},
            });
        add("TES",
            {
                {"es", R"re(\s{54}ENERGY SECTOR\s*(?P<Energy_Sector>-?\d+)$)re"},
                {"et", R"re(\s{6}PROPULSION ENERGY FROM THIRD RAIL\s+(?P<From_Third_Rail>-?\d*\.\d*)\s+)re"},
                {"ef",
                 R"re(\s{6}EQUIVALENT THIRD RAIL PROPULSION ENERGY FROM FLYWHEEL\s+(?P<From_Flywheel>-?\d*\.\d*)\s+)re"},
                {"ea", R"re(\s{6}AUXILIARY ENERGY\s+(?P<Auxiliary_Energy>-?\d*\.\d*)\s+)re"},
                {"er",
                 R"re(\s{6}REGENERATED ENERGY ACCEPTED BY THIRD RAIL\s+(?P<Regenerated_Energy_to_Third_Rail>-?\d*\.\d*)\s+)re"},
            });
        add("HE",
            {
                {"ZN", R"re([-\s]*ZONE NUMBER\s*(?P<ZN>\d+)($|\s\s-))re"},
                {"uncontrolled",
                 R"re((\s{0,2}\d+\s-(?P<Segment>\s{0,2}\d+)+\s-\s+(?P<Sub>\s{0,2}\d+)\s{1,12}(?P<Morning_Wall_Temp>-?\d+\.\d+)\s+(?P<Evening_Wall_Temp>-?\d+\.\d+)\s+(?P<Morning_Air_Temp>-?\d+\.\d+)\s+(?P<Evening_Air_Temp>-?\d+\.\d+)\s+(?P<Morning_Humidity>-?\d+\.\d+)\s+(?P<Evening_Humidity>-?\d+\.\d+)$))re"},
                {"controlled",
                 R"re((\s{0,2}\d+\s-(?P<Segment>\s{0,2}\d+)+\s-\s+(?P<Sub>\s{0,2}\d+)\s{1,8}(?P<Trains_and_Misc_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<Trains_and_Misc_Latent>\s{0,2}-?\d+)\s{1,8}(?P<Steady_State_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<Steady_State_Latent>\s{0,2}-?\d+)\s{1,8}(?P<Heat_Sink_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<Airflow_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<Airflow_Latent>\s{0,2}-?\d+)\s{1,8}(?P<EC_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<EC_Latent>\s{0,2}-?\d+)\s{1,8}(?P<EC_Requirement_Sensible>\s{0,2}-?\d+)\s{1,8}(?P<EC_Requirement_Latent>\s{0,2}-?\d+)\s{1,8}(?P<EC_Requirement_Total>\s{0,2}-?\d+)\s{1,8}$))re"},
            });
    }

    // Appends a named table and, for each key and pattern pair, compiles a FieldPattern into `all`
    // and records its address in the table.
    void add(const char* name, const Source& source) {
        Named& t = tables.emplace_back();
        t.name = name;
        for (const auto& [key, pattern] : source) t.table.push_back(&all.emplace_back(key, pattern));
    }
};

// A function-local static, so the patterns are compiled on the first call only, and that
// initialization runs once even when several threads make the first call together.
const SummaryPatterns& patterns() {
    static const SummaryPatterns p;
    return p;
}

// The patterns the readers use, looked up once.
struct Compiled {
    // Each lookup throws std::out_of_range for an unknown key; that happens on the first call to
    // compiled().
    const FieldPattern& sum_time = detail::summary_pattern("sum_time");
    const FieldPattern& train_energy = detail::summary_pattern("train_energy");
    const FieldPattern& heat_sink = detail::summary_pattern("heat_sink");
    const FieldPattern& percentage = detail::summary_pattern("percentage");
    const FieldPattern& percent_temperature = detail::summary_pattern("percent_temperature");
    const FieldPattern& percent_time = detail::summary_pattern("percent_time");
    const FieldPattern& es = detail::summary_pattern("es");
    const FieldPattern& et = detail::summary_pattern("et");
    const FieldPattern& ef = detail::summary_pattern("ef");
    const FieldPattern& ea = detail::summary_pattern("ea");
    const FieldPattern& er = detail::summary_pattern("er");
    const FieldPattern& zone = detail::summary_pattern("ZN");
    const FieldPattern& uncontrolled = detail::summary_pattern("uncontrolled");
    const FieldPattern& controlled = detail::summary_pattern("controlled");
};

const Compiled& compiled() {
    static const Compiled c;
    return c;
}

// A form feed in a line marks a page break in the output file.
bool has_form_feed(std::string_view line) { return line.find('\f') != std::string_view::npos; }

// A line quoted in a message: without its surrounding blanks, shortened.
std::string quoted(std::string_view line) {
    // For a 150-character trimmed line, the result is a quote mark, its first 100 characters,
    // "..." and a closing quote mark.
    std::string_view t = trim(line);
    std::string out = "'";  // appended piece by piece: GCC 12 at -O3 warns (wrongly) of an overlap otherwise
    out += t.substr(0, 100);
    if (t.size() > 100) out += "...";
    return out + "'";
}

// Every failure in this reader is a ReaderError whose message carries the file name.
[[noreturn]] void fail(const std::string& message) { throw ReaderError(with_file_name(message)); }

// Matches a line at its start. A few patterns nest repeats and can run into
// the engine's match limit on a garbled line; that ends the read with the
// line named rather than with the engine's own text.
bool matches(const FieldPattern& p, std::string_view line, Match& m) {
    // RegexError from the engine is turned into a ReaderError that names the line and the pattern
    // key.
    try {
        return p.re.match(line, m);
    } catch (const RegexError&) {
        fail("Error with Summary of Simulation: the line " + quoted(line) + " cannot be read with the pattern " +
             p.key);
    }
}
// For heading tests whose groups are not needed: a throwaway Match buffer is built for each call.
bool matches(const FieldPattern& p, std::string_view line) {
    Match m(p.re);
    return matches(p, line, m);
}

// Starts a record holding the time.
void start_record(PrintRows& out, std::string_view time) {
    // Opens a new row and sets its Time field; fields written after this go into that row.
    out.add_row();
    out.set(out.field("Time"), time);
}

// How a summary page line is filed.
enum class LineKind { Percentage, Heat, Segment, SubSegment };

// Cheap tests that rule a line out for a page pattern before the pattern
// runs. Each is a necessary condition read off the pattern: a leading
// literal after a fixed run of whitespace, or, for the sub-segment lines,
// a digit, a whitespace character and a minus sign at byte 35 or later
// (".{33,}(?:\d+)\s-").
bool char_at(std::string_view line, std::size_t pos, char c) { return line.size() > pos && line[pos] == c; }
bool starts_air(std::string_view line) { return line.starts_with("AIR"); }
bool partition_dash(std::string_view line) {
    for (std::size_t p = 35; p < line.size(); ++p)
        if (line[p] == '-' && line[p - 2] >= '0' && line[p - 2] <= '9' && is_space(line[p - 1])) return true;
    return false;
}

using Prefilter = bool (*)(std::string_view);

// Keys with no test here get one that passes every line, so their pattern always runs.
Prefilter prefilter_for(std::string_view key) {
    if (key == "airflow" || key == "velocity" || key == "airflow_direction") return starts_air;
    if (key == "temperature" || key == "humidity") return partition_dash;
    if (key == "percentage") return [](std::string_view l) { return char_at(l, 41, 'P'); };
    if (key == "V_E") return [](std::string_view l) { return char_at(l, 3, 'E'); };
    if (key == "HTPB" || key == "HTA") return [](std::string_view l) { return char_at(l, 6, 'T'); };
    if (key == "HS") return [](std::string_view l) { return char_at(l, 6, 'H'); };
    if (key == "HSS" || key == "HU" || key == "HE" || key == "HC")
        return [](std::string_view l) { return char_at(l, 6, 'S'); };
    return [](std::string_view) { return true; };
}

// One pattern of the summary page, with how its lines are filed and the group numbers of Segment
// and Sub (0 when the pattern lacks them).
struct PageEntry {
    const FieldPattern* p;
    LineKind kind;
    Prefilter may_match;
    std::size_t segment_group;  // 0 for heat lines
    std::size_t sub_group;      // 0 but for sub-segment lines
};

// Built once, in SUMMARY_OF_SIMULATION order, so that the index of an entry is also the index of
// its Binding and its Match buffer.
const std::vector<PageEntry>& page_entries() {
    static const std::vector<PageEntry> entries = [] {
        std::vector<PageEntry> out;
        for (const FieldPattern* p : detail::summary_table("SUMMARY_OF_SIMULATION")) {
            // For example, "percentage" becomes Percentage, "HTPB" (no Segment group) becomes
            // Heat, "airflow" (Segment but no Sub) becomes Segment, and "temperature" (both
            // groups) becomes SubSegment.
            LineKind kind = p->key == "percentage"            ? LineKind::Percentage
                            : p->field_number("Segment") == 0 ? LineKind::Heat
                            : p->field_number("Sub") == 0     ? LineKind::Segment
                                                              : LineKind::SubSegment;
            out.push_back({p, kind, prefilter_for(p->key), p->field_number("Segment"), p->field_number("Sub")});
        }
        return out;
    }();
    return entries;
}

// The field ids of a pattern's fields in one record store, looked up once
// per page rather than once per record.
struct Binding {
    // Looks up one field id for each group of the pattern; value_ids leaves out Segment and Sub so
    // that repeating them does not force a new record.
    Binding(PrintRows& out, const FieldPattern& p) : out(&out), pattern(&p) {
        for (const auto& f : p.fields) {
            ids.push_back(out.field(f));
            if (f != "Segment" && f != "Sub") value_ids.push_back(ids.back());
        }
    }
    // A group with a null data pointer took no part in the match and is stored as missing rather
    // than as an empty string.
    void write(const Match& m) const {
        for (std::size_t g = 0; g < ids.size(); ++g) {
            std::string_view v = m.group(pattern->numbers[g]);
            if (v.data() == nullptr)
                out->set_missing(ids[g]);
            else
                out->set(ids[g], v);
        }
    }
    PrintRows* out;
    const FieldPattern* pattern;
    std::vector<std::size_t> ids;
    std::vector<std::size_t> value_ids;  // without the Segment and Sub keys
};

// The grouped tables are sums that start from zero, so a printed "-0." adds
// up to 0 whether a segment's lines share one record or not.
void sums_from_zero(Table& t) {
    // Adding 0.0 turns -0.0 into +0.0 and leaves every other value, NaN included, as it was.
    for (auto& c : t.columns())
        if (c.is_real())
            for (double& v : c.values<double>()) v += 0.0;
}

// IP files print airflows in cfm; the tables hold kcfm.
void scale_ip_airflows(Table& sa) {
    // A printed 45000 cfm becomes 45.0; a column is converted to real before it is divided, and a
    // column that is absent is skipped.
    for (const char* name : {"Max_Airflow", "Min_Airflow", "Average_Positive_Airflow", "Average_Negative_Airflow"}) {
        if (!sa.has_column(name)) continue;
        Column& c = sa.column(name);
        c.to_real();
        for (double& v : c.values<double>()) v /= 1000.0;
    }
}

// The lines of one segment (or sub-segment) on a page share one record as
// long as none of their fields repeats. The summary tables add up a
// segment's lines anyway; one record per line would keep a cell of every
// field for every line, most of them empty.
class OpenRecord {
public:
    explicit OpenRecord(PrintRows& out) : out_(&out) {}

    // Makes the record that a line for `segment` (and `sub`) writes `ids`
    // into current: the open one when it is for the same (sub-)segment and
    // holds none of those fields yet, else a new one.
    void take(std::string_view time, std::string_view segment, std::string_view sub,
              const std::vector<std::size_t>& ids) {
        // Trimming makes " 12" and "12" the same segment.
        segment = trim(segment);
        sub = trim(sub);
        bool reuse = open_ && segment == segment_ && sub == sub_;
        // A single field id that the open record already holds is enough to start a new record, so
        // two values of one field never share a row.
        for (std::size_t id : ids) reuse = reuse && (id >= used_.size() || !used_[id]);
        if (!reuse) {
            start_record(*out_, time);
            // Clears the marks but keeps the vector's length, so no reallocation follows on the
            // next record.
            used_.assign(used_.size(), 0);
            open_ = true;
            segment_ = segment;
            sub_ = sub;
        }
        // Grows the marks on demand, since field ids come from the collector and are not known in
        // advance.
        for (std::size_t id : ids) {
            if (id >= used_.size()) used_.resize(id + 1, 0);
            used_[id] = 1;
        }
    }

private:
    PrintRows* out_;
    bool open_ = false;
    // Views into the page's lines; the page must outlive any take call that compares against them.
    std::string_view segment_, sub_;
    std::vector<std::uint8_t> used_;  // by field id
};

// A pattern with every group name longer than the engine takes replaced by
// a short alias, and the aliases with the names they stand for.
struct AliasedPattern {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> aliases;  // alias, field name
};

// Copies the pattern and replaces each name longer than kMaxGroupName with kv_alias_N, N counting
// the aliases. For example, "Environental_Control_System_Sensible" is 36 characters and becomes
// kv_alias_0, while "Segment" is kept as it is.
AliasedPattern alias_long_names(std::string_view pattern) {
    AliasedPattern out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = pattern.find("(?P<", pos);
        if (open == std::string_view::npos) break;
        std::size_t name_start = open + 4;
        std::size_t close = pattern.find('>', name_start);
        if (close == std::string_view::npos) break;
        std::string_view name = pattern.substr(name_start, close - name_start);
        // Copies everything up to and including "(?P<"; the name or its alias follows.
        out.pattern.append(pattern.substr(pos, name_start - pos));
        if (name.size() > kMaxGroupName) {
            std::string alias = "kv_alias_" + std::to_string(out.aliases.size());
            out.pattern += alias;
            out.aliases.emplace_back(std::move(alias), std::string(name));
        } else {
            out.pattern.append(name);
        }
        // Leaves pos on the '>', so the next copy starts with it.
        pos = close;
    }
    out.pattern.append(pattern.substr(pos));
    return out;
}

}  // namespace

namespace detail {

// Compiles the aliased text; the aliases are worked out again below, from the same input, to map
// group names back.
FieldPattern::FieldPattern(std::string key_in, std::string_view pattern)
    : key(std::move(key_in)), re(alias_long_names(pattern).pattern) {
    const auto aliases = alias_long_names(pattern).aliases;
    // Field names and group numbers are kept in the engine's named-group order, with each alias
    // replaced by the name it stands for.
    for (std::size_t g = 0; g < re.group_names().size(); ++g) {
        std::string field = re.group_names()[g];
        for (const auto& [alias, name] : aliases)
            if (field == alias) field = name;
        fields.push_back(std::move(field));
        numbers.push_back(re.named_group_numbers()[g]);
    }
}

// Returns 0 when the pattern has no such field; the page table reads 0 as "no Segment" or "no
// Sub".
std::size_t FieldPattern::field_number(std::string_view field) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == field) return numbers[i];
    return 0;
}

// Like Binding::write, but looks up the field ids for each record; the block parsers use it for
// their few records.
void set_fields(PrintRows& out, const FieldPattern& p, const Match& m) {
    for (std::size_t g = 0; g < p.fields.size(); ++g) {
        std::string_view v = m.group(p.numbers[g]);
        if (v.data() == nullptr)
            out.set_missing(out.field(p.fields[g]));
        else
            out.set(out.field(p.fields[g]), v);
    }
}

// Throws std::out_of_range for a table name not added in SummaryPatterns.
const FieldTable& summary_table(std::string_view name) {
    for (const auto& t : patterns().tables)
        if (t.name == name) return t.table;
    throw std::out_of_range("no summary pattern table '" + std::string(name) + "'");
}

// Linear search over every pattern; the first one with the key wins.
const FieldPattern& summary_pattern(std::string_view key) {
    for (const FieldPattern& p : patterns().all)
        if (p.key == key) return p;
    throw std::out_of_range("no summary pattern '" + std::string(key) + "'");
}

// Match buffers for the page patterns, one set per call, lent from a pool so
// that the many pages of a file allocate none. Not thread_local: the
// Windows build's runtime may free a thread's storage before it destroys
// that thread's objects, and these own memory.
class PageMatches {
public:
    // Takes a pooled buffer set under the lock if one exists, or else builds one Match per entry.
    // Every pooled set comes from the same static entry list, so its size always fits.
    explicit PageMatches(const std::vector<PageEntry>& entries) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (!pool().empty()) {
                matches_ = std::move(pool().back());
                pool().pop_back();
                return;
            }
        }
        matches_.reserve(entries.size());
        for (const PageEntry& e : entries) matches_.emplace_back(e.p->re);
    }
    // Hands the buffers back to the pool for the next page instead of freeing them.
    ~PageMatches() {
        std::lock_guard<std::mutex> lock(mutex());
        pool().push_back(std::move(matches_));
    }
    PageMatches(const PageMatches&) = delete;
    PageMatches& operator=(const PageMatches&) = delete;
    Match& operator[](std::size_t i) { return matches_[i]; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<Match>>& pool() {
        static std::vector<std::vector<Match>> p;
        return p;
    }
    std::vector<Match> matches_;
};

// Walks one summary page. Each non-empty line is tried against the page patterns in order; the
// first match files the line as a percentage table, a heat line or a (sub-)segment line.
void summary_of_simulation_parser(LineSpan page, std::string_view time, SummaryCollectors& collectors) {
    const auto& entries = page_entries();
    PageMatches page_matches(entries);
    std::vector<Binding> bindings;
    bindings.reserve(entries.size());
    for (const PageEntry& e : entries)
        bindings.emplace_back(e.kind == LineKind::SubSegment ? collectors.subsegment : collectors.segment, *e.p);
    const std::size_t segment_id = collectors.segment.field("Segment");
    OpenRecord segment_record(collectors.segment), subsegment_record(collectors.subsegment);

    // Heat lines carry no segment, so they are filed under the last segment seen on the page, or
    // "-1" before any.
    std::string_view last_segment = "-1";
    std::size_t k = 0;
    while (k < page.size()) {
        std::string_view line = page[k];
        if (is_empty_line(line)) {
            ++k;
            continue;
        }
        std::size_t next = k + 1;
        // The break at the bottom of the loop stops at the first pattern that matches, and a line
        // no pattern matches is skipped.
        for (std::size_t p = 0; p < entries.size(); ++p) {
            const PageEntry& e = entries[p];
            Match& m = page_matches[p];
            // The cheap prefilter runs first, so the regex runs only on lines that could match.
            if (!e.may_match(line) || !matches(*e.p, line, m)) continue;
            const Binding& b = bindings[p];
            switch (e.kind) {
                case LineKind::Percentage: {
                    // From the thresholds line (2 below the heading) up to the
                    // first empty line, looking from 5 below the heading on.
                    std::size_t end = k + 5;
                    while (end < page.size() && !is_empty_line(page[end])) ++end;
                    // Without an empty line ending the table, its rows would reach the next page's
                    // lines.
                    if (end >= page.size())
                        fail("Error with Summary of Simulation: the percentage table after " + quoted(line) +
                             " runs to the end of its page");
                    // The subspan starts at the thresholds line and stops before the empty line.
                    percentage_parser(page.subspan(k + 2, end - (k + 2)), time, collectors.percentage);
                    // Moves past the table and its ending empty line.
                    next = end + 1;
                    break;
                }
                // Segment is written by hand because heat patterns have no Segment group.
                case LineKind::Heat:
                    segment_record.take(time, last_segment, {}, b.value_ids);
                    b.out->set(segment_id, last_segment);
                    b.write(m);
                    break;
                case LineKind::Segment:
                    // The segment is remembered for later heat lines.
                    last_segment = m.group(e.segment_group);
                    segment_record.take(time, last_segment, {}, b.value_ids);
                    b.write(m);
                    break;
                case LineKind::SubSegment:
                    // The Sub value takes part in choosing the record, so lines of different
                    // sub-segments never share a row.
                    last_segment = m.group(e.segment_group);
                    subsegment_record.take(time, last_segment, m.group(e.sub_group), b.value_ids);
                    b.write(m);
                    break;
            }
            // Stops at the first pattern that matched this line.
            break;
        }
        k = next;
    }
}

// table[0] must be the thresholds line; the rows start at table[3]. Each row gets its own record
// carrying the six thresholds T1 to T6.
void percentage_parser(LineSpan table, std::string_view time, PrintRows& out) {
    const Compiled& c = compiled();
    Match thresholds(c.percent_temperature.re), row(c.percent_time.re);
    if (table.empty() || !matches(c.percent_temperature, table[0], thresholds))
        fail("Error with Summary of Simulation: expected the temperatures of a percentage table, found " +
             quoted(table.empty() ? std::string_view() : table[0]));
    // Any line from index 3 on that is not a percentage row ends the read.
    for (std::size_t k = 3; k < table.size(); ++k) {
        if (!matches(c.percent_time, table[k], row))
            fail("Error with Summary of Simulation: expected a percentage line, found " + quoted(table[k]));
        start_record(out, time);
        set_fields(out, c.percent_time, row);
        set_fields(out, c.percent_temperature, thresholds);
    }
}

void te_parser(LineSpan block, std::string_view time, PrintRows& out) {
    const Compiled& c = compiled();
    Match ms(c.es.re), mt(c.et.re), mf(c.ef.re), ma(c.ea.re), mr(c.er.re);
    auto need = [&](std::size_t k, const FieldPattern& p, Match& m, std::string_view sector, const char* what) {
        if (k >= block.size() || !matches(p, block[k], m))
            fail("Error with Train Energy Summary, energy sector " + std::string(trim(sector)) + ": expected the " +
                 what + " line, found " + (k >= block.size() ? std::string("the end of the block") : quoted(block[k])));
    };
    // Lines before index 7 hold the heading.
    std::size_t k = 7;
    while (k < block.size()) {
        if (!matches(c.es, block[k], ms)) {
            ++k;
            continue;
        }
        std::string_view sector = ms.group("Energy_Sector");
        need(k + 3, c.et, mt, sector, "propulsion energy from third rail");
        need(k + 5, c.ef, mf, sector, "propulsion energy from flywheel");
        need(k + 7, c.ea, ma, sector, "auxiliary energy");
        need(k + 9, c.er, mr, sector, "regenerated energy");
        start_record(out, time);
        set_fields(out, c.es, ms);
        set_fields(out, c.et, mt);
        set_fields(out, c.ef, mf);
        set_fields(out, c.ea, ma);
        set_fields(out, c.er, mr);
        // Moves past the sector and its regenerated energy line.
        k += 10;
    }
}

void he_parser(LineSpan block, std::string_view time, PrintRows& uncontrolled, PrintRows& controlled) {
    const Compiled& c = compiled();
    Match mz(c.zone.re), mu(c.uncontrolled.re), mc(c.controlled.re);
    std::string_view zone;
    for (std::size_t k = 6; k < block.size(); ++k) {
        std::string_view line = block[k];
        if (matches(c.zone, line, mz)) {
            zone = mz.group("ZN");
            continue;
        }
        const FieldPattern* re = nullptr;
        Match* m = nullptr;
        PrintRows* out = nullptr;
        // The uncontrolled pattern is tried first; the controlled one runs only when it fails.
        if (matches(c.uncontrolled, line, mu)) {
            re = &c.uncontrolled, m = &mu, out = &uncontrolled;
        } else if (matches(c.controlled, line, mc)) {
            re = &c.controlled, m = &mc, out = &controlled;
        } else {
            continue;
        }
        // A null data pointer means no zone heading has matched yet.
        if (zone.data() == nullptr)
            fail("Error with Heat Sink Analysis: a zone line comes before any zone heading: " + quoted(line));
        start_record(*out, time);
        out->set(out->field("ZN"), zone);
        set_fields(*out, *re, *m);
    }
}

// Weights the positive and negative average dry bulb by the share of time the airflow runs in each
// direction. For example, 30 at 60 percent and 20 at 40 percent give (1800 + 800) / 100 = 26. A
// row stays NaN when a level or column is absent or no SA row matches.
Column calculate_average_dry_bulb(const Table& ST, const Table& SA) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(ST.rows(), kNaN);
    const char* needed_st[] = {"Average_Positive_Dry_Bulb", "Average_Negative_Dry_Bulb"};
    const char* needed_sa[] = {"Airflow_Direction_Positive", "Airflow_Direction_Negative"};
    bool complete = ST.has_level("Time") && ST.has_level("Segment") && SA.has_level("Time") && SA.has_level("Segment");
    for (const char* n : needed_st) complete = complete && ST.has_column(n);
    for (const char* n : needed_sa) complete = complete && SA.has_column(n);
    if (complete && ST.rows() > 0) {
        // One SA row per ST row, found by that row's Time and Segment; kNoRow where none matches.
        std::vector<std::size_t> rows = lookup_rows(SA, {&ST.level("Time"), &ST.level("Segment")});
        const Column& pos_t = ST.column(needed_st[0]);
        const Column& neg_t = ST.column(needed_st[1]);
        const Column& pos_p = SA.column(needed_sa[0]);
        const Column& neg_p = SA.column(needed_sa[1]);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r] == kNoRow) continue;
            out[r] = (pos_t.real(r) * pos_p.real(rows[r]) + neg_t.real(r) * neg_p.real(rows[r])) / 100.0;
        }
    }
    return Column::reals("Average_Dry_Bulb_KV", std::move(out));
}

}  // namespace detail

// Dispatches each heading in the block to its parser. The time read from the latest summary
// heading is kept for the train energy and heat sink blocks after it.
void sum_parser(const Lines& block_lines, std::string_view time, SummaryCollectors& collectors) {
    const Compiled& c = compiled();
    LineSpan block(block_lines);
    const std::size_t n = block.size();
    Match m(c.sum_time.re);
    std::size_t i = 0;
    while (i < n) {
        std::string_view line = block[i];
        if (is_empty_line(line)) {
            ++i;
            continue;
        }
        if (matches(c.sum_time, line, m)) {
            if (i + 1 == n) fail("Error with Summary of Simulation, Line " + std::to_string(i));
            // Reassigns the parameter, so later blocks get this time unless another summary
            // heading follows.
            time = m.group("Time");
            // The page runs up to the next line with a form feed (the
            // heading itself counts).
            std::size_t end = i;
            while (end < n && !has_form_feed(block[end])) ++end;
            detail::summary_of_simulation_parser(block.subspan(i, end - i), time, collectors);
            // Skips the form-feed line that ended the page.
            i = end + 1;
        } else if (matches(c.train_energy, line)) {
            if (i + 1 == n) fail("Error with Train Energny Summary, Line " + std::to_string(i));
            // The block goes on over pages whose first line repeats the heading.
            std::size_t end = n, next = n;
            // A form feed followed by a repeated heading continues the block; any other form feed
            // ends it. With no such break the block runs to the end.
            for (std::size_t j = i + 1; j < n; ++j) {
                if (!has_form_feed(block[j])) continue;
                if (j + 1 < n && matches(c.train_energy, block[j + 1])) continue;
                end = j;
                next = j + 1;
                break;
            }
            detail::te_parser(block.subspan(i, end - i), time, collectors.train_energy);
            i = next;
        } else if (matches(c.heat_sink, line)) {
            // The heat sink analysis takes the rest of the block, so the walk stops after it.
            detail::he_parser(block.subspan(i), time, collectors.uncontrolled, collectors.controlled);
            break;
        } else {
            ++i;
        }
    }
}

// Must be called after every sum_parser call for the file; it consumes the collectors and leaves
// them empty.
SummaryTables build_summary_tables(SummaryCollectors& collectors, std::string_view ses_version) {
    SummaryTables t;
    auto grouped = [](PrintRows& rows, const std::vector<std::string>& int_cols,
                      const std::vector<std::string>& index_cols) {
        Table out = rows.to_table(int_cols, index_cols);
        // Rows with the same index are added together; this is what folds the split records of one
        // segment back into one row.
        if (!out.blank()) out.group_sum_by_index();
        return out;
    };
    t.SA = grouped(collectors.segment, {"Segment"}, {"Time", "Segment"});
    sums_from_zero(t.SA);
    // Only IP files are scaled; any other ses_version leaves SA as read.
    if (ses_version == "IP") scale_ip_airflows(t.SA);

    t.ST = grouped(collectors.subsegment, {"Segment", "Sub"}, {"Time", "Segment", "Sub"});
    sums_from_zero(t.ST);
    // Runs after SA is built because the average needs SA's airflow direction shares.
    if (!t.ST.blank()) t.ST.add_column(detail::calculate_average_dry_bulb(t.ST, t.SA));

    t.PER = collectors.percentage.to_table();
    t.TES = collectors.train_energy.to_table({"Energy_Sector"}, {"Time", "Energy_Sector"});
    t.HSA = collectors.uncontrolled.to_table({"Segment", "Sub", "ZN"}, {"Time", "ZN", "Segment", "Sub"});
    t.ECS = collectors.controlled.to_table({"Segment", "Sub", "ZN"}, {"Time", "ZN", "Segment", "Sub"});

    t.SA.set_name("SA");
    t.ST.set_name("ST");
    t.PER.set_name("PER");
    t.TES.set_name("TES");
    t.HSA.set_name("HSA");
    t.ECS.set_name("ECS");
    // Clears the collectors so that a later read starts with empty stores.
    collectors.clear();
    return t;
}

}  // namespace kv
