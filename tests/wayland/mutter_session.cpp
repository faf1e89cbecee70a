/*
 * Runs a headless Mutter with its own session bus in a temporary folder and gives it a keyboard.
 * The constructor sets the process environment step by step, because the bus, Mutter and later
 * clients are meant to pick it up as they start. It then waits until Mutter answers and opens the
 * D-Bus connection that holds the keyboard. The destructor goes the other way: keyboard, Mutter,
 * bus, folder.
 */
#include "wayland/mutter_session.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "audio/audio_test_support.h"
#include "support/temp_home.h"
#include "wayland/xwayland_display.h"

namespace tesk::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* SOCKET = "wayland-mutter";

// Readiness probe handed to wait_and_export. It calls over the session bus, so
// DBUS_SESSION_BUS_ADDRESS must already name the private bus.
bool mutter_answers() {
    return run_program({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop", "--object-path",
                        "/org/gnome/Mutter/RemoteDesktop", "--method", "org.freedesktop.DBus.Peer.Ping"}) == 0;
}

}  // namespace

// Reports only the first obstacle found, and leaves why_not untouched when it returns true.
bool mutter_available(std::string& why_not) {
    if (!fs::exists("/usr/bin/mutter")) {
        why_not = "mutter is not installed";
    } else if (!fs::exists("/tmp/.X11-unix")) {
        why_not = "/tmp/.X11-unix is missing, which XWayland needs (tests/wayland/as_test_user.sh makes it)";
    } else {
        return true;
    }
    return false;
}

MutterSession::MutterSession() : dir_(make_temp_dir("tesk-mutter")) {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);  // a runtime folder must be private
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", SOCKET, 1);
    bus_ = std::make_unique<PrivateBus>(dir_, std::vector<std::string>{"ca.desrt.dconf", "org.a11y.Bus"});
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    const XWaylandDisplay x_display(dir_ / "x-display");
    // What follows "--" is run by Mutter as its own child, so the report command sees the display
    // variables of the session.
    mutter_ = spawn_program({"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                             "--wayland-display", SOCKET, "--", "sh", "-c", x_display.report_command()},
                            "/dev/null", dir_ / "mutter.log");
    // This has to come before connect_keyboard, which calls Mutter's RemoteDesktop service over
    // the bus.
    x_display.wait_and_export(mutter_, dir_ / SOCKET, mutter_answers, "Mutter", dir_ / "mutter.log");
    connect_keyboard();
}

void MutterSession::connect_keyboard() {
    GError* error = nullptr;
    keyboard_ = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each step runs only if the one before succeeded, so error is still null when the next call
    // receives it, as GLib requires.
    GVariant* created = keyboard_ ? g_dbus_connection_call_sync(keyboard_, "org.gnome.Mutter.RemoteDesktop",
                                                                "/org/gnome/Mutter/RemoteDesktop",
                                                                "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                                                nullptr, G_VARIANT_TYPE("(o)"),
                                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                                  : nullptr;
    GVariant* started = nullptr;
    if (created) {
        const char* session = nullptr;
        // "&o" borrows the path from created instead of copying it, so created may be released
        // only after the Start call.
        g_variant_get(created, "(&o)", &session);
        started = g_dbus_connection_call_sync(keyboard_, "org.gnome.Mutter.RemoteDesktop", session,
                                              "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_variant_unref(created);
    }
    // A null here covers a failed connection, CreateSession or Start; error then holds the message
    // of whichever failed.
    if (!started) {
        const std::string message = error ? error->message : "no connection";
        if (error) g_error_free(error);
        throw std::runtime_error("Mutter gave no keyboard: " + message);
    }
    g_variant_unref(started);
}

MutterSession::~MutterSession() {
    if (keyboard_) {
        g_dbus_connection_close_sync(keyboard_, nullptr, nullptr);
        g_object_unref(keyboard_);
    }
    end_process(mutter_);
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

}  // namespace tesk::testing
