#pragma once
// The system clipboard. Any thread: the paste step runs on the dictation
// pipeline's background thread, and an implementation bound to a UI toolkit
// runs the work on the UI thread itself (directly when already there, else
// posted and waited for). snapshot and wait_until_read are never called on
// the UI thread, which must stay free to serve the clipboard meanwhile;
// hand_over_at_exit is called on the UI thread only.

#include <chrono>
#include <string>

#include "platform/clipboard_content.h"

namespace tesk::platform {

// Whether clipboard-history managers should keep what is written.
enum class Transience {
    kept,       // a copy the user asked for
    transient,  // on the clipboard only to be pasted: offered with the password-manager hint
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // What the clipboard holds, in the kinds Tesk can put back (see
    // choose_kept_types), at most MAX_KEPT_CLIPBOARD_BYTES in all and read
    // within CLIPBOARD_SNAPSHOT_TIMEOUT; a kind that does not arrive in time
    // or does not fit is left out. Empty when the clipboard is empty or holds
    // nothing Tesk can keep. May throw std::runtime_error when the clipboard
    // cannot be asked at all; the paste then fails before touching it.
    virtual ClipboardContent snapshot() = 0;

    // Makes `content` the clipboard's, offered under each item's type (the
    // text item under every text type the system knows). Empty content
    // empties the clipboard. Returns false on failure.
    virtual bool restore(const ClipboardContent& content) = 0;

    // Empties the clipboard of every kind of content.
    virtual void clear() = 0;

    // Replaces the clipboard's content with `text`. Returns false on failure.
    virtual bool write_text(const std::string& text, Transience transience = Transience::kept) = 0;

    // From now on, reads of the text last written count for wait_until_read;
    // reads made before (a clipboard manager copying every new selection at
    // once) do not.
    virtual void begin_counting_reads() = 0;

    // Waits until another application has read the text that write_text last
    // put on the clipboard since begin_counting_reads, up to `timeout`.
    // Returns true when it was read. On platforms where the clipboard holds a
    // copy (macOS) it returns true at once.
    virtual bool wait_until_read(std::chrono::milliseconds timeout) = 0;

    // At quit: hands what Tesk serves to the desktop's clipboard manager, so
    // that the clipboard outlives the process. Transient text is not handed
    // over. Blocks until the manager has taken it (bounded by the platform).
    // Returns true when a manager took it; false when none runs, Tesk serves
    // nothing to keep, or the hand-over failed.
    virtual bool hand_over_at_exit() = 0;
};

}  // namespace tesk::platform
