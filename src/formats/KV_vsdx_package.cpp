/*
 * Reads and writes VSDX packages through libzip. SourceArchive wraps a template opened read-only
 * and reads members whole, guarding against oversized or damaged ones. MemoryArchive builds a new
 * archive inside a libzip memory buffer. write_package copies the template members not replaced by
 * the given parts, adds the parts, and finishes the archive in memory. Only then does it hand the
 * bytes to AtomicFile. Every failure becomes a PackageError naming the path and a cause in plain
 * words.
 */
#include "KV_vsdx_package.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <system_error>

#include "KV_atomic_file.h"
#include "KV_paths.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A member that unpacks to more than this is refused: no drawing holds such
// a part, and reading it whole could exhaust the memory.
constexpr zip_uint64_t kMaxMemberBytes = zip_uint64_t{512} << 20;

// Matched byte for byte, so case matters.
constexpr std::string_view kPagesFolder = "visio/pages/";

// Both failure helpers are [[noreturn]], so callers can use them in a bare if without a return.
[[noreturn]] void fail_read(const fs::path& package, const std::string& cause) {
    throw PackageError("Cannot read the VSDX package " + utf8_of(package) + ": " + cause);
}

[[noreturn]] void fail_write(const fs::path& target, const std::string& cause) {
    throw PackageError("Cannot write the VSDX package " + utf8_of(target) + ": " + cause);
}

// The first letter is lowercased so the libzip message reads well inside the parentheses of a
// longer sentence; only ASCII A to Z is changed.
std::string zip_words(zip_error_t* error) {
    std::string s = zip_error_strerror(error);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string zip_words(zip_t* archive) { return zip_words(zip_get_error(archive)); }

// Why libzip could not open an archive, in words about the file.
std::string open_failure(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_NOENT:
            return "the file does not exist";
        case ZIP_ER_NOZIP:
            return "it is not a ZIP archive";
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            // For these codes libzip also records the system error, which os_error_words turns
            // into words.
            return "the file cannot be read (" + os_error_words(zip_error_code_system(error)) + ")";
        case ZIP_ER_MEMORY:
            return "out of memory";
        default:
            return "the ZIP archive is damaged (" + zip_words(error) + ")";
    }
}

// A template opened read-only; closed without writing anything.
class SourceArchive {
public:
    explicit SourceArchive(const fs::path& path) : path_(path) {
        // The error code is not checked: if status fails, the type is none or unknown, and
        // libzip's own error decides the message.
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) fail_read(path, "the file does not exist");
        if (status.type() == fs::file_type::directory) fail_read(path, "it is a folder, not a file");
        // libzip takes an empty file for an archive without members.
        if (status.type() == fs::file_type::regular && fs::file_size(path, ec) == 0 && !ec)
            fail_read(path, "the file is empty; it is not a ZIP archive");

        zip_error_t error;
        zip_error_init(&error);
#ifdef _WIN32
        // The wide name: a narrow one would go through the ANSI code page.
        zip_source_t* src = zip_source_win32w_create(path.c_str(), 0, -1, &error);
#else
        // Start 0 and length -1 take the whole file.
        zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &error);
