#include "platform/linux/desktop_session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tesk::platform::linux_desktop {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool is_wayland_session() { return env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty(); }

std::string compositor_name() {
    // The IPC sockets first: they name the compositor that runs, whatever
    // the desktop variable was set to by a login manager.
    if (!env("SWAYSOCK").empty()) return "sway";
    if (!env("HYPRLAND_INSTANCE_SIGNATURE").empty()) return "hyprland";
    const std::string desktop = lower(env("XDG_CURRENT_DESKTOP"));
    for (const char* known : {"river", "sway", "hyprland"}) {
        if (desktop.find(known) != std::string::npos) return known;
    }
    if (desktop.find("kde") != std::string::npos) return "kwin";
    if (desktop.find("gnome") != std::string::npos) return "gnome";
    return "";
}

}  // namespace tesk::platform::linux_desktop
