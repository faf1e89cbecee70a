/*
 * Mounts a size-limited tmpfs on a fresh temp directory and lets a test fill it, empty it or turn
 * it read-only. A failed mount does not throw: the reason is kept for the test to read, and the
 * path is then a plain directory, so mounted() has to be checked before fill() is called.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/temp_home.h"

namespace tesk::testing {

SmallDisk::SmallDisk(std::size_t bytes) : path_(make_temp_dir("tesk-small-disk")) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_not_ = std::string("cannot mount a tmpfs (root is needed): ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // Detaching works even while files on the disk are still open. It comes before the removal
    // because a mount point cannot be removed.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void SmallDisk::fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) throw std::runtime_error(std::string("cannot create the filler: ") + std::strerror(errno));
    // Large pieces first, then single bytes, so that not even one byte is left.
    for (std::size_t piece = 64 * 1024; piece > 0; piece /= 2) {
        const std::vector<char> block(piece, 'x');
        // A short or failed write ends the round for this size, and the next one tries half of it,
        // down to one byte.
        while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    }
    ::close(fd);
}

void SmallDisk::free_space() {
    std::filesystem::remove(path_ / "filler");
}

void SmallDisk::make_read_only() {
    // A remount replaces the mount flags, so nosuid and nodev are repeated to keep them.
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        throw std::runtime_error(std::string("cannot remount the disk read-only: ") + std::strerror(errno));
}

}  // namespace tesk::testing
