#pragma once
// Permissions a test sets; prompts are counted. Thread-safe.

#include <atomic>

#include "platform/permissions.h"

namespace tesk::platform {

class HeadlessPermissions final : public Permissions {
public:
    bool accessibility_trusted(bool prompt) override {
        if (prompt) ++prompts_;
        return accessibility_.load();
    }
    MicrophoneAuthorization microphone_authorization() override { return microphone_.load(); }

    void set_accessibility(bool trusted) { accessibility_.store(trusted); }
    void set_microphone(MicrophoneAuthorization state) { microphone_.store(state); }
    int prompts() const { return prompts_.load(); }

private:
    std::atomic<bool> accessibility_{true};
    std::atomic<MicrophoneAuthorization> microphone_{MicrophoneAuthorization::authorized};
    std::atomic<int> prompts_{0};
};

}  // namespace tesk::platform
