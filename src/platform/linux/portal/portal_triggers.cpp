/*
 * Translates a macOS key code and Carbon modifier bits into the portal's trigger text, and builds
 * the ordered list of triggers to attempt. The key name comes from a fixed table of US layout
 * positions, whatever layout is active.
 */
#include "platform/linux/portal/portal_triggers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/hot_keys.h"

namespace tesk::platform::linux_desktop {
namespace {

struct KeySymbol {
    std::uint16_t mac_key_code;
    std::string_view name;  // the US layout's XKB key symbol at that position
};

// clang-format off
constexpr std::array<KeySymbol, 68> KEY_SYMBOLS = {{
    {49, "space"}, {0, "a"}, {1, "s"}, {2, "d"}, {3, "f"}, {4, "h"}, {5, "g"}, {6, "z"}, {7, "x"}, {8, "c"},
    {9, "v"}, {11, "b"}, {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {31, "o"},
    {32, "u"}, {34, "i"}, {35, "p"}, {37, "l"}, {38, "j"}, {40, "k"}, {45, "n"}, {46, "m"},
    {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"},
    {29, "0"}, {36, "Return"}, {48, "Tab"}, {51, "BackSpace"}, {53, "Escape"}, {126, "Up"}, {125, "Down"},
    {123, "Left"}, {124, "Right"}, {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"},
    {97, "F6"}, {98, "F7"}, {100, "F8"}, {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"},
    {27, "minus"}, {24, "equal"}, {33, "bracketleft"}, {30, "bracketright"}, {42, "backslash"},
    {41, "semicolon"}, {39, "apostrophe"}, {43, "comma"}, {47, "period"}, {44, "slash"}, {50, "grave"},
}};
// clang-format on

}  // namespace

// Key 49 with Control and Option gives "CTRL+ALT+space". Modifier bits other than the four tested
// are ignored.
std::optional<std::string> portal_trigger(std::uint16_t mac_key_code, std::uint32_t carbon_modifiers) {
    const auto key = std::find_if(KEY_SYMBOLS.begin(), KEY_SYMBOLS.end(),
                                  [mac_key_code](const KeySymbol& k) { return k.mac_key_code == mac_key_code; });
    // A missing key is told by the end of the table, not by a zero code: 0 is the "a" key.
    if (key == KEY_SYMBOLS.end()) return std::nullopt;
    std::string trigger;
    // The fixed modifier order gives one combination one spelling, which the text comparison with
    // the fallbacks depends on.
    if (carbon_modifiers & CARBON_CONTROL) trigger += "CTRL+";
    if (carbon_modifiers & CARBON_OPTION) trigger += "ALT+";
    if (carbon_modifiers & CARBON_SHIFT) trigger += "SHIFT+";
    if (carbon_modifiers & CARBON_CMD) trigger += "LOGO+";
    if (trigger.empty()) return std::nullopt;
    return trigger + std::string(key->name);
}

std::vector<std::string> portal_triggers_to_try(const std::string& preferred) {
    std::vector<std::string> triggers{preferred};
    for (const auto& fallback : PORTAL_FALLBACK_TRIGGERS) {
        // Keeps a trigger from being tried twice: preferred "CTRL+ALT+space" yields three entries,
        // "CTRL+ALT+v" yields four.
        if (fallback != preferred) triggers.push_back(fallback);
    }
    return triggers;
}

}  // namespace tesk::platform::linux_desktop