#endif
        if (src) {
            archive_ = zip_open_from_source(src, ZIP_RDONLY, &error);
            // The archive takes the source only when opening succeeds; otherwise it is still ours
            // to free.
            if (!archive_) zip_source_free(src);
        }
        if (!archive_) {
            const std::string cause = open_failure(&error);
            // The error is finalised before the throw, since fail_read never returns.
            zip_error_fini(&error);
            fail_read(path, cause);
        }
        zip_error_fini(&error);
    }
    // The constructor throws unless archive_ is set, so zip_discard always gets an open archive;
    // nothing is ever written back.
    ~SourceArchive() { zip_discard(archive_); }
    SourceArchive(const SourceArchive&) = delete;
    SourceArchive& operator=(const SourceArchive&) = delete;

    zip_t* get() const { return archive_; }
    zip_uint64_t size() const { return static_cast<zip_uint64_t>(zip_get_num_entries(archive_, 0)); }

    std::string name(zip_uint64_t index) const {
        // ZIP_FL_ENC_RAW returns the stored name bytes without code page conversion, so names
        // compare exactly with parts' names and are written back unchanged.
        const char* n = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        if (!n) fail_read(path_, "the ZIP archive is damaged (" + zip_words(archive_) + ")");
        return n;
    }

    zip_stat_t stat(zip_uint64_t index) const {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive_, index, 0, &st) != 0)
            fail_read(path_, "the ZIP archive is damaged (" + zip_words(archive_) + ")");
        return st;
    }

    // The unpacked bytes of one member; its checksum is verified.
    std::string read(zip_uint64_t index) const {
        const std::string member = name(index);
        const zip_stat_t st = stat(index);
        // The size is checked twice: here from the recorded size, and again while reading, because
        // the record may lack a size. The limit 512 << 20 is 536,870,912 bytes, reported as 512
        // MB.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxMemberBytes)
            fail_read(path_, "the member " + member + " unpacks to more than " + std::to_string(kMaxMemberBytes >> 20) +
                                 " MB, more than a drawing may hold");
        zip_file_t* file = zip_fopen_index(archive_, index, 0);
        if (!file) fail_read(path_, "the member " + member + " cannot be unpacked (" + zip_words(archive_) + ")");
        // The guard closes the member on every exit, including the throws from fail_read.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
        std::string out;
        if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
        char buffer[65536];
        for (;;) {
            const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
            // A checksum mismatch shows up here as a failed read.
            if (n < 0)
                fail_read(path_, "the member " + member + " is damaged (" + zip_words(zip_file_get_error(file)) + ")");
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            if (out.size() > kMaxMemberBytes)
                fail_read(path_, "the member " + member + " unpacks to more than " +
                                     std::to_string(kMaxMemberBytes >> 20) + " MB, more than a drawing may hold");
        }
        return out;
    }

private:
    fs::path path_;
    zip_t* archive_ = nullptr;
};

// A new archive built in a memory buffer. The bytes handed to add() must
// stay alive until finish(), which is when libzip compresses them.
class MemoryArchive {
public:
    explicit MemoryArchive(const fs::path& target) : target_(target) {
        zip_error_t error;
        zip_error_init(&error);
        // An empty buffer source; ZIP_TRUNCATE starts an archive with no members inside it.
        buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (buffer_) {
            // Kept past zip_close(), which drops the archive's reference.
            zip_source_keep(buffer_);
            archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
        }
        if (!archive_) {
            const std::string cause = zip_words(&error);
            zip_error_fini(&error);
            fail_write(target_, "the archive cannot be started (" + cause + ")");
        }
        zip_error_fini(&error);
    }
    ~MemoryArchive() {
        if (archive_) zip_discard(archive_);
        // The extra reference from zip_source_keep is dropped here. An archive that was never
        // finished is discarded without writing.
        if (buffer_) zip_source_free(buffer_);
    }
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    // Adds a Deflate member; returns its index.
    zip_uint64_t add(const std::string& name, std::string_view bytes) {
        // With freep 0 the buffer source neither copies nor frees the bytes, which is why callers
        // must keep them alive.
        zip_source_t* src = zip_source_buffer(archive_, bytes.data(), bytes.size(), 0);
        if (!src) fail_member(name);
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, 0);
        if (index < 0) {
            // zip_file_add failed, so the archive did not take the source and it is freed here.
            zip_source_free(src);
            fail_member(name);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // Deflate is set explicitly; flags 0 use libzip's default level.
        if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0) fail_member(name);
        return i;
    }

    void set_time(zip_uint64_t index, const std::string& name, std::time_t when) {
        if (zip_file_set_mtime(archive_, index, when, 0) != 0) fail_member(name);
    }

    void set_attributes(zip_uint64_t index, const std::string& name, zip_uint8_t opsys, zip_uint32_t attributes) {
        if (zip_file_set_external_attributes(archive_, index, 0, opsys, attributes) != 0) fail_member(name);
    }

    void set_comment(std::string_view comment) {
        if (zip_set_archive_comment(archive_, comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0)
            fail_write(target_, "the archive comment cannot be set (" + zip_words(archive_) + ")");
    }

    // Compresses every member and returns the archive's bytes.
    std::string finish() {
        // zip_close compresses every member into the buffer and frees the archive. archive_ is
        // cleared so the destructor does not discard it again; after a failed close, the
        // destructor discards it instead.
        if (zip_close(archive_) != 0) fail_write(target_, "the archive cannot be built (" + zip_words(archive_) + ")");
        archive_ = nullptr;
        zip_stat_t st;
        zip_stat_init(&st);
        // The buffer source is reopened to read back the finished archive, whose size the stat
        // reports.
        if (zip_source_stat(buffer_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer_) != 0)
            fail_write(target_, "the built archive cannot be read back (" + zip_words(zip_source_error(buffer_)) + ")");
        std::string out(static_cast<std::size_t>(st.size), '\0');
        const zip_int64_t n = zip_source_read(buffer_, out.data(), out.size());
        // Closed before the length check, so the failure path leaves the source closed.
        zip_source_close(buffer_);
        // A short read counts as a failure, like an error.
        if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
            fail_write(target_, "the built archive cannot be read back (" + zip_words(zip_source_error(buffer_)) + ")");
        return out;
    }

private:
    [[noreturn]] void fail_member(const std::string& name) {
        fail_write(target_, "the member " + name + " cannot be added (" + zip_words(archive_) + ")");
    }

    fs::path target_;
    zip_source_t* buffer_ = nullptr;
    zip_t* archive_ = nullptr;
};

}  // namespace

