#pragma once
// The desktop session as the user is told of it: a line for the log, and
// what Settings shows — the ways in force, and on compositors whose own key
// bindings drive the hotkey, the lines to add for the hotkey in force. Any
// thread.

#include <string>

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
// `client` is the tesk-hotkey executable the bindings run.
Json session_for_page(const platform::DesktopSession& session, const Json& hotkey_setting, const std::string& client);

}  // namespace tesk::app
