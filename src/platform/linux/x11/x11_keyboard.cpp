/*
 * Runs keyboard requests on the UI thread, where the watch, the lent key codes and the restore
 * timer are used without locks. A key known by its position is looked up and posted directly. A
 * character takes a longer path: it borrows an empty key code, waits for clients to learn the new
 * mapping, is typed, and re-arms the timer that empties the code again. The watch hears of a press
 * just before it is sent, so the marker is waiting when the raw event arrives.
 */
#include "platform/linux/x11/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <thread>

#include "core/logging.h"
#include "core/utf8_text.h"
#include "platform/linux/x11/xkb_key_names.h"

namespace tesk::platform::linux_desktop {
namespace {

Display* gtk_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

struct ModifierKey {
    std::uint64_t flag;
    KeySym left, right;
};
// Either side of a pair counts as held when reading, but synthetic chords press the left key
// alone.
constexpr std::array<ModifierKey, 4> MODIFIER_KEYS = {{
    {FLAG_SHIFT, XK_Shift_L, XK_Shift_R},
    {FLAG_CONTROL, XK_Control_L, XK_Control_R},
    {FLAG_OPTION, XK_Alt_L, XK_Alt_R},
    {FLAG_COMMAND, XK_Super_L, XK_Super_R},
}};

// The key map holds one bit per key code, lowest bit first: code 50 is bit 2 of byte 6. Code 0
// means the keymap has no such key, so it reads as up.
bool key_down_in(const char (&keys)[32], KeyCode code) { return code && (keys[code / 8] >> (code % 8)) & 1; }

// Clients see a remapped key only after they have read the mapping notice.
constexpr auto MAPPING_SETTLE = std::chrono::milliseconds(30);
// Lent key codes go back once typing has paused this long.
constexpr double SPARE_RESTORE_DELAY_S = 1.0;

}  // namespace

X11Keyboard::X11Keyboard(std::shared_ptr<GtkMainLoop> main_loop) : main_loop_(std::move(main_loop)) {}

X11Keyboard::~X11Keyboard() {
    // The timer's callback captures this object, so it must be cancelled before the members go
    // away. The lent codes are then emptied here, since the timer will no longer do it.
    if (restore_timer_) main_loop_->cancel_timer(restore_timer_);
    restore_spare_keys();
}

// The server's key state rather than the core modifier mask: a latched or
// locked modifier is not a held key, and the release poll must see the key.
std::uint64_t X11Keyboard::modifier_flags() {
    return main_loop_->call_on_ui_thread([this] { return read_modifier_flags(); });
}

std::uint64_t X11Keyboard::read_modifier_flags() {
    Display* display = gtk_display();
    char keys[32];
    XQueryKeymap(display, keys);
    std::uint64_t flags = 0;
    for (const auto& modifier : MODIFIER_KEYS) {
        if (key_down_in(keys, XKeysymToKeycode(display, modifier.left)) ||
            key_down_in(keys, XKeysymToKeycode(display, modifier.right))) {
            flags |= modifier.flag;
        }
    }
    return flags;
}

bool X11Keyboard::start_key_tap(std::function<void(const KeyEvent&)> handler) {
    // Capturing by reference works because the call hands back the result of start(), so the
    // lambda has finished before `handler` goes out of scope.
    return main_loop_->call_on_ui_thread([&] { return tap_.start(std::move(handler)); });
}

void X11Keyboard::set_key_tap_enabled(bool enabled) {
    main_loop_->call_on_ui_thread([&] { tap_.set_enabled(enabled); });
}

void X11Keyboard::stop_key_tap() {
    main_loop_->call_on_ui_thread([&] { tap_.stop(); });
}

bool X11Keyboard::typing_a_secret() {
    return main_loop_->call_on_ui_thread([this] { return tap_.typing_a_secret(); });
}

bool X11Keyboard::recognises_password_fields() {
    return main_loop_->call_on_ui_thread([this] { return tap_.recognises_password_fields(); });
}

bool X11Keyboard::post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) {
    return main_loop_->call_on_ui_thread([&] {
        const KeyCode code = x_key_code(gtk_display(), key_code);
        // Code 0 means the current keymap has no key at that position; nothing is posted then.
        return code != 0 && post(code, true, flags, marker) && post(code, false, flags, marker);
    });
}

