/*
 * Builds the fixed style tables on first use and hands out references to them. Each colour becomes
 * a value setting holding the hex text, followed by a THEMEGUARD(RGB(...)) formula setting for the
 * same cell. A fill puts a FillPattern setting before its colour. Styles are keyed by MapKey: text
 * statuses, and for fan directions the whole numbers 1 and -1.
 */
#include "KV_visio_settings.h"

namespace kv {

namespace {

// A colour written both as its value and as the formula that keeps it when
// the user changes the drawing's theme.
Style colour(const char* cell, const char* hex, const char* rgb) {
    // Example: colour("LineColor", "#FF0000", "255,0,0") gives {LineColor, V, #FF0000} then
    // {LineColor, F, THEMEGUARD(RGB(255,0,0))}.
    return {{cell, "V", hex}, {cell, "F", std::string("THEMEGUARD(RGB(") + rgb + "))"}};
}

Style fill(const char* pattern, const char* hex, const char* rgb) {
    Style s{{"FillPattern", "V", pattern}};
    for (Setting& c : colour("FillForegnd", hex, rgb)) s.push_back(std::move(c));
    return s;
}

StyleGroup make_damper_settings() {
    StyleGroup g;
    g.set(MapKey{"CLOSED"}, colour("LineColor", "#FF0000", "255,0,0"));
    g.set(MapKey{"OPEN"}, colour("LineColor", "#ffffff", "255,255,255"));
    g.set(MapKey{"STATUS?"}, colour("LineColor", "#ffff00", "255,255,0"));
    return g;
}

StyleGroup make_fan_settings() {
    StyleGroup g;
    g.set(MapKey{"on"}, fill("1", "#00b050", "0,176,80"));
    g.set(MapKey{"off"}, fill("0", "#ffffff", "255,255,255"));
    // "unknown" keeps pattern 1 with the white of "off", whose pattern is 0.
    g.set(MapKey{"unknown"}, fill("1", "#ffffff", "255,255,255"));
    g.set(MapKey{std::int64_t{1}}, Style{{"BeginArrow", "V", "1"}, {"EndArrow", "V", "0"}});
    g.set(MapKey{std::int64_t{-1}}, Style{{"BeginArrow", "V", "0"}, {"EndArrow", "V", "1"}});
    g.set(MapKey{"fan_arrow_off"}, Style{{"BeginArrow", "V", "0"}, {"EndArrow", "V", "0"}});
    return g;
}

StyleGroup make_jet_fan_power() {
    StyleGroup g;
    g.set(MapKey{"on"}, colour("FillForegnd", "#00b050", "0,176,80"));
    g.set(MapKey{"off"}, colour("FillForegnd", "#ffffff", "255,255,255"));
    return g;
}

}  // namespace

const StyleGroup& damper_settings() {
    // Built on the first call; C++11 makes this static initialisation thread-safe, and the
    // reference stays valid for the program's life.
    static const StyleGroup g = make_damper_settings();
    return g;
}

const StyleGroup& fan_settings() {
    static const StyleGroup g = make_fan_settings();
    return g;
}

const StyleGroup& jet_fan_power() {
    static const StyleGroup g = make_jet_fan_power();
    return g;
}

const Style& line_black() {
    static const Style s = colour("LineColor", "#000000", "0,0,0");
    return s;
}

const Style& line_white() {
    static const Style s = colour("LineColor", "#ffffff", "255,255,255");
    return s;
}

std::string_view train_fire_values(std::optional<bool> flag) {
    if (!flag) return "0.75";
    return *flag ? "0" : "1";
}

}  // namespace kv
