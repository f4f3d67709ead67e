// A streaming ZIP writer for the packages Kelvane writes (workbooks).
//
// Members are deflated as their bytes arrive, so a member of any size needs
// only a fixed amount of memory. Every member has a local header with a data
// descriptor after its data (sizes and CRC are known only at the end), and
// the central directory follows the last member. ZIP64 records are written
// for a member declared large (its sizes may pass 4 GB), for offsets past
// 4 GB, and for everything when forced. They are written only then: some
// spreadsheet programs cannot open a package that has any.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The archive file could not be created or written; the message names the
// file and the system's reason.
class ZipFileError : public std::runtime_error {
public:
    ZipFileError(std::string message, bool opening) : std::runtime_error(std::move(message)), opening_(opening) {}
    // True when the file could not be created at all.
    bool opening() const { return opening_; }

private:
    bool opening_;
};

struct ZipOptions {
    int level = 1;             // deflate level, 0 (stored in deflate blocks) to 9
    bool force_zip64 = false;  // ZIP64 records for every member and the archive's end
};

class ZipWriter {
public:
    // Creates (or truncates) the file; throws ZipFileError.
    ZipWriter(std::filesystem::path path, ZipOptions options = {});
    // Closes the file if close() was not reached; the archive is then
    // incomplete and the caller removes it.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A whole member at once.
    void add(std::string_view name, std::string_view data);

    // A member written in pieces: begin, any number of writes, end. A member
    // that may pass 4 GB must be declared `large`; one that passes 4 GB
    // without it throws std::length_error (the archive would be unreadable).
    void begin(std::string_view name, bool large = false);
    void write(std::string_view data);
    void end();

    // Writes the central directory and the end records, flushes the file to
    // the disk and closes it; throws ZipFileError.
    void close();

    const std::filesystem::path& path() const { return path_; }
    // Bytes written to the file so far.
    std::uint64_t offset() const { return offset_; }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;  // of the local header
        bool zip64 = false;        // ZIP64 sizes in the local header and the data descriptor
    };
    struct Deflater;

    void emit(const void* data, std::size_t size);
    void deflate_chunk(const unsigned char* data, std::size_t size, bool finish);
    void check_limits() const;
    void fail_write() const;

    std::filesystem::path path_;
    ZipOptions options_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<Deflater> deflater_;
    std::vector<unsigned char> out_;  // deflate output, written when full
    std::vector<Entry> entries_;
    Entry current_;
    bool in_member_ = false;
    std::uint64_t offset_ = 0;
};

namespace detail {

// ZIP's fixed limits: a field is 32 bits wide (16 for counts) unless the
// ZIP64 records carry it.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;
inline constexpr std::uint64_t kZipCountLimit = 0xFFFFu;

}  // namespace detail

}  // namespace kv
