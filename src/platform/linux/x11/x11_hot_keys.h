#pragma once
// Hotkeys as passive key grabs on the root window (XGrabKey) over GTK's own
// connection, whose events GDK reads: a filter on the root window picks out
// the presses of our combinations. A combination held by another client
// (BadAccess) is refused. UI thread.

#include <gdk/gdk.h>

#include <map>
#include <vector>

#include "platform/hot_keys.h"

namespace tesk::platform::linux_desktop {

class X11HotKeys final : public HotKeys {
  public:
    X11HotKeys();
    ~X11HotKeys() override;
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override;
    void unregister_hotkey(HotKeyId id) override;
    // The grab's releases come interleaved with auto-repeat; the modifiers tell.
    bool reports_release() const override { return false; }

  private:
    struct Grab {
        unsigned key_code;  // X key code
        unsigned modifiers; // X modifier mask, without Lock and NumLock
        std::function<void()> on_press;
    };
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
    void ungrab(const Grab& grab);

    std::map<HotKeyId, Grab> grabs_;
    HotKeyId next_id_ = 1;
};

}  // namespace tesk::platform::linux_desktop
