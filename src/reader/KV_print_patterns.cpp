#include "KV_print_patterns.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace kv {

namespace {

struct PatternText {
    PrintKey key;
    std::string_view name;
    std::string_view text;
};

// Every pattern is matched at the start of a line that keeps its final line
// feed. Notes on the places where they are more lenient than SES's usual
// layout:
//  - time: SES writes the time in a fixed field right after "TIME"; from
//    100000 s on the field is full and no blank separates it from "TIME",
//    so the number may follow "TIME" directly. The first alternative is
//    tried first, so every line that has a separator reads as it always did.
//  - abb_segment_1: airflows of 0.0 to 9.9 are printed behind 12 blanks.
//  - train_sup: heat values of stopped trains print as "-0.000", so every
//    real-valued field may carry a minus sign.
constexpr PatternText kPatterns[] = {
    {PrintKey::time, "time", R"re(TIME(?:.\s+|\s*)(?P<Time>\d+.\d{2}).+SECONDS.+TRAIN)re"},
    {PrintKey::p_data, "p_data", R"re((\s{3,5}(?P<Section>\d{1,3})\s{1,5}(?P<Pressure_Change>-?\d*\.\d{3,5})))re"},
    {PrintKey::detail_segment_1, "detail_segment_1",
     R"re((\s{9,}\d+\s-(?P<Segment>\s{0,2}\d+)+\s-\s+(?P<Sub>\s{0,2}\d+)\s{1,12})re"
     R"re((?:(?P<Sensible>-?\d+\.\d+)\s+(?P<Latent>-?\d+\.\d+)\s+|\s{28,}))re"
     R"re((?P<Air_Temp>-?\d+\.\d+)\s+(?P<Humidity>-?\d+\.\d+)\s+)re"
     R"re((?:(?P<Airflow>-?\d+\.\d+)\s+(?P<Air_Velocity>-?\d+\.\d+)\s?|\s?)))re"},
    {PrintKey::abb_segment_1, "abb_segment_1",
     R"re((^\s{2,4}\d{1,3}\s-\s{0,2}(?P<Segment>\d+)\s{1,12}(?P<Airflow>-?\d+\.\d+)\s{1,6})re"
     R"re((?P<Air_Velocity>-?\d+\.\d+)\s{1,8}(?P<Air_Temp>-?\d+\.\d+)\s{1,8}\s?))re"},
    // Section, segment, airflow and velocity, and nothing after them.
    {PrintKey::aero_segment, "aero_segment",
     R"re((\s{2,4}\d{1,3}\s-\s{0,2}(?P<Segment>\d+)\s+(?P<Airflow>-?\d+\.\d+)\s+(?P<Air_Velocity>-?\d+\.\d+)\s*$))re"},
    {PrintKey::wall, "wall",
     R"re((\s*\d+\s-(?P<Segment>\s{0,2}\d+)+\s-\s+(?P<Sub>\s{0,2}\d+)\s{1,13}(?P<Wall_Temp>-?\d+\.\d+)\s{1,17})re"
     R"re((?P<Convection_to_Wall>-?\d+\.\d+)\s{1,17}(?P<Radiation_to_Wall>-?\d+\.\d+)$))re"},
    {PrintKey::train, "train",
     R"re((\s{0,2}(?P<Train_Number>\d+)\s+(?P<Route_Number>\d+)\s?(?P<Train_Type_Number>\d+)\s+)re"
     R"re((?P<Location>\d+\.\d*)\s+(?P<Speed>-?\d+\.\d*)\s+(?P<Accel>-?\d+\.\d*)\s+(?P<Air_Drag>-?\d+\.\d*)\s+)re"
     R"re((?P<Air_Drag_Coeff>-?\d+\.\d*)\s+(?P<Tractive_Effort>-?\d+\.\d*)\s+(?P<Motor_Current>-?\d+\.\d*)\s+)re"
     R"re((?P<Line_Current>-?\d+\.\d*)\s+(?P<Fly_Wheel>-?\d+\.\d*)\s+((?P<Motor_Eff>-?\d+\.\d*)\s+|\s+))re"
     R"re((?P<Grid_Temp_Accel>-?\d+\.\d*)\s+(?P<Grid_Temp_Decel>-?\d+\.\d*)\s+(?P<Heat_Gen>-?\d+\.\d*)\s+)re"
     R"re((?P<Heat_Reject>-?\d+\.\d*)))re"},
    {PrintKey::train_sup, "train_sup",
     R"re((\s*(?P<Train_Number>\d+)\s+(?P<Route_Number>\d+)\s?(?P<Train_Type_Number>\d+)\s+(?P<Mode>\d+)\s+)re"
     R"re((?P<Auxilaries>-?\d+\.)\s+(?P<Propulsion_3rd_Rail>-?\d+\.)\s+(?P<Regenerated_3rd_Rail>-?\d+\.)\s+)re"
     R"re((?P<From_Flywheel_TRA>-?\d+\.)\s+(?P<Accel_Grid>-?\d+\.\d+)\s+(?P<Decel_Grid>-?\d+\.\d+)\s+)re"
     R"re((?P<Mech>-?\d+\.\d+)\s+(?P<Propul_Sens>-?\d+\.\d+)\s+(?P<Aux_Sens>-?\d+\.\d+)\s+)re"
     R"re((?P<Aux_Latent>-?\d+\.\d+)\n))re"},
    {PrintKey::sum_time, "sum_time",
     R"re(\s{31}SUMMARY OF SIMULATION FROM\s+\d+\.\d+\sTO\s+(?P<Time>\d+.\d{2})\sSECONDS)re"},
    {PrintKey::fluid, "fluid",
     R"re((\s{15,}\d+\s-\s{0,2}(?P<Segment>\d+)+\s-\s+(?P<Sub>\s{0,2}\d+)\s{5,15})re"
     R"re((?P<Working_Fluid_Temp>-?\d+\.\d+)\s{5,22}(?P<Heat_Absorbed_by_Pipe>-?\d+\.\d+)))re"},
};
static_assert(std::size(kPatterns) == kPrintKeyCount);

const PatternText& entry(PrintKey key) {
    const PatternText& e = kPatterns[static_cast<std::size_t>(key)];
    if (e.key != key) throw std::logic_error("print pattern table out of order");
    return e;
}

const std::array<std::unique_ptr<Regex>, kPrintKeyCount>& compiled() {
    static const std::array<std::unique_ptr<Regex>, kPrintKeyCount> all = [] {
        std::array<std::unique_ptr<Regex>, kPrintKeyCount> out;
        for (std::size_t i = 0; i < kPrintKeyCount; ++i) out[i] = std::make_unique<Regex>(kPatterns[i].text);
        return out;
    }();
    return all;
}

}  // namespace

