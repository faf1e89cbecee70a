/*
 * Tracks the compositor's windows and tells which one is in front. Events gather each window's
 * details in handles_ on the connection's thread; when a batch is done, on_done copies it into
 * toplevels_ and active_id_ under toplevels_lock_, where questions from other threads are
 * answered. Callers know a window only by its window_id, so a RunningApplication may outlive its
 * window and then simply finds no match. A newly activated window is also posted to the main loop,
 * where the observers are called.
 */
#include "platform/linux/wayland/foreign_toplevel_workspace.h"

#include <wayland-client.h>

#include <chrono>

#include "core/logging.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace tesk::platform::linux_desktop {

// The property events write only to `pending`, which other threads do not read, so a half-updated
// window is not seen before its done event.
struct ToplevelListeners {
    static ForeignToplevelWorkspace::Handle& handle(void* data, zwlr_foreign_toplevel_handle_v1* toplevel) {
        return static_cast<ForeignToplevelWorkspace*>(data)->handles_[toplevel];
    }
    static void title(void* data, zwlr_foreign_toplevel_handle_v1* toplevel, const char* title) {
        handle(data, toplevel).pending.title = title;
    }
    static void app_id(void* data, zwlr_foreign_toplevel_handle_v1* toplevel, const char* app_id) {
        handle(data, toplevel).pending.app_id = app_id;
    }
    // Ignored, but the entry has to exist: libwayland aborts when an event's listener function is
    // null.
    static void output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1* toplevel, wl_array* states) {
        // Each event carries the complete set of states, so a missing activated entry means the
        // window is no longer active.
        bool activated = false;
        const auto* entry = static_cast<const std::uint32_t*>(states->data);
        // size is in bytes: 8 bytes hold two states.
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (entry[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
        }
        handle(data, toplevel).pending.activated = activated;
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1* toplevel) {
        static_cast<ForeignToplevelWorkspace*>(data)->on_done(toplevel);
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* toplevel) {
        static_cast<ForeignToplevelWorkspace*>(data)->on_closed(toplevel);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* toplevel) {
        static const zwlr_foreign_toplevel_handle_v1_listener listener{title, app_id, output_enter, output_leave,
                                                                       state, done,   closed, parent};
        auto* self = static_cast<ForeignToplevelWorkspace*>(data);
        // Ids count up from 1 and are not reused, so 0 can stand for no active window and an old
        // id cannot match a newer window.
        self->handles_[toplevel].pending.window_id = self->next_window_id_++;
        zwlr_foreign_toplevel_handle_v1_add_listener(toplevel, &listener, self);
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        auto* self = static_cast<ForeignToplevelWorkspace*>(data);
        logging::get("wayland")->warn("The compositor stopped reporting its windows");
        zwlr_foreign_toplevel_manager_v1_destroy(self->manager_);
        // Keeps the destructor from sending a stop to a manager that is already destroyed.
        self->manager_ = nullptr;
    }
};

namespace {
const zwlr_foreign_toplevel_manager_v1_listener manager_listener{ToplevelListeners::toplevel,
                                                                 ToplevelListeners::finished};
}  // namespace

std::unique_ptr<ForeignToplevelWorkspace> ForeignToplevelWorkspace::create(
    std::shared_ptr<WaylandConnection> connection, std::shared_ptr<MainLoop> main_loop, NameOf name_of,
    std::function<bool(const std::string&)> open_url) {
    std::unique_ptr<ForeignToplevelWorkspace> workspace(
        new ForeignToplevelWorkspace(connection, std::move(main_loop), std::move(name_of), std::move(open_url)));
    const bool ready = connection->call([&] {
        auto* self = workspace.get();
        self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(connection->bind(
            "zwlr_foreign_toplevel_manager_v1", &zwlr_foreign_toplevel_manager_v1_interface, 3));
        // The seat is required up front because activate() has to name one.
        if (!self->manager_ || !connection->seat()) return false;
        zwlr_foreign_toplevel_manager_v1_add_listener(self->manager_, &manager_listener, self);
        return connection->roundtrip() && connection->roundtrip();  // the toplevels, then their details
    });
    if (!ready) return nullptr;
    return workspace;
}

ForeignToplevelWorkspace::ForeignToplevelWorkspace(std::shared_ptr<WaylandConnection> connection,
                                                   std::shared_ptr<MainLoop> main_loop, NameOf name_of,
                                                   std::function<bool(const std::string&)> open_url)
    : connection_(std::move(connection)),
      main_loop_(std::move(main_loop)),
      name_of_(std::move(name_of)),
      open_url_(std::move(open_url)) {}

