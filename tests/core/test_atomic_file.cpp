// Atomic saves: links, permissions, temporary names, a signal handler's
// clean-up and the leftovers of killed runs.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KV_atomic_file.h"
#include "KV_paths.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Lists a folder's entries by their UTF-8 names and sorts them, so tests can compare a folder with
// a sorted expected vector whatever order the directory iterator yields.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(utf8_filename(e.path()));
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t temp_files_in(const fs::path& dir) {
    std::size_t n = 0;
    // The comparison yields a bool that adds 0 or 1 per name, and a marker anywhere in the name
    // counts, including names the leftovers test keeps as not ours.
    for (const auto& name : names_in(dir)) n += name.find(".kvtmp-") != std::string::npos;
    return n;
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link reports the mode of the file it leads to; the 07777
    // mask keeps the setuid, setgid and sticky bits along with the permissions.
    if (::stat(p.c_str(), &st) != 0) return 01000000;  // no file: matches no mode
    return st.st_mode & 07777;
}

// Creates the temporary file as a writer that makes private files would.
void write_private(const fs::path& p, const std::string& content) {
    // O_EXCL makes the open, and so the assertion, fail if the temporary name already exists, so
    // these tests also require that constructing an AtomicFile leaves that name unused; 0600 means
    // the commit, not the writer, must set the final mode.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // An ASSERT in a void helper returns only from the helper, and the calling test goes on to
    // commit.
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0);
}
#endif

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length: for example 0xC3 >> 5 is 6, so "é"
        // takes 2 bytes. A stray continuation byte gets length 0.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence running past the end fails here, which is what cutting a name inside a
        // two-byte "é" produces.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The host part of this process's temporary names: the 8 characters after
// the marker.
std::string host_tag_of(const fs::path& temp) {
    const std::string name = utf8_filename(temp);
    // rfind takes the last marker, so a target name that itself contains ".kvtmp-" does not shift
    // the tag; 7 is the marker's length. With no marker the empty result fails the size check in
    // the leftovers test.
    const std::size_t at = name.rfind(".kvtmp-");
    return at == std::string::npos ? "" : name.substr(at + 7, 8);
}

#ifndef _WIN32
TEST(AtomicFile, WritesThroughLinksAndLeavesThemLinks) {
    TempDir dir;
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "other");
    test::write_file(dir / "store" / "real.h5", "old");
    test::write_file(dir / "other" / "c.h5", "old");
    // A relative link, a chain of an absolute and a relative link across
    // folders, and a link to a file that does not exist yet.
    fs::create_symlink("store/real.h5", dir / "run01.h5");
    fs::create_symlink(dir / "other" / "b.h5", dir / "run02.h5");
    fs::create_symlink("c.h5", dir / "other" / "b.h5");
    // run03's final file does not exist yet, so the save creates store/made.h5 through the link.
    fs::create_symlink("store/made.h5", dir / "run03.h5");
    const struct {
        const char* link;
        fs::path replaced;
    } cases[] = {{"run01.h5", dir / "store" / "real.h5"},
                 {"run02.h5", dir / "other" / "c.h5"},
                 {"run03.h5", dir / "store" / "made.h5"}};
    for (const auto& c : cases) {
        const fs::path link = dir / c.link;
        // Read before the save, to show afterwards that the commit replaced the file at the end of
        // the chain and left the link's own text alone.
        const fs::path link_text = fs::read_symlink(link);
        {
            AtomicFile f(link);
            // target() stays the path given, while replaced_path() is the fully resolved file;
            // lexically_normal lets the resolved path carry redundant parts such as "." or "..".
            EXPECT_EQ(f.target(), link);
            EXPECT_EQ(f.replaced_path().lexically_normal(), c.replaced) << c.link;
            // The temporary file must sit beside the resolved file, so the final rename stays
            // within one folder.
            EXPECT_EQ(f.temp_path().parent_path().lexically_normal(), c.replaced.parent_path()) << c.link;
            test::write_file(f.temp_path(), std::string("new ") + c.link);
            // The scope closes before the checks, so the AtomicFile has also been destroyed when
            // the link and folders are inspected.
            f.commit();
        }
        EXPECT_TRUE(fs::is_symlink(link)) << c.link;
        EXPECT_EQ(fs::read_symlink(link), link_text) << c.link;
        EXPECT_EQ(test::read_file(c.replaced), std::string("new ") + c.link);
    }
    // The intermediate link of run02's chain must also still be a link after the save.
    EXPECT_TRUE(fs::is_symlink(dir / "other" / "b.h5"));
    for (const fs::path& folder : {dir.path(), dir / "store", dir / "other"}) EXPECT_EQ(temp_files_in(folder), 0u);
}

