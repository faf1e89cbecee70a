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

    // Posts one synthetic key event with `flags` held, tagged with `marker`.
    // Any thread. Returns false when the event could not be posted.
    virtual bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t flags,
                          std::int64_t marker) = 0;

    // Posts one synthetic key event that types `text` (one character) instead
    // of a key's own character. Any thread. Returns false on failure.
    virtual bool post_unicode(const std::string& text, bool key_down, std::int64_t marker) = 0;
};

}  // namespace tesk::platform
