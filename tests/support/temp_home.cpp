/*
 * Makes unique temp directories and turns one into the process's home by overwriting HOME and the
 * XDG variables. The environment is shared by the whole process, so a later call redirects
 * everything that reads it afterwards. Nothing here deletes the directories.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::testing {
namespace fs = std::filesystem;

fs::path make_temp_dir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer; pattern
    // stays intact for the error message.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return name.data();
}

fs::path use_fresh_home() {
    const fs::path home = make_temp_dir("tesk-home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    // The session's runtime folder holds the running instance's socket.
    const fs::path runtime = home / ".run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return home;
}

}  // namespace tesk::testing
