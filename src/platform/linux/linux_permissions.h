#pragma once
// Permissions on a Linux desktop. Input control on X11 is the session itself:
// any X client may grab keys and send events. On Wayland it is what the
// compositor offers for sending the paste chord, and what the user must do
// for the hotkey (bindings, a shortcut to assign) depends on the session. The microphone is authorised when the
// sound server has an input that opens. There is no privacy panel to send a
// user to; for the microphone, the desktop's sound settings (GNOME, KDE,
// Cinnamon, MATE, else pavucontrol) where one is installed.

#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"
#include "platform/platform.h"

namespace tesk::platform::linux_desktop {

class LinuxPermissions final : public Permissions {
  public:
    explicit LinuxPermissions(DesktopSession session) : session_(std::move(session)) {}

    bool accessibility_trusted(bool prompt) override;
    MicrophoneAuthorization microphone_authorization() override;
    PermissionAdvice advice(Permission permission) override;
    bool open_settings(Permission permission) override;

  private:
    const DesktopSession session_;
};

// The command that shows the desktop's sound settings, when one is installed.
std::optional<std::vector<std::string>> sound_settings_command();

}  // namespace tesk::platform::linux_desktop
