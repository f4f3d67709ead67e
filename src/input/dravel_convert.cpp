// Unit conversion of workbook values between SI and IP while they are copied
// into the input table, keeping the precision the user typed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dravel_detail.h"

namespace kv::detail {

// Matches the text exactly and case-sensitively, so "si" or " SI" is rejected with a DravelError
// that quotes the text given.
SesVersion parse_ses_version(std::string_view text) {
    if (text == "SI") return SesVersion::SI;
    if (text == "IP") return SesVersion::IP;
    if (text == "SI_TO_IP") return SesVersion::SI_TO_IP;
    if (text == "IP_TO_SI") return SesVersion::IP_TO_SI;
    throw DravelError("the unit setting ses_version is \"" + std::string(text) +
                      "\"; it must be \"SI\", \"IP\", \"SI_TO_IP\" or \"IP_TO_SI\"");
}

// Built once on first use; each key names an SI unit then an IP unit, and multiplying an SI value
// by the factor gives the IP value, while a few entries such as R_air are constants that the code
// below reads directly.
const std::map<std::string_view, double>& si_conversion() {
    static const std::map<std::string_view, double> table = {
        {"C_F", 1.8},
        {"C_F_Increment", 1.8},
        {"C_F_Not_Zero", 0},
        {"J/kg-K_Btu/lb-F", 0.000238846},
        {"kPa_inhg", 0.2953},
        {"kg/m^3_lb/ft^3", 0.06242796},
        {"kg_lbs", 2.20462},
        {"kph_mph", 0.621371},
        {"m/s_fpm", 196.8504},
        {"m/s^2_mph/s", 2.236936},
        {"m^2/s_ft^2/hr", 38750.0775},
        {"m^2_ft^2", 10.7639},
        {"m^3/s_cfm", 2118.88},
        {"m_ft", 3.28084},
        {"mm_ft", 0.00328084},
        {"mm_in", 0.0393701},
        {"N-m^2_lbs-ft^2", 23.73},
        {"N_lbs", 0.224809},
        {"Pa_inwg", 0.00401463},
        {"tonnes_tons", 1.10231},
        {"W/m-K_Btu/ft-hr-F", 0.577789},
        {"W_Btu/hr", 3.41214},
        {"Rolling_C1", 0.20395356134295578},
        {"Rolling_C2", 0.224808815606383},
        {"Rolling_C3", 0.3282275711159737},
        {"Equivalent_Mass", 0.0033510261165647583},
        {"R_air", 287.058},
        {"Zero", 0},
    };
    return table;
}

// Each list gives one unit key per column of the block's row, where "1" means copy unchanged;
// Thrust_2_cfm, air_density and Zero are handled by name in convert_input_units rather than by a
// factor.
const UnitList& form_si_2_ip(std::string_view block_key) {
    static const std::map<std::string_view, UnitList> lists = {
        {"Form 1B", {"1", "1", "1"}},
        {"Form 1C", UnitList(8, "1")},
        {"Form 1D", UnitList(7, "1")},
        {"Form 1E", UnitList(8, "1")},
        {"Form 1F", {"C_F", "C_F", "kPa_inhg", "C_F", "C_F", "C_F", "C_F", "C_F_Increment"}},
        {"Form 1G", {"kg_lbs", "1", "1", "1", "1", "kph_mph", "1", "1"}},
        {"Form 1H", UnitList(5, "1")},
        {"Form_3A_2", {"m_ft", "m^2_ft^2", "m_ft", "1", "1"}},
        {"Form_3B_1", UnitList(8, "m_ft")},
        {"Form_3B_2", UnitList(8, "mm_ft")},
        {"Form_3D", {"1", "1", "1", "W_Btu/hr", "W_Btu/hr", "1", "1", "1"}},
        {"Form_3E", {"1", "1", "C_F", "C_F", "C_F"}},
        {"Form_3F",
         {"m_ft", "m_ft", "W/m-K_Btu/ft-hr-F", "m^2/s_ft^2/hr", "W/m-K_Btu/ft-hr-F", "m^2/s_ft^2/hr", "C_F"}},
        {"Form_4B", {"W_Btu/hr", "W_Btu/hr", "1", "1", "C_F", "m^2_ft^2"}},
        {"Form_5B", {"1", "1", "m^2_ft^2", "m/s_fpm", "C_F", "C_F", "C_F", "m_ft"}},
        {"Form_5D", {"m_ft", "m^2_ft^2", "m_ft", "1", "1", "1", "1"}},
        {"Form_6B", UnitList(6, "C_F_Not_Zero")},
        {"Form_7A", {"1", "1", "1", "1", "kg/m^3_lb/ft^3", "1", "m^3/s_cfm", "m^3/s_cfm"}},
        {"Form_7B", {"Pa_inwg", "m^3/s_cfm", "Pa_inwg", "m^3/s_cfm", "Pa_inwg", "m^3/s_cfm", "Pa_inwg", "m^3/s_cfm"}},
        {"Form_7C", {"Thrust_2_cfm", "1", "m/s_fpm", "1", "1", "air_density", "Zero"}},
        {"Form_8A_2", {"m_ft", "1", "1", "1", "1", "kph_mph", "1"}},
        {"Form_8C", {"m_ft", "m_ft", "1", "m_ft", "kph_mph", "1", "1", "1"}},
        {"Form_8D", {"m_ft", "1", "1"}},
        {"Form_8E", {"1", "kph_mph", "1", "1", "1"}},
        {"Form_8F_1", {"1", "m_ft"}},
        {"Form_9A", {"1", "1", "1", "1", "1", "1", "m_ft", "m^2_ft^2"}},
        {"Form_9B", {"m_ft", "1", "m^2_ft^2", "1", "1"}},
        {"Form_9C", {"W_Btu/hr", "W_Btu/hr", "W_Btu/hr", "W_Btu/hr", "1", "1"}},
        {"Form_9D_1", {"kg_lbs", "kg_lbs", "mm_in", "mm_in", "m^2_ft^2", "m^2_ft^2", "m^2_ft^2", "m^2_ft^2"}},
        {"Form_9D_2",
         {"1", "1", "J/kg-K_Btu/lb-F", "J/kg-K_Btu/lb-F", "C_F_Not_Zero", "C_F_Not_Zero", "m/s_fpm", "m/s_fpm"}},
        {"Form_9E", {"tonnes_tons", "1", "Rolling_C1", "Rolling_C2", "Rolling_C3", "Equivalent_Mass"}},
        {"Form_9F_1", {"1", "1", "1", "1", "mm_in", "mm_in"}},
        {"Form_9F_2", UnitList(5, "1")},
        {"Form_9G_1", UnitList(4, "kph_mph")},
        {"Form_9G_2", UnitList(4, "N_lbs")},
        {"Form_9G_3", UnitList(4, "1")},
        {"Form_9G_4", {"1"}},
        {"Form_9H_1", UnitList(5, "1")},
        {"Form_9H_2", {"1", "kph_mph", "1", "1", "1"}},
        {"Form_9I", {"kph_mph", "kph_mph", "1", "1", "1"}},
        {"Form_9J", {"m/s^2_mph/s", "m/s^2_mph/s", "kph_mph", "m/s^2_mph/s", "kph_mph", "m/s^2_mph/s"}},
        {"Form_9K", {"N-m^2_lbs-ft^2", "1", "1", "1", "1"}},
        {"Form_10", {"m_ft", "kph_mph", "1", "1", "C_F", "C_F", "1", "1"}},
        {"Form_11A", {"1", "1", "C_F", "C_F", "C_F", "C_F"}},
        {"Form_12", {"C_F_Increment", "1"}},
    };
    // map::at throws std::out_of_range for a block key that has no list, so callers must only pass
    // block names listed here.
    return lists.at(block_key);
}

// Rounds to a fixed number of places after the point, e.g. 67.999999 with 2 decimals becomes 68.0.
double round_to_decimals(double value, int decimals) {
    // printf rounds the exact binary value correctly; reading its text back
    // gives the nearest double to the rounded decimal.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::strtod(buf, nullptr);
}

namespace {

// Significant digits that a value shows when written with 15 significant digits.
int shown_significant_digits(double original) {
    // %.15g drops trailing zeros after the point, so 12.50 counts as "12.5"; leading zeros are
    // stripped, so 0.05 counts 1 digit, while 100 counts 3; zero gives 1.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", std::fabs(original));
    std::string s = buf;
    if (auto e = s.find_first_of("eE"); e != std::string::npos) s.erase(e);
    if (auto p = s.find('.'); p != std::string::npos) s.erase(p, 1);
    std::size_t first = s.find_first_not_of('0');
    s = first == std::string::npos ? std::string() : s.substr(first);
    return s.empty() ? 1 : static_cast<int>(s.size());
}

// %.*e with digits-1 decimals keeps exactly digits significant digits, e.g. 6.56168 with 3 digits
// prints 6.56e+00; zero and non-finite values pass through unchanged.
double round_to_sig_digits(double value, int digits) {
    if (value == 0 || !std::isfinite(value)) return value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, value);
    return std::strtod(buf, nullptr);
}

// A bool counts as a number, so true converts as 1.0 and false as 0.0.
bool is_numeric(const Value& v) { return v.is_number() || v.is_bool(); }
double numeric(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.as_number(); }

}  // namespace