bool is_page_part_name(std::string_view name) {
    // substr(0, n) on a name shorter than the folder prefix returns the whole name and does not
    // throw.
    if (name.substr(0, kPagesFolder.size()) != kPagesFolder) return false;
    const std::string_view rest = name.substr(kPagesFolder.size());
    if (rest.size() < 2 || rest.find('/') != std::string_view::npos) return false;
    const char last = rest.back();
    return last == '.' || last == 'x' || last == 'm' || last == 'l';
}

std::vector<PackagePart> read_page_parts(const fs::path& package) {
    // The archive is closed on return and on any throw. Members that are not page parts are never
    // unpacked.
    SourceArchive archive(package);
    std::vector<PackagePart> parts;
    for (zip_uint64_t i = 0; i < archive.size(); ++i) {
        std::string name = archive.name(i);
        if (!is_page_part_name(name)) continue;
        std::string bytes = archive.read(i);
        parts.push_back({std::move(name), std::move(bytes)});
    }
    return parts;
}

std::optional<std::string> read_package_member(const fs::path& package, std::string_view name) {
    SourceArchive archive(package);
    const std::string wanted(name);
    // Lookup is by exact raw name, so case matters.
    const zip_int64_t index = zip_name_locate(archive.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return archive.read(static_cast<zip_uint64_t>(index));
}

void write_package(const fs::path& source, const fs::path& target, const std::vector<PackagePart>& parts) {
    std::string bytes;
    {
        // Both archives live in this block. They are closed before the target is written, which
        // lets the target be the source.
        SourceArchive template_archive(source);
        MemoryArchive out(target);
        // The unpacked members live here until finish() has compressed them.
        std::deque<std::string> kept;
        for (zip_uint64_t i = 0; i < template_archive.size(); ++i) {
            const std::string name = template_archive.name(i);
            bool replaced = false;
            // A part whose name matches a template member takes that member's place, moving it
            // after the kept members.
            for (const PackagePart& p : parts) replaced = replaced || p.name == name;
            if (replaced) continue;
            const zip_stat_t st = template_archive.stat(i);
            // Each kept member is unpacked here and compressed again in the new archive, not
            // copied in its packed form.
            kept.push_back(template_archive.read(i));
            zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
            zip_uint32_t attributes = 0;
            if (zip_file_get_external_attributes(template_archive.get(), i, 0, &opsys, &attributes) != 0)
                fail_read(source, "the ZIP archive is damaged (" + zip_words(template_archive.get()) + ")");
            const zip_uint64_t index = out.add(name, kept.back());
            // libzip turns the member's DOS date and time into a time_t in
            // local time, and back again when it writes; the record keeps its
            // date and time.
            if (st.valid & ZIP_STAT_MTIME) out.set_time(index, name, st.mtime);
            out.set_attributes(index, name, opsys, attributes);
        }
        // All new parts get this one timestamp.
        const std::time_t now = std::time(nullptr);
        for (const PackagePart& p : parts) {
            const zip_uint64_t index = out.add(p.name, p.bytes);
            out.set_time(index, p.name, now);
        }
        out.set_comment(kPackageComment);
        // Checked before finish(), so no empty archive is ever built.
        if (template_archive.size() == 0 && parts.empty())
            fail_write(target, "the package would hold no member at all");
        bytes = out.finish();
    }
    // The target changes only after write() and commit() have both succeeded. The helper's cause
    // is rewrapped with the target's path.
    try {
        AtomicFile file(target);
        file.write(bytes);
        file.commit();
    } catch (const AtomicFileError& e) {
        fail_write(target, e.cause());
    }
}

}  // namespace kv
