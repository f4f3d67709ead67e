// The styles that the diagram writes into template shapes: which ShapeSheet
// cells get which value or formula for a damper status, a fan status or
// direction, a jet fan status and a line colour, and the transparency of the
// fire and train symbols.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KV_value.h"

namespace kv {

// One cell write: the ShapeSheet cell name (N), the attribute written ("V"
// for the value, "F" for the formula) and the text written into it.
struct Setting {
    std::string cell;
    std::string attribute;
    std::string value;
    bool operator==(const Setting&) const = default;
};

// Settings applied in order. A value setting followed by a formula setting
// of the same cell completes one cell.
using Style = std::vector<Setting>;

// Styles by key: texts such as "OPEN" or "on", whole numbers for the fan
// directions.
using StyleGroup = OrderedMap<MapKey, Style>;

// Damper line colours by damper status: "CLOSED" red, "OPEN" white,
// "STATUS?" (no damper entry for the segment) yellow.
const StyleGroup& damper_settings();
// Fan blade fills by fan status ("on", "off", "unknown") and centre-line
// arrowheads by direction (1 exhaust, -1 supply, "fan_arrow_off").
const StyleGroup& fan_settings();
// Jet fan shell fills by status ("on", "off").
const StyleGroup& jet_fan_power();
const Style& line_black();
const Style& line_white();

// Transparency of the fire and train symbols: a set flag shows the symbol
// ("0"), a clear flag hides it ("1"), an unknown one shows it faint ("0.75").
std::string_view train_fire_values(std::optional<bool> flag);

}  // namespace kv
