// Writes that are whole or nothing: the writer fills a temporary file in the
// target's folder, and commit() renames it over the target. Until then the
// target keeps its old content; a writer that fails (or throws) leaves no
// temporary file behind.
#pragma once

#include <filesystem>

namespace kv {

class AtomicFile {
public:
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    // Where the writer writes. The file does not exist yet.
    const std::filesystem::path& temp_path() const { return temp_; }
    // Replaces the target with the temporary file; throws std::filesystem_error.
    void commit();
    // Removes the temporary file (also done by the destructor).
    void discard() noexcept;

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

}  // namespace kv
