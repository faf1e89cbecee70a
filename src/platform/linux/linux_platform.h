#pragma once
// The X11 desktop platform: GTK 3, WebKitGTK 4.1 and Xlib. Main thread only,
// before any other GTK call.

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
