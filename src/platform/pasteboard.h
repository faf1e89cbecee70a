#pragma once
// The system clipboard, plain text only. Any thread: the paste step runs on
// the dictation pipeline's background thread, and an implementation bound to
// a UI toolkit runs the work on the UI thread itself (directly when already
// there, else posted and waited for). wait_until_read is never called on the
// UI thread, which must stay free to serve the clipboard meanwhile.

#include <chrono>
#include <optional>
#include <string>

namespace tesk::platform {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The clipboard's plain text; nullopt when it holds none (empty, or only
    // images or other kinds).
    virtual std::optional<std::string> read_text() = 0;

    // Empties the clipboard of every kind of content.
    virtual void clear() = 0;

    // Replaces the clipboard's content with `text`. Returns false on failure.
    virtual bool write_text(const std::string& text) = 0;

    // Waits until another application has read what write_text last put on
    // the clipboard, up to `timeout`. Returns true when it was read. On
    // platforms where the clipboard holds a copy (macOS) it returns true at once.
    virtual bool wait_until_read(std::chrono::milliseconds timeout) = 0;
};

}  // namespace tesk::platform
