// Turning the hotkey setting into a registrable configuration, and the small
// value helpers of the public interface.
#include <fmt/format.h>

#include <algorithm>

#include "core/logging.h"
#include "hotkey/hotkey.h"
#include "hotkey/key_tables.h"

namespace tesk::hotkey {
namespace {

// Names match exactly, so "Space" gives 49 but "space" gives nothing. Absence has to be an empty
// optional, because 0 is a real code ("KeyA").
std::optional<std::uint32_t> key_code_of(std::string_view name) {
    const auto it = std::find_if(_JS_CODE_TO_VK.begin(), _JS_CODE_TO_VK.end(),
                                 [name](const KeyName& key) { return key.name == name; });
    if (it == _JS_CODE_TO_VK.end()) return std::nullopt;
    return it->key_code;
}

// Anything that is not a string yields null, so a stray number in the list is passed over like an
// unknown name. The pointer leads into the constant table and stays valid for the whole run.
const ModifierName* modifier_of(const Json& name) {
    if (!name.is_string()) return nullptr;
    const auto& text = name.get_ref<const std::string&>();
    const auto it = std::find_if(_JS_MOD_TO_CARBON.begin(), _JS_MOD_TO_CARBON.end(),
                                 [&text](const ModifierName& mod) { return mod.name == text; });
    return it == _JS_MOD_TO_CARBON.end() ? nullptr : &*it;
}

// The page's names for keys (resources/js/format.js), so that the window,
// the alerts and the terminal name a hotkey alike.
std::string key_label(const std::string& code) {
    static constexpr std::pair<std::string_view, std::string_view> KEY_LABELS[] = {
        {"Escape", "Esc"},       {"ArrowUp", "\u2191"},    {"ArrowDown", "\u2193"}, {"ArrowLeft", "\u2190"},
        {"ArrowRight", "\u2192"}, {"Minus", "-"},           {"Equal", "="},          {"BracketLeft", "["},
        {"BracketRight", "]"},   {"Backslash", "\\"},      {"Semicolon", ";"},      {"Quote", "'"},
        {"Comma", ","},          {"Period", "."},           {"Slash", "/"},          {"Backquote", "`"}};
    for (const auto& [name, label] : KEY_LABELS) {
        if (code == name) return std::string(label);
    }
    // "KeyA" becomes "A" and "Digit5" becomes "5". Names matching neither prefix, such as "F5" or
    // "Tab", are their own label.
    for (const std::string_view prefix : {"Key", "Digit"}) {
        if (code.starts_with(prefix)) return code.substr(prefix.size());
    }
    return code;
}

}  // namespace

const Json& default_hotkey_setting() {
    static const Json setting = {{"modifiers", Json::array({"alt"})}, {"key", "Space"}};
    return setting;
}

// An empty result means the setting is refused; a result without a key code means a modifier-only
// hotkey. For example, {"modifiers": ["ctrl", "bogus"], "key": "KeyA"} resolves to the control bit
// and key code 0.
std::optional<HotkeyConfig> resolve_hotkey_config(const std::optional<Json>& hotkey_setting) {
    // Anything but a non-empty object is unusable; a stray string or number
    // in settings.json must not stop the start-up.
    if (!hotkey_setting || !hotkey_setting->is_object() || hotkey_setting->empty()) {
        return std::nullopt;
    }
    const Json& setting = *hotkey_setting;
    auto logger = logging::get("hotkey");

    HotkeyConfig config;
    const auto modifiers = setting.find("modifiers");
    // Only a missing entry falls back to alt. One that is present but not an array contributes no
    // names and is refused below.
    const Json names = modifiers == setting.end() ? Json::array({"alt"}) : *modifiers;
    if (names.is_array()) {
        for (const Json& name : names) {
            if (const ModifierName* mod = modifier_of(name)) {
                // Unknown names are skipped, so one recognised name is enough. A repeated name
                // leaves the mask unchanged but adds its flag mask again.
                config.carbon_mask |= mod->carbon_bit;
                config.flag_masks.push_back(mod->flag_mask);
            }
        }
    }
    // The mask is still zero when no name was recognised, so a key on its own never becomes a
    // hotkey.
    if (config.carbon_mask == 0) {
        logger->info("No valid modifiers");
        return std::nullopt;
    }

    const auto key = setting.find("key");
    // A missing key and an empty one differ: missing takes the default key, while null or "" asks
    // for no key at all.
    if (key == setting.end()) {
        config.key_code = DEFAULT_KEY_CODE;
        return config;
    }
    if (key->is_null() || (key->is_string() && key->get_ref<const std::string&>().empty())) {
        return config;  // modifier-only
    }
    if (key->is_string()) {
        config.key_code = key_code_of(key->get_ref<const std::string&>());
        // This tests whether a code was found, not its value, so "KeyA" with code 0 passes.
        if (config.key_code) return config;
    }
    // Asking a non-string for its string would throw, so other values are logged as JSON text.
    logger->info("Unknown key code: {}", key->is_string() ? key->get<std::string>() : key->dump());
    return std::nullopt;
}

HotkeyServices make_services(const platform::Platform& platform,
                             std::function<void(const Json& refused, const Json& in_force)> notify_refused) {
    return HotkeyServices{platform.hot_keys, platform.keyboard, platform.main_loop, std::move(notify_refused)};
}

// Each entry adds a modifier to the one before: alt, ctrl+alt, ctrl+alt+shift, all with Space. The
// list is built on the first call, and the reference stays valid afterwards.
const std::vector<Json>& fallback_hotkey_settings() {
    static const std::vector<Json> settings = {
        default_hotkey_setting(),
        {{"modifiers", Json::array({"ctrl", "alt"})}, {"key", "Space"}},
        {{"modifiers", Json::array({"ctrl", "alt", "shift"})}, {"key", "Space"}},
    };
    return settings;
}

// Resolving first guarantees that the modifiers are an array with at least one known name, so the
// text is never empty when "+" and the key are appended. {"modifiers": ["shift", "ctrl"], "key":
// "Digit5"} reads "Ctrl+Shift+5".
std::string describe_hotkey(const Json& setting) {
    if (!resolve_hotkey_config(setting)) return "";
    static constexpr std::pair<std::string_view, std::string_view> MODIFIER_LABELS[] = {
        {"ctrl", "Ctrl"}, {"alt", "Alt"}, {"shift", "Shift"}, {"meta", "Super"}};
    const Json modifiers = setting.value("modifiers", Json::array({"alt"}));
    std::string text;
    // The usual reading order, whatever order the setting lists them in.
    for (const auto& [name, label] : MODIFIER_LABELS) {
        // Searching the setting once per label also means that a modifier listed twice is shown
        // once.
        if (std::find(modifiers.begin(), modifiers.end(), Json(name)) == modifiers.end()) continue;
        text += (text.empty() ? "" : "+") + std::string(label);
    }
    // A missing key is shown as Space; null or "" adds nothing, leaving only the modifiers.
    const Json key = setting.value("key", Json("Space"));
    if (key.is_string() && !key.get<std::string>().empty()) text += "+" + key_label(key.get<std::string>());
    return text;
}

std::string to_string(const HotkeyRef& ref) {
    return fmt::format("{}(id={})", ref.kind == HotkeyRef::Kind::hot_key ? "HotKey" : "PollTimer",
                       ref.id);
}

// Gives, for example, "[HotKey(id=1), PollTimer(id=2)]", and "[]" for an empty list.
std::string to_string(const std::vector<HotkeyRef>& refs) {
    std::string text = "[";
    for (size_t i = 0; i < refs.size(); ++i) {
        if (i > 0) text += ", ";
        text += to_string(refs[i]);
    }
    return text + "]";
}

}  // namespace tesk::hotkey
