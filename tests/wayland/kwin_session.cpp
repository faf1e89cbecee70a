#include "wayland/kwin_session.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "audio/audio_test_support.h"
#include "support/temp_home.h"
#include "wayland/xwayland_display.h"

namespace tesk::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* SOCKET = "wayland-kwin";

bool kwin_answers() {
    return run_program({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                        "--method", "org.freedesktop.DBus.Peer.Ping"}) == 0;
}

}  // namespace

bool kwin_available(std::string& why_not) {
    if (geteuid() == 0) {
        why_not = "KWin does not run as root; run through tests/wayland/as_test_user.sh";
    } else if (!fs::exists("/usr/bin/kwin_wayland")) {
        why_not = "kwin_wayland is not installed (kwin-wayland)";
    } else if (!fs::exists("/usr/share/xdg-desktop-portal/portals/kde.portal")) {
        why_not = "KDE's portal backend is not installed (xdg-desktop-portal-kde)";
    } else {
        return true;
    }
    return false;
}

KWinSession::KWinSession() : dir_(make_temp_dir("tesk-kwin")) {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);  // a runtime folder must be private
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    setenv("WAYLAND_DISPLAY", SOCKET, 1);
    bus_ = std::make_unique<PrivateBus>(
        dir_, std::vector<std::string>{"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.kde",
                                       "org.freedesktop.impl.portal.PermissionStore"});
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // What the portals started by the bus need to find KWin and pick KDE's
    // backend (without qtwayland5 or this, they quietly fall back to GNOME's).
    run_program({"dbus-update-activation-environment", "XDG_CURRENT_DESKTOP=KDE",
                 std::string("WAYLAND_DISPLAY=") + SOCKET, "QT_QPA_PLATFORM=wayland",
                 "XDG_RUNTIME_DIR=" + dir_.string()});
    // The installed binary carries a file capability that containers refuse
    // (exit 126); a copy drops it. The name stays, or Qt finds no platform.
    const fs::path kwin = dir_ / "kwin_wayland";
    fs::copy_file("/usr/bin/kwin_wayland", kwin);
    const XWaylandDisplay x_display(dir_ / "x-display");
    kwin_ = spawn_program({kwin.string(), "--virtual", "--xwayland", "--no-lockscreen", "--socket", SOCKET, "--width",
                           "1280", "--height", "800", "--exit-with-session", "sh -c '" + x_display.report_command() + "'"},
                          "/dev/null", dir_ / "kwin.log");
    x_display.wait_and_export(kwin_, dir_ / SOCKET, kwin_answers, "KWin", dir_ / "kwin.log");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
}

std::string KWinSession::service_log() const {
    std::ifstream in(dir_ / "bus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

KWinSession::~KWinSession() {
    end_process(kwin_);
    // The portals the bus started end with it.
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

}  // namespace tesk::testing
