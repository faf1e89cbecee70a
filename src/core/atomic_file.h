#pragma once
// The one way to replace a state file: write a uniquely named ".tmp" file in
// the same directory, then rename it over the target. Any thread; callers
// serialise writers of the same file themselves.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace tesk {

class FileWriteError : public std::runtime_error {
public:
    explicit FileWriteError(const std::string& what, std::error_code code = {})
        : std::runtime_error(what), code_(code) {}
    // The system's reason (for instance no space left), when there is one.
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

// Creates the parent directory with missing parents, writes `content` to a new
// temporary file with permission bits `mode`, flushes it to disk and renames it
// over `path`. Throws FileWriteError on failure; the previous file is then
// untouched and no temporary file is left behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode = 0600);

}  // namespace tesk
