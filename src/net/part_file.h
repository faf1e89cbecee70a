#pragma once
// The temporary file a download writes into, beside its target. Internal to
// the net module; one thread at a time.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tesk::net::detail {

// Deleted when destroyed, unless committed to the target or kept.
class PartFile {
public:
    // A new file with a unique name "<target name>.XXXXXX.part".
    static PartFile unique_beside(const std::filesystem::path& target);
    // "<target name>.part", created when missing and opened for appending.
    static PartFile resumable(const std::filesystem::path& resumable_path);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    ~PartFile();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const;  // bytes on disk now
    void append(std::string_view bytes);
    void truncate();  // back to empty, for a server that sends the whole file again
    // Flushes, makes the file world-readable and renames it over `target`.
    void commit(const std::filesystem::path& target);
    // Leaves the file on disk when this object goes away.
    void keep() { done_ = true; }

    // Throws FileWriteError (core/atomic_file.h) on any failure.
private:
    PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
    bool done_ = false;
};

}  // namespace tesk::net::detail
