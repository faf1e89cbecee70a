#pragma once
// Permissions on a Linux desktop. Input control on X11 is the session itself:
// any X client may grab keys and send events. On Wayland it is what the
// compositor offers for sending the paste chord: a virtual keyboard needs no
// grant, the remote-desktop portal needs the user's (the desktop may ask in a
// dialog). What the user must do for the hotkey (bindings, a shortcut to
// assign) depends on the session. The microphone is authorised when the
// sound server has an input that opens. There is no privacy panel to send a
// user to; for the microphone, the desktop's sound settings (GNOME, KDE,
// Cinnamon, MATE, else pavucontrol) where one is installed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/portal/portal_remote_desktop.h"
#include "platform/main_loop.h"
#include "platform/permissions.h"
#include "platform/platform.h"

namespace tesk::platform::linux_desktop {

class LinuxPermissions final : public Permissions {
  public:
    // `remote_desktop`: the portal the paste chord goes through, null where
    // it goes another way; its answers are posted to `main_loop`.
    explicit LinuxPermissions(DesktopSession session, std::shared_ptr<PortalRemoteDesktop> remote_desktop = nullptr,
                              std::shared_ptr<MainLoop> main_loop = nullptr)
        : session_(std::move(session)), remote_desktop_(std::move(remote_desktop)), main_loop_(std::move(main_loop)) {}

    void accessibility_trusted(bool prompt, std::function<void(bool trusted)> done) override;
    MicrophoneAuthorization microphone_authorization() override;
    PermissionAdvice advice(Permission permission) override;
    bool open_settings(Permission permission) override;

  private:
    const DesktopSession session_;
    const std::shared_ptr<PortalRemoteDesktop> remote_desktop_;
    const std::shared_ptr<MainLoop> main_loop_;
};

// The command that shows the desktop's sound settings, when one is installed.
std::optional<std::vector<std::string>> sound_settings_command();

}  // namespace tesk::platform::linux_desktop
