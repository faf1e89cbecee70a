#pragma once
// Rewrites the word the user has just typed in the focused application:
// Backspaces over the word and the character that ended it, then the
// replacement and that character again as Unicode key events. Every event
// carries MARKER_VALUE so that the autocorrect key watcher ignores it. Runs
// on a short-lived background thread; never on the UI thread (it pauses).

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "platform/keyboard.h"

namespace tesk::autocorrect {

// The integer event field that carries the marker (on macOS field 46, not the
// documented source-user-data field 42); platforms map it to their own tag.
inline constexpr int MARKER_FIELD = 46;
// The marker itself: "TSK1" in ASCII. Writer here, reader in the engine.
inline constexpr std::int64_t MARKER_VALUE = 0x54534B31;
// Backspace (the key labelled Delete on a Mac keyboard).
inline constexpr std::uint16_t _VK_DELETE = 51;
// The pause unit between posted events.
inline constexpr std::chrono::microseconds _KEY_DELAY{1000};

// A synthetic event the keyboard refused; events posted before it stay.
class ReplacementError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ReplacerOptions {
    // How the pauses are taken; tests may record them. Default: sleep.
    std::function<void(std::chrono::microseconds)> pause;
};

// Posts, through `keyboard` (the process-wide source of synthetic events,
// created once by the platform and shared by every call), Backspace pairs for
// every character of `old_word` and `trigger_char` with a pause of one unit
// after every fourth pair, two units, then each character of `new_word` and
// of `trigger_char` as a Unicode pair followed by one unit. Events carry no
// modifier flags, whatever keys the user holds. Throws ReplacementError when
// an event cannot be posted.
void replace_word(platform::Keyboard& keyboard, std::string_view old_word,
                  std::string_view new_word, std::string_view trigger_char = " ",
                  const ReplacerOptions& options = {});

}  // namespace tesk::autocorrect
