#pragma once
// The Whisper models on disk: MODELS_DIR/<name>/ holds one model's converted
// files under their final names, fetched from the model host when missing.
// Called from the transcriber's loader threads, which never fetch two models
// at once; any thread otherwise.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tesk::speech {

// Seconds the model host has to answer a repository's file list.
inline constexpr double MODEL_LISTING_TIMEOUT_S = 30.0;

// A model that cannot be resolved or fetched; what() is fit to show the user.
class ModelStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The repository ("owner/name") on the model host that publishes `name` in
// CTranslate2's form; nullopt for anything but the names of VALID_MODELS.
std::optional<std::string> model_repository(std::string_view name);

// True when `directory` holds every file a model needs under its final name
// (model.bin, config.json, tokenizer.json and a vocabulary file). Downloads
// only ever rename whole, verified files into place, so this also accepts a
// model the user copied in by hand.
bool is_complete_model(const std::filesystem::path& directory);

// Progress of a fetch, as a short text for the status line.
using FetchProgress = std::function<void(const std::string& detail)>;

// MODELS_DIR/<name>, after fetching whatever it lacks from
// config::resolved().MODEL_HOST_URL; a complete directory is used without
// any request. Throws ModelStoreError for a name outside VALID_MODELS (before
// the name touches a path), a repository that lacks a required file, or a
// failed download or listing (the message names the model and the cause);
// FileWriteError when the files cannot be written. Files already in place
// stay; a broken-off large download is resumed by the next call.
std::filesystem::path ensure_model(const std::string& name, const FetchProgress& progress = {});

}  // namespace tesk::speech
