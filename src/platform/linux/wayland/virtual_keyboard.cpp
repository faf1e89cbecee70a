/*
 * Types a key chord through a virtual keyboard that brings its own keymap. create() uploads that
 * keymap before any key is sent, and the same keymap_ is kept to look up key codes and modifier
 * bits, so both sides agree on their meaning. post_keystroke presses the modifiers, taps the key
 * and releases the modifiers within one connection_->call, so other work on that thread cannot
 * come in between.
 */
#include "platform/linux/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <cstring>

#include "core/logging.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/x11/xkb_key_names.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace tesk::platform::linux_desktop {
namespace {

auto logger() { return logging::get("wayland"); }

constexpr std::uint32_t KEY_PRESSED = 1;   // wl_keyboard's key states
constexpr std::uint32_t KEY_RELEASED = 0;

// The modifier keys a flag stands for, by XKB position and modifier name, in
// the order they go down.
struct ModifierKey {
    std::uint64_t flag;
    const char* position;
    const char* modifier;
};
constexpr std::array<ModifierKey, 4> MODIFIER_KEYS{{
    {FLAG_CONTROL, "LCTL", XKB_MOD_NAME_CTRL},
    {FLAG_SHIFT, "LFSH", XKB_MOD_NAME_SHIFT},
    {FLAG_OPTION, "LALT", XKB_MOD_NAME_ALT},
    {FLAG_COMMAND, "LWIN", XKB_MOD_NAME_LOGO},
}};

std::uint32_t now_ms() {
    // Cut to the protocol's 32 bits, the value wraps about every 49.7 days.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::create(std::shared_ptr<WaylandConnection> connection) {
    std::unique_ptr<VirtualKeyboard> keyboard(new VirtualKeyboard(connection));
    const bool ready = connection->call([&] {
        auto* self = keyboard.get();
        self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(connection->bind(
            "zwp_virtual_keyboard_manager_v1", &zwp_virtual_keyboard_manager_v1_interface, 1));
        wl_seat* seat = connection->seat();
        if (!self->manager_ || !seat) return false;
        self->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(self->manager_, seat);
        return self->upload_keymap() && connection->roundtrip();
    });
    if (!ready) return nullptr;
    return keyboard;
}

VirtualKeyboard::VirtualKeyboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

VirtualKeyboard::~VirtualKeyboard() {
    connection_->call([this] {
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        // Frees only the client's side of the manager; no request is sent for it.
        if (manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
        connection_->roundtrip();
    });
    // Still null if create() stopped before the keymap was compiled.
    if (keymap_) xkb_keymap_unref(keymap_);
}

// A whole US keymap rather than the few keys the chord needs: GTK ignores a
// shortcut whose key is the last one of a small uploaded keymap, and the
// chord must mean Ctrl+V whatever layout the user types with.
bool VirtualKeyboard::upload_keymap() {
    // The flag keeps the XKB_DEFAULT_* environment variables from changing the layout.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return false;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_ = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context, so ours can go at once.
    xkb_context_unref(context);
    if (!keymap_) {
        logger()->error("Could not compile a keymap for the virtual keyboard");
        return false;
    }
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    // Counts the terminating zero, so the receiver can read the mapped keymap as a C string.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("tesk-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    // libwayland duplicates fd when it queues the request, so closing ours below does not take the
    // keymap away. A short write counts as failure and nothing is sent.
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard_, XKB_KEYMAP_FORMAT_TEXT_V1, fd, size);
    if (fd >= 0) close(fd);
    return written;
}

std::optional<std::uint32_t> VirtualKeyboard::evdev_code(const char* name) const {
    const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, name);
    // Codes below 8 are refused because the unsigned subtraction would wrap. Left Control, 37 in
    // XKB, goes out as evdev 29.
    if (code == XKB_KEYCODE_INVALID || code < 8) return std::nullopt;
    return code - 8;  // XKB's codes are evdev's plus 8
}

void VirtualKeyboard::send_key(std::uint32_t evdev, bool down) {
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), evdev, down ? KEY_PRESSED : KEY_RELEASED);
}

void VirtualKeyboard::send_modifiers(std::uint64_t flags, bool down) {
    for (const auto& modifier : MODIFIER_KEYS) {
        if (!(flags & modifier.flag)) continue;
        const auto modifier_key = evdev_code(modifier.position);
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, modifier.modifier);
        // A modifier the keymap lacks is skipped on press and release alike, so none is left held.
        if (!modifier_key || index == XKB_MOD_INVALID) continue;
        send_key(*modifier_key, down);
        if (down) {
            // One bit per modifier index: Shift at index 0 and Control at index 2 together give 1
            // + 4 = 5. Release clears the same bits.
            depressed_ |= 1u << index;
        } else {
            depressed_ &= ~(1u << index);
        }
    }
    // The modifier state is sent explicitly as well as the keys. On the way down this comes before
    // the main key, so the key arrives with the modifiers in force. The zeros are the latched and
    // locked modifiers and the layout group.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed_, 0, 0, 0);
}

bool VirtualKeyboard::post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t) {
    const auto position = xkb_key_name(key_code);
    if (!position) return false;
    return connection_->call([&] {
        const auto key = evdev_code(std::string(*position).c_str());
        // Tested before the first press, so a key the keymap lacks cannot leave modifiers held
        // down.
        if (!keyboard_ || !key) return false;
        send_modifiers(flags, true);
        send_key(*key, true);
        send_key(*key, false);
        send_modifiers(flags, false);
        // Delivered before the caller goes on to wait for the paste.
        return connection_->roundtrip();
    });
}

}  // namespace tesk::platform::linux_desktop