std::string_view print_key_name(PrintKey key) { return entry(key).name; }

std::string_view print_pattern_text(PrintKey key) { return entry(key).text; }

const Regex& print_pattern(PrintKey key) {
    entry(key);
    return *compiled()[static_cast<std::size_t>(key)];
}

const Regex& print_pattern(std::string_view name) {
    for (const PatternText& e : kPatterns)
        if (e.name == name) return print_pattern(e.key);
    throw std::out_of_range("no print pattern named '" + std::string(name) + "'");
}

const std::vector<PrintKey>& print_table_keys() {
    static const std::vector<PrintKey> keys = {PrintKey::time,          PrintKey::p_data,   PrintKey::detail_segment_1,
                                               PrintKey::abb_segment_1, PrintKey::wall,     PrintKey::train,
                                               PrintKey::train_sup,     PrintKey::sum_time, PrintKey::fluid};
    return keys;
}

const Regex& ambient_temperature_pattern() {
    static const Regex re(R"re(AMBIENT AIR DRY-BULB TEMPERATURE\s+(?P<ambient_temperature>-?\d+.\d)\s+DEG)re");
    return re;
}

const Regex& temperature_option_pattern() {
    static const Regex re(R"re(\s{28}TEMPERATURE / HUMIDITY SIMULATION OPTION\s+(?P<temperature_option>\d))re");
    return re;
}

}  // namespace kv
