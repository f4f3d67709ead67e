// Helpers shared by the test suites: where the fixtures are, temporary
// folders, and the optional shared SES files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kv::test {

// The repository root (from KV_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();
// tests/data/<relative>
std::filesystem::path fixture(const std::string& relative);
// The folder of real SES files beside the repository (../shared/data), when present.
std::optional<std::filesystem::path> shared_data_dir();

// A fresh folder removed again at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace kv::test

// Skips the test with a clear message when the shared SES files are absent;
// otherwise binds `var` to their folder.
#define KV_SHARED_DATA_OR_SKIP(var)                                                       \
    auto var##_opt = ::kv::test::shared_data_dir();                                       \
    if (!var##_opt)                                                                       \
        GTEST_SKIP() << "shared SES files not found (expected ../shared/data beside the " \
                        "repository); skipping this test";                                \
    const std::filesystem::path var = *var##_opt
