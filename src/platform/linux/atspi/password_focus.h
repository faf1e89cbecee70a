#pragma once
// Whether the keyboard focus is in a password field, as the accessibility bus
// (AT-SPI) reports focus changes, and a call at every such change. X11 has
// no secure input: this is how the key watch knows a password is being typed
// in an ordinary window. Without an accessibility bus, or in an application
// that does not report its focus, nothing is ever a password field. UI thread.

#include <functional>

#include "platform/linux/atspi/focused_fields.h"

struct _AtspiAccessible;
struct _AtspiEvent;
struct _AtspiEventListener;

namespace tesk::platform::linux_desktop {

// A reference held on an object of the bus. The bus hands out one object per
// accessible, so the same field is the same pointer.
class AccessibleRef {
  public:
    explicit AccessibleRef(_AtspiAccessible* object);
    AccessibleRef(const AccessibleRef& other);
    AccessibleRef& operator=(const AccessibleRef& other);
    ~AccessibleRef();
    _AtspiAccessible* get() const { return object_; }
    bool operator==(const AccessibleRef& other) const { return object_ == other.object_; }

  private:
    _AtspiAccessible* object_;
};

class PasswordFocus {
  public:
    PasswordFocus() = default;
    ~PasswordFocus();
    PasswordFocus(const PasswordFocus&) = delete;
    PasswordFocus& operator=(const PasswordFocus&) = delete;

    // Starts listening, calling `on_focus_change` each time the focus goes
    // to another object, in any application. The focus leaving an object and
    // coming back to it (a keyboard grab taken and given back) is no change.
    // False when there is no accessibility bus or it refuses the watch.
    bool start(std::function<void()> on_focus_change);
    void stop();

    bool in_password_field() const { return focused_.in_password_field(); }
    // Whether the watch runs, so that password fields are known.
    bool listening() const { return listener_ != nullptr; }

  private:
    static void on_focus_event(_AtspiEvent* event, void* self);

    _AtspiEventListener* listener_ = nullptr;
    std::function<void()> on_focus_change_;
    FocusedFields<AccessibleRef> focused_;
};

}  // namespace tesk::platform::linux_desktop
