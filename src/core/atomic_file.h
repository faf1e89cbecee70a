#pragma once
// The one way to replace a state file: write a uniquely named ".tmp" file in
// the same directory, then rename it over the target; and the folders and
// modes that keep the user's words away from other local users. Any thread;
// callers serialise writers of the same file themselves.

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

// Tesk's own folders (the data folder, the state and log folders) and the
// files in them that hold what the user said or typed.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Creates `directory` (missing parents with the usual mode) and sets it to
// PRIVATE_DIR_MODE, also when it already existed with a wider mode (an older
// install left it open). Throws FileWriteError on failure.
void create_private_directory(const std::filesystem::path& directory);

// A state file: its folder made private, then written atomically with
// PRIVATE_FILE_MODE. Throws FileWriteError on failure.
void write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `file` empty with PRIVATE_FILE_MODE when missing, and narrows it to
// that mode when it exists, before a library that creates files through the
// umask (SQLite, the log writers) opens it. Throws FileWriteError on failure.
void prepare_private_file(const std::filesystem::path& file);

// The mode a new file of the user's would get: 0666 without the process umask.
mode_t user_file_mode();

}  // namespace tesk
