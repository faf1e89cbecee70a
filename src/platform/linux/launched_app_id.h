#pragma once
// The desktop entry a process was started from, as the session's launcher
// records it in the systemd unit it starts each application in: GNOME, KDE
// and other launchers following the XDG convention name the unit
// "app[-<launcher>]-<app id>-<random>.scope" or
// "app[-<launcher>]-<app id>[@<random>].service" (or groups its services in
// "app-<app id>.slice"), with a "-" inside the id
// written "\x2d". This names Wayland applications whose compositor tells no
// other client about its windows.

#include <string>
#include <string_view>

namespace tesk::platform::linux_desktop {

// The app id in the text of /proc/<pid>/cgroup; "" when the process runs in
// no application unit (a D-Bus-activated service, a program started from a
// terminal, a session without systemd).
std::string app_id_from_cgroup(std::string_view cgroup);

// app_id_from_cgroup of the process; "" when its cgroup cannot be read.
std::string launched_app_id(int pid);

}  // namespace tesk::platform::linux_desktop
