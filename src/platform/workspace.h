#pragma once
// The running applications as the user sees them: which one is in front, its
// window title, bringing one back to the front, and opening URLs. Any thread:
// the dictation pipeline asks from its background thread, and an
// implementation bound to a UI toolkit runs the work on the UI thread itself
// (directly when already there, else posted and waited for). Observers are
// added and removed on the UI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tesk::platform {

// The id the workspace reports for Tesk's own windows (their X11 class, which
// XWayland hands on as the app_id).
inline constexpr const char* OWN_WINDOW_CLASS = "Tesk";

struct RunningApplication {
    std::string bundle_id;  // macOS bundle identifier; on X11 the window's WM_CLASS class
    std::string name;       // the name the user knows it by; on Linux its desktop entry's Name
    int pid = 0;
    std::uint64_t window_id = 0;  // the window that was in front, 0 when unknown
};

class Workspace {
public:
    using ObserverId = std::uint64_t;

    virtual ~Workspace() = default;

    // The application in front, or nullopt when none can be determined.
    virtual std::optional<RunningApplication> frontmost_application() = 0;

    // The title of the application's focused window; "" when it has none or
    // it cannot be read.
    virtual std::string focused_window_title(const RunningApplication& app) = 0;

    // Brings the application (and its remembered window) to the front.
    // Returns false when it no longer exists or cannot be activated.
    virtual bool activate(const RunningApplication& app) = 0;

    // After activate(app): returns once the desktop reports the application's
    // window active (at once when it already is), or after `timeout_s`.
    // Returns false at once where the platform cannot see which window is
    // active; the caller then waits out the bound itself. Not on the UI
    // thread, which delivers the reports.
    virtual bool wait_until_active(const RunningApplication& app, double timeout_s) = 0;

    // Calls `handler` on the UI thread whenever another application becomes
    // active. Returns an id for remove_activation_observer.
    virtual ObserverId add_activation_observer(
        std::function<void(const RunningApplication&)> handler) = 0;
    virtual void remove_activation_observer(ObserverId id) = 0;

    // Opens a URL (or a settings pane address) with the desktop's handler.
    // Any thread. Returns false when no handler could be started.
    virtual bool open_url(const std::string& url) = 0;
};

}  // namespace tesk::platform
