// Cell formats and header colours shared by the workbooks Kelvane writes.
#pragma once

#include <cstdint>
#include <string_view>

#include <xlsxwriter.h>

namespace kv {

// Header fill colours (0xRRGGBB): results in the unit system they were read
// in, results converted from IP to SI, and results converted from SI to IP.
inline constexpr std::uint32_t HEADER_FILL_AS_READ = 0xF07F09;     // orange
inline constexpr std::uint32_t HEADER_FILL_SI_FROM_IP = 0x4BACC6;  // blue
inline constexpr std::uint32_t HEADER_FILL_IP_FROM_SI = 0x8064A2;  // purple

// The header fill colour for results whose `ses_version` is the given text
// (empty when the fact is absent).
std::uint32_t header_fill_colour(std::string_view ses_version);

// The formats of one results workbook. The workbook owns them.
struct ResultsFormats {
    lxw_format* title = nullptr;         // bold: the four title labels
    lxw_format* index_header = nullptr;  // bold and filled: index level names in the header row
    lxw_format* value_header = nullptr;  // bold and filled: the header row as a whole
    lxw_format* index_values = nullptr;  // bold: the index columns as a whole
    lxw_format* units = nullptr;         // centred: the unit texts
    lxw_format* table_index = nullptr;   // bold, thin border, centred, top: each index value cell
};

// Adds the formats to the workbook; throws std::runtime_error when
// libxlsxwriter cannot make one.
ResultsFormats add_results_formats(lxw_workbook* workbook, std::uint32_t header_fill);

}  // namespace kv