TEST(AtomicFile, ALinkLoopIsAClearErrorAndWritesNothing) {
    TempDir dir;
    fs::create_symlink("b.h5", dir / "a.h5");
    fs::create_symlink("a.h5", dir / "b.h5");
    try {
        // The loop must be detected in the constructor; FAIL() ends the test if no exception
        // comes.
        AtomicFile f(dir / "a.h5");
        FAIL() << "no exception";
    } catch (const AtomicFileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot save " + (dir / "a.h5").string() +
                                             ": it is a symbolic link that leads to more than 40 further links, or "
                                             "round in a loop");
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    }
    // Only the two links remain: no temporary file and no target file was made.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.h5", "b.h5"}));
}
#endif

#ifndef _WIN32
TEST(AtomicFile, TheReplacedFileKeepsItsPermissionsAndANewFileGetsTheUsualMode) {
    TempDir dir;
    // Each mode, including the read-only 0444, must be copied from the old file onto the new one,
    // although write_private made the temporary file 0600.
    for (unsigned mode : {0640u, 0600u, 0755u, 0444u, 0664u}) {
        const fs::path target = dir / "old.xlsx";
        test::write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        AtomicFile f(target);
        write_private(f.temp_path(), "new");
        f.commit();
        EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
        EXPECT_EQ(test::read_file(target), "new");
        // Removed so the next iteration's write_file and chmod start from a fresh file.
        fs::remove(target);
    }
    for (unsigned mask : {022u, 027u, 077u, 002u}) {
        const fs::path target = dir / "new.xlsx";
        // The block below keeps the AtomicFile's whole life under the test umask, and umask is
        // restored right after so later iterations and tests see the old one.
        const mode_t before = ::umask(mask);
        {
            AtomicFile f(target);
            write_private(f.temp_path(), "new");
            f.commit();
        }
        ::umask(before);
        // A new file gets 0666 less the umask bits: umask 022 gives 0644 and 027 gives 0640.
        EXPECT_EQ(mode_of(target), 0666u & ~mask) << "umask " << std::oct << mask;
        fs::remove(target);
    }
}
#endif

