#pragma once

namespace kv {
// The product's version text, shown in window titles and workbook properties.
inline constexpr const char* VERSION_NUMBER = "5K";
}  // namespace kv
