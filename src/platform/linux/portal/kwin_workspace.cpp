/*
 * Tells which window is in front on KWin and brings it back, by asking the KWinActiveWindow it
 * owns. frontmost_application gives each pair of class and caption a numeric id and keeps the pair
 * in windows_. focused_window_title turns that id back into the caption, which activate and
 * wait_until_active use to tell windows of one class apart. windows_lock_ covers the map and its
 * id counter and is not held while KWin is asked.
 */
#include "platform/linux/portal/kwin_workspace.h"

#include <chrono>
#include <thread>

namespace tesk::platform::linux_desktop {
namespace {

// How often the active window is asked for while waiting for an activation.
constexpr auto ACTIVATION_POLL = std::chrono::milliseconds(50);

}  // namespace

KWinWorkspace::KWinWorkspace(std::unique_ptr<KWinActiveWindow> kwin, NameOf name_of,
                             std::function<bool(const std::string&)> open_url)
    : kwin_(std::move(kwin)), name_of_(std::move(name_of)), open_url_(std::move(open_url)) {}

std::optional<RunningApplication> KWinWorkspace::frontmost_application() {
    const auto window = kwin_->active_window();
    if (!window || window->resource_class.empty()) return std::nullopt;
    RunningApplication app;
    app.bundle_id = window->resource_class;
    app.name = name_of_ ? name_of_(window->resource_class) : window->resource_class;
    std::lock_guard lock(windows_lock_);
    // Two windows alike in class and caption share one id, and a changed title gets a new one:
    // "Notes" gets 1, then "Notes 2" gets 2. Ids start at 1, so 0 can mean no match.
    for (const auto& [id, known] : windows_) {
        if (known.resource_class == window->resource_class && known.caption == window->caption) app.window_id = id;
    }
    if (app.window_id == 0) {
        app.window_id = next_window_id_++;
        windows_.emplace(app.window_id, *window);
    }
    return app;
}

std::string KWinWorkspace::focused_window_title(const RunningApplication& app) {
    std::lock_guard lock(windows_lock_);
    const auto it = windows_.find(app.window_id);
    return it == windows_.end() ? "" : it->second.caption;
}

bool KWinWorkspace::activate(const RunningApplication& app) {
    return kwin_->activate(app.bundle_id, focused_window_title(app));
}

bool KWinWorkspace::wait_until_active(const RunningApplication& app, double timeout_s) {
    const std::string caption = focused_window_title(app);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // Asks at least once, even with a timeout of 0. Each question waits for KWin itself, so the
    // return may come after the deadline.
    do {
        const auto window = kwin_->active_window();
        if (window && window->resource_class == app.bundle_id && (caption.empty() || window->caption == caption))
            return true;
        std::this_thread::sleep_for(ACTIVATION_POLL);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

Workspace::ObserverId KWinWorkspace::add_activation_observer(std::function<void(const RunningApplication&)>) {
    return next_observer_id_++;
}

void KWinWorkspace::remove_activation_observer(ObserverId) {}

bool KWinWorkspace::open_url(const std::string& url) { return open_url_ && open_url_(url); }

}  // namespace tesk::platform::linux_desktop
