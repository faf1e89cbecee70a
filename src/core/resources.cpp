/*
 * Resolves file names against ordered lists of directories, where an earlier directory hides a
 * later one. Both lists start with an environment override, go on to the installed tree derived
 * from the executable's path, and end with a fallback. The lists are rebuilt on each lookup; only
 * the executable path is cached.
 */
#include "core/resources.h"

#include <vector>

#include "core/config.h"

namespace tesk {
namespace fs = std::filesystem;
namespace {

std::vector<fs::path> resource_dirs() {
    std::vector<fs::path> dirs;
    // An empty variable counts as unset; otherwise names would resolve against the working
    // directory.
    if (auto dir = config::process_env("TESK_RESOURCES"); dir && !dir->empty()) dirs.emplace_back(*dir);
    if (auto dir = installed_share_dir()) dirs.push_back(*dir);
    // A build folder links the source tree's resources/ beside the executable.
    dirs.push_back(executable_path().parent_path() / "resources");
    return dirs;
}

std::vector<fs::path> data_dirs() {
    std::vector<fs::path> dirs;
    if (auto dir = config::process_env("TESK_DATA_DIR"); dir && !dir->empty()) dirs.emplace_back(*dir);
    if (auto dir = installed_share_dir()) dirs.push_back(*dir / "data");
    dirs.emplace_back(config::paths().APP_SUPPORT_DIR / "data");
    return dirs;
}

}  // namespace

fs::path executable_path() {
    static const fs::path path = [] {
        std::error_code ec;
        // The error_code overload yields an empty path instead of throwing, and that result is
        // then kept too.
        return fs::read_symlink("/proc/self/exe", ec);
    }();
    return path;
}

std::optional<fs::path> installed_share_dir() {
    const fs::path executable = executable_path();
    // For /opt/tesk/bin/tesk the parent is named bin, and its own parent gives
    // /opt/tesk/share/tesk.
    if (executable.empty() || executable.parent_path().filename() != "bin") return std::nullopt;
    const fs::path share = executable.parent_path().parent_path() / "share" / "tesk";
    std::error_code ec;
    // The page marks a complete tree; a stray bin/ folder without it is not one.
    if (!fs::is_regular_file(share / "ui.html", ec)) return std::nullopt;
    return share;
}

std::optional<fs::path> shipped_certificate_bundle() {
    const auto share = installed_share_dir();
    if (!share) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*share / "cacert.pem", ec)) return std::nullopt;
    return *share / "cacert.pem";
}

fs::path _resource_path(std::string_view filename) {
    const auto dirs = resource_dirs();
    std::error_code ec;
    // Tests mere existence, so a directory can match here, while find_data_file accepts regular
    // files only.
    for (const auto& dir : dirs) {
        if (fs::exists(dir / filename, ec)) return dir / filename;
    }
    // front() is valid because resource_dirs adds the folder beside the executable
    // unconditionally.
    return dirs.front() / filename;
}

std::optional<fs::path> find_data_file(std::string_view relative_path) {
    std::error_code ec;
    for (const auto& dir : data_dirs()) {
        if (fs::is_regular_file(dir / relative_path, ec)) return dir / relative_path;
    }
    return std::nullopt;
}

// Same place as the last entry of data_dirs, so find_data_file finds what is stored here.
fs::path user_data_file(std::string_view relative_path) {
    return config::paths().APP_SUPPORT_DIR / "data" / relative_path;
}

}  // namespace tesk