// The modifiers of `flags` go down before the key and up after it, so the
// key-down and key-up of a chord each stand alone.
bool X11Keyboard::post(KeyCode code, bool key_down, std::uint64_t flags, std::int64_t marker) {
    Display* display = gtk_display();
    std::vector<KeyCode> modifiers;
    for (const auto& modifier : MODIFIER_KEYS) {
        if (flags & modifier.flag) modifiers.push_back(XKeysymToKeycode(display, modifier.left));
    }
    // Results are gathered with &= rather than returned early, so one failed event does not keep
    // the remaining ones, modifier releases above all, from being sent.
    bool posted = true;
    if (key_down) {
        for (const KeyCode modifier : modifiers) posted &= XTestFakeKeyEvent(display, modifier, True, CurrentTime) != 0;
        // Only the key itself is announced; the modifier presses around it carry no marker.
        tap_.expect_own_press(code, marker);
        posted &= XTestFakeKeyEvent(display, code, True, CurrentTime) != 0;
    } else {
        posted &= XTestFakeKeyEvent(display, code, False, CurrentTime) != 0;
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            posted &= XTestFakeKeyEvent(display, *it, False, CurrentTime) != 0;
        }
    }
    XFlush(display);
    return posted;
}

bool X11Keyboard::post_unicode_keystroke(const std::string& text, std::int64_t marker) {
    const std::u32string code_points = utf8_to_code_points(text);
    // Exactly one code point fits on a key, so a letter followed by a separate combining accent
    // (two code points) is refused, as is empty text.
    if (code_points.size() != 1) return false;
    // A legacy keysym where X has one (EuroSign), else the Unicode range.
    const KeySym symbol = xkb_utf32_to_keysym(code_points.front());
    if (symbol == XKB_KEY_NoSymbol) return false;
    // Three outcomes: nullopt when no key code could be lent, false when an earlier character
    // already lent one to this symbol, true when the mapping has just changed. Only the last needs
    // the settling pause, so the second "l" of "hello" goes out without it.
    const auto remapped = main_loop_->call_on_ui_thread([&]() -> std::optional<bool> {
        if (lent_.contains(symbol)) return false;
        if (!lend_key_code(symbol)) return std::nullopt;
        return true;
    });
    if (!remapped) return false;
    // The pause is taken on the calling thread, between two separate UI-thread calls, so a caller
    // on another thread leaves the event loop running meanwhile.
    if (*remapped) std::this_thread::sleep_for(MAPPING_SETTLE);
    return main_loop_->call_on_ui_thread([&] {
        // Looked up again because the restore timer of an earlier character may have fired during
        // the pause and emptied `lent_`.
        const auto lent = lent_.find(symbol);
        if (lent == lent_.end()) return false;
        // Each character pushes the restore back by the full delay, so the codes stay lent
        // throughout a run of typing.
        if (restore_timer_) main_loop_->cancel_timer(restore_timer_);
        restore_timer_ = main_loop_->add_timer(SPARE_RESTORE_DELAY_S, false, [this] {
            restore_timer_ = 0;
            restore_spare_keys();
        });
        return post(lent->second, true, 0, marker) && post(lent->second, false, 0, marker);
    });
}

// A key code without symbols, remapped to carry `symbol` on both levels so
// that a held Shift or Caps Lock cannot change the character.
bool X11Keyboard::lend_key_code(KeySym symbol) {
    Display* display = gtk_display();
    // The keymap is searched once and the result kept, even after the codes are given back.
    if (spare_codes_.empty()) {
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        for (int code = min_code; code <= max_code && map; ++code) {
            bool empty = true;
            // The map is a flat table with `per_code` symbols for each code: with a lowest code of
            // 8 and 7 symbols per code, code 10 starts at index 14. A code is spare only if its
            // whole row is empty.
            for (int i = 0; i < per_code; ++i) empty &= map[(code - min_code) * per_code + i] == NoSymbol;
            if (empty) spare_codes_.push_back(static_cast<KeyCode>(code));
        }
        if (map) XFree(map);
        if (spare_codes_.empty()) {
            logging::get("autocorrect")->warn("No spare key code to type a character the keymap lacks");
            return false;
        }
    }
    // Codes are handed out in rotation, so the one reused is the one lent longest ago: with three
    // spares, the fourth new character takes the first one's code.
    const KeyCode code = spare_codes_[next_spare_++ % spare_codes_.size()];
    // The symbol that held this code must be forgotten, or a later lookup would find it and type
    // the new character in its place.
    std::erase_if(lent_, [code](const auto& entry) { return entry.second == code; });
    KeySym both_levels[2] = {symbol, symbol};
    XChangeKeyboardMapping(display, code, 2, both_levels, 1);
    // Waits until the server has processed the change, so that the settling pause starts from a
    // mapping already in force.
    XSync(display, False);
    lent_[symbol] = code;
    return true;
}

void X11Keyboard::restore_spare_keys() {
    if (lent_.empty()) return;
    Display* display = gtk_display();
    for (const auto& [symbol, code] : lent_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, code, 2, none, 1);
    }
    XFlush(display);
    lent_.clear();
}

}  // namespace tesk::platform::linux_desktop
