#pragma once
// A listen-only watch on every key press of the session: XInput 2 raw key
// events on the root window, over a connection of our own, turned into
// characters by xkbcommon under the layout and modifiers in force. Our own
// XTest presses are announced beforehand and come out carrying their
// marker. While another client holds the keyboard grabbed (a screen locker,
// a pass-phrase prompt), or the accessibility bus reports the focus in a
// password field, nothing typed reaches the handler. UI thread.

#include <X11/Xlib.h>
#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>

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

  private:
    static gboolean on_x_events(GIOChannel*, GIOCondition, gpointer self);
    void handle_raw_press(KeyCode code);
    bool reload_keymap();
    bool keyboard_grabbed_elsewhere();
    bool typing_a_secret();
    std::int64_t own_marker(KeyCode code);

    struct Expected {
        KeyCode code;
        std::int64_t marker;
        std::chrono::steady_clock::time_point posted_at;
    };

    std::function<void(const KeyEvent&)> handler_;
    bool enabled_ = false;
    XDisplayPtr display_;
    int xi_opcode_ = 0;
    int xkb_event_base_ = 0;
    guint watch_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::int32_t device_ = -1;
    std::deque<Expected> expected_;
    PasswordFocus password_focus_;
};

}  // namespace tesk::platform::linux_desktop
