/*
 * Translates between macOS key codes, XKB position names and X key codes. One fixed table serves
 * both directions between the first two; the last step searches the server's keymap for the name,
 * so its answer depends on the keyboard in use and is fetched anew at every call.
 */
#include "platform/linux/x11/xkb_key_names.h"

#include <X11/XKBlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tesk::platform::linux_desktop {
namespace {

// One row of the table below. Codes and names each occur once, so the first match is the only one.
// The rows are not in code order (76 comes last), which is why lookups scan them.
struct Position {
    std::uint16_t mac_key_code;
    std::string_view name;
};

// clang-format off
constexpr std::array<Position, 79> POSITIONS = {{
    {0, "AC01"}, {1, "AC02"}, {2, "AC03"}, {3, "AC04"}, {4, "AC06"}, {5, "AC05"}, {6, "AB01"}, {7, "AB02"},
    {8, "AB03"}, {9, "AB04"}, {11, "AB05"}, {12, "AD01"}, {13, "AD02"}, {14, "AD03"}, {15, "AD04"},
    {16, "AD06"}, {17, "AD05"}, {18, "AE01"}, {19, "AE02"}, {20, "AE03"}, {21, "AE04"}, {22, "AE06"},
    {23, "AE05"}, {24, "AE12"}, {25, "AE09"}, {26, "AE07"}, {27, "AE11"}, {28, "AE08"}, {29, "AE10"},
    {30, "AD12"}, {31, "AD09"}, {32, "AD07"}, {33, "AD11"}, {34, "AD08"}, {35, "AD10"}, {36, "RTRN"},
    {37, "AC09"}, {38, "AC07"}, {39, "AC11"}, {40, "AC08"}, {41, "AC10"}, {42, "BKSL"}, {43, "AB08"},
    {44, "AB10"}, {45, "AB06"}, {46, "AB07"}, {47, "AB09"}, {48, "TAB"}, {49, "SPCE"}, {50, "TLDE"},
    {51, "BKSP"}, {53, "ESC"}, {55, "LWIN"}, {56, "LFSH"}, {58, "LALT"}, {59, "LCTL"},
    {96, "FK05"}, {97, "FK06"}, {98, "FK07"}, {99, "FK03"}, {100, "FK08"}, {101, "FK09"}, {103, "FK11"},
    {109, "FK10"}, {111, "FK12"}, {114, "INS"}, {115, "HOME"}, {116, "PGUP"}, {117, "DELE"}, {118, "FK04"},
    {119, "END"}, {120, "FK02"}, {121, "PGDN"}, {122, "FK01"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"},
    {126, "UP"}, {76, "KPEN"},
}};
// clang-format on

}  // namespace

std::optional<std::string_view> xkb_key_name(std::uint16_t mac_key_code) {
    const auto it = std::find_if(POSITIONS.begin(), POSITIONS.end(),
                                 [mac_key_code](const Position& p) { return p.mac_key_code == mac_key_code; });
    if (it == POSITIONS.end()) return std::nullopt;
    // The view points into a string literal, so it stays valid for the life of the program.
    return it->name;
}

// Expects the bare name without brackets or padding: "RTRN" gives 36, while "<RTRN>" gives
// nullopt.
std::optional<std::uint16_t> mac_key_code(std::string_view xkb_name) {
    const auto it = std::find_if(POSITIONS.begin(), POSITIONS.end(),
                                 [xkb_name](const Position& p) { return p.name == xkb_name; });
    if (it == POSITIONS.end()) return std::nullopt;
    return it->mac_key_code;
}

KeyCode x_key_code(Display* display, std::uint16_t mac_key_code) {
    const auto name = xkb_key_name(mac_key_code);
    if (!name) return 0;
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!keyboard) return 0;
    // 0 serves as "not found" and keeps the loop going; X key codes start at 8, so it cannot clash
    // with a real one.
    KeyCode found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
        // The counter is an int because KeyCode has 8 bits: with a highest code of 255 it would
        // wrap to 0 and the loop could run on.
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code) {
            const char* key = keyboard->names->keys[code].name;  // XkbKeyNameLength chars, not terminated
            // "AC01" fills all four characters, while "TAB" is padded with a zero byte, so the
            // length is measured up to that limit before comparing.
            if (std::string_view(key, strnlen(key, XkbKeyNameLength)) == *name) found = static_cast<KeyCode>(code);
        }
    }
    // Passing True frees the whole description, including the names loaded into it, so `key` must
    // not be used after this.
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

}  // namespace tesk::platform::linux_desktop
