/*
 * Converts between UTF-8 text and Windows UTF-16 names through the Win32 conversion calls, falling
 * back to the ANSI code page for text that is not UTF-8. same_file first asks the file system
 * whether both paths name one file, then compares the resolved absolute paths. read_file_bytes
 * reads a whole file in binary mode.
 */
#include "KV_paths.h"

#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>

#include <climits>
#include <stdexcept>
#endif

namespace kv {

namespace fs = std::filesystem;

#ifdef _WIN32

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    // The Win32 conversion calls take an int length, so longer text cannot be passed to them at
    // all.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("a text too long for a file name");
    const int bytes = static_cast<int>(text.size());
    // Text that is not UTF-8 is most likely in the ANSI code page.
    UINT page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    // A null output buffer makes this call only measure the result. MB_ERR_INVALID_CHARS makes it
    // return 0 on invalid UTF-8, which triggers the ANSI retry without that flag.
    int n = ::MultiByteToWideChar(page, flags, text.data(), bytes, nullptr, 0);
    if (n == 0) {
        page = CP_ACP;
        flags = 0;
        n = ::MultiByteToWideChar(page, flags, text.data(), bytes, nullptr, 0);
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    // The page and flags that succeeded in the measuring call are reused here, so exactly n units
    // are written.
    if (n > 0) ::MultiByteToWideChar(page, flags, text.data(), bytes, wide.data(), n);
    return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("a text too long for a file name");
    const int units = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

fs::path path_from_utf8(std::string_view text) { return fs::path(wide_from_utf8(text)); }

std::string utf8_of(const fs::path& p) { return utf8_from_wide(p.native()); }

#endif

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    // equivalent reports an error when either path is missing, so it is asked only when both
    // exist.
    if (fs::exists(a, ea) && fs::exists(b, eb)) {
        std::error_code ec;
        bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    std::error_code ec1, ec2;
    fs::path ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
    fs::path cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
    // When resolving fails, only lexical normalisation is left, so "a/./b/../c" compares equal to
    // "a/c" from the current folder.
    if (ec1 || ec2) return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
#ifdef _WIN32
    // Windows file names ignore letter case, accented letters' too.
    return ::CompareStringOrdinal(ca.c_str(), -1, cb.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
    return ca == cb;
#endif
}

std::string read_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kv
