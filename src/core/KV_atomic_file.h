// Writes that are whole or nothing: the writer fills a temporary file in the
// target's folder, and commit() renames it over the target. Until then the
// target keeps its old content; a writer that fails (or throws) leaves no
// temporary file behind.
//
// What a save promises:
// - commit() puts the new content on the disk (fsync of the file), replaces
//   the target in one rename, and records the rename in the folder (fsync of
//   the folder). Every one of these results is checked. When a step before
//   the rename fails, commit() throws AtomicFileError, removes the temporary
//   file and the target keeps its old content. When only the folder's fsync
//   fails, the new content is already in place; commit() still throws,
//   because the save may not survive a power cut. A file system that cannot
//   sync a file or folder at all (fsync answers EINVAL) is not an error.
// - On Windows, commit() checks that the temporary file is there (and holds
//   every byte that write() gave it), pushes it to the disk
//   (FlushFileBuffers), and replaces the target with ReplaceFileW, which
//   keeps the old file's attributes; when that fails, or there is no old
//   file, MoveFileExW with write-through puts the file in place. A target
//   that another program holds open (a workbook open in a spreadsheet
//   program) makes commit() throw with the cause "it is open in another
//   program; close it there before running again"; the temporary file is
//   removed and the old file is left as it was. All paths go to Windows as
//   UTF-16, so any name works.
// - A target that is a symbolic link (or a chain of them) is written through:
//   the file at the end of the chain is replaced, the temporary file is made
//   beside it, and every link stays a link. A dangling link gets its file.
//   More than 40 links in a row (or a loop) make the constructor throw.
// - The replaced file keeps its permission bits. A new file gets the usual
//   mode of a new file, 0666 less the process's umask. A file system that
//   refuses to set permissions at all (EPERM, ENOTSUP) keeps its own.
// - Temporary files are named ".<target name>.kvtmp-<host>-<pid>-<n>": the
//   host is 8 hex digits (a hash of the host name and the process's PID
//   namespace), so that processes on several machines can share a folder;
//   <pid> is the writing process and <n> counts the process's temporary
//   files. A long target name is shortened (at a UTF-8 character boundary)
//   so that the whole name fits in 255 bytes.
// - A run that is stopped by a signal removes its temporary files through
//   remove_open_temp_files_from_signal(). One that is killed outright
//   (SIGKILL, a power cut) leaves them; the first AtomicFile that a later
//   process makes in that folder removes every temporary file of this host
//   whose process is gone. It never touches another host's files, a live
//   process's files, or a file whose name is not one of ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv {

// A save that failed. what() names the target and the cause; cause() is the
// cause alone, for messages that name the target themselves.
class AtomicFileError : public std::filesystem::filesystem_error {
public:
    AtomicFileError(std::string message, std::string cause, const std::filesystem::path& target, std::error_code code);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& cause() const { return cause_; }

private:
    std::string message_;
    std::string cause_;
};

class AtomicFile {
public:
    // Resolves symbolic links, removes the temporary files that dead
    // processes of this host left in the target's folder (the first time
    // this process writes there), and reserves a temporary name. Throws
    // AtomicFileError for a chain of links that does not end.
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The path the writer asked for.
    const std::filesystem::path& target() const { return target_; }
    // The file that commit() replaces: the target, or the end of its links.
    const std::filesystem::path& replaced_path() const { return final_; }
    // Where the writer writes. The file does not exist yet.
    const std::filesystem::path& temp_path() const { return temp_; }

    // Creates the temporary file and writes `bytes` to it, for writers that
    // have the whole content in memory. Throws AtomicFileError (the
    // temporary file is then removed).
    void write(std::string_view bytes);

    // Replaces the target with the temporary file; throws AtomicFileError
    // (a std::filesystem::filesystem_error) as described above.
    void commit();
    // Removes the temporary file (also done by the destructor).
    void discard() noexcept;

private:
    // Throws AtomicFileError for a failed step (with the errno or Windows
    // error code), or for a cause in words, after removing the temporary file.
    [[noreturn]] void fail(const std::string& step, int err);
#ifdef _WIN32
    [[noreturn]] void fail_windows(const std::string& step, unsigned long code);
#endif
    [[noreturn]] void fail_because(const std::string& cause, std::error_code code);

    std::filesystem::path target_;
    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::optional<std::uint64_t> written_;  // the bytes that write() put in the temporary file
    int slot_ = -1;                         // entry of the table of temporary files open in this process
    bool done_ = false;
};

// Removes the temporary file of every AtomicFile of this process that is
// neither committed nor discarded yet. Async-signal-safe (it only calls
// unlink() and getpid() on a fixed table that the constructors fill before
// any temporary file exists), so a SIGINT, SIGTERM or SIGHUP handler may call
// it before the process ends. Files of a forked child's parent are left
// alone. Up to 64 AtomicFiles at once are covered; files beyond that are
// removed by the next process that writes in their folder, as after SIGKILL.
void remove_open_temp_files_from_signal() noexcept;

// The cause of a failed system call in words an engineer can act on, for
// example "no space left on the device" for ENOSPC.
std::string os_error_words(int err);

}  // namespace kv
