#pragma once
// What the fuzz targets share: a private home for the files they write, and
// writing one input to a file for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tesk::fuzz {

// A fresh directory made once per process, with HOME and the XDG variables
// pointing inside it, so that nothing touches the real home.
const std::filesystem::path& private_home();

// Replaces `path` with the input bytes.
void write_input(const std::filesystem::path& path, std::string_view bytes);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tesk::fuzz
