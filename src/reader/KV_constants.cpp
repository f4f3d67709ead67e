/*
 * Holds one fixed table giving each result column its SI and IP unit label, and a second giving
 * the factor that turns a value in an IP unit into SI. column_units scans the first table by exact
 * column name, unit_label picks that entry's IP or SI label from the file's ses_version, and
 * ip_to_si_factor scans the second table by IP label. Both tables are built at compile time and
 * never written, so the lookups share no changing state and need no order of calls.
 */
#include "KV_constants.h"

#include <array>
#include <utility>

namespace kv {

namespace {

// The letter is kept as a separate literal because a C or F written right after the hex escape
// would be read as part of the escape; DEG_F below does the same.
#define DEG_C  \
    "\xC2\xB0" \
    "C"
#define DEG_F  \
    "\xC2\xB0" \
    "F"

// One row of the unit table. The views refer to string literals, which live for the whole program,
// so the UnitLabels built from them stay valid. Where si and ip are equal ("#", "%", "amps"), the
// column has nothing to convert.
struct Entry {
    std::string_view column;
    std::string_view si;
    std::string_view ip;
};

// Grouped by label pair.
constexpr Entry kColumnUnits[] = {
    {"Airflow", "m^3/s", "kcfm"},
    {"Actual_Airflow_KV", "m^3/s", "kcfm"},
    {"Max_Airflow", "m^3/s", "kcfm"},
    {"Min_Airflow", "m^3/s", "kcfm"},
    {"Average_Positive_Airflow", "m^3/s", "kcfm"},
    {"Average_Negative_Airflow", "m^3/s", "kcfm"},

    {"Air_Velocity", "m/s", "fpm"},
    {"Max_Velocity", "m/s", "fpm"},
    {"Min_Velocity", "m/s", "fpm"},
    {"Average_Velocity_Positive", "m/s", "fpm"},
    {"Average_Velocity_Negative", "m/s", "fpm"},
    {"Outflow_Velocity_Exceedance", "m/s", "fpm"},

    {"Buoyancy", "Pa", "IN. WG"},
    {"Pressure_Change", "Pa", "IN. WG"},

    {"Segment", "#", "#"},
    {"Sub", "#", "#"},
    {"Section", "#", "#"},
    {"Train_Number", "#", "#"},
    {"Route_Number", "#", "#"},
    {"Train_Type_Number", "#", "#"},
    {"Air_Drag_Coeff", "#", "#"},
    {"Mode", "#", "#"},
    {"Energy_Sector", "#", "#"},
    {"ZN", "#", "#"},

    {"Sensible", "W", "Btu/s"},
    {"Latent", "W", "Btu/s"},

    {"Air_Temp", DEG_C, DEG_F},
    {"Wall_Temp", DEG_C, DEG_F},
    {"Working_Fluid_Temp", DEG_C, DEG_F},
    {"Grid_Temp_Accel", DEG_C, DEG_F},
    {"Grid_Temp_Decel", DEG_C, DEG_F},
    {"Max_Dry_Bulb", DEG_C, DEG_F},
    {"Min_Dry_Bulb", DEG_C, DEG_F},
    {"Average_Positive_Dry_Bulb", DEG_C, DEG_F},
    {"Average_Negative_Dry_Bulb", DEG_C, DEG_F},
    {"Average_Dry_Bulb_KV", DEG_C, DEG_F},
    {"T1", DEG_C, DEG_F},
    {"T2", DEG_C, DEG_F},
    {"T3", DEG_C, DEG_F},
    {"T4", DEG_C, DEG_F},
    {"T5", DEG_C, DEG_F},
    {"T6", DEG_C, DEG_F},
    {"Morning_Wall_Temp", DEG_C, DEG_F},
    {"Evening_Wall_Temp", DEG_C, DEG_F},
    {"Morning_Air_Temp", DEG_C, DEG_F},
    {"Evening_Air_Temp", DEG_C, DEG_F},

    {"Humidity", "kg/kg", "lb/lb"},
    {"Max_Humidity", "kg/kg", "lb/lb"},
    {"Min_Humidity", "kg/kg", "lb/lb"},
    {"Average_Humidity", "kg/kg", "lb/lb"},
    {"Morning_Humidity", "kg/kg", "lb/lb"},
    {"Evening_Humidity", "kg/kg", "lb/lb"},

    {"Convection_to_Wall", "W", "Btu/h"},
    {"Radiation_to_Wall", "W", "Btu/h"},
    {"Heat_Absorbed_by_Pipe", "W", "Btu/h"},
    {"Train_Propulsion_and_Braking_Heat", "W", "Btu/h"},
    {"Train_Aux_and_Passenger_Sensible", "W", "Btu/h"},
    {"Train_Aux_and_Passenger_Latent", "W", "Btu/h"},
    {"Steady_State_Heat_Sensible", "W", "Btu/h"},
    {"Steady_State_Heat_Latent", "W", "Btu/h"},
    {"Unsteady_State_Heat_Sensible", "W", "Btu/h"},
    {"Unsteady_State_Heat_Latent", "W", "Btu/h"},
    {"Environental_Control_System_Sensible", "W", "Btu/h"},
    {"Environental_Control_System_Latent", "W", "Btu/h"},
    {"Cooling_Pipes_Sensible", "W", "Btu/h"},
    {"Cooling_Pipes_Latent", "W", "Btu/h"},
    {"Heat_Sink", "W", "Btu/h"},
    {"Trains_and_Misc_Sensible", "W", "Btu/h"},
    {"Trains_and_Misc_Latent", "W", "Btu/h"},
    {"Steady_State_Sensible", "W", "Btu/h"},
    {"Steady_State_Latent", "W", "Btu/h"},
    {"Heat_Sink_Sensible", "W", "Btu/h"},
    {"Airflow_Sensible", "W", "Btu/h"},
    {"Airflow_Latent", "W", "Btu/h"},
    {"EC_Sensible", "W", "Btu/h"},
    {"EC_Latent", "W", "Btu/h"},
    {"EC_Requirement_Sensible", "W", "Btu/h"},
    {"EC_Requirement_Latent", "W", "Btu/h"},
    {"EC_Requirement_Total", "W", "Btu/h"},

    {"Heat_Transfer_Coeff", "W/m^2-K", "Btu/h-ft^2-F"},

    {"Location", "m", "ft"},
    {"Train_Length_KV", "m", "ft"},

    {"Speed", "kph", "mph"},
    {"Accel", "m/s^2", "mph/s"},
    {"Air_Drag", "kN", "lbs"},
    {"Tractive_Effort", "N/motor", "lbs/motor"},

    {"Motor_Current", "amps", "amps"},
    {"Line_Current", "amps", "amps"},
    {"Fly_Wheel", "rpm", "rpm"},

    {"Motor_Eff", "%", "%"},
    {"Airflow_Direction_Positive", "%", "%"},
    {"Airflow_Direction_Negative", "%", "%"},
    {"Percentage_of_Velocity_Exceedance", "%", "%"},
    {"Percentage_Above_T1", "%", "%"},
    {"Percentage_Above_T2", "%", "%"},
    {"Percentage_Above_T3", "%", "%"},
    {"Percentage_Above_T4", "%", "%"},
    {"Percentage_Above_T5", "%", "%"},
    {"Percentage_Above_T6", "%", "%"},
    {"Percentage_Above_TA_1", "%", "%"},
    {"Percentage_Above_TA_2", "%", "%"},
    {"Percentage_Above_TA_3", "%", "%"},
    {"Percentage_Above_TA_4", "%", "%"},
    {"Percentage_Above_TA_5", "%", "%"},
    {"Percentage_Above_TA_6", "%", "%"},

    {"Heat_Gen", "W/m", "Btu/s-ft"},
    {"Heat_Reject", "W/m", "Btu/s-ft"},
    {"Propul_Sens", "W/m", "Btu/s-ft"},
    {"Aux_Sens", "W/m", "Btu/s-ft"},
    {"Aux_Latent", "W/m", "Btu/s-ft"},

    {"Auxilaries", "kW/train", "kW/train"},
    {"Propulsion_3rd_Rail", "kW/train", "kW/train"},
    {"Regenerated_3rd_Rail", "kW/train", "kW/train"},
    {"From_Flywheel_TRA", "kW/train", "kW/train"},

    {"Accel_Grid", "kW/train", "Btu/s-train"},
    {"Decel_Grid", "kW/train", "Btu/s-train"},
    {"Mech", "kW/train", "Btu/s-train"},
    {"Propul_Sens_per_Train_KV", "kW/train", "Btu/s-train"},
    {"Aux_Sens_per_Train_KV", "kW/train", "Btu/s-train"},
    {"Aux_Latent_per_Train_KV", "kW/train", "Btu/s-train"},
    {"Calculated_Energy_KV", "kW/train", "Btu/s-train"},

    {"Max_Airflow_Time", "seconds", "second"},
    {"Min_Airflow_Time", "seconds", "second"},
    {"Max_Velocity_Time", "seconds", "second"},
    {"Min_Velocity_Time", "seconds", "second"},
    {"Max_Dry_Bulb_Time", "seconds", "second"},
    {"Min_Dry_Bulb_Time", "seconds", "second"},
    {"Max_Humidity_Time", "seconds", "second"},
    {"Min_Humidity_Time", "seconds", "second"},

    {"From_Third_Rail", "KWh", "KWh"},
    {"From_Flywheel", "KWh", "KWh"},
    {"Auxiliary_Energy", "KWh", "KWh"},
    {"Regenerated_Energy_to_Third_Rail", "KWh", "KWh"},
};

// Keyed by IP label: an IP value times its factor gives the SI value, e.g. 10 ft times 0.3048 is
// 3.048 m. Temperature and humidity labels have no entry here, so the conversion treats
// temperatures by formula and leaves humidities alone.
constexpr std::pair<std::string_view, double> kIpToSi[] = {
    {"Btu/h", 0.2930711},   {"Btu/s", 1055.056},        {"Btu/s-train", 1.055056},
    {"Btu/s-ft", 3463.123}, {"Btu/h-ft^2-F", 5.678263}, {"fpm", 0.00508},
    {"ft", 0.3048},         {"IN. WG", 249.08976},      {"kcfm", 0.471947},
    {"lbs", 0.004448222},   {"lbs/motor", 4.448222},    {"mph", 1.609344},
    {"mph/s", 0.447},
};

}  // namespace

// Linear scan with exact, case-sensitive comparison, and the first equal name wins. A column
// without an entry, such as Time, gives nothing.
std::optional<UnitLabels> column_units(std::string_view column) {
    for (const Entry& e : kColumnUnits)
        if (e.column == column) return UnitLabels{e.si, e.ip};
    return std::nullopt;
}

// Taken from the array itself, so the count follows any row added to the table.
std::size_t column_units_count() { return std::size(kColumnUnits); }

// Only IP labels are keys, so an SI label such as "m" gives nothing.
std::optional<double> ip_to_si_factor(std::string_view ip_label) {
    for (const auto& [label, factor] : kIpToSi)
        if (label == ip_label) return factor;
    return std::nullopt;
}

// Example: Air_Temp with "IP from SI" gives the DEG_F label, and with "SI from IP" or an empty
// version it gives DEG_C. A column without an entry gives nothing whatever the version.
std::optional<std::string_view> unit_label(std::string_view column, std::string_view ses_version) {
    auto u = column_units(column);
    if (!u) return std::nullopt;
    // A file converted to SI ("SI from IP") and any unrecognised version fall to the SI label.
    bool ip = ses_version == "IP" || ses_version == "IP from SI";
    return ip ? u->ip : u->si;
}

}  // namespace kv
