#pragma once
// The application in front as the X server's window manager reports it
// (EWMH): _NET_ACTIVE_WINDOW on the root window, the window's WM_CLASS class
// as the application id (named after its desktop entry), _NET_WM_PID and
// _NET_WM_NAME. Activation notices come from PropertyNotify on the root. Any
// thread for the queries: the work runs on the UI thread over a connection of
// our own, apart from GTK's.

#include <glib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/app_names.h"
#include "platform/linux/gtk/gobject_holder.h"
#include "platform/linux/x11/x_holder.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/workspace.h"

namespace tesk::platform::linux_desktop {

class X11Workspace final : public Workspace {
  public:
    // Opens its own connection to `display_name` (null: $DISPLAY). Without a
    // connection every query answers "unknown".
    X11Workspace(std::shared_ptr<GtkMainLoop> main_loop, const char* display_name);
    ~X11Workspace() override;
    X11Workspace(const X11Workspace&) = delete;
    X11Workspace& operator=(const X11Workspace&) = delete;

    std::optional<RunningApplication> frontmost_application() override;
    std::string focused_window_title(const RunningApplication& app) override;
    bool activate(const RunningApplication& app) override;
    // Waits for the window manager's change of _NET_ACTIVE_WINDOW to the
    // application's window (PropertyNotify on the root).
    bool wait_until_active(const RunningApplication& app, double timeout_s) override;
    ObserverId add_activation_observer(
        std::function<void(const RunningApplication&)> handler) override;
    void remove_activation_observer(ObserverId id) override;
    bool open_url(const std::string& url) override;

  private:
    static gboolean on_x_events(GIOChannel*, GIOCondition, gpointer self);

    std::optional<RunningApplication> read_frontmost();
    std::string read_title(Window window);
    bool send_activation(Window window);
    void notify_if_changed();
    void publish_active();

    const std::shared_ptr<GtkMainLoop> main_loop_;
    XDisplayPtr display_;  // UI thread only
    ApplicationNames names_;
    Window root_ = 0;
    Atom net_active_window_ = 0, net_wm_name_ = 0, net_wm_pid_ = 0, utf8_string_ = 0;
    guint watch_ = 0;

    std::map<ObserverId, std::function<void(const RunningApplication&)>> observers_;
    ObserverId next_observer_ = 1;
    Window last_active_ = 0;

    // _NET_ACTIVE_WINDOW as the UI thread last read it, for wait_until_active.
    std::mutex active_lock_;
    std::condition_variable active_changed_;
    Window reported_active_ = 0;  // guarded by active_lock_
};

}  // namespace tesk::platform::linux_desktop
