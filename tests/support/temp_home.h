#pragma once
// Tests never touch the real home: every test binary starts with HOME and the
// XDG variables pointing at a fresh temporary directory, and a test that needs
// a clean slate of its own asks for another one.

#include <filesystem>

namespace tesk::testing {

// Creates a new empty directory under the system temp directory and points
// HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR (owner-only) inside it. Returns the new home.
std::filesystem::path use_fresh_home();

// A new empty directory under the system temp directory.
std::filesystem::path make_temp_dir(const char* prefix = "tesk-test");

}  // namespace tesk::testing
