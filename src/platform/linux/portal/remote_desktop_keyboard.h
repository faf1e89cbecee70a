#pragma once
// The paste chord through the desktop portal's RemoteDesktop keyboard (KWin,
// Mutter), where the compositor offers no virtual keyboard. Each keystroke
// goes out as one whole chord, so a refused or cancelled request fails the
// post that the paster checks. No key watch: Wayland shows no application the keys typed into
// another. Any thread.

#include <memory>

#include "platform/keyboard.h"
#include "platform/linux/portal/portal_remote_desktop.h"

namespace tesk::platform::linux_desktop {

class RemoteDesktopKeyboard final : public Keyboard {
  public:
    // `portal` is shared with the permission check, which starts its session
    // when the user is asked to allow remote input.
    explicit RemoteDesktopKeyboard(std::shared_ptr<PortalRemoteDesktop> portal) : portal_(std::move(portal)) {}

    std::uint64_t modifier_flags() override { return 0; }
    bool start_key_tap(std::function<void(const KeyEvent&)>) override { return false; }
    void set_key_tap_enabled(bool) override {}
    void stop_key_tap() override {}
    bool post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) override;
    bool post_unicode_keystroke(const std::string&, std::int64_t) override { return false; }

  private:
    const std::shared_ptr<PortalRemoteDesktop> portal_;
};

}  // namespace tesk::platform::linux_desktop
