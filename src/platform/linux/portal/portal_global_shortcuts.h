#pragma once
// The push-to-talk hotkey through the desktop portal's GlobalShortcuts
// interface (Wayland desktops where no program may grab keys). The desktop
// reports the press and the release of the shortcut; this class turns them
// into one on_press and one on_release per hold. UI thread: construct it on
// the thread whose default main context runs, and call it there; callbacks
// come on that thread.

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/portal/portal_bus.h"

namespace tesk::platform::linux_desktop {

// The one shortcut we bind.
inline constexpr const char* PUSH_TO_TALK_SHORTCUT_ID = "push-to-talk";

// How long a hold lasts at most without word from the desktop: a release
// that never comes must not leave the microphone recording. Push-to-talk
// dictation longer than this is rare; the recording then ends as if released.
inline constexpr double MISSING_RELEASE_TIMEOUT_S = 120.0;

struct PortalShortcutsOptions {
    std::string bus_address;  // "" for the session bus
    double missing_release_timeout_s = MISSING_RELEASE_TIMEOUT_S;  // see above; tests shorten it
    std::string description = "Push to talk";  // what the desktop shows next to the shortcut
    // The window the desktop's confirmation belongs to ("x11:<id>"); GNOME
    // asks the user only with one. Empty or "" for none.
    std::function<std::string()> parent_window;
};

class PortalGlobalShortcuts {
  public:
    enum class State {
        idle,        // bind() not called yet
        binding,     // waiting for the desktop
        bound,       // a trigger is assigned
        unassigned,  // no trigger tried was assigned; the user may assign one in the desktop's settings
        failed,      // no portal, the request was refused, or the session closed; see error()
    };

    struct Binding {
        State state = State::idle;
        std::string trigger;              // the preferred trigger of the session in force
        std::string trigger_description;  // how the desktop describes the assigned trigger; "" when none
        std::string error;                // why, in the failed state
    };

    struct Callbacks {
        std::function<void()> on_press;    // the shortcut went down (once per hold)
        std::function<void()> on_release;  // it came up, or the hold reached the timeout
        std::function<void(const Binding&)> on_binding;  // binding progress and trigger changes
    };

    PortalGlobalShortcuts(Callbacks callbacks, PortalShortcutsOptions options = {});
    ~PortalGlobalShortcuts();
    PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
    PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;

    // Binds the shortcut with the first of `triggers` that the desktop
    // assigns, one session per attempt (the portal binds a session once).
    // Replaces an earlier binding; a hold in progress is released. The
    // outcome arrives through on_binding; a connection failure shows as the
    // failed state at once.
    void bind(std::vector<std::string> triggers);

    const Binding& binding() const { return binding_; }

  private:
    void create_session();
    void bind_shortcuts();
    void on_bound(PortalResponse response);
    void end_session();
    void set_state(State state, std::string error = "");
    void press();
    void release();
    void arm_release_timeout();
    void cancel_release_timeout();
    std::string assigned_description(GVariant* shortcuts) const;
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* signal, GVariant* parameters, gpointer self);
    void handle_signal(const std::string& path, const std::string& interface, const std::string& signal,
                       GVariant* parameters);
    static gboolean on_release_timeout(gpointer self);

    const Callbacks callbacks_;
    const PortalShortcutsOptions options_;
    GMainContextPtr context_;  // the UI thread's context
    GObjectPtr<GDBusConnection> connection_;
    std::unique_ptr<PortalRequests> requests_;
    guint subscription_ = 0;  // every signal the portal sends us

    // UI thread only.
    Binding binding_;
    std::vector<std::string> triggers_;
    std::size_t attempt_ = 0;   // index into triggers_
    std::string session_;       // the session in force; "" when none
    bool held_ = false;         // on_press reported, on_release not yet
    GSource* release_timeout_ = nullptr;
};

}  // namespace tesk::platform::linux_desktop
