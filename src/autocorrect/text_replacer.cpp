/*
 * Replaces a typed word by posting synthetic keystrokes: first the deletions, then the new text,
 * then the character that ended the word. Each post is checked, and a refusal throws at once, so
 * nothing is typed after a failed Backspace. The pauses go through one helper, which lets the
 * caller substitute its own timing.
 */
#include "autocorrect/text_replacer.h"

#include <fmt/format.h>

#include <string>
#include <thread>

#include "core/utf8_text.h"

namespace tesk::autocorrect {
namespace {

void pause_for(const ReplacerOptions& options, std::chrono::microseconds duration) {
    if (options.pause) {
        options.pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void _post_key(platform::Keyboard& keyboard, std::uint16_t key_code) {
    if (!keyboard.post_keystroke(key_code, 0, MARKER_VALUE)) {
        throw ReplacementError(fmt::format("could not post key event {}", key_code));
    }
}

// One character typed as a keystroke carrying the character itself, so it
// comes out right whatever the keyboard layout.
void _post_unicode_char(platform::Keyboard& keyboard, std::u32string_view character) {
    if (!keyboard.post_unicode_keystroke(utf8_from_code_points(character), MARKER_VALUE)) {
        throw ReplacementError("could not post a character event");
    }
}

void type_characters(platform::Keyboard& keyboard, std::string_view text,
                     const ReplacerOptions& options) {
    // Splitting by code point keeps a multi-byte character in one keystroke.
    const std::u32string characters = utf8_to_code_points(text);
    for (size_t i = 0; i < characters.size(); ++i) {
        _post_unicode_char(keyboard, std::u32string_view(characters).substr(i, 1));
        pause_for(options, _KEY_DELAY);
    }
}

}  // namespace

void replace_word(platform::Keyboard& keyboard, std::string_view old_word,
                  std::string_view new_word, std::string_view trigger_char,
                  const ReplacerOptions& options) {
    // The trigger character is already on screen behind the word, so it must go too. Replacing
    // "teh" and a space by "the" posts four Backspaces, pauses one unit, then two more, and types
    // four characters with a unit after each.
    const size_t delete_count = utf8_length(old_word) + utf8_length(trigger_char);
    for (size_t i = 0; i < delete_count; ++i) {
        _post_key(keyboard, _VK_DELETE);
        // Short breathers keep slow applications from dropping Backspaces
        // without making the whole replacement noticeably slower.
        if ((i + 1) % 4 == 0) pause_for(options, _KEY_DELAY);
    }
    pause_for(options, 2 * _KEY_DELAY);
    type_characters(keyboard, new_word, options);
    type_characters(keyboard, trigger_char, options);
}

}  // namespace tesk::autocorrect
