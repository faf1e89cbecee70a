#pragma once
// The seam names keys by macOS virtual key code, which like XKB's key names
// ("<AC01>") stands for a key's position, not its symbol. Going through the
// names and the server's current keymap grabs and posts the key in the same
// place on an AZERTY or Dvorak keyboard as on a US one.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tesk::platform::linux_desktop {

// The XKB key name of a macOS virtual key code ("AC01" for 0, the A key);
// nullopt for a code without a position on a PC keyboard.
std::optional<std::string_view> xkb_key_name(std::uint16_t mac_key_code);

// The macOS virtual key code of an XKB key name; nullopt for a key the seam
// has no code for.
std::optional<std::uint16_t> mac_key_code(std::string_view xkb_name);

// The X key code at that position in the server's current keymap; 0 when
// there is none.
KeyCode x_key_code(Display* display, std::uint16_t mac_key_code);

}  // namespace tesk::platform::linux_desktop
