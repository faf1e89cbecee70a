#pragma once
// What has the keyboard focus inside an application, read over the session's
// accessibility bus the way a screen reader reads it: lets a test wait for
// the field it is about to type into, and for what it typed to be there,
// instead of typing on a timer. The application must run with its
// accessibility bridge on (NO_AT_BRIDGE unset). Test thread only.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tesk::testing {

// The focused editable text field of the application with process id `pid`
// and the text it holds; nullopt while the focus is elsewhere or the
// application is not on the bus.
std::optional<std::string> focused_field_text(pid_t pid);

// Waits up to `timeout_s` until an editable field of `pid` has the focus;
// false when none does by then.
bool wait_for_focused_field(pid_t pid, double timeout_s = 10);

// Waits up to `timeout_s` until the focused field of `pid` holds exactly
// `text`. Returns what it held last: `text` itself once it is there, else
// the last text seen, or "(no focused field)".
std::string wait_for_field_text(pid_t pid, const std::string& text, double timeout_s = 10);

}  // namespace tesk::testing
