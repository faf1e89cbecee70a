/*
 * Simulates the keyboard in both directions: injected events go to the handler given to
 * start_key_tap(), while posted keystrokes are only recorded and never reach that handler. A tap
 * has two parts, the handler, held from start to stop, and the enabled flag, which may go off and
 * on in between; inject() needs both. One mutex guards all state but the modifier flags, which are
 * atomic.
 */
#include "platform/headless/headless_keyboard.h"

namespace tesk::platform {

std::uint64_t HeadlessKeyboard::modifier_flags() { return flags_.load(); }

void HeadlessKeyboard::set_modifier_flags(std::uint64_t flags) { flags_.store(flags); }

bool HeadlessKeyboard::start_key_tap(std::function<void(const KeyEvent&)> handler) {
    std::lock_guard guard(mutex_);
    // A refused start leaves a tap that is already running as it was, with its old handler.
    if (!tap_allowed_) return false;
    handler_ = std::move(handler);
    tap_enabled_ = true;
    return true;
}

void HeadlessKeyboard::set_key_tap_enabled(bool enabled) {
    std::lock_guard guard(mutex_);
    // Ignored without a handler, so a tap cannot be enabled before it is started or after it is
    // stopped.
    if (handler_) tap_enabled_ = enabled;
}

void HeadlessKeyboard::stop_key_tap() {
    std::lock_guard guard(mutex_);
    handler_ = nullptr;
    tap_enabled_ = false;
}

bool HeadlessKeyboard::post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) {
    std::lock_guard guard(mutex_);
    if (!posting_succeeds_) return false;
    // Read once, so the key-down and the key-up of one keystroke carry the same time.
    const auto now = std::chrono::steady_clock::now();
    for (const bool down : {true, false}) {
        posted_.push_back({PostedKeyEvent::Kind::key, key_code, "", down, flags, marker, now});
    }
    return true;
}

bool HeadlessKeyboard::post_unicode_keystroke(const std::string& text, std::int64_t marker) {
    std::lock_guard guard(mutex_);
    if (!posting_succeeds_) return false;
    const auto now = std::chrono::steady_clock::now();
    for (const bool down : {true, false}) {
        // Both halves carry the whole text, with key code and flags left at 0.
        posted_.push_back({PostedKeyEvent::Kind::unicode, 0, text, down, 0, marker, now});
    }
    return true;
}

bool HeadlessKeyboard::typing_a_secret() {
    std::lock_guard guard(mutex_);
    ++secret_checks_;
    return typing_a_secret_;
}

bool HeadlessKeyboard::recognises_password_fields() {
    std::lock_guard guard(mutex_);
    // False once the tap is stopped, whatever the test set; a tap that is only disabled still
    // counts as running here.
    return handler_ && recognises_password_fields_;
}

void HeadlessKeyboard::set_typing_a_secret(bool secret) {
    std::lock_guard guard(mutex_);
    typing_a_secret_ = secret;
}

int HeadlessKeyboard::secret_checks() const {
    std::lock_guard guard(mutex_);
    return secret_checks_;
}

void HeadlessKeyboard::set_recognises_password_fields(bool recognises) {
    std::lock_guard guard(mutex_);
    recognises_password_fields_ = recognises;
}

void HeadlessKeyboard::set_tap_allowed(bool allowed) {
    std::lock_guard guard(mutex_);
    tap_allowed_ = allowed;
}

void HeadlessKeyboard::set_posting_succeeds(bool succeeds) {
    std::lock_guard guard(mutex_);
    posting_succeeds_ = succeeds;
}

bool HeadlessKeyboard::inject(const KeyEvent& event) {
    std::function<void(const KeyEvent&)> handler;
    {
        std::lock_guard guard(mutex_);
        if (!handler_ || !tap_enabled_) return false;
        // Copied under the lock, so a handler that calls stop_key_tap() does not destroy the
        // function being run.
        handler = handler_;
    }
    handler(event);  // outside the lock: the handler may post events itself
    return true;
}

bool HeadlessKeyboard::time_out_tap() {
    std::function<void(const KeyEvent&)> handler;
    {
        std::lock_guard guard(mutex_);
        if (!handler_) return false;
        // Switched off before the handler is told, so that a handler answering with
        // set_key_tap_enabled(true) leaves the tap on.
        tap_enabled_ = false;
        handler = handler_;
    }
    KeyEvent notice;
    notice.kind = KeyEvent::Kind::tap_disabled_by_timeout;
    handler(notice);
    return true;
}

bool HeadlessKeyboard::tap_running() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(handler_);
}

bool HeadlessKeyboard::tap_enabled() const {
    std::lock_guard guard(mutex_);
    return tap_enabled_;
}

std::vector<PostedKeyEvent> HeadlessKeyboard::posted() const {
    std::lock_guard guard(mutex_);
    return posted_;
}

void HeadlessKeyboard::clear_posted() {
    std::lock_guard guard(mutex_);
    posted_.clear();
}

}  // namespace tesk::platform
