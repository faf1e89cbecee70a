#pragma once
// The connection to the accessibility bus (AT-SPI) that the focus watch and
// the active-window lookup share. UI thread.

namespace tesk::platform::linux_desktop {

// Connects once; false when there is no accessibility bus. Calls to other
// applications are bounded well below D-Bus's default 25 s: they run on the
// UI thread, and an application that does not answer must not hold it.
bool connect_accessibility_bus();

}  // namespace tesk::platform::linux_desktop
