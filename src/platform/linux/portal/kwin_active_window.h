#pragma once
// The active window on KWin's Wayland session, which tells no other client:
// a small KWin script reads workspace.activeWindow (activeClient before
// Plasma 6) and calls us back over D-Bus; another activates a window. Any
// thread: calls are serialised, and each waits for KWin on a main context of
// its own.

#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/portal/portal_bus.h"

namespace tesk::platform::linux_desktop {

struct KWinWindow {
    std::string resource_class;  // the Wayland app_id, or the X11 WM_CLASS class
    std::string caption;         // the title
};

struct KWinScriptOptions {
    std::string bus_address;  // "" for the session bus
    double timeout_s = 3.0;   // how long a script may take to call back
};

class KWinActiveWindow {
  public:
    explicit KWinActiveWindow(KWinScriptOptions options = {});
    ~KWinActiveWindow();
    KWinActiveWindow(const KWinActiveWindow&) = delete;
    KWinActiveWindow& operator=(const KWinActiveWindow&) = delete;

    // The active window; nullopt when none is active or KWin did not answer
    // (last_error() is then set).
    std::optional<KWinWindow> active_window();

    // Activates the first window with this resource class and, when
    // `caption` is not empty, this caption. Returns false when none matches
    // or KWin did not answer.
    bool activate(const std::string& resource_class, const std::string& caption = "");

    std::string last_error() const;

  private:
    struct Answer;
    bool connect_locked();
    bool run_script(const std::string& body, const std::string& request);
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    const KWinScriptOptions options_;
    mutable std::mutex script_lock_;  // guards everything below
    GMainContextPtr context_;         // KWin's calls back are dispatched here
    GObjectPtr<GDBusConnection> connection_;
    guint registration_ = 0;
    std::unique_ptr<Answer> answer_;  // of the script in flight
    std::string last_error_;
};

}  // namespace tesk::platform::linux_desktop
