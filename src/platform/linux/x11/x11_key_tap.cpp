#include "platform/linux/x11/x11_key_tap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cctype>

#include "core/logging.h"
#include "core/utf8_text.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/x11/xkb_key_names.h"

namespace tesk::platform::linux_desktop {
namespace {

// An announced press that has not shown up by then was lost; it must not
// mark a later press of the user's.
constexpr auto EXPECTED_PRESS_LIFETIME = std::chrono::seconds(1);

constexpr std::uint16_t ESCAPE_KEY = 53;

std::uint64_t flags_of(unsigned x_modifiers) {
    std::uint64_t flags = 0;
    if (x_modifiers & ShiftMask) flags |= FLAG_SHIFT;
    if (x_modifiers & ControlMask) flags |= FLAG_CONTROL;
    if (x_modifiers & Mod1Mask) flags |= FLAG_OPTION;
    if (x_modifiers & Mod4Mask) flags |= FLAG_COMMAND;
    return flags;
}

// Presses that may end a word (space, punctuation, Return, Tab) and so
// trigger a correction; letters never do.
bool may_end_a_word(const std::string& characters) {
    if (characters.empty()) return false;
    const char32_t first = utf8_to_code_points(characters).front();
    return first < 0x80 && !std::isalnum(static_cast<int>(first));
}

}  // namespace

X11KeyTap::~X11KeyTap() { stop(); }

bool X11KeyTap::start(std::function<void(const KeyEvent&)> handler) {
    handler_ = std::move(handler);
    if (display_) return true;
    display_.reset(XOpenDisplay(nullptr));
    Display* display = display_.get();
    if (!display) return false;
    int event_base = 0, error_base = 0, major = 2, minor = 2;
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0, xkb_error = 0;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
        XIQueryVersion(display, &major, &minor) != Success ||
        !XkbQueryExtension(display, &xkb_opcode, &xkb_event_base_, &xkb_error, &xkb_major, &xkb_minor)) {
        logging::get("autocorrect")->warn("The X server lacks XInput 2.2 or XKB: no key watch");
        display_.reset();
        return false;
    }
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_ || !reload_keymap()) {
        stop();
        return false;
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // A new layout or keymap (setxkbmap, a keyboard plugged in) is reloaded.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    XFlush(display);
    password_focus_.start();
    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(display));
    watch_ = g_io_add_watch(channel, G_IO_IN, &X11KeyTap::on_x_events, this);
    g_io_channel_unref(channel);
    return true;
}

void X11KeyTap::stop() {
    enabled_ = false;
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    password_focus_.stop();
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    state_ = nullptr;
    keymap_ = nullptr;
    context_ = nullptr;
    display_.reset();
    expected_.clear();
}

bool X11KeyTap::reload_keymap() {
    xcb_connection_t* connection = XGetXCBConnection(display_.get());
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return false;
    }
    device_ = xkb_x11_get_core_keyboard_device_id(connection);
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    xkb_state* state = xkb_state_new(keymap);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
}

void X11KeyTap::expect_own_press(KeyCode code, std::int64_t marker) {
    if (!display_) return;
    expected_.push_back({code, marker, std::chrono::steady_clock::now()});
}

std::int64_t X11KeyTap::own_marker(KeyCode code) {
    const auto now = std::chrono::steady_clock::now();
    while (!expected_.empty() && now - expected_.front().posted_at > EXPECTED_PRESS_LIFETIME) expected_.pop_front();
    if (expected_.empty() || expected_.front().code != code) return 0;
    const std::int64_t marker = expected_.front().marker;
    expected_.pop_front();
    return marker;
}

// Another client's active grab makes our own attempt fail with
// AlreadyGrabbed; when ours succeeds it is given back at once.
bool X11KeyTap::keyboard_grabbed_elsewhere() {
    Display* display = display_.get();
    const int result =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XFlush(display);
    return result == AlreadyGrabbed || result == GrabFrozen;
}

bool X11KeyTap::typing_a_secret() { return password_focus_.in_password_field() || keyboard_grabbed_elsewhere(); }

void X11KeyTap::handle_raw_press(KeyCode code) {
    const std::int64_t marker = own_marker(code);
    if (!enabled_ || !handler_) return;
    // The modifiers and layout group in force now, as the server keeps them.
    XkbStateRec server{};
    XkbGetState(display_.get(), XkbUseCoreKbd, &server);
    xkb_state_update_mask(state_, server.base_mods, server.latched_mods, server.locked_mods, server.base_group,
                          server.latched_group, server.locked_group);
    KeyEvent event;
    event.marker = marker;
    event.flags = flags_of(server.mods);
    if (const char* name = xkb_keymap_key_get_name(keymap_, code)) event.key_code = mac_key_code(name).value_or(0xFFFF);
    const int size = xkb_state_key_get_utf8(state_, code, nullptr, 0);
    if (size > 0) {
        event.characters.resize(static_cast<size_t>(size) + 1);
        xkb_state_key_get_utf8(state_, code, event.characters.data(), event.characters.size());
        event.characters.resize(static_cast<size_t>(size));
    }
    // Whatever was typed into a grabbing prompt or a password field is
    // dropped with the word it was building, before any of it could be
    // "corrected".
    if (!marker && may_end_a_word(event.characters) && typing_a_secret()) {
        event = KeyEvent{};
        event.key_code = ESCAPE_KEY;
    }
    handler_(event);
}

gboolean X11KeyTap::on_x_events(GIOChannel*, GIOCondition, gpointer self) {
    auto* tap = static_cast<X11KeyTap*>(self);
    Display* display = tap->display_.get();
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        try {
            if (event.type == tap->xkb_event_base_) {
                tap->reload_keymap();
                continue;
            }
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != tap->xi_opcode_ ||
                !XGetEventData(display, cookie)) {
                continue;
            }
            const bool press = cookie->evtype == XI_RawKeyPress;
            const auto code = static_cast<KeyCode>(static_cast<XIRawEvent*>(cookie->data)->detail);
            XFreeEventData(display, cookie);
            if (press) tap->handle_raw_press(code);
        } catch (...) {
            log_callback_failure("key watch", std::current_exception());
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace tesk::platform::linux_desktop
