#pragma once
// The keyboard as a whole: the combined modifier state, a listen-only tap on
// every key press of the session, and synthetic key events. Key codes are
// macOS virtual key codes and flags are CG event-flag masks; implementations
// translate from and to their own.

#include <cstdint>
#include <functional>
#include <string>

namespace tesk::platform {

// CG event-flag masks of the modifier keys.
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;

struct KeyEvent {
    enum class Kind {
        key_down,
        tap_disabled_by_timeout,  // the system switched a slow tap off; re-enable it
        // A key was held long enough to repeat: the application received an
        // unknown number of presses of it, so the word on screen no longer
        // matches what was watched. key_code names the key, flags are those
        // it was pressed with.
        key_held,
        // The keyboard focus moved to another field or window: typing goes on
        // at another insertion point.
        focus_changed,
    };
    Kind kind = Kind::key_down;
    std::uint16_t key_code = 0;  // macOS virtual key code
    std::uint64_t flags = 0;     // CG event-flag masks held with the key
    std::string characters;      // UTF-8 text the press produces under the current layout
    std::int64_t marker = 0;     // the marker a synthetic event of ours carries, else 0
};

class Keyboard {
public:
    virtual ~Keyboard() = default;

    // The modifier keys held right now (FLAG_* bits). Any thread.
    virtual std::uint64_t modifier_flags() = 0;

    // Starts delivering every key press of the session to `handler` on the UI
    // thread. Returns false when the tap cannot be created (for example
    // without permission). A second call replaces the handler.
    virtual bool start_key_tap(std::function<void(const KeyEvent&)> handler) = 0;
    virtual void set_key_tap_enabled(bool enabled) = 0;
    virtual void stop_key_tap() = 0;

    // Types the key once with `flags` held, tagged with `marker`. Its down and
    // up go out back to back: a stall between the two (a busy thread, a
    // loaded machine) would leave the key down long enough for auto-repeat to
    // type it again, a second paste or one Backspace too many. Any thread.
    // Returns false when the keystroke could not be posted.
    virtual bool post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) = 0;

    // Types `text` (one character) instead of a key's own character, as one
    // keystroke like the above. Any thread. Returns false on failure.
    virtual bool post_unicode_keystroke(const std::string& text, std::int64_t marker) = 0;

    // Whether keys typed now would reach a secret: another client holds the
    // whole keyboard (a screen locker, a pass-phrase prompt) or the focus is
    // in a password field. The check may disturb the focused window (on X11
    // a keyboard grab taken and given back), so ask it only right before
    // typing. UI thread. A platform that cannot tell answers false.
    virtual bool typing_a_secret() { return false; }

    // Whether the running key tap tells password fields apart, so that keys
    // typed into one never reach its handler (on X11: whether an accessibility
    // bus runs). False before the tap has started. UI thread.
    virtual bool recognises_password_fields() { return false; }
};

}  // namespace tesk::platform
