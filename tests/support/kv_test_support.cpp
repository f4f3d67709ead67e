#include "kv_test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kv::test {

namespace fs = std::filesystem;

fs::path source_dir() {
    if (const char* s = std::getenv("KV_SOURCE_DIR")) return fs::path(s);
    // Running a test binary by hand from the build tree.
    fs::path p = fs::current_path();
    for (int i = 0; i < 6 && !p.empty(); ++i, p = p.parent_path())
        if (fs::exists(p / "src" / "core" / "KV_table.h")) return p;
    return fs::current_path();
}

fs::path fixture(const std::string& relative) { return source_dir() / "tests" / "data" / relative; }

std::optional<fs::path> shared_data_dir() {
    fs::path p = source_dir().parent_path() / "shared" / "data";
    std::error_code ec;
    if (fs::is_directory(p / "ses-output", ec)) return p;
    return std::nullopt;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        path_ = base / ("kv-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only entries removable again before deleting.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

}  // namespace kv::test
