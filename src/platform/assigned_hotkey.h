#pragma once
// The key a desktop assigned to Tesk's hotkey, where the desktop rather than
// Tesk decides it (a shortcut portal): it may bind a fallback when the
// combination asked for is taken, leave the key for the user to assign in its
// own settings, and change it whenever the user does there. UI thread.

#include <functional>
#include <string>

namespace tesk::platform {

struct HotKeyAssignment {
    enum class State {
        waiting,     // the desktop has not answered yet
        assigned,    // a key is bound
        unassigned,  // no key yet: the user may assign one in the desktop's settings
        failed,      // no shortcuts from the desktop; see error
    };
    State state = State::waiting;
    std::string trigger;          // the key as the desktop describes it; "" unless assigned
    bool preferred_taken = false;  // the hotkey in force was taken, so a fallback was asked for
    std::string error;            // why, when failed
};

class AssignedHotKey {
  public:
    virtual ~AssignedHotKey() = default;

    // What the desktop holds for the hotkey registered last; waiting before
    // there is one.
    virtual HotKeyAssignment assignment() const = 0;

    // `changed` runs after each change of assignment(); a later call replaces it.
    virtual void on_assignment_changed(std::function<void()> changed) = 0;
};

}  // namespace tesk::platform
