#pragma once
// A headless KWin Wayland session for tests: kwin_wayland --virtual with
// XWayland, a runtime folder and a session bus of its own on which the real
// desktop portals (xdg-desktop-portal with KDE's backend) start on demand.
// While it lives, XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS
// and XDG_CURRENT_DESKTOP point at it, so the clients a test starts join it.
// KWin refuses to run as root: run the test as a normal user
// (tests/wayland/as_test_user.sh).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/private_bus.h"

namespace tesk::testing {

class KWinSession {
  public:
    // Throws std::runtime_error when KWin or its bus does not come up.
    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    const std::string& bus_address() const { return bus_->address(); }
    const std::filesystem::path& dir() const { return dir_; }

    // What the bus's services (the portals) have printed, for failure messages.
    std::string service_log() const;

  private:
    std::filesystem::path dir_;
    std::unique_ptr<PrivateBus> bus_;
    pid_t kwin_ = -1;
};

// Whether KWin can run here: kwin_wayland and the KDE portal are installed
// and the process is not root.
bool kwin_available(std::string& why_not);

}  // namespace tesk::testing
