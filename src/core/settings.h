#pragma once
// The user settings: a flat JSON object of "setting-" preferences and "_"
// internal keys, loaded once at start and written whole after every change.
// Loading may run on any thread; writers serialise through _settings_lock.

#include <filesystem>
#include <mutex>

#include "core/atomic_file.h"
#include "core/json_file.h"

namespace tesk {

// A JSON object in insertion order: the defaults' keys first, then added
// underscore keys in the order they were first seen.
using Settings = Json;

// The defaults, in their fixed order.
const Settings& _DEFAULT_SETTINGS();

// The settings file merged over the defaults. Never fails: a missing,
// unreadable or corrupt file, or one whose top level is not an object, gives
// the defaults.
Settings _load_settings();
Settings _load_settings(const std::filesystem::path& settings_file);

// How a setting reads as a switch: booleans as themselves, numbers when
// non-zero, texts, arrays and objects when non-empty, null as off.
bool truthy(const Json& value);

// The setting under `key` as a switch; `fallback` when the key is missing.
bool setting_on(const Settings& settings, const char* key, bool fallback);

// The one process-wide mutex for writing settings.json.
std::mutex& _settings_lock();

// Writes the whole map to settings.json (mode 0600) under _settings_lock.
// Throws FileWriteError when it cannot; the old file then stays intact.
void _persist_settings(const Settings& settings);

// The same write for a caller that already holds _settings_lock.
void _persist_settings_locked(const Settings& settings);
void _persist_settings_locked(const Settings& settings, const std::filesystem::path& settings_file);

}  // namespace tesk
