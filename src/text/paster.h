#pragma once
// The paster: delivers a finished transcript into the frontmost application
// through the clipboard and a synthetic paste chord, then puts back what the
// clipboard held before (text, rich text, images, copied files). No state between calls. Runs on the
// controller's processing thread and blocks it for at least the two waits;
// it calls the Pasteboard, Keyboard and Workspace from that thread.

#include <cstdint>
#include <functional>
#include <string>

namespace tesk::platform {
class Keyboard;
class Pasteboard;
class Workspace;
}  // namespace tesk::platform

namespace tesk::text {

// Wait between writing the clipboard and sending the chord, in seconds.
inline constexpr double CLIPBOARD_SETTLE_DELAY = 0.05;
// Least wait between sending the chord and restoring the clipboard.
inline constexpr double CLIPBOARD_RESTORE_DELAY = 0.2;
// The X11 clipboard is served by Tesk when the target asks for it, so the
// restore also waits until the target has read the text after the chord, at
// most this long.
inline constexpr double CLIPBOARD_READ_TIMEOUT = 2.0;
// A modifier still held from the hotkey would change the chord (Alt turns
// Ctrl+V into Ctrl+Alt+V, which pastes nothing); wait this long for release.
inline constexpr double MODIFIER_RELEASE_TIMEOUT = 2.0;
inline constexpr double MODIFIER_POLL_INTERVAL = 0.02;

// macOS virtual key codes of the V and Insert (Help) keys; the platform
// translates them.
inline constexpr std::uint16_t KEY_V = 0x09;
inline constexpr std::uint16_t KEY_INSERT = 0x72;

struct PasteOptions {
    double settle_s = CLIPBOARD_SETTLE_DELAY;          // clipboard written → chord
    double restore_delay_s = CLIPBOARD_RESTORE_DELAY;  // chord → earliest restore
    double read_timeout_s = CLIPBOARD_READ_TIMEOUT;    // longest wait for the target's read
    double modifier_release_timeout_s =
        MODIFIER_RELEASE_TIMEOUT;                     // longest wait for held modifiers
    double modifier_poll_s = MODIFIER_POLL_INTERVAL;  // how often the modifiers are looked at
    std::function<void(double seconds)> sleep_s;      // the pause; a real sleep when empty
    // The selection that applications pasting with Shift+Insert read (X11's
    // PRIMARY); null where the system has none.
    platform::Pasteboard* primary_selection = nullptr;
};

// Puts `text` on the clipboard as transient text, sends Ctrl+V
// (Ctrl+Shift+V when the frontmost application resolves to "terminal" mode)
// once no modifier is held, and puts back what the clipboard held (as far as
// the snapshot kept it), or leaves it empty. Terminals that only paste the
// primary selection (xterm, urxvt) get the text there and Shift+Insert
// instead, when options.primary_selection is set; the clipboard is then left
// alone. Returns false when the chord could not be sent: the transcript then
// stays where it was put, for the user to paste, and nothing is restored. Throws
// when the clipboard cannot be read or written before the chord (the
// clipboard is restored first).
bool paste_text(const std::string& text, platform::Pasteboard& pasteboard,
                platform::Keyboard& keyboard, platform::Workspace& workspace,
                const PasteOptions& options = {});

}  // namespace tesk::text
