/*
 * Keeps a download's bytes in a file that disappears unless it is committed or kept. Two factories
 * open it, under a unique or a fixed name, and the object then owns both descriptor and path.
 * commit must come last, since it gives up the descriptor the other operations use.
 */
#include "net/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/atomic_file.h"

namespace tesk::net::detail {
namespace {

// Model files are not secrets: readable by everyone, like a package's files.
constexpr mode_t FILE_MODE = 0644;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw FileWriteError(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

PartFile PartFile::unique_beside(const std::filesystem::path& target) {
    std::string pattern = target.string() + ".XXXXXX.part";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The 5 is the length of ".part", which mkstemps leaves alone. It replaces the six X's in the
    // buffer, so the real path is read from there.
    const int fd = mkstemps(name.data(), 5);
    if (fd < 0) fail("cannot create temporary file", pattern);
    return PartFile(fd, std::filesystem::path(name.data()));
}

PartFile PartFile::resumable(const std::filesystem::path& resumable_path) {
    // O_APPEND puts each write at the current end: after an earlier attempt's bytes, or at 0 once
    // truncate has run.
    const int fd =
        ::open(resumable_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, FILE_MODE);
    if (fd < 0) fail("cannot open", resumable_path);
    return PartFile(fd, resumable_path);
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), done_(other.done_) {
    // The moved-from object must neither close the descriptor nor unlink the file.
    other.fd_ = -1;
    other.done_ = true;
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(path_.c_str());
}

std::uint64_t PartFile::size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("cannot inspect", path_);
    return static_cast<std::uint64_t>(info.st_size);
}

void PartFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail("cannot write", path_);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void PartFile::truncate() {
    if (::ftruncate(fd_, 0) != 0) fail("cannot truncate", path_);
}

void PartFile::commit(const std::filesystem::path& target) {
    // mkstemps creates files with mode 0600 and open applies the umask, so the mode is set
    // explicitly.
    if (::fchmod(fd_, FILE_MODE) != 0) fail("cannot set permissions of", path_);
    // A rename without the data on disk can leave a short file after a crash.
    if (::fsync(fd_) != 0) fail("cannot flush", path_);
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same descriptor again if
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close", path_);
    if (::rename(path_.c_str(), target.c_str()) != 0)
        fail("cannot rename to " + target.string() + ":", path_);
    done_ = true;
}

}  // namespace tesk::net::detail
