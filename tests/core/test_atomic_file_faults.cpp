// Each step of a commit failing in turn. This program replaces fsync(),
// close() and rename() of the C library with versions that fail on request
// and otherwise make the system call itself, so that failures a disk gives
// rarely (an I/O error on close, a full disk at fsync) happen at the step
// chosen. It is a program of its own so that no other test runs with them.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KV_atomic_file.h"
#include "kv_test_support.h"

#ifndef _WIN32

namespace {

std::atomic<int> g_fsync_file_errno{0};
std::atomic<int> g_fsync_folder_errno{0};
std::atomic<int> g_close_errno{0};
std::atomic<int> g_rename_errno{0};

// True for a descriptor of one of AtomicFile's temporary files.
bool is_temporary_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strstr(target, ".kvtmp-") != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (const int err = folder ? g_fsync_folder_errno.load() : g_fsync_file_errno.load()) {
        errno = err;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int close(int fd) {
    const int err = g_close_errno.load();
    const bool fail = err != 0 && is_temporary_file(fd);
    const long r = ::syscall(SYS_close, fd);
    if (fail) {
        errno = err;  // Linux releases the descriptor even when close() reports an error
        return -1;
    }
    return static_cast<int>(r);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (const int err = g_rename_errno.load()) {
        errno = err;
        return -1;
    }
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

#endif

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileFaults, EveryStepOfACommitIsChecked) {
#ifdef _WIN32
    GTEST_SKIP() << "the failures are made by replacing fsync(), close() and rename() of the Linux C library, "
                    "which cannot be done with the Windows C runtime";
#else
    test::TempDir dir;
    const fs::path target = dir / "run01.h5";
    const std::string folder = dir.path().string();
    const std::string unchanged = "; the file is left as it was";
    struct Case {
        const char* step;
        std::atomic<int>& fault;
        int err;
        std::string message;  // empty: the commit succeeds
        const char* content;  // of the target afterwards
    };
    const Case cases[] = {
        {"fsync of the file", g_fsync_file_errno, ENOSPC,
         "cannot save " + target.string() + ": no space left on the device when the new file was put on the disk" +
             unchanged,
         "old"},
        {"close", g_close_errno, EIO,
         "cannot save " + target.string() + ": the device reported an input/output error when the new file was closed" +
             unchanged,
         "old"},
        {"rename", g_rename_errno, EDQUOT,
         "cannot save " + target.string() +
             ": the disk quota is used up when the new file was put in place of the old one" + unchanged,
         "old"},
        {"fsync of the folder", g_fsync_folder_errno, EIO,
         "cannot make sure that " + target.string() +
             " is saved: the device reported an input/output error when the replacement was recorded in the folder " +
             folder + "; the new file is in place but may not survive a power cut",
         "new"},
        // A file system that cannot sync at all is not a failure.
        {"fsync not supported", g_fsync_file_errno, EINVAL, "", "new"},
        {"folder fsync not supported", g_fsync_folder_errno, EINVAL, "", "new"},
    };
    for (const auto& c : cases) {
        test::write_file(target, "old");
        std::string message;
        {
            AtomicFile f(target);
            test::write_file(f.temp_path(), "new");
            c.fault = c.err;
            try {
                f.commit();
            } catch (const AtomicFileError& e) {
                message = e.what();
            }
            c.fault = 0;
            EXPECT_FALSE(fs::exists(f.temp_path())) << c.step;
        }
        EXPECT_EQ(message, c.message) << c.step;
        EXPECT_EQ(test::read_file(target), c.content) << c.step;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << c.step;
    }
#endif
}

}  // namespace
}  // namespace kv
