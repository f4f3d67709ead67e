// The print patterns: one regular expression per kind of line in the
// time-stamped prints of an SES output file, compiled once.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "KV_regex.h"

namespace kv {

// The kinds of print line, in the order in which the reader tries them.
// `aero_segment` is the segment line of runs simulated without temperatures
// (temperature/humidity option 0); it is only used for such files and is
// tried right after `abb_segment_1`.
enum class PrintKey : std::size_t {
    time,
    p_data,
    detail_segment_1,
    abb_segment_1,
    aero_segment,
    wall,
    train,
    train_sup,
    sum_time,
    fluid,
};
inline constexpr std::size_t kPrintKeyCount = 10;

// The key's name ("time", "p_data", ...).
std::string_view print_key_name(PrintKey key);

// The compiled pattern of a kind of print line.
const Regex& print_pattern(PrintKey key);
// By name; throws std::out_of_range for an unknown name.
const Regex& print_pattern(std::string_view name);
// The pattern text as compiled.
std::string_view print_pattern_text(PrintKey key);

// The nine patterns of the print table, in their order (without the
// aerodynamic-only segment line).
const std::vector<PrintKey>& print_table_keys();

// Patterns of the file header that the driver reads.
// "AMBIENT AIR DRY-BULB TEMPERATURE ... DEG" (Form 1F), field ambient_temperature.
const Regex& ambient_temperature_pattern();
// The temperature/humidity simulation option of Form 1C, field temperature_option.
const Regex& temperature_option_pattern();

}  // namespace kv