// Keeps the precision the user typed plus additional digits: original 2 shows 1 digit, so with 2
// more 6.56168 rounds to 3 digits, giving 6.56.
double round_to_sig_digits_from_original(double value, double original, int additional) {
    if (value == 0) return 0;
    return round_to_sig_digits(value, shown_significant_digits(original) + additional);
}

// Flow is thrust over density times velocity, e.g. 600 N, 30 m/s, 1.2 kg/m^3 gives 16.667 m^3/s,
// or 35314.67 cfm; velocity 30 shows 2 digits, so 4 are kept, giving 35310.
double thrust_2_cfm(double thrust_N, double velocity_m_per_s, double density_kg_per_m3) {
    double flow_m3s = std::fabs(thrust_N / (density_kg_per_m3 * velocity_m_per_s));
    return round_to_sig_digits_from_original(flow_m3s * si_conversion().at("m^3/s_cfm"), velocity_m_per_s, 2);
}

// Turns fpm and cfm back into m/s and m^3/s and multiplies by density, giving newtons without any
// rounding.
double cfm_2_thrust(double airflow_cfm, double velocity_fpm, double density_kg_per_m3) {
    double velocity = velocity_fpm / si_conversion().at("m/s_fpm");
    double flow = airflow_cfm / si_conversion().at("m^3/s_cfm");
    return std::fabs(density_kg_per_m3 * velocity * flow);
}

