#pragma once
// Hotkeys written as the desktop portal's shortcut triggers ("CTRL+ALT+space":
// modifier names and an XKB key symbol name joined by '+'). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::platform::linux_desktop {

// The triggers tried after the preferred one, in order, when the desktop
// leaves the preferred one unassigned (another program holds it).
inline const std::vector<std::string> PORTAL_FALLBACK_TRIGGERS = {
    "CTRL+ALT+space",
    "ALT+SHIFT+space",
    "CTRL+SHIFT+space",
};

// The trigger of a macOS virtual key code with Carbon modifier bits; nullopt
// for a key without a symbol name here or without modifiers (the portal has
// no modifier-only shortcuts).
std::optional<std::string> portal_trigger(std::uint16_t mac_key_code, std::uint32_t carbon_modifiers);

// `preferred` followed by the fallbacks that differ from it.
std::vector<std::string> portal_triggers_to_try(const std::string& preferred);

}  // namespace tesk::platform::linux_desktop
