#pragma once
// The Linux desktop platform: GTK 3 and WebKitGTK 4.1 for Tesk's own windows
// (on X11, or XWayland in a Wayland session), and for reaching other
// applications the ways the session offers: X11 or the compositor's Wayland
// protocols. Main thread only, before any other GTK call.

#include <optional>
#include <string>

#include "platform/platform.h"

namespace tesk::platform::linux_desktop {

// Why the desktop cannot start here ("" when it can): no DISPLAY, or a
// display GTK cannot open.
std::string desktop_unavailable_reason();

// Initialises GTK and makes every seam on it. Returns nullopt, after
// printing why, when no X display can be opened.
std::optional<Platform> make_linux_platform();

}  // namespace tesk::platform::linux_desktop
