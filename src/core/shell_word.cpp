/*
 * Scans the text against a list of harmless characters and single-quotes it if one falls outside.
 */
#include "core/shell_word.h"

namespace tesk {
namespace {

bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view text) {
    // An empty text must become '' or the word would vanish.
    bool plain = !text.empty();
    for (const char c : text) plain = plain && is_plain(c);
    if (plain) return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes, escapes, reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace tesk
