#pragma once
// Permissions on a Linux desktop. Input control is the X11 session itself:
// any X client may grab keys and send events, while under Wayland an X11
// program sees only other X clients. The microphone is authorised when the
// sound server has an input that opens. There is no privacy panel to send a
// user to; for the microphone, the desktop's sound settings (GNOME, KDE,
// Cinnamon, MATE, else pavucontrol) where one is installed.

#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace tesk::platform::linux_desktop {

class LinuxPermissions final : public Permissions {
  public:
    bool accessibility_trusted(bool prompt) override;
    MicrophoneAuthorization microphone_authorization() override;
    PermissionAdvice advice(Permission permission) override;
    bool open_settings(Permission permission) override;
};

// Whether this is a Wayland session, where global keys and pasting into
// other applications are out of an X11 program's reach.
bool is_wayland_session();

// The command that shows the desktop's sound settings, when one is installed.
std::optional<std::vector<std::string>> sound_settings_command();

}  // namespace tesk::platform::linux_desktop
