#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

void create_private_directory(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) throw FileWriteError("cannot create " + directory.string() + ": " + ec.message(), ec);
    // create_directories goes through the umask; chmod also closes a folder
    // an older install left open.
    if (::chmod(directory.c_str(), PRIVATE_DIR_MODE) != 0) fail("cannot set permissions of", directory);
}

void write_private_file(const std::filesystem::path& path, std::string_view content) {
    create_private_directory(path.parent_path());
    write_file_atomically(path, content, PRIVATE_FILE_MODE);
}

void prepare_private_file(const std::filesystem::path& file) {
    // Created here with the final mode, never briefly wider: a reader that
    // opened a 0644 file keeps reading it after a later chmod.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) fail("cannot create", file);
    const bool narrowed = ::fchmod(fd, PRIVATE_FILE_MODE) == 0;
    ::close(fd);
    if (!narrowed) fail("cannot set permissions of", file);
}

mode_t user_file_mode() {
    // Reading the mask through umask() would change it for every thread for a
    // moment; Linux shows it in /proc since 4.7.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace tesk
