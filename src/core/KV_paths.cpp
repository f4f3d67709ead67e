#include "KV_paths.h"

#include <fstream>
#include <iterator>

#include "KV_text.h"

namespace kv {

namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    if (fs::exists(a, ea) && fs::exists(b, eb)) {
        std::error_code ec;
        bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    std::error_code ec1, ec2;
    fs::path ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
    fs::path cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
    if (ec1 || ec2) return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
#ifdef _WIN32
    // Windows file names ignore letter case.
    return to_lower_ascii(ca.string()) == to_lower_ascii(cb.string());
#else
    return ca == cb;
#endif
}

std::string read_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kv