TEST(AtomicFile, TemporaryNamesAreOursCarryTheirOwnerAndFitInAFolder) {
    TempDir dir;
    std::string accented;
    while (accented.size() < 250) accented += "\xC3\xA9";  // é, two bytes
    // Names near the usual 255-byte limit on a name force the temporary name to be shortened, and
    // the accented ones force the cut to fall on a character boundary.
    const std::string names[] = {
        "run01.h5",
        std::string(255, 'x'),
        accented + "x.h5",  // 255 bytes, cut in the middle of the accents
        "x" + accented.substr(0, 248) + ".h5",
    };
    for (const std::string& name : names) {
        ASSERT_LE(name.size(), 255u);
        const fs::path target = dir.path() / path_from_utf8(name);
        AtomicFile f(target);
        // Two saves of the same target at once must get different temporary names.
        AtomicFile g(target);
        const std::string temp = utf8_filename(f.temp_path());
        EXPECT_NE(temp, utf8_filename(g.temp_path()));
        EXPECT_LE(temp.size(), 255u) << temp;
        EXPECT_TRUE(valid_utf8(temp)) << temp;
        EXPECT_EQ(temp.front(), '.');
        // The start of the target's name stays readable in the temporary one.
        EXPECT_EQ(temp.compare(1, 8, name, 0, 8), 0) << temp;
        const std::size_t at = temp.rfind(".kvtmp-");
        ASSERT_NE(at, std::string::npos) << temp;
        // After the marker comes the owner: an 8-character lowercase hex host tag, then "-", the
        // process number and "-"; the leftovers test shows a count follows.
        const std::string owner = temp.substr(at + 7);
        const std::string tag = owner.substr(0, 8);
        EXPECT_TRUE(std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
            << temp;
        EXPECT_EQ(owner.substr(8, 2 + std::to_string(::getpid()).size()), "-" + std::to_string(::getpid()) + "-")
            << temp;
        test::write_file(f.temp_path(), "whole");
        f.commit();
        EXPECT_EQ(test::read_file(target), "whole");
    }
    // Each commit renamed its temporary file away, so none is left in the folder.
    EXPECT_EQ(temp_files_in(dir.path()), 0u);
}

TEST(AtomicFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    // A folder stands where the file would go: the rename is refused.
    fs::create_directory(dir / "run01.h5");
    {
        AtomicFile f(dir / "run01.h5");
        test::write_file(f.temp_path(), "new");
        try {
            // The rename onto a folder fails, and ADD_FAILURE records a failure without leaving
            // the test if commit does not throw.
            f.commit();
            ADD_FAILURE() << "no exception";
        } catch (const AtomicFileError& e) {
            EXPECT_EQ(e.cause(), "a folder stands at that name when the new file was put in place of the old one");
            EXPECT_EQ(std::string(e.what()),
                      "cannot save " + utf8_of(dir / "run01.h5") + ": " + e.cause() + "; the file is left as it was");
        }
        // Checked while f is still alive, so the failed commit itself, not the destructor, removed
        // the temporary file.
        EXPECT_FALSE(fs::exists(f.temp_path()));
    }
    EXPECT_TRUE(fs::is_directory(dir / "run01.h5"));
    // A writer that made no file at all.
    test::write_file(dir / "run02.h5", "old");
    {
        AtomicFile f(dir / "run02.h5");
        try {
            // Nothing was written to temp_path(), so the commit fails when it opens the temporary
            // file.
            f.commit();
            ADD_FAILURE() << "no exception";
        } catch (const AtomicFileError& e) {
            EXPECT_EQ(e.cause(), "no such file or folder when the new file was opened to put it on the disk");
        }
    }
    EXPECT_EQ(test::read_file(dir / "run02.h5"), "old");
    // Both failures left the folder with only its two original entries.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"run01.h5", "run02.h5"}));
}

#ifndef _WIN32
// Removes the temporary files, restores the default action and raises the signal again, so the
// process still dies by that signal and its parent sees WIFSIGNALED.
void remove_and_die(int sig) {
    remove_open_temp_files_from_signal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

TEST(AtomicFileSignals, AHandlerRemovesTheTemporaryFilesOfEverySaveInProgress) {
    TempDir dir;
    fs::create_directory(dir / "other");
    test::write_file(dir / "kept.h5", "old");
    test::write_file(dir / "other" / "t1.h5", "old");
    constexpr int kThreads = 6;
    // The child writes one byte once every save has its temporary file; if the child dies first,
    // read sees end of file and returns 0.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The zero-initialised sigaction has an empty mask and no flags.
        struct sigaction sa {};
        sa.sa_handler = remove_and_die;
        ::sigaction(SIGTERM, &sa, nullptr);
        // A save that was committed and one that was given up stay as they are.
        {
            AtomicFile done(dir / "kept.h5");
            test::write_file(done.temp_path(), "new");
            done.commit();
            AtomicFile dropped(dir / "dropped.h5");
            test::write_file(dropped.temp_path(), "half");
            dropped.discard();
        }
        // Saves in progress on several threads at once, in two folders, and
        // one on this thread.
        std::atomic<int> writing{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                const fs::path folder = i % 2 ? dir / "other" : dir.path();
                AtomicFile f(folder / ("t" + std::to_string(i) + ".h5"));
                test::write_file(f.temp_path(), "half");
                ++writing;
                // The threads never return, so their AtomicFile objects are never destroyed and
                // only the signal handler can remove their temporary files.
                for (;;) ::pause();
            });
        AtomicFile mine(dir / "main.h5");
        test::write_file(mine.temp_path(), "half");
        while (writing.load() < kThreads) std::this_thread::yield();
        // The result of write is kept only to avoid an unused-result warning.
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child ended before its saves were under way";
    ::close(ready[0]);
    // Six thread saves plus the main thread's save give 7 temporary files across the two folders.
    EXPECT_EQ(temp_files_in(dir.path()) + temp_files_in(dir / "other"), static_cast<std::size_t>(kThreads + 1));

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The handler re-raised SIGTERM with the default action, so the child ended by the signal
    // rather than by exiting.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // main.h5 and t0/t2/t4.h5 never existed as targets, so only kept.h5 and the subfolder remain.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept.h5", "other"}));
    EXPECT_EQ(names_in(dir / "other"), (std::vector<std::string>{"t1.h5"}));
    EXPECT_EQ(test::read_file(dir / "kept.h5"), "new");
    // t1.h5 is the odd-numbered save in other/, and its old content survives because that save
    // never committed.
    EXPECT_EQ(test::read_file(dir / "other" / "t1.h5"), "old");
}

// The child inherits the parent's record of open saves, but its call must not remove the parent's
// temporary file.
TEST(AtomicFileSignals, AForkedChildLeavesItsParentsFilesAlone) {
    TempDir dir;
    AtomicFile f(dir / "run01.h5");
    test::write_file(f.temp_path(), "half");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        remove_open_temp_files_from_signal();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(f.temp_path()));
    // The owner's own call removes it.
    remove_open_temp_files_from_signal();
    EXPECT_FALSE(fs::exists(f.temp_path()));
}

