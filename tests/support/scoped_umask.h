#pragma once
// Sets the process umask for one test and restores the previous one. Modes
// are checked under the common desktop mask 022, where a file created
// "through the umask" is readable by every local user.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace tesk::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The permission bits of `path` (following links); 0 when it does not exist.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace tesk::testing
