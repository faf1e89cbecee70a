/*
 * Grabs key combinations on the X root window and calls a handler when one is pressed. Registering
 * turns a key position and carbon modifier bits into an X key code and mask, grabs that pair once
 * per lock state, and stores the mask without the lock bits. The event filter cuts the same bits
 * from a press before it looks for a match among the stored grabs.
 */
#include "platform/linux/x11/x11_hot_keys.h"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/x11/xkb_key_names.h"

namespace tesk::platform::linux_desktop {
namespace {

// X ties a grab to the connection that made it, so grabbing and ungrabbing both go through this
// one.
Display* gtk_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The modifier bit of the key that makes Num Lock (Mod2 on most keymaps).
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    // The map is eight rows of max_keypermod key codes: with 4 per row, Mod2 (row 4) takes entries
    // 16 to 19 and yields 1 << 4 = 16. Unused slots hold 0, so a missing Num Lock, also 0, must
    // skip the search or it would match them.
    for (int modifier = 0; modifier < 8 && num_lock; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

unsigned x_modifiers(std::uint32_t carbon) {
    unsigned mask = 0;
    if (carbon & CARBON_SHIFT) mask |= ShiftMask;
    if (carbon & CARBON_CONTROL) mask |= ControlMask;
    if (carbon & CARBON_OPTION) mask |= Mod1Mask;
    if (carbon & CARBON_CMD) mask |= Mod4Mask;
    return mask;
}

// A passive grab matches the modifier state exactly, so each combination is
// grabbed once more for every state of Caps Lock and Num Lock.
std::vector<unsigned> lock_variants(Display* display) {
    const unsigned num_lock = num_lock_mask(display);
    if (!num_lock) return {0, LockMask};  // a keymap without Num Lock
    // With Num Lock on Mod2 (16) and LockMask 2, the variants are 0, 2, 16 and 18.
    return {0, LockMask, num_lock, LockMask | num_lock};
}

// The state bits that count in a match. Control with Num Lock on Mod2 arrives as 4 | 16 = 20 and
// is cut to 4, the mask stored at registration.
constexpr unsigned COMBINATION_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

X11HotKeys::X11HotKeys() {
    gdk_window_add_filter(gdk_get_default_root_window(), &X11HotKeys::on_root_event, this);
}

X11HotKeys::~X11HotKeys() {
    // GDK holds a bare pointer to this object, so the filter must be gone before the object is.
    gdk_window_remove_filter(gdk_get_default_root_window(), &X11HotKeys::on_root_event, this);
    for (const auto& [id, grab] : grabs_) ungrab(grab);
}

std::optional<HotKeys::HotKeyId> X11HotKeys::register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                                             std::function<void()> on_press,
                                                             std::function<void()> /*on_release*/) {
    Display* display = gtk_display();
    const KeyCode code = x_key_code(display, static_cast<std::uint16_t>(key_code));
    if (!code) {
        logging::get("hotkey")->error("No key at the position of key code {} in the current keymap", key_code);
        return std::nullopt;
    }
    const Grab grab{code, x_modifiers(carbon_modifiers), std::move(on_press)};
    GdkDisplay* gdk_display = gdk_display_get_default();
    // BadAccess arrives asynchronously; the trap syncs and collects it.
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned lock : lock_variants(display)) {
        XGrabKey(display, code, grab.modifiers | lock, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    }
    // One refused variant fails the whole registration; otherwise the hotkey would work or not
    // depending on the locks.
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        ungrab(grab);  // the variants that were granted
        return std::nullopt;
    }
    const HotKeyId id = next_id_++;
    grabs_.emplace(id, grab);
    return id;
}

void X11HotKeys::unregister_hotkey(HotKeyId id) {
    const auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    ungrab(it->second);
    grabs_.erase(it);
}

// Also cleans up after a partly refused registration: XUngrabKey releases only this client's
// grabs, so another client's stay in place.
void X11HotKeys::ungrab(const Grab& grab) {
    Display* display = gtk_display();
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned lock : lock_variants(display)) {
        XUngrabKey(display, grab.key_code, grab.modifiers | lock, DefaultRootWindow(display));
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

GdkFilterReturn X11HotKeys::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    const auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    auto* hot_keys = static_cast<X11HotKeys*>(self);
    const unsigned modifiers = event->xkey.state & COMBINATION_MODIFIERS;
    for (const auto& [id, grab] : hot_keys->grabs_) {
        if (grab.key_code != event->xkey.keycode || grab.modifiers != modifiers) continue;
        // A copy: the handler may re-register and so drop this grab.
        auto on_press = grab.on_press;
        try {
            on_press();
        } catch (...) {
            log_callback_failure("hotkey press", std::current_exception());
        }
        // Returns without advancing the loop, since the handler may have changed grabs_ and
        // invalidated the iterator.
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace tesk::platform::linux_desktop
