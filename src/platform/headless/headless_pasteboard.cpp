/*
 * Keeps clipboard content in memory behind one mutex, together with a log of texts put there and
 * the state of a single paste. The paste sequence is write_text, begin_counting_reads, then
 * wait_until_read, which read_by_other_application releases from another thread. Both restore and
 * clear stop the counting, so reads after them no longer count as the paste.
 */
#include "platform/headless/headless_pasteboard.h"

namespace tesk::platform {

ClipboardContent HeadlessPasteboard::snapshot() {
    std::lock_guard guard(mutex_);
    return content_;
}

bool HeadlessPasteboard::restore(const ClipboardContent& content) {
    std::lock_guard guard(mutex_);
    // Empty content gets through even while writes are set to fail, so putting back an empty
    // clipboard still succeeds. A refused restore leaves the content, the flags and the log as
    // they were.
    if (!write_succeeds_ && !content.empty()) return false;
    content_ = content;
    transient_ = false;
    counting_reads_ = false;
    // Content without text, such as an image, is restored but adds nothing to the log. Writing "a"
    // and then restoring "b" gives {"a", "b"}.
    if (auto text = content.text()) writes_.push_back(*text);
    return true;
}

void HeadlessPasteboard::clear() {
    std::lock_guard guard(mutex_);
    content_ = {};
    transient_ = false;
    counting_reads_ = false;
}

bool HeadlessPasteboard::write_text(const std::string& text, Transience transience) {
    std::lock_guard guard(mutex_);
    if (!write_succeeds_) return false;
    content_ = {{{std::string(TEXT_MIME_TYPE), text}}};
    transient_ = transience == Transience::transient;
    counting_reads_ = false;
    // Forgets the read of an earlier paste, which would otherwise end the next wait before this
    // text was read.
    read_since_counting_ = false;
    writes_.push_back(text);
    return true;
}

void HeadlessPasteboard::begin_counting_reads() {
    {
        std::lock_guard guard(mutex_);
        counting_reads_ = true;
        // With immediate reads on, the paste counts as read here already, and the notify below
        // wakes a waiter that came first.
        read_since_counting_ = reads_immediately_;
    }
    read_.notify_all();
}

bool HeadlessPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a read that came before the wait is not missed.
    // The wait releases the mutex, which lets the reader set the flag; false means the timeout
    // passed without a counted read.
    return read_.wait_for(lock, timeout, [this] { return read_since_counting_; });
}

bool HeadlessPasteboard::hand_over_at_exit() { return false; }

std::optional<std::string> HeadlessPasteboard::read_text() const {
    std::lock_guard guard(mutex_);
    return content_.text();
}

ClipboardContent HeadlessPasteboard::content() const {
    std::lock_guard guard(mutex_);
    return content_;
}

bool HeadlessPasteboard::holds_transient_text() const {
    std::lock_guard guard(mutex_);
    return transient_;
}

void HeadlessPasteboard::put_image() {
    std::lock_guard guard(mutex_);
    content_ = {{{"image/png", "\x89PNG fake image"}}};
    transient_ = false;
}

bool HeadlessPasteboard::holds_image() const {
    std::lock_guard guard(mutex_);
    for (const auto& item : content_.items) {
        if (item.mime_type.starts_with("image/")) return true;
    }
    return false;
}

void HeadlessPasteboard::read_by_other_application() {
    {
        std::lock_guard guard(mutex_);
        if (counting_reads_) read_since_counting_ = true;
    }
    read_.notify_all();
}

void HeadlessPasteboard::set_reads_immediately(bool immediately) {
    std::lock_guard guard(mutex_);
    reads_immediately_ = immediately;
}

void HeadlessPasteboard::set_write_succeeds(bool succeeds) {
    std::lock_guard guard(mutex_);
    write_succeeds_ = succeeds;
}

std::vector<std::string> HeadlessPasteboard::writes() const {
    std::lock_guard guard(mutex_);
    return writes_;
}

}  // namespace tesk::platform
