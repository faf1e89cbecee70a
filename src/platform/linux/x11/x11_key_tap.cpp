#include "platform/linux/x11/x11_key_tap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/x11/xkb_key_names.h"

namespace tesk::platform::linux_desktop {
namespace {

// An announced press that has not shown up by then was lost; it must not
// mark a later press of the user's.
constexpr auto EXPECTED_PRESS_LIFETIME = std::chrono::seconds(1);

// The server starts repeating a key once it has been down this long, give or
// take the time it takes to process the press and the release. A key held
// nearly that long counts as held: a word dropped for nothing costs one
// missed correction, a repeat not seen a wrong one.
constexpr unsigned REPEAT_DELAY_MARGIN_MS = 100;

std::uint64_t flags_of(unsigned x_modifiers) {
    std::uint64_t flags = 0;
    if (x_modifiers & ShiftMask) flags |= FLAG_SHIFT;
    if (x_modifiers & ControlMask) flags |= FLAG_CONTROL;
    if (x_modifiers & Mod1Mask) flags |= FLAG_OPTION;
    if (x_modifiers & Mod4Mask) flags |= FLAG_COMMAND;
    return flags;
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
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // A new layout or keymap (setxkbmap, a keyboard plugged in) is reloaded.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    // The server reports each change of the modifiers, locks and group after
    // the raw event of the key that made it and before the next one's.
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbAllStateComponentsMask);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbControlsNotify, XkbRepeatKeysMask | XkbPerKeyRepeatMask |
                          XkbControlsEnabledMask, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask);
    // Read after selecting the notices, so that no change falls between.
    read_server_state();
    reload_repeat_controls();
    XFlush(display);
    password_focus_.start([this] { on_focus_change(); });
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
    down_.clear();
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
    read_server_state();
    return true;
}

// The state now, where no notice has told it yet: at start and with a new
// keymap. From then on the notices keep it in event order.
void X11KeyTap::read_server_state() {
    if (!state_) return;
    XkbStateRec server{};
    XkbGetState(display_.get(), XkbUseCoreKbd, &server);
    xkb_state_update_mask(state_, server.base_mods, server.latched_mods, server.locked_mods, server.base_group,
                          server.latched_group, server.locked_group);
    effective_mods_ = server.mods;
}

void X11KeyTap::reload_repeat_controls() {
    XkbDescPtr keyboard = XkbAllocKeyboard();
    if (!keyboard) return;
    keyboard->device_spec = XkbUseCoreKbd;
    if (XkbGetControls(display_.get(), XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask, keyboard) ==
            Success &&
        keyboard->ctrls) {
        repeat_on_ = keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask;
        repeat_delay_ms_ = keyboard->ctrls->repeat_delay;
        std::copy(std::begin(keyboard->ctrls->per_key_repeat), std::end(keyboard->ctrls->per_key_repeat),
                  per_key_repeat_.begin());
    }
    XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True);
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

bool X11KeyTap::typing_a_secret() {
    if (!display_) return false;
    return password_focus_.in_password_field() || keyboard_grabbed_elsewhere();
}

bool X11KeyTap::repeats(KeyCode code) const {
    return repeat_on_ && (per_key_repeat_[code / 8] >> (code % 8)) & 1;
}

bool X11KeyTap::held_past_repeat_delay(Time pressed_at, Time now) const {
    // Server times wrap every 49 days; the difference does not care.
    const auto held_ms = static_cast<std::uint32_t>(now - pressed_at);
    return held_ms + REPEAT_DELAY_MARGIN_MS >= repeat_delay_ms_;
}

// A key still down when another event comes may have repeated meanwhile; the
// application has its repeats before that event, so the notice goes first.
void X11KeyTap::report_long_holds(Time now) {
    std::vector<DownKey> held;
    std::erase_if(down_, [&](const DownKey& key) {
        if (!held_past_repeat_delay(key.pressed_at, now)) return false;
        held.push_back(key);
        return true;
    });
    // Reported once the list is settled: a handler may stop the watch.
    for (const DownKey& key : held) report_held(key);
}