// Ideal gas density P/(R T), with the factor 1000 turning kPa into Pa: 29.92 inHg is 101.32 kPa
// and 59 F is 288.15 K, giving about 1.2249 kg/m^3.
double ambient_density(double air_temperature_F, double barometric_pressure_inHg) {
    double pressure_kPa = barometric_pressure_inHg / si_conversion().at("kPa_inhg");
    double temperature_K = (air_temperature_F - 32) / 1.8 + 273.15;
    return pressure_kPa / si_conversion().at("R_air") / temperature_K * 1000;
}

std::vector<Value> convert_input_units(const std::vector<Value>& row_list, const UnitList& units, SesVersion version,
                                       std::optional<double> ambient) {
    // Only SI_TO_IP converts toward IP; every other version, including SI and IP, takes the
    // IP-to-SI direction.
    const bool to_ip = version == SesVersion::SI_TO_IP;
    std::vector<Value> out;
    out.reserve(row_list.size());
    bool jet_fan_line = false;
    for (std::size_t i = 0; i < row_list.size(); ++i) {
        const Value& v = row_list[i];
        // Columns past the end of the unit list are treated as "1" and copied unchanged.
        std::string_view u = i < units.size() ? units[i] : std::string_view("1");
        // Set before the pass-through test, so a text or empty density cell still marks the row as
        // a jet fan line.
        if (u == "air_density") jet_fan_line = true;
        if (v.is_text() || v.is_none() || u == "1") {
            out.push_back(v);
            continue;
        }
        // Values that are neither text, empty, number nor bool become a default-constructed Value.
        if (!is_numeric(v)) {
            out.emplace_back();
            continue;
        }
        double x = numeric(v);
        // A zero here stays the integer 0 instead of becoming 32 F or -17.78 C.
        if (u == "C_F_Not_Zero" && x == 0) {
            out.emplace_back(std::int64_t{0});
        } else if (u == "C_F" || u == "C_F_Not_Zero") {
            // 20 C becomes 68.00 F; in the other direction 68 F becomes 20.00 C.
            out.emplace_back(round_to_decimals(to_ip ? x * 1.8 + 32 : (x - 32) / 1.8, 2));
        } else if (u == "Thrust_2_cfm") {
            // One jet fan line: the thrust, the velocity third, the air density sixth.
            auto number_at = [&](std::size_t k, const char* what) {
                if (k >= row_list.size() || !is_numeric(row_list[k]))
                    throw ConversionError(k, std::string("the jet fan's ") + what + " is not a number");
                return numeric(row_list[k]);
            };
            // The velocity is read raw from the input row, in m/s when going to IP and in fpm when
            // going to SI; a missing or non-numeric value throws with column index 2.
            double velocity = number_at(2, "velocity");
            if (to_ip) {
                double density = number_at(5, "air density");
                if (velocity == 0 || density == 0)
                    throw ConversionError(velocity == 0 ? 2 : 5,
                                          std::string("the jet fan's ") + (velocity == 0 ? "velocity" : "air density") +
                                              " is 0, so its thrust cannot be turned into a flow");
                out.emplace_back(thrust_2_cfm(x, velocity, density));
            } else {
                // IP to SI needs the ambient density from the caller, since IP jet fan lines carry
                // no density of their own.
                if (!ambient) throw ConversionError(i, "the ambient air density is not known");
                out.emplace_back(cfm_2_thrust(x, velocity, *ambient));
            }
        } else if (u == "air_density") {
            out.emplace_back();  // SI_TO_IP: IP jet fan lines carry no density
        } else if (u == "Zero") {
            out.emplace_back(std::int64_t{0});
        } else {
            // Unit names not in the table use factor 1, but the value is still rounded to the
            // original's precision plus two digits; C_F_Increment scales without the 32 offset, so
            // a 5 C increment becomes 9 F.
            auto it = si_conversion().find(u);
            double factor = it == si_conversion().end() ? 1.0 : it->second;
            out.emplace_back(round_to_sig_digits_from_original(to_ip ? x * factor : x / factor, x, 2));
        }
    }
    // The empty value written for the density column is replaced here, and anything after the
    // sixth column is dropped.
    if (jet_fan_line && !to_ip) {
        // IP to SI: the first five values, then the ambient density, then nothing.
        if (!ambient) throw ConversionError(5, "the ambient air density is not known");
        // Pads a short row with default Values so that index 5 exists before it is assigned.
        out.resize(std::max<std::size_t>(out.size(), 6));
        out[5] = Value(*ambient);
        out.resize(6);
    }
    return out;
}

}  // namespace kv::detail
