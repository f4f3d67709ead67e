#include "KV_parser_common.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {
// Each process reads one file at a time; batch workers are separate processes.
// The name is kept in a plain buffer: the Windows build's runtime may free a
// thread's storage before it destroys that thread's objects, so a
// thread_local std::string would be destroyed in freed memory when a reader
// thread ends. A file name (not a path) fits; a longer one is cut at a
// character boundary, which only shortens the tag of a message.
constexpr std::size_t kNameBytes = 1024;
thread_local char g_name[kNameBytes];
thread_local std::size_t g_name_size = 0;
}  // namespace

std::string_view current_parse_file_name() { return {g_name, g_name_size}; }

void set_current_parse_file_name(std::string_view name) {
    std::size_t n = std::min(name.size(), kNameBytes);
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(g_name, name.data(), n);
    g_name_size = n;
}

std::string with_file_name(std::string_view message, std::string_view file_name) {
    std::string_view name = file_name.empty() ? current_parse_file_name() : file_name;
    if (name.empty()) return std::string(message);
    std::string out(message);
    out += " [";
    out += name;
    out += ']';
    return out;
}

}  // namespace kv
