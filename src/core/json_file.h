#pragma once
// Reading JSON files. Any thread.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace tesk {

using Json = nlohmann::ordered_json;

// The file's top-level object; nullopt when the file is missing, unreadable,
// not valid JSON or not an object.
std::optional<Json> read_json_object(const std::filesystem::path& path);

// The whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The file form shared by the state files: two-space indentation, keys in
// order, every character outside ASCII as a lower-case \u escape.
std::string to_state_file_form(const Json& value);

}  // namespace tesk
