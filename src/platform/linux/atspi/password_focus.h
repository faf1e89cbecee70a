#pragma once
// Whether the keyboard focus is in a password field, as the accessibility bus
// (AT-SPI) reports focus changes. X11 has no secure input: this is how the
// key watch knows a password is being typed in an ordinary window. Without
// an accessibility bus, or in an application that does not report its focus,
// nothing is ever a password field. UI thread.

struct _AtspiEvent;
struct _AtspiEventListener;

namespace tesk::platform::linux_desktop {

class PasswordFocus {
  public:
    PasswordFocus() = default;
    ~PasswordFocus();
    PasswordFocus(const PasswordFocus&) = delete;
    PasswordFocus& operator=(const PasswordFocus&) = delete;

    // Starts listening; false when there is no accessibility bus.
    bool start();
    void stop();

    bool in_password_field() const { return in_password_field_; }

  private:
    static void on_focus_change(_AtspiEvent* event, void* self);

    _AtspiEventListener* listener_ = nullptr;
    bool in_password_field_ = false;
};

}  // namespace tesk::platform::linux_desktop
