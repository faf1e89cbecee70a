#pragma once
// Tesk's entry among GNOME's custom keyboard shortcuts (the settings
// daemon's media-keys plugin, kept in dconf): one relocatable settings
// object of Tesk's own, listed in "custom-keybindings" beside the user's
// entries, which are never touched. A combination held by any other GNOME
// shortcut (window manager, shell, Mutter, media keys, other custom
// entries) counts as taken: GNOME would never run ours. UI thread.

#include <memory>

#include "platform/desktop_shortcut.h"

namespace tesk::platform::linux_desktop {

class GnomeCustomShortcut final : public DesktopShortcut {
  public:
    // Null when GNOME's keyboard-shortcut settings are not installed.
    static std::unique_ptr<GnomeCustomShortcut> create();

    std::optional<std::string> installed() override;
    std::optional<std::string> install(const std::string& name, const std::string& command,
                                       const std::vector<std::string>& combinations) override;
    bool remove() override;

  private:
    GnomeCustomShortcut() = default;
};

}  // namespace tesk::platform::linux_desktop
