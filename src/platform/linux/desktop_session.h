#pragma once
// What the desktop session offers and which way each platform part takes:
// Wayland or X11, the compositor's protocol globals and its IPC. The ways are
// picked from what is offered, never from the compositor's name alone; the
// name only chooses the syntax of the bindings the user is shown. UI thread,
// at start.

#include <string>

#include "platform/platform.h"

namespace tesk::platform::linux_desktop {

class WaylandConnection;

// A Wayland session: XDG_SESSION_TYPE says so, or WAYLAND_DISPLAY is set.
bool is_wayland_session();

// The compositor as its IPC or the session's environment names it ("sway",
// "hyprland", "river", "kwin", "gnome"); "" when none of these.
std::string compositor_name();

}  // namespace tesk::platform::linux_desktop
