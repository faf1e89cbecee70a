#pragma once
// The application in front on wlroots compositors, through the
// foreign-toplevel protocol: every toplevel's app_id, title and whether it is
// activated, and activating one again before the paste. Any thread for the
// questions (answered from what the compositor last said); observers are
// called on the UI thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/main_loop.h"
#include "platform/workspace.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace tesk::platform::linux_desktop {

class WaylandConnection;

class ForeignToplevelWorkspace final : public Workspace {
  public:
    // Turns an app_id into the name the user knows the application by.
    using NameOf = std::function<std::string(const std::string& app_id)>;
    // Null when the compositor offers no foreign-toplevel manager. `open_url`
    // is the desktop's URL handler, which has nothing to do with Wayland.
    static std::unique_ptr<ForeignToplevelWorkspace> create(std::shared_ptr<WaylandConnection> connection,
                                                            std::shared_ptr<MainLoop> main_loop, NameOf name_of,
                                                            std::function<bool(const std::string&)> open_url);
    ~ForeignToplevelWorkspace() override;

    std::optional<RunningApplication> frontmost_application() override;
    std::string focused_window_title(const RunningApplication& app) override;
    bool activate(const RunningApplication& app) override;
    bool wait_until_active(const RunningApplication& app, double timeout_s) override;
    ObserverId add_activation_observer(std::function<void(const RunningApplication&)> handler) override;
    void remove_activation_observer(ObserverId id) override;
    bool open_url(const std::string& url) override;

  private:
    ForeignToplevelWorkspace(std::shared_ptr<WaylandConnection> connection, std::shared_ptr<MainLoop> main_loop,
                             NameOf name_of, std::function<bool(const std::string&)> open_url);
    friend struct ToplevelListeners;

    // What the compositor said of one toplevel; `pending` collects a batch
    // until its done event.
    struct Toplevel {
        std::uint64_t window_id = 0;
        std::string app_id;
        std::string title;
        bool activated = false;
    };
    struct Handle {
        Toplevel pending;
    };
    // Connection thread.
    void on_done(zwlr_foreign_toplevel_handle_v1* handle);
    void on_closed(zwlr_foreign_toplevel_handle_v1* handle);
    RunningApplication application_of(const Toplevel& toplevel) const;

    const std::shared_ptr<WaylandConnection> connection_;
    const std::shared_ptr<MainLoop> main_loop_;
    const NameOf name_of_;
    const std::function<bool(const std::string&)> open_url_;
    // Connection thread.
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Handle> handles_;
    std::uint64_t next_window_id_ = 1;

    std::mutex toplevels_lock_;  // guards toplevels_ and active_id_
    std::condition_variable activation_changed_;
    std::map<std::uint64_t, Toplevel> toplevels_;  // by window id, as of each toplevel's last done
    std::uint64_t active_id_ = 0;

    // UI thread.
    std::map<ObserverId, std::function<void(const RunningApplication&)>> observers_;
    ObserverId next_observer_id_ = 1;
};

}  // namespace tesk::platform::linux_desktop
