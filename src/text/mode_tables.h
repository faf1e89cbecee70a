#pragma once
// The fixed tables behind context detection: which application ids mean which
// dictation mode, file extensions to language names, and the prompt template of
// each mode. Constant data; any thread.

#include <array>
#include <string_view>

namespace tesk::text {

struct ModeEntry {
    std::string_view id;    // exact application id, or a shell-style pattern
    std::string_view mode;  // "code", "terminal", "slack", "notes" or "default"
};

// macOS bundle identifiers, compared exactly (case-sensitive).
inline constexpr std::array<ModeEntry, 14> BUNDLE_MODE_MAP = {{
    {"com.microsoft.VSCode", "code"},
    {"com.microsoft.VSCodeInsiders", "code"},
    {"com.todesktop.230313mzl4w4u92", "code"},
    {"com.apple.Terminal", "terminal"},
    {"com.googlecode.iterm2", "terminal"},
    {"net.kovidgoyal.kitty", "terminal"},
    {"io.alacritty", "terminal"},
    {"dev.warp.Warp-Stable", "terminal"},
    {"com.tinyspeck.slackmacgap", "slack"},
    {"com.apple.Notes", "notes"},
    {"com.apple.mail", "notes"},
    {"com.google.Chrome", "default"},
    {"com.apple.Safari", "default"},
    {"org.mozilla.firefox", "default"},
}};

// Shell-style patterns over macOS bundle identifiers, tried in this order.
// The Atom pattern has no dot before its star on purpose: it also takes
// identifiers that merely begin with com.github.atom.
inline constexpr std::array<ModeEntry, 3> BUNDLE_WILDCARD_MAP = {{
    {"com.jetbrains.*", "code"},
    {"com.sublimetext.*", "code"},
    {"com.github.atom*", "code"},
}};

// On X11 the application id is the window's WM_CLASS class, on Wayland the
// window's app_id (for most applications their desktop file id, such as
// "org.kde.konsole"; some keep a bare name such as "foot" or "code"). The
// same kinds of application get the same modes as on macOS. Some
// applications changed the case of their class between releases, so both
// spellings are listed.
inline constexpr std::array<ModeEntry, 65> LINUX_APP_MODE_MAP = {{
    {"Code", "code"},
    {"Code - Insiders", "code"},
    {"VSCodium", "code"},
    {"Cursor", "code"},
    {"Sublime_text", "code"},
    {"Zed", "code"},
    {"dev.zed.Zed", "code"},
    {"code", "code"},
    {"code-oss", "code"},
    {"codium", "code"},
    {"cursor", "code"},
    {"sublime_text", "code"},
    {"org.kde.kate", "code"},
    {"Gnome-terminal", "terminal"},
    {"konsole", "terminal"},
    {"Konsole", "terminal"},
    {"kitty", "terminal"},
    {"Alacritty", "terminal"},
    {"XTerm", "terminal"},
    {"UXTerm", "terminal"},
    {"org.wezfurlong.wezterm", "terminal"},
    {"foot", "terminal"},
    {"footclient", "terminal"},
    {"Tilix", "terminal"},
    {"Xfce4-terminal", "terminal"},
    {"kgx", "terminal"},
    {"org.gnome.Console", "terminal"},
    {"org.gnome.Ptyxis", "terminal"},
    {"Terminator", "terminal"},
    {"URxvt", "terminal"},
    {"St", "terminal"},
    {"st-256color", "terminal"},
    {"Mate-terminal", "terminal"},
    {"Lxterminal", "terminal"},
    {"com.mitchellh.ghostty", "terminal"},
    {"terminology", "terminal"},
    {"Sakura", "terminal"},
    {"Guake", "terminal"},
    {"Tilda", "terminal"},
    {"yakuake", "terminal"},
    {"qterminal", "terminal"},
    {"Deepin-terminal", "terminal"},
    {"cool-retro-term", "terminal"},
    {"Hyper", "terminal"},
    {"Tabby", "terminal"},
    {"org.gnome.Terminal", "terminal"},
    // What GNOME Terminal's windows call themselves on the accessibility bus.
    {"gnome-terminal-server", "terminal"},
    {"org.kde.konsole", "terminal"},
    {"org.kde.yakuake", "terminal"},
    {"com.gexperts.Tilix", "terminal"},
    {"io.elementary.terminal", "terminal"},
    {"com.raggesilver.BlackBox", "terminal"},
    {"xfce4-terminal", "terminal"},
    {"Slack", "slack"},
    {"slack", "slack"},
    {"com.slack.Slack", "slack"},
    {"obsidian", "notes"},
    {"thunderbird", "notes"},
    {"Thunderbird", "notes"},
    {"org.gnome.TextEditor", "notes"},
    {"Org.gnome.TextEditor", "notes"},
    {"Gnome-text-editor", "notes"},
    {"md.obsidian.Obsidian", "notes"},
    {"net.thunderbird.Thunderbird", "notes"},
    {"org.mozilla.Thunderbird", "notes"},
}};

// JetBrains IDEs name their class after the product ("jetbrains-idea",
// "jetbrains-pycharm-ce", "jetbrains-goland"…).
inline constexpr std::array<ModeEntry, 1> LINUX_APP_WILDCARD_MAP = {{
    {"jetbrains-*", "code"},
}};

struct ExtensionLanguage {
    std::string_view extension;  // lower case, with its dot
    std::string_view language;
};

// clang-format off
inline constexpr std::array<ExtensionLanguage, 38> EXT_LANG_MAP = {{
    {".py", "Python"},        {".js", "JavaScript"},     {".ts", "TypeScript"},
    {".tsx", "TypeScript React"}, {".jsx", "JavaScript React"}, {".rs", "Rust"},
    {".go", "Go"},            {".rb", "Ruby"},           {".java", "Java"},
    {".kt", "Kotlin"},        {".swift", "Swift"},       {".c", "C"},
    {".cpp", "C++"},          {".h", "C/C++ Header"},    {".cs", "C#"},
    {".php", "PHP"},          {".html", "HTML"},         {".css", "CSS"},
    {".scss", "SCSS"},        {".sql", "SQL"},           {".sh", "Shell"},
    {".bash", "Bash"},        {".zsh", "Zsh"},           {".yml", "YAML"},
    {".yaml", "YAML"},        {".json", "JSON"},         {".toml", "TOML"},
    {".md", "Markdown"},      {".r", "R"},               {".lua", "Lua"},
    {".ex", "Elixir"},        {".exs", "Elixir"},        {".erl", "Erlang"},
    {".hs", "Haskell"},       {".scala", "Scala"},       {".dart", "Dart"},
    {".vue", "Vue"},          {".svelte", "Svelte"},
}};
// clang-format on

struct ModePrompt {
    std::string_view mode;
    std::string_view prompt;  // may hold {app_name} and {file_ctx}
};

inline constexpr std::array<ModePrompt, 5> MODE_PROMPTS = {{
    {"code",
     "The user is dictating in a code editor ({app_name}{file_ctx}). Format as appropriate for "
     "coding context: use proper technical terms, preserve code-related words exactly. If they say "
     "'comment' or 'to do', format as a code comment for the detected language. Clean up filler "
     "words and fix punctuation."},
    {"terminal",
     "The user is dictating in a terminal ({app_name}). Format as a natural command description or "
     "message. Clean up filler words, fix punctuation and capitalization."},
    {"slack",
     "The user is dictating a chat message in {app_name}. Keep it conversational, casual. Use "
     "lowercase, minimal punctuation. No period at the end of single sentences. Remove filler "
     "words."},
    {"notes",
     "The user is dictating in {app_name}. Clean up the transcribed speech: fix punctuation, "
     "capitalization, remove filler words. Keep a natural note-taking tone."},
    {"default",
     "Clean up the transcribed speech: fix punctuation, capitalization, remove filler words (um, "
     "uh, like, you know), and light grammar fixes. Do NOT change meaning, rephrase, or add "
     "content. Return ONLY the cleaned text with no explanation."},
}};

}  // namespace tesk::text
