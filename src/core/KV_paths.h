// Questions about paths that several subsystems ask.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

// True when the two paths name the same file, links resolved; a path that
// does not exist yet is compared by its resolved folder and name. A product
// is never written over an input file that `same_file` matches.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes of a file, as they are; empty when it cannot be read (callers
// that must tell an empty file from a missing one ask first).
std::string read_file_bytes(const std::filesystem::path& file);

}  // namespace kv
