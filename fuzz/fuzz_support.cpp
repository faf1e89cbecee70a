/*
 * Gives the process a temporary home and writes inputs to files. The first private_home() call
 * creates the directory and changes the environment, so it must come before any code that looks
 * those variables up.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tesk::fuzz {

const std::filesystem::path& private_home() {
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so dir can be taken from it only
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a private home");
        const std::filesystem::path dir = pattern;
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        std::filesystem::create_directories(dir / "data" / "Tesk");
        return dir;
    }();
    return home;
}

void write_input(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tesk::fuzz
