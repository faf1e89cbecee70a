#pragma once
// The model host's file listing of a repository ("api/models/<repo>/tree/main"):
// which of its files a model needs, with their sizes and, for LFS files, their
// SHA-256. Any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::speech {

// Everything of a repository the engine reads; the rest (README, .gitattributes)
// is never fetched. Small files come first and model.bin last, so that an
// interrupted fetch never leaves a directory that looks complete.
inline constexpr std::array<std::string_view, 6> WANTED_FILES{
    "config.json",    "preprocessor_config.json", "tokenizer.json",
    "vocabulary.txt", "vocabulary.json",          "model.bin",
};

struct RemoteFile {
    std::string name;  // one of WANTED_FILES, never a path
    std::uint64_t size = 0;
    std::optional<std::string> sha256;  // given by the host for LFS files only
};

// The wanted files the listing `body` names, in WANTED_FILES order. Throws
// ModelStoreError when the body is not a JSON array, or a wanted entry lacks a
// usable size or digest; other entries are ignored.
std::vector<RemoteFile> parse_model_listing(const std::string& body);

}  // namespace tesk::speech
