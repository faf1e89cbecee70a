#pragma once
// The keyboard over GTK's X connection: the modifier state as the server's
// key state reports it, the key watch, and synthetic key events through
// XTest, each announced to the watch so that it comes back marked. Typed
// characters go through spare key codes remapped to carry them (whatever the
// layout, Shift or Caps Lock) and restored once typing pauses. Any thread:
// the X work runs on the UI thread.

#include <X11/Xlib.h>

#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "platform/keyboard.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/x11/x11_key_tap.h"

namespace tesk::platform::linux_desktop {

class X11Keyboard final : public Keyboard {
  public:
    explicit X11Keyboard(std::shared_ptr<GtkMainLoop> main_loop);
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    std::uint64_t modifier_flags() override;
    bool start_key_tap(std::function<void(const KeyEvent&)> handler) override;
    void set_key_tap_enabled(bool enabled) override;
    void stop_key_tap() override;
    bool post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) override;
    bool post_unicode_keystroke(const std::string& text, std::int64_t marker) override;
    bool typing_a_secret() override;
    bool recognises_password_fields() override;

  private:
    std::uint64_t read_modifier_flags();
    bool post(KeyCode code, bool key_down, std::uint64_t flags, std::int64_t marker);
    bool lend_key_code(KeySym symbol);
    void restore_spare_keys();

    const std::shared_ptr<GtkMainLoop> main_loop_;
    X11KeyTap tap_;  // UI thread only
    // UI thread only. Spare key codes lent to characters, and the timer that
    // gives them back once typing has paused.
    std::vector<KeyCode> spare_codes_;
    std::map<KeySym, KeyCode> lent_;
    size_t next_spare_ = 0;
    MainLoop::TimerId restore_timer_ = 0;
};

}  // namespace tesk::platform::linux_desktop
