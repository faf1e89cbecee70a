/*
 * Exports the paths of the configured build tree as environment variables, which the two getters
 * at the end read back. The build folder comes from TESK_BUILD_DIR, or else from climbing up from
 * the running executable until the paths file turns up. Values already in the environment win over
 * the derived ones. The export has to run before the getters, and before HOME and XDG_CACHE_HOME
 * are replaced, because the cache folder is derived from them.
 */
#include "support/build_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tesk::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* PATHS_FILE = "tesk-test-paths";

// The nearest folder at or above `start` holding the paths file.
fs::path find_build_dir(fs::path start) {
    std::error_code ec;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / PATHS_FILE, ec)) return dir;
        // The parent of the root is the root itself, so without this the climb would never end.
        if (dir == dir.root_path()) break;
    }
    return {};
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "test setup: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

void export_build_tree_paths() {
    fs::path build;
    if (const char* configured = std::getenv("TESK_BUILD_DIR"); configured && *configured) {
        build = configured;
    } else {
        std::error_code ec;
        build = find_build_dir(fs::read_symlink("/proc/self/exe", ec).parent_path());
        if (build.empty()) give_up("this test binary is not inside a configured build tree (no tesk-test-paths)");
    }
    std::ifstream paths(build / PATHS_FILE);
    if (!paths) give_up("cannot read " + (build / PATHS_FILE).string());
    setenv("TESK_BUILD_DIR", build.c_str(), /*overwrite=*/0);
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // The first non-empty of XDG_CACHE_HOME, HOME/.cache and the temp directory.
    const fs::path cache = cache_home && *cache_home ? fs::path(cache_home)
                           : home && *home           ? fs::path(home) / ".cache"
                                                     : fs::temp_directory_path();
    setenv("TESK_TEST_CACHE_DIR", (cache / "tesk-tests").c_str(), /*overwrite=*/0);
    // Lines of NAME=value, written by tests/CMakeLists.txt.
    for (std::string line; std::getline(paths, line);) {
        const auto equals = line.find('=');
        // The split is at the first '=', so a value may hold more of them; lines without one are
        // skipped.
        if (equals == std::string::npos) continue;
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), /*overwrite=*/0);
    }
}

// Needs the variable to be set: a path cannot be built from a null pointer.
fs::path build_dir() { return std::getenv("TESK_BUILD_DIR"); }

fs::path source_dir() { return std::getenv("TESK_SOURCE_DIR"); }

}  // namespace tesk::testing
