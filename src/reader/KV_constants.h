// Unit labels of every result column and the IP-to-SI factors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KV_version.h"

namespace kv {

// The degree sign used in temperature labels (U+00B0, UTF-8).
inline constexpr const char* DEGREE_SYMBOL = "\xC2\xB0";

struct UnitLabels {
    std::string_view si;
    std::string_view ip;
};

// The SI and IP unit labels of a result column, looked up by name alone
// (whatever table it is in); nothing for a column without units.
std::optional<UnitLabels> column_units(std::string_view column);

// Number of columns that have unit labels.
std::size_t column_units_count();

// The factor that turns a value in the given IP unit into SI; nothing when
// the unit has no factor (temperatures, humidities, equal labels).
std::optional<double> ip_to_si_factor(std::string_view ip_label);

// The unit label a writer shows for a column: IP labels when `ses_version`
// is "IP" or "IP from SI", SI labels otherwise (also when it is unknown).
std::optional<std::string_view> unit_label(std::string_view column, std::string_view ses_version);

}  // namespace kv
