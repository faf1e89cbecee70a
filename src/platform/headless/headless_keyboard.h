#pragma once
// A keyboard that a test types on: injected key presses reach the tap's
// handler (on the caller's thread, which tests keep as the UI thread), and
// every synthetic event posted is recorded with the time it was posted.
// Thread-safe.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/keyboard.h"

namespace tesk::platform {

struct PostedKeyEvent {
    enum class Kind { key, unicode };
    Kind kind;
    std::uint16_t key_code = 0;  // for Kind::key
    std::string text;            // for Kind::unicode
    bool key_down = false;
    std::uint64_t flags = 0;
    std::int64_t marker = 0;
    std::chrono::steady_clock::time_point posted_at;
};

class HeadlessKeyboard final : public Keyboard {
public:
    std::uint64_t modifier_flags() override;
    bool start_key_tap(std::function<void(const KeyEvent&)> handler) override;
    void set_key_tap_enabled(bool enabled) override;
    void stop_key_tap() override;
    // Each keystroke is recorded as its key-down and its key-up.
    bool post_keystroke(std::uint16_t key_code, std::uint64_t flags, std::int64_t marker) override;
    bool post_unicode_keystroke(const std::string& text, std::int64_t marker) override;
    bool typing_a_secret() override;
    bool recognises_password_fields() override;

    void set_modifier_flags(std::uint64_t flags);
    void set_tap_allowed(bool allowed);
    void set_posting_succeeds(bool succeeds);
    // What typing_a_secret() answers (default false); it counts the questions.
    void set_typing_a_secret(bool secret);
    int secret_checks() const;
    // What recognises_password_fields() answers while the tap runs (default true).
    void set_recognises_password_fields(bool recognises);

    // Delivers `event` to the tap when it is started and enabled. Returns
    // whether it was delivered.
    bool inject(const KeyEvent& event);

    // Switches the tap off as the system does to a handler it finds too slow,
    // and hands the handler the tap_disabled_by_timeout notice. Returns
    // whether a tap was there to be told.
    bool time_out_tap();

    bool tap_running() const;
    bool tap_enabled() const;
    std::vector<PostedKeyEvent> posted() const;
    void clear_posted();

private:
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> flags_{0};
    std::function<void(const KeyEvent&)> handler_;
    bool tap_allowed_ = true;
    bool tap_enabled_ = false;
    bool posting_succeeds_ = true;
    bool typing_a_secret_ = false;
    int secret_checks_ = 0;
    bool recognises_password_fields_ = true;
    std::vector<PostedKeyEvent> posted_;
};

}  // namespace tesk::platform
