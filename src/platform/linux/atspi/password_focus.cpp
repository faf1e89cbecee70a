/*
 * Listens for focus events on the accessibility bus and feeds them to the set of focused fields,
 * which then tells whether one is a password field. start() connects and registers one listener;
 * each event arrives in on_focus_event(), which updates the set before it calls the owner back.
 * stop() undoes this and also runs on destruction, since the listener holds a bare pointer to this
 * object.
 */
#include "platform/linux/atspi/password_focus.h"

#include <atspi/atspi.h>

#include "core/logging.h"
#include "platform/linux/atspi/accessibility_bus.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr const char* FOCUS_EVENT = "object:state-changed:focused";

// What the object says of itself now (the bus keeps it current from the
// object's own events); a vanished application's objects are defunct.
bool still_focused(const AccessibleRef& object) {
    // An event may come without a source, which is then held as a null reference; it never counts
    // as focused.
    if (!object.get()) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(object.get());
    if (!states) return false;
    const bool focused =
        atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) && !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    g_object_unref(states);
    return focused;
}

}  // namespace

// Adds a reference of its own; the caller keeps the one it has.
AccessibleRef::AccessibleRef(AtspiAccessible* object) : object_(object) {
    if (object_) g_object_ref(object_);
}

AccessibleRef::AccessibleRef(const AccessibleRef& other) : AccessibleRef(other.object_) {}

AccessibleRef& AccessibleRef::operator=(const AccessibleRef& other) {
    // The new reference is taken before the old one is given up: on self-assignment the other
    // order could destroy the object when this is its last reference.
    if (other.object_) g_object_ref(other.object_);
    if (object_) g_object_unref(object_);
    object_ = other.object_;
    return *this;
}

AccessibleRef::~AccessibleRef() {
    if (object_) g_object_unref(object_);
}

PasswordFocus::~PasswordFocus() { stop(); }

bool PasswordFocus::start(std::function<void()> on_focus_change) {
    // Set before the check below, so calling start() on a running watch replaces the callback and
    // keeps the listener.
    on_focus_change_ = std::move(on_focus_change);
    if (listener_) return true;
    if (!connect_accessibility_bus()) {
        logging::get("autocorrect")->info("No accessibility bus: password fields are known only by keyboard grabs");
        return false;
    }
    listener_ = atspi_event_listener_new(&PasswordFocus::on_focus_event, this, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener_, FOCUS_EVENT, &error)) {
        logging::get("autocorrect")
            ->info("The accessibility bus refused the focus watch: {}", error ? error->message : "no reason given");
        g_clear_error(&error);
        // Leaves the pointer null, so that listening() answers false and a later start() tries
        // again.
        g_clear_object(&listener_);
        return false;
    }
    return true;
}

void PasswordFocus::stop() {
    if (!listener_) return;
    atspi_event_listener_deregister(listener_, FOCUS_EVENT, nullptr);
    g_clear_object(&listener_);
    // Releases the references held on bus objects and forgets the last focus, so the first gain
    // after a restart counts as a change.
    focused_.clear();
    on_focus_change_ = nullptr;
}

void PasswordFocus::on_focus_event(AtspiEvent* event, void* self) {
    auto* watch = static_cast<PasswordFocus*>(self);
    // The caller is libatspi's C code, which an exception must not unwind through.
    try {
        GError* error = nullptr;
        const AtspiRole role = event->source ? atspi_accessible_get_role(event->source, &error) : ATSPI_ROLE_INVALID;
        g_clear_error(&error);
        const AccessibleRef source(event->source);
        // For a state change, detail1 is 0 when the state was lost and nonzero when it was gained.
        if (event->detail1 == 0) {
            watch->focused_.lost(source);
        } else if (watch->focused_.gained(source, role == ATSPI_ROLE_PASSWORD_TEXT, still_focused) &&
                   watch->on_focus_change_) {
            watch->on_focus_change_();
        }
    } catch (...) {
        log_callback_failure("focus watch", std::current_exception());
    }
    // The handler owns the event it is passed. Freeing it after the catch covers both ways out,
    // and the source reference above has ended by then.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace tesk::platform::linux_desktop
