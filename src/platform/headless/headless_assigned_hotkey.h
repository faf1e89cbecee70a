#pragma once
// A desktop that assigns the hotkey's key itself, driven by the test: set
// what it holds and tell the observer.

#include "platform/assigned_hotkey.h"

namespace tesk::platform {

class HeadlessAssignedHotKey final : public AssignedHotKey {
  public:
    HotKeyAssignment assignment() const override { return held; }
    void on_assignment_changed(std::function<void()> changed) override { observer = std::move(changed); }

    // What the desktop now holds, reported as the desktop reports a change.
    void change(HotKeyAssignment now) {
        held = std::move(now);
        if (observer) observer();
    }

    HotKeyAssignment held;
    std::function<void()> observer;
};

}  // namespace tesk::platform
