#pragma once
// The hotkey through the desktop portal's GlobalShortcuts (KDE Plasma,
// Hyprland, GNOME 48 and later): the combination in force is the preferred
// trigger, else the first free one of the fallback list; the desktop reports
// press and release. Plasma 5.27 leaves the key for the user to assign in
// System Settings. UI thread.

#include <map>
#include <memory>

#include "platform/hot_keys.h"
#include "platform/linux/portal/portal_global_shortcuts.h"

namespace tesk::platform::linux_desktop {

class PortalHotKeys final : public HotKeys {
  public:
    // `parent_window` names Tesk's window for the desktop's confirmation.
    explicit PortalHotKeys(std::function<std::string()> parent_window) : parent_window_(std::move(parent_window)) {}

    // Registrations cannot be refused here: the desktop answers later, and
    // what it assigned is logged (and shown by the desktop's own settings).
    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override;
    void unregister_hotkey(HotKeyId id) override;
    bool reports_release() const override { return true; }

  private:
    const std::function<std::string()> parent_window_;
    std::map<HotKeyId, std::unique_ptr<PortalGlobalShortcuts>> shortcuts_;
    HotKeyId next_id_ = 1;
};

}  // namespace tesk::platform::linux_desktop
