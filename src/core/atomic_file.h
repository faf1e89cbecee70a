#pragma once
// The one way to replace a state file: write a uniquely named ".tmp" file in
// the same directory, then rename it over the target. Any thread; callers
// serialise writers of the same file themselves.

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <sys/types.h>

namespace tesk {

class FileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates the parent directory with missing parents, writes `content` to a new
// temporary file with permission bits `mode`, flushes it to disk and renames it
// over `path`. Throws FileWriteError on failure; the previous file is then
// untouched and no temporary file is left behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode = 0600);

}  // namespace tesk
