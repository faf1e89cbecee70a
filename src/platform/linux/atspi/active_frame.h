#pragma once
// The top-level window its toolkit reports active on the accessibility bus
// (AT-SPI): where the compositor tells no other client which window has the
// focus (GNOME on Wayland), the applications that expose themselves on the
// bus still say which of their windows is active. An application that does
// not (many terminals, Electron applications by default) is never found.
// UI thread: libatspi's calls run on the thread of its main loop. Needs
// connect_accessibility_bus() first.

#include <optional>
#include <string>

#include "platform/linux/gtk/gobject_holder.h"

struct _AtspiAccessible;

namespace tesk::platform::linux_desktop {

struct ActiveFrame {
    GObjectPtr<_AtspiAccessible> frame;  // the bus hands out one object per window
    int pid = 0;
    std::string application;  // the name the application gives itself on the bus
    std::string title;
};

// The active top-level window of any application on the bus; nullopt when
// none reports one. Asks every application afresh rather than trusting
// libatspi's cache, which hears of state changes only for the events this
// process listens to.
std::optional<ActiveFrame> find_active_frame();

// Whether `frame` is still active (asked afresh).
bool frame_is_active(_AtspiAccessible* frame);

}  // namespace tesk::platform::linux_desktop
