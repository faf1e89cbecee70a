#pragma once
// A listen-only watch on every key press of the session: XInput 2 raw key
// events on the root window, over a connection of our own, turned into
// characters by xkbcommon under the layout and modifiers in force when each
// key was pressed (XKB state notices, which reach us in order with the raw
// events). Raw events carry no auto-repeat: a key held past the repeat delay
// is reported as held instead. Our own XTest presses are announced
// beforehand and come out carrying their marker. Keys typed while the
// accessibility bus reports the focus in a password field never reach the
// handler, and every focus change it reports does. UI thread.

#include <X11/Xlib.h>
#include <glib.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "platform/keyboard.h"
#include "platform/linux/gtk/gobject_holder.h"
#include "platform/linux/x11/x_holder.h"
#include "platform/linux/atspi/password_focus.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace tesk::platform::linux_desktop {

class X11KeyTap {
  public:
    X11KeyTap() = default;
    ~X11KeyTap();
    X11KeyTap(const X11KeyTap&) = delete;
    X11KeyTap& operator=(const X11KeyTap&) = delete;

    // False when the X server lacks XInput 2.2 or XKB.
    bool start(std::function<void(const KeyEvent&)> handler);
    void set_enabled(bool enabled) { enabled_ = enabled; }
    void stop();

    // A press of `code` that we are about to post: its raw event gets `marker`.
    void expect_own_press(KeyCode code, std::int64_t marker);

    // Whether keys typed now would reach a secret: the focus is in a password
    // field, or another client holds the keyboard (a screen locker, a
    // pass-phrase prompt). The latter is found by taking the keyboard grab
    // for a moment, which sends the focused window a focus-out and focus-in
    // and could make a locker's own grab fail just then: ask right before
    // typing, not at every key. False while the watch is stopped.
    // FIXME: letters typed into another client's grab (a screen locker's
    // prompt) still reach the handler and wait in its word until a boundary:
    // only this probe finds such a grab, and it must not run at every key.
    bool typing_a_secret();
    // Whether password fields are known: an accessibility bus runs and took
    // our focus watch. False while the watch is stopped.
    bool recognises_password_fields() const { return password_focus_.listening(); }

  private:
    struct Expected {
        KeyCode code;
        std::int64_t marker;
        std::chrono::steady_clock::time_point posted_at;
    };
    struct DownKey {
        KeyCode code;
        Time pressed_at;      // server time of the raw press
        std::uint64_t flags;  // the modifiers it was pressed with
    };

    static gboolean on_x_events(GIOChannel*, GIOCondition, gpointer self);
    void handle_xkb_event(const XEvent& event);
    void handle_raw_press(KeyCode code, Time time);
    void handle_raw_release(KeyCode code, Time time);
    void on_focus_change();
    bool reload_keymap();
    void reload_repeat_controls();
    void read_server_state();
    bool keyboard_grabbed_elsewhere();
    std::int64_t own_marker(KeyCode code);
    bool repeats(KeyCode code) const;
    bool held_past_repeat_delay(Time pressed_at, Time now) const;
    void report_long_holds(Time now);
    void report_held(const DownKey& key);

    std::function<void(const KeyEvent&)> handler_;
    bool enabled_ = false;
    XDisplayPtr display_;
    int xi_opcode_ = 0;
    int xkb_event_base_ = 0;
    guint watch_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    // The keyboard state as of the last raw event handled: kept from the
    // server's state notices, never read afresh at a press (by then the
    // server may have seen the Shift released).
    xkb_state* state_ = nullptr;
    unsigned effective_mods_ = 0;
    std::int32_t device_ = -1;
    std::deque<Expected> expected_;
    // The server's auto-repeat: on or off, its delay, and which keys repeat.
    bool repeat_on_ = true;
    unsigned repeat_delay_ms_ = 660;
    std::array<unsigned char, 32> per_key_repeat_{};
    // Repeating keys of the user's now down, until released or reported held.
    std::vector<DownKey> down_;
    PasswordFocus password_focus_;
};

}  // namespace tesk::platform::linux_desktop
