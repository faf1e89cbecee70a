#pragma once
// An in-memory clipboard. A test plays the other applications: it can put
// an image on it and say when the target application reads the text.
// Thread-safe.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pasteboard.h"

namespace tesk::platform {

class HeadlessPasteboard final : public Pasteboard {
public:
    std::optional<std::string> read_text() override;
    void clear() override;
    bool write_text(const std::string& text) override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;

    // Another application puts an image (no text) on the clipboard.
    void put_image();
    bool holds_image() const;

    // Another application reads the clipboard, as a paste does.
    void read_by_other_application();

    // When set, every write is read at once by "the target application".
    void set_reads_immediately(bool immediately);
    void set_write_succeeds(bool succeeds);

    // Every text written, in order.
    std::vector<std::string> writes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable read_;
    std::optional<std::string> text_;
    bool image_ = false;
    bool last_write_read_ = false;
    bool reads_immediately_ = true;
    bool write_succeeds_ = true;
    std::vector<std::string> writes_;
};

}  // namespace tesk::platform
