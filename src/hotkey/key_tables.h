#pragma once
// The names the settings page uses for the hotkey (modifier names and
// KeyboardEvent.code key names) and the macOS values they stand for: Carbon
// modifier bits, CG event-flag masks and ANSI-layout virtual key codes. The
// platform translates these values to its own. Constant; any thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/hot_keys.h"
#include "platform/keyboard.h"

namespace tesk::hotkey {

struct ModifierName {
    std::string_view name;
    std::uint32_t carbon_bit;  // what the hot-key registration takes
    std::uint64_t flag_mask;   // what polling the modifier state sees
};

inline constexpr std::array<ModifierName, 4> _JS_MOD_TO_CARBON{{
    {"alt", platform::CARBON_OPTION, platform::FLAG_OPTION},
    {"meta", platform::CARBON_CMD, platform::FLAG_COMMAND},
    {"ctrl", platform::CARBON_CONTROL, platform::FLAG_CONTROL},
    {"shift", platform::CARBON_SHIFT, platform::FLAG_SHIFT},
}};

struct KeyName {
    std::string_view name;
    std::uint32_t key_code;
};

// Keys missing here (keypad, F13 and above, Home, End, Page Up/Down, forward
// Delete, ...) cannot be used for the hotkey.
inline constexpr std::array<KeyName, 68> _JS_CODE_TO_VK{{
    {"Space", 49},        {"KeyA", 0},       {"KeyS", 1},        {"KeyD", 2},
    {"KeyF", 3},          {"KeyH", 4},       {"KeyG", 5},        {"KeyZ", 6},
    {"KeyX", 7},          {"KeyC", 8},       {"KeyV", 9},        {"KeyB", 11},
    {"KeyQ", 12},         {"KeyW", 13},      {"KeyE", 14},       {"KeyR", 15},
    {"KeyY", 16},         {"KeyT", 17},      {"KeyO", 31},       {"KeyU", 32},
    {"KeyI", 34},         {"KeyP", 35},      {"KeyL", 37},       {"KeyJ", 38},
    {"KeyK", 40},         {"KeyN", 45},      {"KeyM", 46},       {"Digit1", 18},
    {"Digit2", 19},       {"Digit3", 20},    {"Digit4", 21},     {"Digit5", 23},
    {"Digit6", 22},       {"Digit7", 26},    {"Digit8", 28},     {"Digit9", 25},
    {"Digit0", 29},       {"Enter", 36},     {"Tab", 48},        {"Backspace", 51},
    {"Escape", 53},       {"ArrowUp", 126},  {"ArrowDown", 125}, {"ArrowLeft", 123},
    {"ArrowRight", 124},  {"F1", 122},       {"F2", 120},        {"F3", 99},
    {"F4", 118},          {"F5", 96},        {"F6", 97},         {"F7", 98},
    {"F8", 100},          {"F9", 101},       {"F10", 109},       {"F11", 103},
    {"F12", 111},         {"Minus", 27},     {"Equal", 24},      {"BracketLeft", 33},
    {"BracketRight", 30}, {"Backslash", 42}, {"Semicolon", 41},  {"Quote", 39},
    {"Comma", 43},        {"Period", 47},    {"Slash", 44},      {"Backquote", 50},
}};

}  // namespace tesk::hotkey