ForeignToplevelWorkspace::~ForeignToplevelWorkspace() {
    connection_->call([this] {
        for (const auto& [toplevel, handle] : handles_) zwlr_foreign_toplevel_handle_v1_destroy(toplevel);
        // The manager is not destroyed here: the compositor answers stop with a finished event,
        // which the round trip dispatches, and ToplevelListeners::finished destroys it.
        if (manager_) zwlr_foreign_toplevel_manager_v1_stop(manager_);
        connection_->roundtrip();
    });
}

RunningApplication ForeignToplevelWorkspace::application_of(const Toplevel& toplevel) const {
    RunningApplication app;
    app.bundle_id = toplevel.app_id;
    // Without a naming function the raw app_id serves as the name.
    app.name = name_of_ ? name_of_(toplevel.app_id) : toplevel.app_id;
    app.window_id = toplevel.window_id;
    return app;
}

void ForeignToplevelWorkspace::on_done(zwlr_foreign_toplevel_handle_v1* handle) {
    // Copied and not moved, because later batches carry only what changed. After a title event and
    // a done, the app_id and the activated flag still come from the earlier batch.
    const Toplevel toplevel = handles_[handle].pending;
    bool newly_active = false;
    {
        std::lock_guard lock(toplevels_lock_);
        toplevels_[toplevel.window_id] = toplevel;
        // When the focus moves from window 1 to window 2, their done events may come in either
        // order. If 2 is first, active_id_ becomes 2 and the deactivation of 1 no longer matches;
        // if 1 is first, active_id_ passes through 0. A mere title change of the active window
        // matches neither branch, so observers hear nothing.
        if (toplevel.activated && active_id_ != toplevel.window_id) {
            active_id_ = toplevel.window_id;
            newly_active = true;
        } else if (!toplevel.activated && active_id_ == toplevel.window_id) {
            active_id_ = 0;
        }
    }
    activation_changed_.notify_all();
    if (!newly_active) return;
    // The capture calls application_of here, on the connection's thread, so name_of_ must be
    // callable off the UI thread.
    main_loop_->post([this, app = application_of(toplevel)] {
        auto observers = observers_;  // a handler may remove itself
        for (const auto& [id, handler] : observers) handler(app);
    });
}

void ForeignToplevelWorkspace::on_closed(zwlr_foreign_toplevel_handle_v1* handle) {
    const std::uint64_t window_id = handles_[handle].pending.window_id;
    {
        std::lock_guard lock(toplevels_lock_);
        toplevels_.erase(window_id);
        // With 0, frontmost_application answers nullopt until another window becomes active.
        if (active_id_ == window_id) active_id_ = 0;
    }
    handles_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

std::optional<RunningApplication> ForeignToplevelWorkspace::frontmost_application() {
    std::lock_guard lock(toplevels_lock_);
    const auto it = toplevels_.find(active_id_);
    if (it == toplevels_.end()) return std::nullopt;
    // name_of_ runs with toplevels_lock_ held, so it must not call back into a method here that
    // takes the lock.
    return application_of(it->second);
}

std::string ForeignToplevelWorkspace::focused_window_title(const RunningApplication& app) {
    std::lock_guard lock(toplevels_lock_);
    const auto it = toplevels_.find(app.window_id);
    return it == toplevels_.end() ? "" : it->second.title;
}

bool ForeignToplevelWorkspace::activate(const RunningApplication& app) {
    return connection_->call([&] {
        wl_seat* seat = connection_->seat();
        // handles_ is keyed by protocol object, so finding a window by its id takes a walk.
        // Reading `pending` needs no lock on this thread.
        for (const auto& [toplevel, handle] : handles_) {
            if (handle.pending.window_id != app.window_id) continue;
            if (!seat) return false;
            zwlr_foreign_toplevel_handle_v1_activate(toplevel, seat);
            // Success means only that the round trip completed. Whether the window really came to
            // the front is learned from its done event, through wait_until_active.
            return connection_->roundtrip();
        }
        return false;  // the window is gone
    });
}

bool ForeignToplevelWorkspace::wait_until_active(const RunningApplication& app, double timeout_s) {
    std::unique_lock lock(toplevels_lock_);
    // Returns true at once if the window is already active, and false on timeout. on_done changes
    // active_id_ under the same lock, so a change between the test and the wait is not missed.
    return activation_changed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                        [&] { return active_id_ == app.window_id; });
}

Workspace::ObserverId ForeignToplevelWorkspace::add_activation_observer(
    std::function<void(const RunningApplication&)> handler) {
    const ObserverId id = next_observer_id_++;
    observers_.emplace(id, std::move(handler));
    return id;
}

// An unknown id is ignored. A handler removed by another one during a notification may still be
// called in that round, because the loop walks a copy.
void ForeignToplevelWorkspace::remove_activation_observer(ObserverId id) { observers_.erase(id); }

// False when no URL handler was given.
bool ForeignToplevelWorkspace::open_url(const std::string& url) { return open_url_ && open_url_(url); }

}  // namespace tesk::platform::linux_desktop
