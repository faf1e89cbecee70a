#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tesk {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    const std::error_code code(errno, std::generic_category());
    throw FileWriteError(what + " " + path.string() + ": " + code.message(), code);
}

// Closes and deletes the temporary file unless the rename has claimed it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& directory) {
        std::string pattern = (directory / "tmpXXXXXX.tmp").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkstemps(name.data(), 4);
        if (fd_ < 0) fail("cannot create temporary file in", directory);
        path_ = name.data();
    }
    ~TemporaryFile() {
        close_fd();
        if (!claimed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    void claim() { claimed_ = true; }
    int close_fd() {
        int result = 0;
        if (fd_ >= 0) result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
    bool claimed_ = false;
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode) {
    const auto directory = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) throw FileWriteError("cannot create " + directory.string() + ": " + ec.message(), ec);

    TemporaryFile temporary(directory);
    if (::fchmod(temporary.fd(), mode) != 0) {
        fail("cannot set permissions of", temporary.path());
    }
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(temporary.fd(), data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail("cannot write", temporary.path());
        data += written;
        left -= static_cast<size_t>(written);
    }
    // A rename without the data on disk can leave an empty file after a crash.
    if (::fsync(temporary.fd()) != 0) fail("cannot flush", temporary.path());
    if (temporary.close_fd() != 0) fail("cannot close", temporary.path());
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        fail("cannot replace", path);
    }
    temporary.claim();
}

}  // namespace tesk