#else

// std::filesystem of MinGW makes no symbolic links (and Windows allows them
// only with a privilege); file modes, umask, fork() and signals are POSIX.
TEST(AtomicFile, WritesThroughLinksAndLeavesThemLinks) {
    // A skip is reported instead of a silent pass, so the tests the platform cannot run stay
    // visible.
    GTEST_SKIP() << "MinGW's std::filesystem cannot make symbolic links, so there are none to write through";
}
TEST(AtomicFile, ALinkLoopIsAClearErrorAndWritesNothing) {
    GTEST_SKIP() << "MinGW's std::filesystem cannot make symbolic links, so no loop of them can be made";
}
TEST(AtomicFile, TheReplacedFileKeepsItsPermissionsAndANewFileGetsTheUsualMode) {
    GTEST_SKIP() << "POSIX file modes and the umask do not exist on Windows";
}
TEST(AtomicFileSignals, AHandlerRemovesTheTemporaryFilesOfEverySaveInProgress) {
    GTEST_SKIP() << "needs fork() and SIGTERM, which Windows does not have";
}
TEST(AtomicFileSignals, AForkedChildLeavesItsParentsFilesAlone) {
    GTEST_SKIP() << "needs fork(), which Windows does not have";
}

// A workbook open in a spreadsheet program: the program holds the file
// without delete sharing, so Windows refuses to replace it. The save fails
// naming the file (here with a name outside any narrow code page), the old
// content stays, no temporary file is left, and once the program lets go
// the next save goes through.
TEST(AtomicFile, ATargetHeldOpenByAnotherProgramIsNamedAndKeptAsItWas) {
    TempDir dir;
    const std::string name = "R\xC3\xA9sum\xC3\xA9 \xCE\xA9 tunnel.xlsx";  // Résumé Ω tunnel.xlsx
    const fs::path target = dir.path() / path_from_utf8(name);
    test::write_file(target, "old");
    const struct {
        DWORD share;
        const char* held;
    } cases[] = {{0, "without sharing"}, {FILE_SHARE_READ, "shared for reading"}};
    for (const auto& c : cases) {
        // The handle is opened for reading and writing with the case's share mode and held across
        // the whole save.
        const HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.held;
        std::string message;
        {
            AtomicFile f(target);
            f.write("new");
            try {
                // No ADD_FAILURE here: if commit succeeds, message stays empty and the check below
                // fails instead.
                f.commit();
            } catch (const AtomicFileError& e) {
                message = e.what();
                EXPECT_EQ(e.cause(), "it is open in another program; close it there before running again") << c.held;
            }
        }
        ::CloseHandle(held);
        // The error names the full path: the folder as UTF-8, a backslash, then the name.
        EXPECT_EQ(message, "cannot save " + utf8_of(dir.path()) + "\\" + name +
                               ": it is open in another program; close it there before running again; the file is "
                               "left as it was")
            << c.held;
        EXPECT_EQ(test::read_file(target), "old") << c.held;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name})) << c.held;
    }
    // With the handle released, the same save now replaces the file.
    AtomicFile f(target);
    f.write("new");
    f.commit();
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name}));
}

// The commit checks what write() put in the temporary file before it puts
// the file in place.
TEST(AtomicFile, ATemporaryFileCutShortIsNotPutInPlace) {
    TempDir dir;
    test::write_file(dir / "run01.h5", "old");
    {
        AtomicFile f(dir / "run01.h5");
        // write() records the 11 bytes of "new content"; truncating the file to 3 makes commit
        // refuse, since 3 differs from the 11 written.
        f.write("new content");
        fs::resize_file(f.temp_path(), 3);
        try {
            f.commit();
            ADD_FAILURE() << "no exception";
        } catch (const AtomicFileError& e) {
            EXPECT_EQ(e.cause(), "the new file holds 3 bytes instead of the 11 written to it");
        }
    }
    // The old file and a folder holding nothing else show the refused commit removed its temporary
    // file.
    EXPECT_EQ(test::read_file(dir / "run01.h5"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"run01.h5"}));
}

#endif

// Processes for the leftovers test: one that has ended, so its number is
// free, and one that is still running.
#ifdef _WIN32
struct ProcessNumbers {
    std::string dead;
    std::string alive;
    // The suspended process stays alive without running, and the destructor terminates it and
    // waits up to 5 seconds before closing both handles.
    PROCESS_INFORMATION running{};
    ~ProcessNumbers() {
        if (running.hProcess) {
            ::TerminateProcess(running.hProcess, 0);
            ::WaitForSingleObject(running.hProcess, 5000);
            ::CloseHandle(running.hThread);
            ::CloseHandle(running.hProcess);
        }
    }
};

