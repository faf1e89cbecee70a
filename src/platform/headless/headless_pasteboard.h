#pragma once
// An in-memory clipboard. A test plays the other applications: it can put
// an image on it and read it as a clipboard manager or as the paste target
// does. No clipboard manager takes it over at quit. Thread-safe.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pasteboard.h"

namespace tesk::platform {

class HeadlessPasteboard final : public Pasteboard {
public:
    ClipboardContent snapshot() override;
    bool restore(const ClipboardContent& content) override;
    void clear() override;
    bool write_text(const std::string& text, Transience transience = Transience::kept) override;
    void begin_counting_reads() override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;
    bool hand_over_at_exit() override;

    // The clipboard's text; nullopt when it holds none.
    std::optional<std::string> read_text() const;
    ClipboardContent content() const;
    // Whether the text last written was transient.
    bool holds_transient_text() const;

    // Another application puts an image (no text) on the clipboard.
    void put_image();
    bool holds_image() const;

    // Another application reads the clipboard: a paste when reads are being
    // counted, else (a clipboard manager, say) not counted.
    void read_by_other_application();

    // When set, the target application reads the text as soon as reads are
    // counted, that is as soon as the paste chord goes out.
    void set_reads_immediately(bool immediately);
    void set_write_succeeds(bool succeeds);

    // Every text put on the clipboard by writes and restores, in order.
    std::vector<std::string> writes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable read_;
    ClipboardContent content_;
    bool transient_ = false;
    bool counting_reads_ = false;
    bool read_since_counting_ = false;
    bool reads_immediately_ = true;
    bool write_succeeds_ = true;
    std::vector<std::string> writes_;
};

}  // namespace tesk::platform
