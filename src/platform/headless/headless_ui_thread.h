#pragma once
// Records calls of UI-thread-only seam operations made from another thread.
// A real toolkit (GTK, AppKit) crashes or corrupts its state on such a call;
// the headless doubles cannot, so they report it here for tests to assert on.
// Thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tesk::platform {

class UiThreadCheck {
  public:
    explicit UiThreadCheck(std::function<bool()> on_ui_thread)
        : on_ui_thread_(std::move(on_ui_thread)) {}

    // Notes `operation` when the caller is not on the UI thread.
    void check(const char* operation) {
        if (on_ui_thread_()) return;
        std::lock_guard guard(mutex_);
        violations_.emplace_back(operation);
    }

    // The operations called off the UI thread, in calling order.
    std::vector<std::string> violations() const {
        std::lock_guard guard(mutex_);
        return violations_;
    }

  private:
    const std::function<bool()> on_ui_thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> violations_;
};

// A null check checks nothing: doubles made on their own, outside a platform.
inline void check_ui_thread(const std::shared_ptr<UiThreadCheck>& check, const char* operation) {
    if (check) check->check(operation);
}

}  // namespace tesk::platform
