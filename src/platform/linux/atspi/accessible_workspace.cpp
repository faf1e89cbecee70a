/*
 * Answers each question by where the window was found: bit 63 of the id marks a window from the
 * accessibility bus, and an id without it goes to the X11 workspace. frontmost_application() asks
 * X11 first and searches the bus only when that gives nothing, recording the frame found under an
 * id. Later questions about the title or activity look that id up again. The record is touched
 * only inside call_on_ui_thread(), which is why it needs no lock.
 */
#include "platform/linux/atspi/accessible_workspace.h"

#include <atspi/atspi.h>
#include <unistd.h>

#include "platform/linux/atspi/accessibility_bus.h"
#include "platform/linux/launched_app_id.h"

namespace tesk::platform::linux_desktop {
namespace {

// Ids of windows found on the accessibility bus, apart from X11's window ids
// (32 bits).
constexpr std::uint64_t ACCESSIBLE_WINDOW = std::uint64_t{1} << 63;

// Enough for the window of the dictation under way and a few before it.
constexpr std::size_t SEEN_WINDOWS_KEPT = 16;

bool is_accessible_window(std::uint64_t window_id) { return (window_id & ACCESSIBLE_WINDOW) != 0; }

}  // namespace

std::shared_ptr<AccessibleWorkspace> AccessibleWorkspace::create(std::shared_ptr<GtkMainLoop> main_loop,
                                                                 std::shared_ptr<Workspace> xwayland,
                                                                 NameOf name_of) {
    const bool connected = main_loop->call_on_ui_thread([] { return connect_accessibility_bus(); });
    if (!connected) return nullptr;
    return std::make_shared<AccessibleWorkspace>(std::move(main_loop), std::move(xwayland), std::move(name_of));
}

AccessibleWorkspace::AccessibleWorkspace(std::shared_ptr<GtkMainLoop> main_loop, std::shared_ptr<Workspace> xwayland,
                                         NameOf name_of)
    : main_loop_(std::move(main_loop)), xwayland_(std::move(xwayland)), name_of_(std::move(name_of)) {}

std::optional<RunningApplication> AccessibleWorkspace::frontmost_application() {
    // Mutter reports an XWayland window active only while it has the focus.
    if (auto app = xwayland_->frontmost_application()) return app;
    return main_loop_->call_on_ui_thread([this] { return read_active_frame(); });
}

std::optional<RunningApplication> AccessibleWorkspace::read_active_frame() {
    std::optional<ActiveFrame> found = find_active_frame();
    if (!found) return std::nullopt;
    RunningApplication app;
    app.pid = found->pid;
    // Tesk's windows are XWayland's, and seen there; a window of ours found
    // here all the same is still never a paste target.
    if (found->pid == getpid()) {
        app.bundle_id = OWN_WINDOW_CLASS;
    } else {
        app.bundle_id = launched_app_id(found->pid);
        // With no id to be had from the process, the name the application gives itself on the bus
        // stands in for one.
        if (app.bundle_id.empty()) app.bundle_id = found->application;
    }
    app.name = name_of_ ? name_of_(app.bundle_id) : app.bundle_id;
    for (auto& [id, seen] : windows_) {
        // Comparing pointers is enough, as the record holds a reference on each frame and its
        // address cannot pass to another object meanwhile. A window seen before keeps its id; only
        // its title is brought up to date.
        if (seen.frame.get() == found->frame.get()) {
            seen.title = found->title;
            app.window_id = id;
            return app;
        }
    }
    // The counter is raised before use, so the first window gets 2^63 + 1 and no id is handed out
    // twice.
    app.window_id = ACCESSIBLE_WINDOW | ++next_window_;
    windows_.emplace(app.window_id, SeenWindow{std::move(found->frame), found->title});
    // The map is ordered by id, so its first entry is the one handed out longest ago: adding a
    // 17th window drops the first. The window just added has the highest id and is never the one
    // dropped.
    if (windows_.size() > SEEN_WINDOWS_KEPT) windows_.erase(windows_.begin());
    return app;
}

std::string AccessibleWorkspace::focused_window_title(const RunningApplication& app) {
    if (!is_accessible_window(app.window_id)) return xwayland_->focused_window_title(app);
    return main_loop_->call_on_ui_thread([&] {
        const auto it = windows_.find(app.window_id);
        // The title as it was when the window was last found in front, not asked again; empty once
        // the window has been dropped from the record.
        return it == windows_.end() ? std::string() : it->second.title;
    });
}

bool AccessibleWorkspace::still_active(const RunningApplication& app) {
    return main_loop_->call_on_ui_thread([&] {
        const auto it = windows_.find(app.window_id);
        // A window dropped from the record counts as no longer active, since there is no frame
        // left to ask.
        return it != windows_.end() && frame_is_active(it->second.frame.get());
    });
}

bool AccessibleWorkspace::activate(const RunningApplication& app) {
    if (!is_accessible_window(app.window_id)) return xwayland_->activate(app);
    return still_active(app);
}

bool AccessibleWorkspace::wait_until_active(const RunningApplication& app, double timeout_s) {
    if (!is_accessible_window(app.window_id)) return xwayland_->wait_until_active(app, timeout_s);
    // Answers at once, without using the timeout: nothing here can bring the window forward, so
    // there is nothing to wait for.
    return still_active(app);
}

Workspace::ObserverId AccessibleWorkspace::add_activation_observer(
    std::function<void(const RunningApplication&)> handler) {
    return xwayland_->add_activation_observer(std::move(handler));
}

void AccessibleWorkspace::remove_activation_observer(ObserverId id) { xwayland_->remove_activation_observer(id); }

bool AccessibleWorkspace::open_url(const std::string& url) { return xwayland_->open_url(url); }

}  // namespace tesk::platform::linux_desktop
