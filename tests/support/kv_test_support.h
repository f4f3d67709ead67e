// Helpers shared by the test suites: where the fixtures are, temporary
// folders, and the optional shared SES files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// True once the process whose id `pid_file` holds (its first line) has
// ended (gone, or a zombie nobody waits for), within a generous wait.
bool process_ends(const std::filesystem::path& pid_file);
void write_file(const std::filesystem::path& p, const std::string& content);

// What became of a body run on a small disk.
struct SmallDiskOutcome {
    std::string skipped;  // why no small disk could be mounted; empty when the body ran
    std::string report;   // what the body returned: empty when all its checks held
    std::string ended;    // how the child ended when that was not a normal exit with 0
};

// Runs `body` in a forked child process that mounts a fresh tmpfs of
// `bytes` bytes in a private mount namespace of its own (so nothing else on
// the machine sees it) and hands the body that folder. The body returns a
// description of what went wrong, or an empty text. The child then ends
// through exit(), so that a crash in a library's exit handlers shows as
// `ended`. Mounting needs root (or a user namespace) and a kernel that
// allows it; when that fails, `skipped` says why.
SmallDiskOutcome run_on_small_disk(std::size_t bytes,
                                   const std::function<std::string(const std::filesystem::path&)>& body);

}  // namespace kv::test

// Skips the test with a clear message when the shared SES files are absent;
// otherwise binds `var` to their folder.
#define KV_SHARED_DATA_OR_SKIP(var)                                                       \
    auto var##_opt = ::kv::test::shared_data_dir();                                       \
    if (!var##_opt)                                                                       \
        GTEST_SKIP() << "shared SES files not found (expected ../shared/data beside the " \
                        "repository); skipping this test";                                \
    const std::filesystem::path var = *var##_opt

// Runs `body` on a small tmpfs (see run_on_small_disk) and turns the outcome
// into test results: a skip with the reason when no disk could be mounted.
// The body may hold commas, so it is the rest of the arguments.
#define KV_ON_SMALL_DISK(bytes, ...)                                                                            \
    do {                                                                                                        \
        const ::kv::test::SmallDiskOutcome kv_outcome_ = ::kv::test::run_on_small_disk((bytes), (__VA_ARGS__)); \
        if (!kv_outcome_.skipped.empty()) GTEST_SKIP() << kv_outcome_.skipped;                                  \
        EXPECT_EQ(kv_outcome_.report, "");                                                                      \
        EXPECT_EQ(kv_outcome_.ended, "");                                                                       \
    } while (0)
