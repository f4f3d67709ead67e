#include "KV_parser_common.h"

namespace kv {

namespace {
// Each process reads one file at a time; batch workers are separate processes.
thread_local std::string g_current_parse_file_name;
}  // namespace

const std::string& current_parse_file_name() { return g_current_parse_file_name; }
void set_current_parse_file_name(std::string name) { g_current_parse_file_name = std::move(name); }

std::string with_file_name(std::string_view message, std::string_view file_name) {
    std::string_view name = file_name.empty() ? std::string_view(g_current_parse_file_name) : file_name;
    if (name.empty()) return std::string(message);
    std::string out(message);
    out += " [";
    out += name;
    out += ']';
    return out;
}

}  // namespace kv
