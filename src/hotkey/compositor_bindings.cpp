#include "hotkey/compositor_bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/shell_word.h"
#include "hotkey/hotkey.h"

namespace tesk::hotkey {
namespace {

// The XKB keysym names the compositors read for the page's key names. Keys
// not listed are letters, digits and function keys, named below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> KEYSYMS{{
    {"Space", "space"},           {"Enter", "Return"},        {"Tab", "Tab"},
    {"Backspace", "BackSpace"},   {"Escape", "Escape"},       {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},        {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},
    {"Minus", "minus"},           {"Equal", "equal"},         {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},      {"Comma", "comma"},         {"Period", "period"},
    {"Slash", "slash"},           {"Backquote", "grave"},
}};

std::string keysym_of(const std::string& key) {
    for (const auto& [name, keysym] : KEYSYMS) {
        if (name == key) return std::string(keysym);
    }
    if (key.starts_with("Key") && key.size() == 4) return std::string(1, static_cast<char>(key[3] - 'A' + 'a'));
    if (key.starts_with("Digit") && key.size() == 6) return key.substr(5);
    return key;  // F1…F12 are spelled alike
}

struct ModifierSpelling {
    std::string_view setting;
    std::string_view sway;
    std::string_view hyprland;
    std::string_view river;
    std::string_view gnome;
};
// In the usual reading order, whatever order the setting lists them in.
constexpr std::array<ModifierSpelling, 4> MODIFIERS{{
    {"ctrl", "Ctrl", "CTRL", "Control", "<Control>"},
    {"alt", "Mod1", "ALT", "Alt", "<Alt>"},
    {"shift", "Shift", "SHIFT", "Shift", "<Shift>"},
    {"meta", "Mod4", "SUPER", "Super", "<Super>"},
}};

bool has_modifier(const Json& setting, std::string_view name) {
    const Json modifiers = setting.value("modifiers", Json::array());
    return std::find(modifiers.begin(), modifiers.end(), Json(name)) != modifiers.end();
}

std::string modifiers_in(const Json& setting, BindingsSyntax syntax, std::string_view separator) {
    std::string text;
    for (const auto& spelling : MODIFIERS) {
        if (!has_modifier(setting, spelling.setting)) continue;
        const std::string_view name = syntax == BindingsSyntax::sway       ? spelling.sway
                                      : syntax == BindingsSyntax::hyprland ? spelling.hyprland
                                                                           : spelling.river;
        if (!text.empty()) text += separator;
        text += name;
    }
    return text;
}

// `path` as one word of a Sway binding's command. Sway takes backslash
// escapes out of the command before its shell runs it, so the '\'' that puts
// a quote inside single quotes breaks; a quote needs no escape inside double
// quotes. nullopt for a path that holds both a quote and a character double
// quotes give a meaning to.
std::optional<std::string> sway_word(const std::string& path) {
    if (path.find('\'') == std::string::npos) return shell_word(path);
    if (path.find_first_of("\"$`\\") != std::string::npos) return std::nullopt;
    return "\"" + path + "\"";
}

}  // namespace

std::optional<BindingsSyntax> bindings_syntax_named(const std::string& compositor) {
    if (compositor == "sway") return BindingsSyntax::sway;
    if (compositor == "hyprland") return BindingsSyntax::hyprland;
    if (compositor == "river") return BindingsSyntax::river;
    return std::nullopt;
}

std::optional<BindingLines> binding_lines(BindingsSyntax syntax, const Json& hotkey_setting,
                                          const std::string& client) {
    // `client` is the hotkey client: the lines run "<client> press|release".
    const std::string command = shell_word(client);
    const auto config = resolve_hotkey_config(hotkey_setting);
    if (!config || !config->key_code) return std::nullopt;
    const std::string key = keysym_of(hotkey_setting.value("key", std::string("Space")));
    switch (syntax) {
    case BindingsSyntax::sway: {
        const auto word = sway_word(client);
        if (!word) return std::nullopt;
        const std::string combination = modifiers_in(hotkey_setting, syntax, "+") + "+" + key;
        return BindingLines{fmt::format("bindsym --no-repeat {} exec {} press", combination, *word),
                            fmt::format("bindsym --release {} exec {} release", combination, *word)};
    }
    case BindingsSyntax::hyprland: {
        const std::string modifiers = modifiers_in(hotkey_setting, syntax, " ");
        return BindingLines{fmt::format("bind = {}, {}, exec, {} press", modifiers, key, command),
                            fmt::format("bindr = {}, {}, exec, {} release", modifiers, key, command)};
    }
    case BindingsSyntax::river: {
        const std::string modifiers = modifiers_in(hotkey_setting, syntax, "+");
        // riverctl's init is itself a shell script: the command is one word of it.
        return BindingLines{
            fmt::format("riverctl map normal {} {} spawn {}", modifiers, key, shell_word(command + " press")),
            fmt::format("riverctl map -release normal {} {} spawn {}", modifiers, key,
                        shell_word(command + " release"))};
    }
    }
    return std::nullopt;
}

std::optional<std::string> gnome_accelerator(const Json& hotkey_setting) {
    const auto config = resolve_hotkey_config(hotkey_setting);
    if (!config || !config->key_code) return std::nullopt;
    std::string accelerator;
    for (const auto& spelling : MODIFIERS) {
        if (has_modifier(hotkey_setting, spelling.setting)) accelerator += spelling.gnome;
    }
    return accelerator + keysym_of(hotkey_setting.value("key", std::string("Space")));
}

}  // namespace tesk::hotkey
