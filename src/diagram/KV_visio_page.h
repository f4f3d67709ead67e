// Rewriting one page part of a diagram template: the header texts and every
// shape that carries one of the recognised user rows.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "KV_diagram_error.h"
#include "KV_results.h"
#include "KV_status.h"

namespace kv {

// Status lines for a shape of a kind that could not be updated.
inline constexpr std::string_view kDamperFailure = "Error Updating Damper";
inline constexpr std::string_view kFanFailure = "Error Updating Fan";
inline constexpr std::string_view kJetFanFailure = "Error Updating Jet Fan";
inline constexpr std::string_view kAirflowFailure = "Error updating airflow_ZP02";
inline constexpr std::string_view kVelocityFailure = "Error Updating velocity_ZP02";
inline constexpr std::string_view kTemperatureFailure = "Error Updating Temperature";
inline constexpr std::string_view kTunnelSegmentFailure = "Error Updating Tunnel Segment";
inline constexpr std::string_view kPressureFailure = "Error Updating Pressure Segment";

// The name that the header shape ZP01_SimNam shows: the output file's stem,
// with "_SI" or "_IP" for results converted to those units. Reports "Error
// checking SES version" and gives the stem when the results do not say
// their units.
std::string simulation_name(const std::string& stem, const Meta& meta, StatusSink* gui);

// Applies every update of one page part to its parsed tree: the simulation
// name and header texts, then the eight kinds of user rows in order, each shape
// under its own guard (one status line per failed shape, the next shape still
// updated). `stem` is the output file's stem, `time` the chosen time.
// Throws for the failures that abandon the diagram.
void update_page(pugi::xml_document& page, const Data& data, const std::string& stem, double time, const Meta& meta,
                 StatusSink* gui);

}  // namespace kv
