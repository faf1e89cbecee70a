#pragma once
// The desktop entry of an installation that no package manager registers: an
// unpacked release archive or a copy under /opt. Such a tree carries an
// install manifest; on start Tesk writes its own entry (absolute Exec and
// icon, the tesk: URL handler) into the user's applications folder, so the
// applications menu lists it and tesk: links reach it.

#include <filesystem>
#include <string>

namespace tesk {

// The file in share/tesk that lists what a self-managed installation holds.
inline constexpr const char* INSTALL_MANIFEST = "install-manifest";

// The entry's text for the executable and icon at these absolute paths.
std::string desktop_entry_text(const std::filesystem::path& executable, const std::filesystem::path& icon);

// When `share_dir` (the tree's share/tesk) holds the install manifest, writes
// $XDG_DATA_HOME/applications/tesk.desktop for `executable` unless it is
// already current, and makes it the handler of tesk: links in
// $XDG_CONFIG_HOME/mimeapps.list unless the user chose another. Returns
// whether anything was written. Throws FileWriteError when a file cannot be.
bool register_self_managed_install(const std::filesystem::path& share_dir, const std::filesystem::path& executable);

// Set in the environment of a Tesk started at login by its autostart entry.
inline constexpr const char* STARTED_AT_LOGIN_ENV = "TESK_STARTED_AT_LOGIN";

// Creates $XDG_CONFIG_HOME/autostart/tesk.desktop, which starts `executable`
// at login with STARTED_AT_LOGIN_ENV set, or removes it. Throws
// FileWriteError when it cannot be written, std::filesystem::filesystem_error
// when it cannot be removed.
void set_start_at_login(bool enabled, const std::filesystem::path& executable);

}  // namespace tesk
