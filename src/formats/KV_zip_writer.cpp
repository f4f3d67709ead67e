/*
 * Writes a ZIP archive as a stream. Each member gets a local header with zero CRC and sizes (or
 * the ZIP64 marker). Its data is raw-deflated in chunks through one reused z_stream into a fixed
 * output buffer, and a data descriptor with the real CRC and sizes follows. For each member, calls
 * go begin, then write any number of times, then end, and close comes once at the end; a write
 * outside a member and a close inside one are refused. The entries collected by end() become the
 * central directory, and emit() counts every byte written so that member and directory offsets are
 * known.
 */
#include "KV_zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "KV_paths.h"

namespace kv {

namespace {

using detail::kZip32Limit;
using detail::kZipCountLimit;

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;

constexpr std::uint16_t kVersionDeflate = 20;  // 2.0: deflate, data descriptors
constexpr std::uint16_t kVersionZip64 = 45;    // 4.5: ZIP64 records
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kMethodDeflate = 8;
// Members carry no meaningful time; 1980-01-01 00:00 is the earliest DOS date.
constexpr std::uint16_t kDosTime = 0;
// Day sits in bits 0-4, month in bits 5-8 and years since 1980 above them, so (1 << 5) | 1 = 33
// means month 1, day 1, year 0.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// One deflate call fills at most this much before emit() writes it out; the buffer is reused for
// every member.
constexpr std::size_t kOutBufferSize = 256 * 1024;
// zlib counts in 32-bit units; larger pieces go in chunks.
constexpr std::size_t kMaxChunk = 1u << 30;

// Little-endian, as every ZIP field is: put16(0x1234) pushes 0x34 and then 0x12.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// A 32-bit field, or the marker that sends the reader to the ZIP64 record.
std::uint32_t field32(std::uint64_t v, bool in_zip64) {
    // The marker replaces the value outright; callers pass false only when the value lies below
    // the limit, so the cast never drops bits.
    return in_zip64 ? static_cast<std::uint32_t>(kZip32Limit) : static_cast<std::uint32_t>(v);
}

}  // namespace

// ready is set only after deflateInit2 succeeds, so the destructor never ends a stream that was
// never started.
struct ZipWriter::Deflater {
    z_stream z{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
};

// If opening the file throws, deflater_ is already constructed, so its destructor still ends the
// zlib stream.
ZipWriter::ZipWriter(std::filesystem::path path, ZipOptions options)
    : path_(std::move(path)), options_(options), deflater_(std::make_unique<Deflater>()), out_(kOutBufferSize) {
    // The level is checked before the file is created, so a bad level leaves nothing on disk.
    if (options_.level < 0 || options_.level > 9) throw std::invalid_argument("deflate level out of range");
    // Raw deflate (negative window bits): ZIP adds its own framing.
    if (deflateInit2(&deflater_->z, options_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    deflater_->ready = true;
#ifdef _WIN32
    file_ = _wfopen(path_.c_str(), L"wb");  // any file name, not only the code page's
#else
    file_ = std::fopen(path_.c_str(), "wb");
#endif
    // The true flag marks a file that could not be created at all, as opposed to a later write
    // failure.
    if (!file_) throw ZipFileError("cannot create " + utf8_of(path_) + ": " + std::strerror(errno), true);
}

ZipWriter::~ZipWriter() {
    if (file_) std::fclose(file_);
}

// Every write failure carries false, so callers can tell it apart from an open failure through
// opening().
void ZipWriter::fail_write() const {
    throw ZipFileError("cannot write " + utf8_of(path_) + ": " + std::strerror(errno), false);
}

// emit() is the only path to the file, and offset_ grows only after a full write, so it always
// equals the bytes on disk.
void ZipWriter::emit(const void* data, std::size_t size) {
    if (!file_) throw std::logic_error("the ZIP archive is closed");
    if (size == 0) return;
    // Cleared so that the message after a short write does not carry an errno left over from an
    // earlier call.
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size) fail_write();
    offset_ += size;
}

void ZipWriter::add(std::string_view name, std::string_view data) {
    begin(name);
    write(data);
    end();
}

void ZipWriter::begin(std::string_view name, bool large) {
    if (in_member_) throw std::logic_error("ZIP member " + current_.name + " is not ended");
    // The name length has to fit the 16-bit name-length field of both headers.
    if (name.empty() || name.size() > 0xFFFF) throw std::invalid_argument("bad ZIP member name");
    current_ = Entry{};
    current_.name = std::string(name);
    current_.offset = offset_;
    // The choice has to be made now, because the local header written below already shows either
    // the 32-bit sizes or the ZIP64 layout.
    current_.zip64 = large || options_.force_zip64;
    // The previous member's stream ended with Z_FINISH; resetting reuses the same allocation for a
    // fresh raw stream.
    if (deflateReset(&deflater_->z) != Z_OK) throw std::logic_error("deflate reset failed");

    std::string h;
    put32(h, kLocalHeaderSig);
    put16(h, current_.zip64 ? kVersionZip64 : kVersionDeflate);
    put16(h, kFlagDataDescriptor);
    put16(h, kMethodDeflate);
    put16(h, kDosTime);
    put16(h, kDosDate);
    // CRC and sizes follow the data, in the data descriptor.
    put32(h, 0);
    put32(h, field32(0, current_.zip64));
    put32(h, field32(0, current_.zip64));
    put16(h, static_cast<std::uint16_t>(name.size()));
    // 20 = 2-byte id + 2-byte length + two 8-byte sizes, matching what the block below appends.
    put16(h, current_.zip64 ? 20 : 0);
    h.append(name);
    if (current_.zip64) {
        put16(h, kZip64ExtraId);
        put16(h, 16);
        put64(h, 0);
        put64(h, 0);
    }
    // in_member_ turns true only after the header is on disk, so a failed header leaves no member
    // open.
    emit(h.data(), h.size());
    in_member_ = true;
}

void ZipWriter::check_limits() const {
    // >= because 0xFFFFFFFF itself is the marker value; the check runs after every chunk, so an
    // undeclared member fails as soon as it reaches the limit.
    if (!current_.zip64 && (current_.size >= kZip32Limit || current_.compressed >= kZip32Limit))
        throw std::length_error("ZIP member " + current_.name + " passed 4 GB but was not declared large");
}

// Each pass gives deflate the whole output buffer and emits what it produced. Without finish, the
// loop stops once all input is consumed and the buffer was not filled; a full buffer may mean
// output is still pending. With finish, it runs until Z_STREAM_END.
void ZipWriter::deflate_chunk(const unsigned char* data, std::size_t size, bool finish) {
    z_stream& z = deflater_->z;
    z.next_in = const_cast<unsigned char*>(data);
    // Safe to narrow because write() never passes more than kMaxChunk bytes.
    z.avail_in = static_cast<uInt>(size);
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        const int rc = ::deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::logic_error("deflate failed");
        const std::size_t produced = out_.size() - z.avail_out;
        emit(out_.data(), produced);
        current_.compressed += produced;
        if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
}

// A 3 GB string is fed as three 1 GB chunks. The CRC, size and deflate stream all see the bytes in
// order, so the descriptor covers the whole member.
void ZipWriter::write(std::string_view data) {
    if (!in_member_) throw std::logic_error("no ZIP member begun");
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        const std::size_t n = std::min(left, kMaxChunk);
        current_.crc = static_cast<std::uint32_t>(crc32_z(current_.crc, p, n));
        current_.size += n;
        deflate_chunk(p, n, false);
        check_limits();
        p += n;
        left -= n;
    }
}

void ZipWriter::end() {
    if (!in_member_) throw std::logic_error("no ZIP member begun");
    // Finishing with no input flushes what deflate still holds and closes the stream.
    deflate_chunk(nullptr, 0, true);
    check_limits();
    std::string d;
    put32(d, kDataDescriptorSig);
    put32(d, current_.crc);
    // The descriptor width follows the local header: 64-bit sizes exactly when that header carried
    // the ZIP64 marker.
    if (current_.zip64) {
        put64(d, current_.compressed);
        put64(d, current_.size);
    } else {
        put32(d, static_cast<std::uint32_t>(current_.compressed));
        put32(d, static_cast<std::uint32_t>(current_.size));
    }
    emit(d.data(), d.size());
    entries_.push_back(std::move(current_));
    current_ = Entry{};
    in_member_ = false;
}

void ZipWriter::close() {
    if (in_member_) throw std::logic_error("ZIP member " + current_.name + " is not ended");
    const bool force = options_.force_zip64;
    const std::uint64_t cd_offset = offset_;
    std::string cd;
    for (const Entry& e : entries_) {
        // Sizes go into the extra field for every member whose local header used ZIP64, so both
        // headers agree.
        const bool sizes64 = e.zip64 || e.size >= kZip32Limit || e.compressed >= kZip32Limit;
        const bool offset64 = force || e.offset >= kZip32Limit;
        std::string extra;
        if (sizes64 || offset64) {
            std::string fields;
            // Only fields whose 32-bit slot holds the marker are present, in the order size,
            // compressed size, offset.
            if (sizes64) {
                put64(fields, e.size);
                put64(fields, e.compressed);
            }
            if (offset64) put64(fields, e.offset);
            put16(extra, kZip64ExtraId);
            put16(extra, static_cast<std::uint16_t>(fields.size()));
            extra += fields;
        }
        // Version 4.5 is claimed only by entries that carry a ZIP64 extra field, so small archives
        // stay readable by older readers.
        const std::uint16_t version = extra.empty() ? kVersionDeflate : kVersionZip64;
        put32(cd, kCentralHeaderSig);
        put16(cd, version);  // made by: MS-DOS attributes, this version
        put16(cd, version);  // needed to extract
        put16(cd, kFlagDataDescriptor);
        put16(cd, kMethodDeflate);
        put16(cd, kDosTime);
        put16(cd, kDosDate);
        put32(cd, e.crc);
        put32(cd, field32(e.compressed, sizes64));
        put32(cd, field32(e.size, sizes64));
        put16(cd, static_cast<std::uint16_t>(e.name.size()));
        put16(cd, static_cast<std::uint16_t>(extra.size()));
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        put32(cd, 0);  // external attributes
        put32(cd, field32(e.offset, offset64));
        cd += e.name;
        cd += extra;
    }
    emit(cd.data(), cd.size());

    const std::uint64_t count = entries_.size();
    const std::uint64_t cd_size = cd.size();
    std::string end;
    // For example, 70000 members exceed 0xFFFF, so the classic record gets 0xFFFF and the real
    // count goes into the ZIP64 record.
    if (force || count > kZipCountLimit || cd_size >= kZip32Limit || cd_offset >= kZip32Limit) {
        // The central directory is already emitted, so offset_ is where the ZIP64 end record
        // begins; the locator points back to it.
        const std::uint64_t end64_offset = offset_;
        put32(end, kZip64EndSig);
        // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the bytes after this size field.
        put64(end, 44);  // size of the rest of this record
        put16(end, kVersionZip64);
        put16(end, kVersionZip64);
        put32(end, 0);  // this disk
        put32(end, 0);  // disk of the central directory
        put64(end, count);
        put64(end, count);
        put64(end, cd_size);
        put64(end, cd_offset);
        put32(end, kZip64LocatorSig);
        put32(end, 0);
        put64(end, end64_offset);
        put32(end, 1);  // disks
    }
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    // Values past the limit are clamped to the marker, which tells the reader to use the ZIP64
    // record written above.
    put16(end, static_cast<std::uint16_t>(std::min(count, kZipCountLimit)));
    put16(end, static_cast<std::uint16_t>(std::min(count, kZipCountLimit)));
    put32(end, static_cast<std::uint32_t>(std::min(cd_size, kZip32Limit)));
    put32(end, static_cast<std::uint32_t>(std::min(cd_offset, kZip32Limit)));
    put16(end, 0);  // comment
    emit(end.data(), end.size());

    // The archive reaches the disk before the caller renames it into place.
    errno = 0;
    // fflush hands the stdio buffer to the system, and the sync that follows pushes it to the
    // disk.
    if (std::fflush(file_) != 0) fail_write();
#ifdef _WIN32
    if (_commit(_fileno(file_)) != 0) fail_write();
#else
    if (::fsync(fileno(file_)) != 0) fail_write();
#endif
    // file_ is cleared before fclose, so the destructor cannot close it a second time and a later
    // emit() reports the archive as closed.
    std::FILE* f = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) fail_write();
}

}  // namespace kv
