// A parser for literal maps such as {'file_type': 'output_file', 'simtime': -1}.
// It accepts texts, numbers, True/False/None, lists, tuples and nested maps
// with quoted keys, and never evaluates anything.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KV_value.h"

namespace kv {

class LiteralError : public std::runtime_error {
public:
    LiteralError(std::size_t position, std::string problem);
    // Position of the problem in characters, counted from 1.
    std::size_t position() const { return position_; }
    const std::string& problem() const { return problem_; }

private:
    std::size_t position_;
    std::string problem_;
};

struct LiteralLimits {
    std::size_t max_input_bytes = 1u << 20;  // 1 MiB of settings is already absurd
    std::size_t max_depth = 100;
    std::size_t max_text_chars = 32767;  // the longest path any platform accepts
};

// Parses one literal value; throws LiteralError.
Value parse_literal(std::string_view text, const LiteralLimits& limits = {});

// Parses a run-settings map: the value must be a map with text keys.
Settings parse_settings_literal(std::string_view text, const LiteralLimits& limits = {});

}  // namespace kv
