#pragma once
// A keyboard shortcut of Tesk's in the desktop's own settings that runs a
// command, for desktops that let no application watch the keys and offer no
// shortcut portal (GNOME before 48, whose custom shortcuts report presses
// only). Tesk adds it only when the user asks, and changes or removes only
// its own entry. UI thread.

#include <optional>
#include <string>
#include <vector>

namespace tesk::platform {

class DesktopShortcut {
  public:
    virtual ~DesktopShortcut() = default;

    // The combination Tesk's shortcut has now, in the desktop's syntax;
    // nullopt when there is none.
    virtual std::optional<std::string> installed() = 0;

    // Adds Tesk's shortcut, or changes the one there, named `name` and running
    // `command`, on the first of `combinations` (the desktop's syntax, such as
    // "<Alt>space") that no other shortcut of the desktop holds: a shortcut
    // that conflicts with another is silently never run. Returns the
    // combination set; nullopt when every one is taken or the settings
    // cannot be written, and then nothing changed.
    virtual std::optional<std::string> install(const std::string& name, const std::string& command,
                                               const std::vector<std::string>& combinations) = 0;

    // Removes Tesk's shortcut. Returns false when the settings cannot be written.
    virtual bool remove() = 0;
};

}  // namespace tesk::platform
