// Pieces shared by the parts of the output reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The lines of an output file, each keeping its final line feed; views into
// the decoded file text, which outlives every reader step.
using Lines = std::vector<std::string_view>;

// The name (with extension) of the file being read, used to tag messages.
// Set at the start of each read and never cleared. One per thread.
std::string_view current_parse_file_name();
void set_current_parse_file_name(std::string_view name);

// The message followed by one blank and the file name in square brackets;
// the name is `file_name` or, when empty, the current parse file name; when
// both are empty the message is returned unchanged.
std::string with_file_name(std::string_view message, std::string_view file_name = "");

// True when the line is exactly one line feed.
inline bool is_empty_line(std::string_view line) { return line == "\n"; }

}  // namespace kv
