#pragma once
// A headless Sway session for tests: sway with the headless backend, XWayland
// started at once, its own runtime folder, and extra configuration lines (the
// hotkey's bindings). While it lives, XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
// DISPLAY, SWAYSOCK and XDG_SESSION_TYPE point at it, so the clients a test
// starts (Tesk among them) join it. Sway refuses root: run the test through
// tests/wayland/as_test_user.sh.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_file.h"

namespace tesk::testing {

class SwaySession {
  public:
    // Throws std::runtime_error when Sway or XWayland does not come up.
    explicit SwaySession(const std::vector<std::string>& config_lines = {});
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // swaymsg's JSON reply to `arguments` (e.g. {"-t", "get_tree"}); null on failure.
    Json message(const std::vector<std::string>& arguments) const;

    // The app_id (or X11 class) of the focused window, "" when none.
    std::string focused_app() const;
    // Waits until the focused window's app_id is `app_id`.
    bool wait_for_focus(const std::string& app_id, double timeout_s = 20) const;

    std::string log() const;

  private:
    std::filesystem::path dir_;
    pid_t sway_ = -1;
};

// Whether Sway can run here: sway, XWayland and wtype are installed and the
// process is not root.
bool sway_available(std::string& why_not);

}  // namespace tesk::testing
