#pragma once
// The hotkey where the desktop's own key bindings run `tesk hotkey
// press|release` (Sway, river, other wlroots compositors): no application may
// watch the keys there, so a registration only says the combination is
// Tesk's, and presses and releases arrive as commands over the
// single-instance channel. UI thread.

#include "platform/hot_keys.h"

namespace tesk::platform::linux_desktop {

class BindingsHotKeys final : public HotKeys {
  public:
    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override;
    void unregister_hotkey(HotKeyId id) override;
    bool reports_release() const override { return true; }

  private:
    HotKeyId next_id_ = 1;
};

}  // namespace tesk::platform::linux_desktop
