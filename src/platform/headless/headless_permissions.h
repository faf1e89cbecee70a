#pragma once
// Permissions a test sets; prompts and opened settings are counted. The
// advice is the desktop's where privacy settings list each application.
// Thread-safe.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/permissions.h"

namespace tesk::platform {

class HeadlessPermissions final : public Permissions {
public:
    bool accessibility_trusted(bool prompt) override {
        if (prompt) ++prompts_;
        return accessibility_.load();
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
};

}  // namespace tesk::platform
