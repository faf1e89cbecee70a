#pragma once
// Permissions a test sets; prompts and opened settings are counted. The
// keyboard check answers at once, or, as a portal does, only when the test
// says the desktop answered. The advice is the desktop's where privacy
// settings list each application. Thread-safe.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/permissions.h"

namespace tesk::platform {

class HeadlessPermissions final : public Permissions {
public:
    void accessibility_trusted(bool prompt, std::function<void(bool trusted)> done) override {
        if (prompt) ++prompts_;
        {
            std::lock_guard guard(mutex_);
            if (answer_later_) {
                waiting_.push_back(std::move(done));
                return;
            }
        }
        done(accessibility_.load());
    }
    MicrophoneAuthorization microphone_authorization() override {
        {
            std::lock_guard guard(mutex_);
            microphone_check_threads_.push_back(std::this_thread::get_id());
        }
        return microphone_.load();
    }

    PermissionAdvice advice(Permission permission) override {
        if (permission == Permission::microphone)
            return {"Go to System Settings > Privacy & Security > Microphone and enable Tesk.", has_settings_.load()};
        return {"Go to System Settings > Privacy & Security > Accessibility and make sure Tesk is enabled.\n\n"
                "If Tesk is already listed, remove it and add it again.",
                has_settings_.load()};
    }

    bool open_settings(Permission permission) override {
        std::lock_guard guard(mutex_);
        opened_settings_.push_back(permission);
        return true;
    }

    void set_accessibility(bool trusted) { accessibility_.store(trusted); }
    // From now on keyboard checks wait for answer_keyboard_checks().
    void answer_later() {
        std::lock_guard guard(mutex_);
        answer_later_ = true;
    }
    // Answers the waiting keyboard checks with the accessibility set, as the
    // desktop would (call it on the UI thread).
    void answer_keyboard_checks() {
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard guard(mutex_);
            waiting.swap(waiting_);
        }
        for (auto& done : waiting) done(accessibility_.load());
    }
    void set_microphone(MicrophoneAuthorization state) { microphone_.store(state); }
    void set_has_settings(bool exist) { has_settings_.store(exist); }
    int prompts() const { return prompts_.load(); }
    std::vector<Permission> opened_settings() const {
        std::lock_guard guard(mutex_);
        return opened_settings_;
    }
    // The thread of each microphone check, in calling order: the real check
    // blocks on the sound server, which the UI thread must not wait for.
    std::vector<std::thread::id> microphone_check_threads() const {
        std::lock_guard guard(mutex_);
        return microphone_check_threads_;
    }

private:
    std::atomic<bool> accessibility_{true};
    std::atomic<MicrophoneAuthorization> microphone_{MicrophoneAuthorization::authorized};
    std::atomic<int> prompts_{0};
    std::atomic<bool> has_settings_{true};
    mutable std::mutex mutex_;
    std::vector<Permission> opened_settings_;
    std::vector<std::thread::id> microphone_check_threads_;
    bool answer_later_ = false;
    std::vector<std::function<void(bool)>> waiting_;  // keyboard checks the desktop has not answered
};

}  // namespace tesk::platform
