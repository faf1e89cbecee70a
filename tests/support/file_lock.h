#pragma once
// Whether another process could take the advisory lock (flock) on a file now.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tesk::testing {

// True when the file exists and an exclusive lock on it is granted at once;
// the lock is let go again before returning.
inline bool flock_is_free(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace tesk::testing
