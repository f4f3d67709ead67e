/*
 * Locates the source tree and its fixtures, makes and removes unique temporary folders, reads and
 * writes whole files, and runs a test body on a small private tmpfs. Every fixture path is built
 * on source_dir, and shared_data_dir looks in the folder beside it. On Linux, run_on_small_disk
 * forks a child that mounts the disk, runs the body and sends its report back through a pipe. The
 * parent reads that pipe to its end, then reaps the child and turns its exit status into a skip, a
 * report or a description of how it ended. process_ends waits up to about 30 seconds on either
 * platform.
 */
#include "kv_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kv::test {

namespace fs = std::filesystem;

fs::path source_dir() {
#ifdef _WIN32
    // The wide value: the narrow one is in the ANSI code page.
    if (const wchar_t* s = _wgetenv(L"KV_SOURCE_DIR")) return fs::path(s);
#else
    if (const char* s = std::getenv("KV_SOURCE_DIR")) return fs::path(s);
#endif
    // Running a test binary by hand from the build tree.
    fs::path p = fs::current_path();
    // Checks at most six folders, the current one and five above it; from build/tests/window it
    // would reach the root in three steps.
    for (int i = 0; i < 6 && !p.empty(); ++i, p = p.parent_path())
        if (fs::exists(p / "src" / "core" / "KV_table.h")) return p;
    // When no ancestor holds the marker file, the current folder is returned as it is.
    return fs::current_path();
}

fs::path fixture(const std::string& relative) { return source_dir() / "tests" / "data" / relative; }

std::optional<fs::path> shared_data_dir() {
    fs::path p = source_dir().parent_path() / "shared" / "data";
    std::error_code ec;
    // The folder counts as present only when it holds a ses-output subfolder.
    if (fs::is_directory(p / "ses-output", ec)) return p;
    return std::nullopt;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        // The random value keeps separate test programs apart, and the counter keeps TempDirs made
        // in the same program apart.
        path_ = base / ("kv-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        // create_directory returns false when the name already exists, so the loop tries again
        // with a new name.
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only entries removable again before deleting.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The error_code overloads keep the destructor from throwing when the folder or an entry is
    // already gone.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty text, and process_ends relies on that for a
    // vanished /proc entry.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

#ifdef _WIN32

SmallDiskOutcome run_on_small_disk(std::size_t, const std::function<std::string(const std::filesystem::path&)>&) {
    SmallDiskOutcome outcome;
    outcome.skipped =
        "the small disk is a tmpfs mounted in a private Linux mount namespace; Windows has neither, so this "
        "test runs on Linux only";
    return outcome;
}

bool process_ends(const fs::path& pid_file) {
    const std::string pid = read_file(pid_file);
    if (pid.empty()) return false;
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid.substr(0, pid.find('\n'))));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no process has that id any more
    const bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

#else

namespace {

// Writes all of `text` to a pipe; the reader stops at its end.
void send(int fd, const std::string& text) {
    // A write may take only part of the text, so the loop resumes at the offset reached; it stops
    // on an error or when nothing is written.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The exit status by which the child tells the parent that the disk could not be mounted, as
// opposed to a body that ran.
constexpr int kSkipStatus = 77;

}  // namespace

SmallDiskOutcome run_on_small_disk(std::size_t bytes,
                                   const std::function<std::string(const std::filesystem::path&)>& body) {
    SmallDiskOutcome outcome;
    // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer must be writable.
    std::string point_template = (fs::temp_directory_path() / "kv-small-disk-XXXXXX").string();
    if (!::mkdtemp(point_template.data())) {
        outcome.skipped = "cannot make a mount point: " + std::string(std::strerror(errno));
        return outcome;
    }
    const fs::path point = point_template;
    int fds[2];
    if (::pipe(fds) != 0) {
        outcome.report = "cannot make a pipe: " + std::string(std::strerror(errno));
        return outcome;
    }
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        auto skip = [&](const std::string& what) {
            send(fds[1], "cannot mount a small tmpfs for this test (" + what + ": " + std::strerror(errno) +
                             "); it needs root and a kernel or container that allows mounting");
            ::_exit(kSkipStatus);
        };
        // The new mount namespace is the child's own, and it vanishes when the child ends.
        if (::unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS)");
        // Mounts made from now on stay in this process's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("making / private");
        // For example, 65536 bytes gives the options size=65536,mode=0755.
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            skip("mounting tmpfs");
        std::string report;
        try {
            report = body(point);
        } catch (const std::exception& e) {
            report = std::string("the body threw: ") + e.what();
        } catch (...) {
            report = "the body threw something that is not an exception";
        }
        send(fds[1], report);
        ::close(fds[1]);
        // The write end of the pipe closes at exit, and that is the end of file the parent reads
        // up to.
        std::exit(0);  // runs the exit handlers of every library, as a program's end does
    }
    ::close(fds[1]);
    // The write end is closed before this check because, once it is gone, the parent's reads end
    // when the child's copy closes.
    if (child < 0) {
        ::close(fds[0]);
        outcome.report = "cannot fork: " + std::string(std::strerror(errno));
        return outcome;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // The child is reaped only after the pipe has been drained, so a long report cannot leave the
    // child blocked on a full pipe.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    // The folder is empty again by now, so an ordinary remove is enough.
    fs::remove(point, ec);  // the mount went with the child's namespace
    // A status of 77 can come only from the skip path, and then the pipe holds the reason.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
        outcome.skipped = text;
        return outcome;
    }
    outcome.report = text;
    if (WIFSIGNALED(status))
        outcome.ended = "the child process was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                        strsignal(WTERMSIG(status)) + ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.ended = "the child process exited with status " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

bool process_ends(const fs::path& pid_file) {
    const std::string pid = read_file(pid_file);
    if (pid.empty()) return false;
    // The id is the file's first line, without its newline.
    const fs::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    for (int i = 0; i < 3000; ++i) {
        const std::string text = read_file(stat);
        const std::size_t close = text.rfind(')');
        // The state letter follows the last ") " in the stat line, found with rfind because the
        // command name may itself hold a parenthesis; a file that reads empty means the process is
        // gone.
        if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
        // 3000 polls of 10 ms each give the 30 seconds that the Windows branch also waits.
        usleep(10000);
    }
    return false;
}

#endif

}  // namespace kv::test