DWORD start_cmd(bool suspended, PROCESS_INFORMATION& pi) {
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    // 0 means failure; n at or above MAX_PATH means the buffer was too small for the path.
    if (n == 0 || n >= MAX_PATH) return 0;
    const std::wstring exe = std::wstring(system) + L"\\cmd.exe";
    // Kept in a mutable wstring because CreateProcessW may write into the command-line buffer.
    std::wstring line = L"cmd.exe /c exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &si, &pi))
        return 0;
    return pi.dwProcessId;
}

void process_numbers(ProcessNumbers& n) {
    PROCESS_INFORMATION ended{};
    // The process runs to its end and is waited for up to 30 seconds before its handles are
    // closed.
    const DWORD dead = start_cmd(false, ended);
    ASSERT_NE(dead, 0u) << "cannot start cmd.exe: error " << ::GetLastError();
    ::WaitForSingleObject(ended.hProcess, 30000);
    ::CloseHandle(ended.hThread);
    ::CloseHandle(ended.hProcess);  // the last handle: the number is free now
    // Started suspended so it stays alive for the whole test.
    const DWORD alive = start_cmd(true, n.running);
    ASSERT_NE(alive, 0u) << "cannot start cmd.exe: error " << ::GetLastError();
    n.dead = std::to_string(dead);
    n.alive = std::to_string(alive);
}
#else
struct ProcessNumbers {
    std::string dead;
    std::string alive = "1";  // process 1 is always alive
};

void process_numbers(ProcessNumbers& n) {
    // The child exits at once and waitpid reaps it, so its process number no longer names a
    // process.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    n.dead = std::to_string(dead);
}
#endif

TEST(AtomicFileLeftovers, TheFirstSaveInAFolderRemovesOnlyFilesOfThisHostsDeadProcesses) {
    std::string tag;
    {
        // The probe uses its own folder so this AtomicFile does not clean the folder under test.
        TempDir probe;
        AtomicFile f(probe / "probe.h5");
        tag = host_tag_of(f.temp_path());
    }
    ASSERT_EQ(tag.size(), 8u);
    std::string other_tag = tag;
    // Flipping the first character between '0' and '1' gives a tag that differs and is still hex.
    other_tag[0] = other_tag[0] == '0' ? '1' : '0';
    ProcessNumbers numbers;
    // Needed because an ASSERT inside process_numbers only returns from that helper.
    ASSERT_NO_FATAL_FAILURE(process_numbers(numbers));
    const std::string& d = numbers.dead;
    const std::string self = std::to_string(::getpid());
    TempDir dir;
    // These match the full pattern of a dead process of this host: a leading dot, the marker, this
    // host's tag, the dead process number and a numeric count, even after a 200-character name.
    const std::vector<std::string> removed = {
        ".run01.h5.kvtmp-" + tag + "-" + d + "-0",
        "." + std::string(200, 'r') + ".kvtmp-" + tag + "-" + d + "-12345",
    };
    // Each kept name breaks exactly one condition: a live process, another host's tag, no leading
    // dot, a count that is not a number, a tag one character short, or a different marker.
    const std::vector<std::string> kept = {
        "run01.h5",
        ".run01.h5.kvtmp-" + tag + "-" + self + "-99999",       // this process, alive
        ".run01.h5.kvtmp-" + tag + "-" + numbers.alive + "-0",  // another process, alive
        ".run01.h5.kvtmp-" + other_tag + "-" + d + "-0",        // another host's
        "run01.h5.kvtmp-" + tag + "-" + d + "-0",               // no leading dot: not ours
        ".run01.h5.kvtmp-" + tag + "-" + d + "-0x",             // not a count
        ".run01.h5.kvtmp-" + tag.substr(0, 7) + "-" + d + "-0",
        ".run01.h5.tmp-" + d + "-0-123456",  // the older naming: not recognisably ours
    };
    for (const auto& n : removed) test::write_file(dir / n, "left by a killed run");
    for (const auto& n : kept) test::write_file(dir / n, "someone else's");
    const std::string folder_name = ".sub.kvtmp-" + tag + "-" + d + "-1";
    fs::create_directory(dir / folder_name);  // ours by name, but a folder

    // Constructing the first save in the folder triggers the clean-up; the listing is taken while
    // f is alive, and its own temporary name does not appear.
    AtomicFile f(dir / "run01.h5");
    std::vector<std::string> expected = kept;
    // The folder with a matching name is kept, so only files are removed.
    expected.push_back(folder_name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
}

}  // namespace
}  // namespace kv
