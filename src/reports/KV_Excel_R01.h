// The per-file results workbook.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// The long name of each sheet, found by the first three characters of the
// table's name (so that route tables such as SST-RT1 and SA-RT2 find the
// entry of their base table).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> SHEET_NAMES{{
    {"SSA", "Second-by-second Aerodynamic Data (SSA)"},
    {"SST", "Second-by-second Thermodynamic data (SST)"},
    {"SSP", "Second-by-second Section Preassure Change Data (SSP)"},
    {"TRA", "Second-by-second Train Data (TRA)"},
    {"SA", "Summary of Aerodynamic Data (SA)"},
    {"ST", "Summary of Thermodynamic Data (ST)"},
    {"PER", "Percentage of Time Temperature is Above (PER)"},
    {"TES", "Train Energy Summary (TES)"},
    {"HSA", "Heat Sink Analysis (for uncontrolled zones) (HSA)"},
    {"ECS", "Environmental Control System Load Estimates (ECS)"},
    {"SA-", "Summary of Aerodynamic Data (SA)"},
    {"ST-", "Summary of Thermodynamic Data (ST)"},
}};

// Writes one worksheet per table beside the output file. Every failure after
// the workbook has been named ends in a status line; only a failure to name
// the workbook (no `file_path` fact) reaches the caller.
void create_excel(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

}  // namespace kv
