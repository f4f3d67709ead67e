// Header fill colours of the results workbooks: the colour tells the reader
// in which unit system the results are shown.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// Header fill colours (0xRRGGBB): results in the unit system they were read
// in, results converted from IP to SI, and results converted from SI to IP.
inline constexpr std::uint32_t HEADER_FILL_AS_READ = 0xF07F09;     // orange
inline constexpr std::uint32_t HEADER_FILL_SI_FROM_IP = 0x4BACC6;  // blue
inline constexpr std::uint32_t HEADER_FILL_IP_FROM_SI = 0x8064A2;  // purple

// The header fill colour for results whose `ses_version` is the given text
// (empty when the fact is absent).
inline std::uint32_t header_fill_colour(std::string_view ses_version) {
    if (ses_version == "SI from IP") return HEADER_FILL_SI_FROM_IP;
    if (ses_version == "IP from SI") return HEADER_FILL_IP_FROM_SI;
    return HEADER_FILL_AS_READ;
}

}  // namespace kv
