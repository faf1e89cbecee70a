#pragma once
// The hotkey through the desktop portal's GlobalShortcuts (KDE Plasma,
// Hyprland, GNOME 48 and later): the combination in force is the preferred
// trigger, else the first free one of the fallback list; the desktop reports
// press and release. Plasma 5.27 leaves the key for the user to assign in
// System Settings. What the desktop assigned is told as it changes. UI thread.

#include <map>
#include <memory>

#include "platform/assigned_hotkey.h"
#include "platform/hot_keys.h"
#include "platform/linux/portal/portal_global_shortcuts.h"

namespace tesk::platform::linux_desktop {

class PortalHotKeys final : public HotKeys, public AssignedHotKey {
  public:
    // Each registration binds with these options (the parent window for the
    // desktop's confirmation, the bus).
    explicit PortalHotKeys(PortalShortcutsOptions options) : options_(std::move(options)) {}

    // Registrations cannot be refused here: the desktop answers later, and
    // what it assigned shows in assignment().
    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override;
    void unregister_hotkey(HotKeyId id) override;
    bool reports_release() const override { return true; }

    HotKeyAssignment assignment() const override { return assignment_; }
    void on_assignment_changed(std::function<void()> changed) override { on_assignment_changed_ = std::move(changed); }

  private:
    void follow_binding(HotKeyId id, const std::string& preferred, const PortalGlobalShortcuts::Binding& binding);

    const PortalShortcutsOptions options_;
    std::map<HotKeyId, std::unique_ptr<PortalGlobalShortcuts>> shortcuts_;
    HotKeyId next_id_ = 1;
    HotKeyAssignment assignment_;  // of the registration last made
    std::function<void()> on_assignment_changed_;
};

}  // namespace tesk::platform::linux_desktop
