#pragma once
// The desktop session as the user is told of it: a line for the log, and
// what Settings shows — the ways in force, and on compositors whose own key
// bindings drive the hotkey, the lines to add for the hotkey in force. Any
// thread.

#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "platform/platform.h"

namespace tesk::app {

// "X11 session", or "Wayland session (sway): hotkey compositor-bindings,
// paste virtual-keyboard, clipboard data-control, application in front
// foreign-toplevel, no key watch (autocorrect off)".
std::string describe_session(const platform::DesktopSession& session);

// For the page: {"wayland", "compositor", "hotkeyWay", "pasteWay",
// "clipboardWay", "frontmostWay", "seesTypedKeys", "bindings": {"press",
// "release"} or null, "firstCommandAt": seconds since the epoch or null}.
// "desktopShortcut": null unless the hotkey comes from a shortcut of the
// desktop's settings, else {"combination": how the user reads the one set,
// or null while there is none}. "portalShortcut": null unless the desktop's
// global shortcuts give the hotkey, else {"state": "waiting", "assigned",
// "unassigned" or "failed", "trigger": the key as the desktop describes it
// or null, "taken": the hotkey in force when the desktop left it to a
// fallback, else null, "error": why it failed or null}. `client` is the
// tesk-hotkey executable the bindings run; `desktop_shortcut` the
// combination of Tesk's shortcut in the desktop's syntax, nullopt when there
// is none; `assignment` what the desktop assigned to the hotkey, where it
// assigns it.
Json session_for_page(const platform::DesktopSession& session, const Json& hotkey_setting, const std::string& client,
                      const std::optional<std::string>& desktop_shortcut = std::nullopt,
                      const std::optional<platform::HotKeyAssignment>& assignment = std::nullopt);

// What Tesk prints once it is up: how to dictate with the key in force
// ("Tesk ready. Hold Alt+Space to dictate."), or that no key is. `registered`:
// Tesk holds the hotkey itself; `desktop_shortcut`: where the desktop's own
// shortcut runs the hotkey, the combination of Tesk's in the desktop's
// syntax, nullopt while there is none.
std::string ready_line(const platform::DesktopSession& session, const Json& hotkey_setting, bool toggle_mode,
                       bool registered, const std::optional<std::string>& desktop_shortcut);

// The combinations a desktop shortcut is tried on, in the desktop's syntax:
// the hotkey in force, then the fallbacks, each once.
std::vector<std::string> desktop_shortcut_combinations(const Json& hotkey_setting);

}  // namespace tesk::app
