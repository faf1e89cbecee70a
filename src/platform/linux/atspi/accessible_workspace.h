#pragma once
// The application in front where the compositor tells no other client
// (GNOME on Wayland): XWayland windows, Tesk's own among them, as the X11
// workspace sees them, and native Wayland windows by the active window their
// toolkit reports on the accessibility bus. An application that reports none
// is not seen: no answer means such a window or none. No compositor lets
// Tesk raise a native window, so one counts as brought back only while it is
// still active. Any thread for the questions (the bus is asked on the UI
// thread); observers on the UI thread hear of XWayland windows only.

#include <functional>
#include <map>
#include <memory>

#include "platform/linux/atspi/active_frame.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/workspace.h"

namespace tesk::platform::linux_desktop {

class AccessibleWorkspace final : public Workspace {
  public:
    using NameOf = std::function<std::string(const std::string& app_id)>;

    // Null when there is no accessibility bus.
    static std::shared_ptr<AccessibleWorkspace> create(std::shared_ptr<GtkMainLoop> main_loop,
                                                       std::shared_ptr<Workspace> xwayland, NameOf name_of);

    AccessibleWorkspace(std::shared_ptr<GtkMainLoop> main_loop, std::shared_ptr<Workspace> xwayland,
                        NameOf name_of);

    std::optional<RunningApplication> frontmost_application() override;
    std::string focused_window_title(const RunningApplication& app) override;
    bool activate(const RunningApplication& app) override;
    bool wait_until_active(const RunningApplication& app, double timeout_s) override;
    ObserverId add_activation_observer(std::function<void(const RunningApplication&)> handler) override;
    void remove_activation_observer(ObserverId id) override;
    bool open_url(const std::string& url) override;

  private:
    struct SeenWindow {
        GObjectPtr<_AtspiAccessible> frame;
        std::string title;
    };
    std::optional<RunningApplication> read_active_frame();
    bool still_active(const RunningApplication& app);

    const std::shared_ptr<GtkMainLoop> main_loop_;
    const std::shared_ptr<Workspace> xwayland_;
    const NameOf name_of_;
    // UI thread only: the windows last reported in front, by the id handed
    // out for each, the newest few kept.
    std::map<std::uint64_t, SeenWindow> windows_;
    std::uint64_t next_window_ = 0;
};

}  // namespace tesk::platform::linux_desktop
