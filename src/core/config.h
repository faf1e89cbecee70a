#pragma once
// Configuration: where user data lives, fixed constants, and the few values
// resolved once per process from config.json, then the environment, then the
// built-in default. Any thread.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tesk::config {

// Paths of the user's data. They follow HOME and the XDG variables at the
// moment of the call, so tests can point them at a fresh directory. Nothing
// here creates a directory: each writer creates what it needs.
struct Paths {
    std::filesystem::path APP_SUPPORT_DIR;  // $XDG_DATA_HOME/Tesk
    std::filesystem::path MODELS_DIR;       // APP_SUPPORT_DIR/models
    std::filesystem::path CONFIG_FILE;      // APP_SUPPORT_DIR/config.json, never written
    std::filesystem::path VOCABULARY_FILE;  // APP_SUPPORT_DIR/vocabulary.json
    std::filesystem::path SETTINGS_FILE;    // APP_SUPPORT_DIR/settings.json
    std::filesystem::path LOG_DIR;          // $XDG_STATE_HOME/Tesk/logs
    std::filesystem::path LOCK_FILE;        // ~/.tesk.lock
    std::filesystem::path DATA_HOME;        // $XDG_DATA_HOME (default ~/.local/share)
    std::filesystem::path CONFIG_HOME;      // $XDG_CONFIG_HOME (default ~/.config)
};
Paths paths();

// The user's home directory: $HOME, else the password database entry.
std::filesystem::path home_dir();

inline constexpr const char* WHISPER_MODEL = "small";
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr const char* CLAUDE_MODEL = "claude-sonnet-4-20250514";

// Applications in which autocorrect never corrects.
inline constexpr std::array<const char*, 8> AUTOCORRECT_EXCLUDED_BUNDLES = {
    "com.apple.Terminal",         "com.googlecode.iterm2",
    "net.kovidgoyal.kitty",       "io.alacritty",
    "dev.warp.Warp-Stable",       "com.microsoft.VSCode",
    "com.microsoft.VSCodeInsiders", "com.todesktop.230313mzl4w4u92",
};

// The same kinds of application on Linux, by WM_CLASS class or Wayland
// app_id: the terminals and the VS Code family. Some applications changed the
// case of their class between releases, so both spellings are listed.
inline constexpr std::array<const char*, 48> AUTOCORRECT_EXCLUDED_LINUX_IDS = {
    "Gnome-terminal", "konsole", "Konsole", "kitty", "Alacritty", "XTerm", "UXTerm", "org.wezfurlong.wezterm",
    "foot", "footclient", "Tilix", "Xfce4-terminal", "kgx", "org.gnome.Console", "org.gnome.Ptyxis",
    "Terminator", "URxvt", "St", "st-256color", "Mate-terminal", "Lxterminal", "com.mitchellh.ghostty",
    "terminology", "Sakura", "Guake", "Tilda", "yakuake", "qterminal", "Deepin-terminal", "cool-retro-term",
    "Hyper", "Tabby", "org.gnome.Terminal", "gnome-terminal-server", "Code", "Code - Insiders", "VSCodium", "Cursor",
    "org.kde.konsole", "org.kde.yakuake", "com.gexperts.Tilix", "io.elementary.terminal",
    "com.raggesilver.BlackBox", "xfce4-terminal", "code", "code-oss", "codium", "cursor",
};

const std::set<std::string>& BUNDLED_MODELS();
const std::set<std::string>& DOWNLOADABLE_MODELS();
const std::set<std::string>& VALID_MODELS();

// Values resolved once per process. An empty string at any level counts as
// absent; ANTHROPIC_API_KEY may end up empty.
struct Resolved {
    std::string ANTHROPIC_API_KEY;
    std::string ANTHROPIC_BASE_URL;
    std::string SUPABASE_URL;
    std::string SUPABASE_ANON_KEY;
    std::string WEBSITE_URL;     // the product website, whose login page completes sign-in
    std::string MODEL_HOST_URL;  // host of the Whisper model repositories
    std::string DTLN_BASE_URL;   // where the DTLN networks are fetched when missing
    std::string SYMSPELL_BASE_URL;  // where the SymSpell dictionary is fetched when missing
    std::string DOWNLOAD_PAGE_URL;  // the release downloads, offered where Tesk cannot update itself
};

// Resolved on first call from CONFIG_FILE and the process environment.
const Resolved& resolved();

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The resolution itself: the config file's string value under `name`, else
// the environment's, else `fallback`; a missing, unreadable, corrupt or
// non-object config file counts as absent. Trailing slashes are kept as given.
std::string resolve_value(const std::filesystem::path& config_file, std::string_view name,
                          const EnvLookup& env, std::string_view fallback);

Resolved resolve_all(const std::filesystem::path& config_file, const EnvLookup& env);

// The process environment as an EnvLookup.
std::optional<std::string> process_env(std::string_view name);

// Debug output that shows what the user typed or said is off unless named in
// TESK_DEBUG, a comma-separated list of topics (TESK_DEBUG=autocorrect). Whoever
// starts Tesk from the desktop or at login has its standard output go to the
// journal or ~/.xsession-errors, where such words do not belong.
inline constexpr const char* DEBUG_ENV = "TESK_DEBUG";
// Whether `topic` is among them.
bool debug_topic_on(std::string_view topic, const EnvLookup& env = process_env);

}  // namespace tesk::config
