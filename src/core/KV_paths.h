// Questions about paths that several subsystems ask.
#pragma once

#include <filesystem>

namespace kv {

// True when the two paths name the same file, links resolved; a path that
// does not exist yet is compared by its resolved folder and name. A product
// is never written over an input file that `same_file` matches.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kv
