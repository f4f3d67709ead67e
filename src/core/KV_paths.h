// Questions about paths that several subsystems ask, and the one way text
// and paths turn into each other.
//
// All of Kelvane's text is UTF-8 in std::string. A std::filesystem::path
// made from a std::string, and path::string(), use the C runtime's narrow
// code page on Windows (where "é" comes back as "Ã©" and a character the
// code page lacks as "?"); on POSIX systems they take the bytes as they
// are. So a path made from Kelvane's text goes through path_from_utf8(), and
// a path that becomes text (a message, a setting, a name compared as text)
// through utf8_of(). On POSIX systems both are the plain conversions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

#ifdef _WIN32
// The path whose name is the UTF-8 text `text`. Text that is not UTF-8
// (a name from an older file, say) is read in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
// The path's name as UTF-8 text.
std::string utf8_of(const std::filesystem::path& p);

// UTF-16 and UTF-8, for the Windows calls that take wide text. Text that
// is not UTF-8 is read in the ANSI code page; a lone surrogate becomes
// U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);
#else
inline std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }
inline std::string utf8_of(const std::filesystem::path& p) { return p.string(); }
#endif

// The last part of the path (its file or folder name), and that name
// without its extension, as UTF-8 text.
inline std::string utf8_filename(const std::filesystem::path& p) { return utf8_of(p.filename()); }
inline std::string utf8_stem(const std::filesystem::path& p) { return utf8_of(p.stem()); }

// True when the two paths name the same file, links resolved; a path that
// does not exist yet is compared by its resolved folder and name. A product
// is never written over an input file that `same_file` matches.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes of a file, as they are; empty when it cannot be read (callers
// that must tell an empty file from a missing one ask first).
std::string read_file_bytes(const std::filesystem::path& file);

}  // namespace kv
