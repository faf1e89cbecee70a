#pragma once
// `tesk hotkey press|release|toggle`: what the desktop's own key bindings run
// where Tesk cannot see the keys itself. It reaches the running Tesk over the
// single-instance channel and never starts one.

#include <iosfwd>
#include <string>
#include <vector>

namespace tesk::app {

// 0 when the running Tesk took the request, 1 when none runs (at once: it
// never starts one), 2 for a usage error.
int run_hotkey_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tesk::app