void X11KeyTap::report_held(const DownKey& key) {
    if (!enabled_ || !handler_) return;
    KeyEvent event;
    event.kind = KeyEvent::Kind::key_held;
    event.flags = key.flags;
    if (const char* name = xkb_keymap_key_get_name(keymap_, key.code)) {
        event.key_code = mac_key_code(name).value_or(0xFFFF);
    }
    handler_(event);
}

void X11KeyTap::handle_raw_press(KeyCode code, Time time) {
    const std::int64_t marker = own_marker(code);
    report_long_holds(time);
    // Nothing of a password goes further, not even which keys made it.
    if (!marker && password_focus_.in_password_field()) return;
    if (!marker && repeats(code) &&
        std::none_of(down_.begin(), down_.end(), [code](const DownKey& key) { return key.code == code; })) {
        down_.push_back({code, time, flags_of(effective_mods_)});
    }
    if (!enabled_ || !handler_) return;
    KeyEvent event;
    event.marker = marker;
    event.flags = flags_of(effective_mods_);
    if (const char* name = xkb_keymap_key_get_name(keymap_, code)) event.key_code = mac_key_code(name).value_or(0xFFFF);
    const int size = xkb_state_key_get_utf8(state_, code, nullptr, 0);
    if (size > 0) {
        event.characters.resize(static_cast<size_t>(size) + 1);
        xkb_state_key_get_utf8(state_, code, event.characters.data(), event.characters.size());
        event.characters.resize(static_cast<size_t>(size));
    }
    handler_(event);
}

void X11KeyTap::handle_raw_release(KeyCode code, Time time) {
    const auto down = std::find_if(down_.begin(), down_.end(), [code](const DownKey& key) { return key.code == code; });
    if (down == down_.end()) return;
    const DownKey key = *down;
    down_.erase(down);
    if (held_past_repeat_delay(key.pressed_at, time)) report_held(key);
}

void X11KeyTap::on_focus_change() {
    if (!enabled_ || !handler_) return;
    KeyEvent event;
    event.kind = KeyEvent::Kind::focus_changed;
    handler_(event);
}

void X11KeyTap::handle_xkb_event(const XEvent& event) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    switch (xkb.any.xkb_type) {
        case XkbStateNotify:
            xkb_state_update_mask(state_, xkb.state.base_mods, xkb.state.latched_mods, xkb.state.locked_mods,
                                  static_cast<xkb_layout_index_t>(xkb.state.base_group),
                                  static_cast<xkb_layout_index_t>(xkb.state.latched_group),
                                  static_cast<xkb_layout_index_t>(xkb.state.locked_group));
            effective_mods_ = xkb.state.mods;
            break;
        case XkbControlsNotify:
            reload_repeat_controls();
            break;
        default:  // a new keyboard or keymap
            reload_keymap();
            reload_repeat_controls();
            break;
    }
}

gboolean X11KeyTap::on_x_events(GIOChannel*, GIOCondition, gpointer self) {
    auto* tap = static_cast<X11KeyTap*>(self);
    Display* display = tap->display_.get();
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        try {
            if (event.type == tap->xkb_event_base_) {
                tap->handle_xkb_event(event);
                continue;
            }
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != tap->xi_opcode_ ||
                !XGetEventData(display, cookie)) {
                continue;
            }
            const int type = cookie->evtype;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const auto code = static_cast<KeyCode>(raw->detail);
            const Time time = raw->time;
            XFreeEventData(display, cookie);
            if (type == XI_RawKeyPress) tap->handle_raw_press(code, time);
            if (type == XI_RawKeyRelease) tap->handle_raw_release(code, time);
        } catch (...) {
            log_callback_failure("key watch", std::current_exception());
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace tesk::platform::linux_desktop
