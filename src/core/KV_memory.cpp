#include "KV_memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kv {
namespace {

// Set in the environment of the restarted program: the mark that it has
// been restarted, and the user's own GLIBC_TUNABLES when there was one.
constexpr const char* kRestarted = "KV_RESTARTED_WITH_BIG_PAGES";
constexpr const char* kUserTunables = "KV_USER_GLIBC_TUNABLES";
constexpr const char* kTunables = "GLIBC_TUNABLES";

}  // namespace

namespace detail {

std::optional<std::string> tunables_for_big_pages(const char* current, std::string_view huge_page_mode) {
    // Only in "madvise" mode does the setting change anything: "always"
    // gives huge pages already and "never" gives none.
    if (huge_page_mode.find("[madvise]") == std::string_view::npos) return std::nullopt;
    const std::string_view have = current ? current : "";
    if (have.find("glibc.malloc.hugetlb") != std::string_view::npos) return std::nullopt;
    std::string value(have);
    if (!value.empty()) value += ':';
    value += "glibc.malloc.hugetlb=1";
    return value;
}

}  // namespace detail

namespace {

// Puts back the environment the user gave.
void restore_environment(const char* user_tunables) {
#if defined(__linux__) && defined(__GLIBC__)
    if (user_tunables)
        setenv(kTunables, user_tunables, 1);
    else
        unsetenv(kTunables);
    unsetenv(kUserTunables);
    unsetenv(kRestarted);
#else
    (void)user_tunables;
#endif
}

}  // namespace

bool exec_with_big_pages(const char* program, char** argv, bool always) {
#if defined(__linux__) && defined(__GLIBC__)
    std::string mode;
    std::ifstream huge_pages("/sys/kernel/mm/transparent_hugepage/enabled");
    std::getline(huge_pages, mode);
    const char* current = std::getenv(kTunables);
    const std::string user = current ? current : "";
    const std::optional<std::string> tunables = detail::tunables_for_big_pages(current, mode);
    if (!argv || !argv[0] || (!tunables && !always)) return false;
    if (tunables) {
        if (current) setenv(kUserTunables, user.c_str(), 1);
        setenv(kRestarted, "1", 1);
        setenv(kTunables, tunables->c_str(), 1);
    }
    execv(program, argv);
    const int cause = errno;
    if (tunables) restore_environment(current ? user.c_str() : nullptr);
    errno = cause;
    return false;
#else
    (void)program;
    (void)argv;
    (void)always;
    return false;
#endif
}

void start_with_big_pages(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
    if (std::getenv(kRestarted)) {
        // Started with the setting: it has done its work in this process;
        // children get the environment the user gave.
        restore_environment(std::getenv(kUserTunables));
        return;
    }
    // Not restarted (no /proc, say): carry on as we are.
    exec_with_big_pages("/proc/self/exe", argv, false);
#else
    (void)argv;
#endif
}

}  // namespace kv

namespace kv::detail {

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (!data || bytes < 2 * kHuge) return;
    std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace kv::detail
