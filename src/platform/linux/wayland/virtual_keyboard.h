#pragma once
// Synthetic keys through the compositor's virtual-keyboard protocol
// (wlroots): the paste chord for whichever window has the focus. One device
// with one keymap for the process's life, uploaded once, so that no key is
// lost to a keymap change. It has its own modifier state, so keys the user
// still holds on the real keyboard do not combine with the chord. No key
// watch: Wayland gives no application the keys typed into another. Any
// thread; the protocol work runs on the connection's thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/keyboard.h"

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct xkb_keymap;

namespace tesk::platform::linux_desktop {

class WaylandConnection;

class VirtualKeyboard final : public Keyboard {
  public:
    // Null when the compositor offers no virtual keyboard or no seat.
    static std::unique_ptr<VirtualKeyboard> create(std::shared_ptr<WaylandConnection> connection);
    ~VirtualKeyboard() override;

    // The compositor tells no application what the real keyboard holds.
    std::uint64_t modifier_flags() override { return 0; }
    bool start_key_tap(std::function<void(const KeyEvent&)>) override { return false; }
    void set_key_tap_enabled(bool) override {}
    void stop_key_tap() override {}
    bool post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) override;
    bool post_unicode_keystroke(const std::string&, std::int64_t) override { return false; }

  private:
    explicit VirtualKeyboard(std::shared_ptr<WaylandConnection> connection);
    bool upload_keymap();
    // The evdev code of the key at the XKB position `name`; nullopt when the keymap has none.
    std::optional<std::uint32_t> evdev_code(const char* name) const;
    void send_key(std::uint32_t evdev, bool down);
    // Presses or lets go of the modifiers of `flags` on the device.
    void send_modifiers(std::uint64_t flags, bool down);

    const std::shared_ptr<WaylandConnection> connection_;
    // Connection thread.
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::uint32_t depressed_ = 0;  // the device's own modifier mask
};

}  // namespace tesk::platform::linux_desktop
