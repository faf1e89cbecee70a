#pragma once
// What the clipboard held, in a form any platform can put back: a list of
// (type, bytes) pairs, plus the rules every Pasteboard follows in choosing
// what to keep. Plain data; any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::platform {

// The type under which a content's text is kept, whatever text type the owner
// offered it as; the bytes are UTF-8.
inline constexpr std::string_view TEXT_MIME_TYPE = "text/plain;charset=utf-8";

// The most a snapshot keeps, all items together. A screenshot of a 4K screen
// is a few MiB as PNG; anything larger is left out rather than held in memory
// and served on from there.
inline constexpr std::size_t MAX_KEPT_CLIPBOARD_BYTES = std::size_t{32} << 20;

// The longest a snapshot waits for the clipboard's owner, all reads together:
// the paste waits for it, and a hung owner must not hold up the dictation.
inline constexpr std::chrono::milliseconds CLIPBOARD_SNAPSHOT_TIMEOUT{1000};

struct ClipboardItem {
    std::string mime_type;  // a MIME type, or TEXT_MIME_TYPE for the text
    std::string bytes;
    bool operator==(const ClipboardItem&) const = default;
};

struct ClipboardContent {
    std::vector<ClipboardItem> items;  // at most one per type, in the order chosen

    bool empty() const { return items.empty(); }
    // The bytes of the TEXT_MIME_TYPE item; nullopt when there is none.
    std::optional<std::string> text() const;
    std::size_t size_bytes() const;
    bool operator==(const ClipboardContent&) const = default;
};

// Whether `type` names plain text: X11's text targets (UTF8_STRING, STRING,
// TEXT, COMPOUND_TEXT) or text/plain with or without a charset.
bool is_text_type(std::string_view type);

// Of the types a clipboard owner offers, those Tesk reads and keeps, in the
// order to read them: TEXT_MIME_TYPE when any text type is offered (the
// platform reads the text its own way, converting it to UTF-8); then
// text/html, text/uri-list and x-special/gnome-copied-files (a file manager's
// copied files); then one image type, image/png when offered, else the first
// image/ type. Types of no known use (an application's private formats,
// X11's TARGETS, MULTIPLE, TIMESTAMP) are never read.
std::vector<std::string> choose_kept_types(const std::vector<std::string>& offered);

// Appends `item` unless it would take the content past `limit` bytes in all.
// Returns whether it was added.
bool add_within_limit(ClipboardContent& content, ClipboardItem item,
                      std::size_t limit = MAX_KEPT_CLIPBOARD_BYTES);

}  // namespace tesk::platform
