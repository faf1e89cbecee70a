/*
 * Turns a keystroke, given as a macOS key code and flag bits, into X keysyms and hands them to the
 * shared portal object as one chord. A key outside the small table, or a chord the portal does not
 * accept, makes the post return false.
 */
#include "platform/linux/portal/remote_desktop_keyboard.h"

#include <optional>

#include "core/logging.h"

namespace tesk::platform::linux_desktop {
namespace {

// The keys the paster sends, by macOS virtual key code.
constexpr std::uint16_t MAC_KEY_V = 0x09;
constexpr std::uint16_t MAC_KEY_INSERT = 0x72;
constexpr std::uint32_t KEYSYM_INSERT = 0xff63;
constexpr std::uint32_t KEYSYM_ALT_L = 0xffe9;
constexpr std::uint32_t KEYSYM_SUPER_L = 0xffeb;

std::optional<std::uint32_t> keysym_of(std::uint16_t key_code) {
    if (key_code == MAC_KEY_V) return KEYSYM_V;
    if (key_code == MAC_KEY_INSERT) return KEYSYM_INSERT;
    return std::nullopt;
}

}  // namespace

bool RemoteDesktopKeyboard::post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t) {
    const auto keysym = keysym_of(key_code);
    // An unknown key fails here, before the portal is asked for anything.
    if (!keysym) return false;
    std::vector<std::uint32_t> modifiers;
    // Control and Shift with V become {KEYSYM_CONTROL_L, KEYSYM_SHIFT_L} plus KEYSYM_V, in that
    // order.
    if (flags & FLAG_CONTROL) modifiers.push_back(KEYSYM_CONTROL_L);
    if (flags & FLAG_SHIFT) modifiers.push_back(KEYSYM_SHIFT_L);
    if (flags & FLAG_OPTION) modifiers.push_back(KEYSYM_ALT_L);
    if (flags & FLAG_COMMAND) modifiers.push_back(KEYSYM_SUPER_L);
    if (portal_->send_chord(modifiers, *keysym)) return true;
    logging::get("paster")->warn("The desktop refused the paste chord: {}", portal_->last_error());
    return false;
}

}  // namespace tesk::platform::linux_desktop
