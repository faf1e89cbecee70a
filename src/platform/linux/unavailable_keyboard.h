#pragma once
// The keyboard where the session offers no way to send keys to other
// applications (a Wayland compositor without virtual-keyboard, before the
// remote-input portal is granted): every post fails, so the paster never
// reports a paste it could not send. Any thread.

#include "platform/keyboard.h"

namespace tesk::platform::linux_desktop {

class UnavailableKeyboard final : public Keyboard {
  public:
    std::uint64_t modifier_flags() override { return 0; }
    bool start_key_tap(std::function<void(const KeyEvent&)>) override { return false; }
    void set_key_tap_enabled(bool) override {}
    void stop_key_tap() override {}
    bool post_keystroke(std::uint16_t, std::uint64_t, std::int64_t) override { return false; }
    bool post_unicode_keystroke(const std::string&, std::int64_t) override { return false; }
};

}  // namespace tesk::platform::linux_desktop
