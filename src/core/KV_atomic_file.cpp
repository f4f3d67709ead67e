#include "KV_atomic_file.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#ifdef _WIN32
#include <process.h>
#define KV_GETPID _getpid
#else
#include <fcntl.h>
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

namespace {
// Pushes a file's (or folder's) data to the disk, so that a power cut after
// the rename cannot leave an empty file in place of the old one.
void sync_path(const std::filesystem::path& p, bool directory) {
#ifdef _WIN32
    (void)p;
    (void)directory;
#else
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}
}  // namespace

void AtomicFile::commit() {
    sync_path(temp_, false);
    std::filesystem::rename(temp_, target_);
    committed_ = true;
    std::filesystem::path dir = target_.parent_path();
    sync_path(dir.empty() ? std::filesystem::path(".") : dir, true);
}

void AtomicFile::discard() noexcept {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
}

}  // namespace kv
