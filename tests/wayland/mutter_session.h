#pragma once
// A headless Mutter Wayland session for tests (the compositor of GNOME;
// gnome-shell itself needs logind): mutter --headless with a virtual monitor
// and XWayland, a runtime folder and a session bus of its own on which dconf
// and the accessibility bus start on demand. The portals do not start:
// GNOME's asks the user before any remote input, so a test serves a
// stand-in on this bus. A headless Mutter has no keyboard until a
// remote-desktop session gives it one, and without one no Wayland window
// gets the keys: a session of Mutter's own stands for the user's keyboard.
// (Without a shell, Mutter still never marks a Wayland window active.)
// While it lives, XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS and XDG_CURRENT_DESKTOP point at it, so the
// clients a test starts join it.

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/private_bus.h"

namespace tesk::testing {

class MutterSession {
  public:
    // Throws std::runtime_error when Mutter or its bus does not come up.
    MutterSession();
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    const std::string& bus_address() const { return bus_->address(); }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    void connect_keyboard();

    std::filesystem::path dir_;
    std::unique_ptr<PrivateBus> bus_;
    pid_t mutter_ = -1;
    GDBusConnection* keyboard_ = nullptr;  // the user's keyboard lives as long as this connection
};

// Whether Mutter can run here: mutter is installed and the X11 socket folder
// XWayland needs exists.
bool mutter_available(std::string& why_not);

}  // namespace tesk::testing
