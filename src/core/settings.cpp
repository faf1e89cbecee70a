/*
 * Builds the settings map from fixed defaults plus a saved file, and writes it back whole. Loading
 * copies the defaults and lets saved values in only when they pass a key and type check, so the
 * rest of the program can rely on each default key being there. Saving goes through one mutex,
 * which the functions ending in _locked expect the caller to hold.
 */
#include "core/settings.h"

#include "core/atomic_file.h"
#include "core/config.h"

namespace tesk {

// Built once, on the first call, and shared by reference; the order of the assignments sets the
// key order of the merged map.
const Settings& _DEFAULT_SETTINGS() {
    static const Settings defaults = [] {
        Settings s = Settings::object();
        s["setting-model"] = "base.en";
        s["setting-language"] = "en";
        s["setting-languages"] = Settings::array();
        s["setting-format-mode"] = "smart";
        s["setting-context-aware"] = true;
        s["setting-vocab-bias"] = true;
        s["setting-vocab-corrections"] = true;
        s["setting-developer-mode"] = false;
        s["setting-claude-assist"] = false;
        s["setting-autopaste"] = true;
        s["setting-auto-update"] = true;
        s["setting-start-at-login"] = false;
        s["setting-autocorrect"] = false;
        s["setting-autocorrect-mode"] = "balanced";
        s["setting-hotkey"] = Settings{{"modifiers", Settings::array({"alt"})}, {"key", "Space"}};
        s["setting-hotkey-mode"] = "hold";
        s["setting-noise-reduce"] = false;
        s["setting-auto-gain"] = true;
        s["setting-silence-removal"] = true;
        s["_onboarding_completed"] = false;
        return s;
    }();
    return defaults;
}

namespace {

// Same JSON type, where all numbers count as one type: a saved 2 may stand
// for a default 1.5, but never for a boolean.
bool same_json_type(const Json& saved, const Json& default_value) {
    // The JSON library keeps integers and floats as distinct types, so comparing type() alone
    // would reject a saved 2 for a default 1.5.
    if (saved.is_number() && default_value.is_number()) return true;
    return saved.type() == default_value.type();
}

}  // namespace

// Works on a copy, so the shared defaults stay unchanged. Arrays and objects are replaced whole: a
// saved hotkey object is not merged with the default one member by member.
Settings _load_settings(const std::filesystem::path& settings_file) {
    Settings merged = _DEFAULT_SETTINGS();
    const auto saved = read_json_object(settings_file);
    if (!saved) return merged;
    for (const auto& [key, value] : saved->items()) {
        // Underscore keys are taken with whatever type they have, even without a default. Other
        // keys need a default of the same type, so unknown ones are dropped and disappear from the
        // file at the next save.
        if (key.starts_with("_")) {
            merged[key] = value;
        } else if (auto it = merged.find(key); it != merged.end() && same_json_type(value, *it)) {
            *it = value;
        }
    }
    return merged;
}

Settings _load_settings() { return _load_settings(config::paths().SETTINGS_FILE); }

bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    // Only arrays and objects are left here.
    return !value.empty();
}

bool setting_on(const Settings& settings, const char* key, bool fallback) {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : truthy(*it);
}

// A function-local static is created on first use, so it is ready even for callers that run during
// static initialisation.
std::mutex& _settings_lock() {
    static std::mutex lock;
    return lock;
}

void _persist_settings_locked(const Settings& settings, const std::filesystem::path& settings_file) {
    write_private_file(settings_file, to_state_file_form(settings));
}

void _persist_settings_locked(const Settings& settings) {
    _persist_settings_locked(settings, config::paths().SETTINGS_FILE);
}

// Takes the lock itself; std::mutex is not recursive, so a caller already holding it must use
// _persist_settings_locked instead.
void _persist_settings(const Settings& settings) {
    std::lock_guard guard(_settings_lock());
    _persist_settings_locked(settings);
}

}  // namespace tesk
