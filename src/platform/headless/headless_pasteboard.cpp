#include "platform/headless/headless_pasteboard.h"

namespace tesk::platform {

std::optional<std::string> HeadlessPasteboard::read_text() {
    std::lock_guard guard(mutex_);
    return text_;
}

void HeadlessPasteboard::clear() {
    std::lock_guard guard(mutex_);
    text_.reset();
    image_ = false;
}

bool HeadlessPasteboard::write_text(const std::string& text) {
    std::lock_guard guard(mutex_);
    if (!write_succeeds_) return false;
    text_ = text;
    image_ = false;
    writes_.push_back(text);
    last_write_read_ = reads_immediately_;
    return true;
}

bool HeadlessPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, timeout, [this] { return last_write_read_; });
}

void HeadlessPasteboard::put_image() {
    std::lock_guard guard(mutex_);
    text_.reset();
    image_ = true;
}

bool HeadlessPasteboard::holds_image() const {
    std::lock_guard guard(mutex_);
    return image_;
}

void HeadlessPasteboard::read_by_other_application() {
    {
        std::lock_guard guard(mutex_);
        last_write_read_ = true;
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
