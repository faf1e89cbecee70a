#include "platform/linux/atspi/password_focus.h"

#include <atspi/atspi.h>

#include "core/logging.h"
#include "platform/linux/atspi/accessibility_bus.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr const char* FOCUS_EVENT = "object:state-changed:focused";

}  // namespace

PasswordFocus::~PasswordFocus() { stop(); }

bool PasswordFocus::start(std::function<void()> on_focus_change) {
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
        g_clear_object(&listener_);
        return false;
    }
    return true;
}

void PasswordFocus::stop() {
    if (!listener_) return;
    atspi_event_listener_deregister(listener_, FOCUS_EVENT, nullptr);
    g_clear_object(&listener_);
    g_clear_object(&last_focused_);
    on_focus_change_ = nullptr;
    in_password_field_ = false;
}

void PasswordFocus::on_focus_event(AtspiEvent* event, void* self) {
    auto* watch = static_cast<PasswordFocus*>(self);
    try {
        GError* error = nullptr;
        const AtspiRole role = event->source ? atspi_accessible_get_role(event->source, &error) : ATSPI_ROLE_INVALID;
        g_clear_error(&error);
        const bool password = role == ATSPI_ROLE_PASSWORD_TEXT;
        if (event->detail1 == 0) {
            // Focus left the password field for somewhere that may not report its own.
            if (password) watch->in_password_field_ = false;
        } else {
            watch->in_password_field_ = password;
            // The bus hands out one object per accessible, so the same field
            // comes back as the same pointer.
            if (event->source != watch->last_focused_) {
                g_set_object(&watch->last_focused_, event->source);
                if (watch->on_focus_change_) watch->on_focus_change_();
            }
        }
    } catch (...) {
        log_callback_failure("focus watch", std::current_exception());
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace tesk::platform::linux_desktop
