#include "KV_atomic_file.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#ifdef _WIN32
#include <process.h>
#define KV_GETPID _getpid
#else
#include <unistd.h>
#define KV_GETPID getpid
#endif

namespace kv {

namespace {
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(KV_GETPID()) + "-" + std::to_string(counter++) + "-" +
           std::to_string((static_cast<unsigned long long>(rd()) ^ static_cast<unsigned long long>(ticks)) % 1000000);
}
}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
    std::filesystem::path name = target_.filename();
    temp_ = target_.parent_path() / ("." + name.string() + ".tmp-" + unique_suffix());
}

AtomicFile::~AtomicFile() {
    if (!committed_) discard();
}

void AtomicFile::commit() {
    std::filesystem::rename(temp_, target_);
    committed_ = true;
}

void AtomicFile::discard() noexcept {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
}

}  // namespace kv
