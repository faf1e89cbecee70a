/*
 * Binds the push-to-talk shortcut through the GlobalShortcuts portal and turns its signals into
 * press and release callbacks. bind opens the connection once, then create_session, bind_shortcuts
 * and on_bound follow one another as answers arrive; a trigger left unassigned leads to a new
 * session with the next one in triggers_. session_ names the current session, and handle_signal
 * ignores everything while it is empty or when a signal names another. Each change of state goes
 * through set_state to on_binding. A timer ends a hold whose Deactivated never comes.
 */
#include "platform/linux/portal/portal_global_shortcuts.h"

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr const char* INTERFACE = "org.freedesktop.portal.GlobalShortcuts";

}  // namespace

// The thread-default context is taken at construction, so the release timer always runs there,
// whatever context is the default when a key is pressed.
PortalGlobalShortcuts::PortalGlobalShortcuts(Callbacks callbacks, PortalShortcutsOptions options)
    : callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      context_(g_main_context_ref_thread_default()) {}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    // Only the timer is cancelled: a hold still in progress ends without on_release, so no
    // callback runs during destruction.
    cancel_release_timeout();
    // Goes before the connection, because PortalRequests unsubscribes and cancels its pending
    // calls on that connection.
    requests_.reset();
    if (!connection_) return;
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    close_portal_session(connection_.get(), session_);
    // The Close goes out before the connection ends; the session would end
    // with the connection anyway.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

void PortalGlobalShortcuts::bind(std::vector<std::string> triggers) {
    // A key still held belongs to the old session, whose Deactivated will be ignored from here on,
    // so the hold is ended now.
    release();
    end_session();
    triggers_ = std::move(triggers);
    attempt_ = 0;
    binding_ = Binding{};
    if (!connection_) {
        std::string error;
        connection_ = open_private_bus(options_.bus_address, error);
        if (!connection_) {
            set_state(State::failed, "No session bus: " + error);
            return;
        }
        register_with_portal(connection_.get());
        // With no interface, member or path given, this one subscription receives all the portal's
        // signals. Session paths are not known yet and change with each attempt, so handle_signal
        // does the sorting. It stays in place for later binds.
        subscription_ = g_dbus_connection_signal_subscribe(connection_.get(), PORTAL_BUS_NAME, nullptr, nullptr,
                                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &PortalGlobalShortcuts::on_signal, this, nullptr);
    }
    // Replacing the object drops the unanswered calls of an earlier bind, whose handlers would
    // otherwise change the new binding.
    requests_ = std::make_unique<PortalRequests>(connection_.get());
    if (triggers_.empty()) {
        set_state(State::failed, "No trigger to bind");
        return;
    }
    create_session();
}

void PortalGlobalShortcuts::create_session() {
    binding_.trigger = triggers_[attempt_];
    binding_.trigger_description.clear();
    set_state(State::binding);
    // Two separate tokens: this one names the Request that carries the answer and must also go to
    // call(), which subscribes by it. The other names the session.
    const std::string token = new_portal_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_portal_token().c_str()));
    requests_->call(INTERFACE, "CreateSession", g_variant_new("(a{sv})", &options), token,
                    [this](PortalResponse response) {
                        session_ = response.code == 0 ? session_handle_of(response.results.get()) : "";
                        // The error is looked at first, since a call that failed outright also
                        // leaves session_ empty. Success without a handle ends in the refusal
                        // branch, as nothing could be bound to it.
                        if (!response.error.empty()) {
                            set_state(State::failed, "Global shortcuts portal unavailable: " + response.error);
                        } else if (session_.empty()) {
                            set_state(State::failed, "The desktop refused a shortcuts session (response " +
                                                          std::to_string(response.code) + ")");
                        } else {
                            bind_shortcuts();
                        }
                    });
}

void PortalGlobalShortcuts::bind_shortcuts() {
    const std::string token = new_portal_token();
    GVariantBuilder shortcut;
    // Builders passed by address into another builder or g_variant_new are used up there, so they
    // need no clearing and cannot be used a second time.
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(options_.description.c_str()));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(binding_.trigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", PUSH_TO_TALK_SHORTCUT_ID, &shortcut);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The string from parent_window() is a temporary that lives to the end of this whole
    // statement; g_variant_new copies it before then. Without a parent window the portal gets "".
    requests_->call(INTERFACE, "BindShortcuts",
                    g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts,
                                  options_.parent_window ? options_.parent_window().c_str() : "", &options),
                    token,
                    [this](PortalResponse response) { on_bound(std::move(response)); });
}

void PortalGlobalShortcuts::on_bound(PortalResponse response) {
    // A refusal or an error ends the attempts here; only an accepted bind that left the shortcut
    // without a trigger moves on to the next one.
    if (response.code != 0 || !response.error.empty()) {
        set_state(State::failed, response.error.empty()
                                      ? "The desktop refused the shortcut (response " +
                                            std::to_string(response.code) + ")"
                                      : "Binding the shortcut failed: " + response.error);
        return;
    }
    GVariantPtr shortcuts(g_variant_lookup_value(response.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    binding_.trigger_description = shortcuts ? assigned_description(shortcuts.get()) : "";
    if (!binding_.trigger_description.empty()) {
        set_state(State::bound);
        return;
    }
    logging::get("hotkey")->info("The desktop left {} unassigned", binding_.trigger);
    // A session can bind its shortcuts only once, so each trigger needs a new one. With two
    // triggers, attempt_ 0 goes on to 1; then 1 + 1 < 2 is false and the state becomes unassigned.
    if (attempt_ + 1 < triggers_.size()) {
        end_session();
        ++attempt_;
        create_session();
        return;
    }
    // The last session stays: the user can still assign a trigger to it in
    // the desktop's settings, which ShortcutsChanged then reports.
    set_state(State::unassigned);
}

// Finds our shortcut in a list from the portal and copies its trigger text. Empty means it is not
// listed or has no trigger, which both callers take as unassigned.
std::string PortalGlobalShortcuts::assigned_description(GVariant* shortcuts) const {
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    std::string description;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        // Each step of the iteration hands out a new reference to the properties; text points into
        // them, so it is copied before this releases them.
        const GVariantPtr owned(properties);
        const char* text = nullptr;
        if (std::string(id) == PUSH_TO_TALK_SHORTCUT_ID &&
            g_variant_lookup(properties, "trigger_description", "&s", &text)) {
            description = text;
        }
    }
    return description;
}

void PortalGlobalShortcuts::end_session() {
    if (connection_) close_portal_session(connection_.get(), session_);
    // Clearing the handle also makes handle_signal drop late signals of the old session, including
    // the Closed that may follow our own Close.
    session_.clear();
}

void PortalGlobalShortcuts::set_state(State state, std::string error) {
    binding_.state = state;
    // Overwrites the error of the previous state, so on_binding gets a state and an error that
    // belong together.
    binding_.error = std::move(error);
    if (!binding_.error.empty()) logging::get("hotkey")->warn(binding_.error);
    if (callbacks_.on_binding) callbacks_.on_binding(binding_);
}

void PortalGlobalShortcuts::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                                      const gchar* signal, GVariant* parameters, gpointer self) {
    try {
        static_cast<PortalGlobalShortcuts*>(self)->handle_signal(path, interface, signal, parameters);
    } catch (...) {
        log_callback_failure("Global shortcut signal", std::current_exception());
    }
}

void PortalGlobalShortcuts::handle_signal(const std::string& path, const std::string& interface,
                                          const std::string& signal, GVariant* parameters) {
    if (session_.empty()) return;
    if (interface == "org.freedesktop.portal.Session" && signal == "Closed") {
        if (path != session_) return;
        // Cleared before the callbacks run: if one of them calls bind(), end_session then finds no
        // handle and sends no Close for a session already gone.
        session_.clear();
        release();
        set_state(State::failed, "The desktop closed the shortcuts session");
        return;
    }
    if (interface != INTERFACE) return;
    if (signal == "ShortcutsChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
        const char* session = nullptr;
        GVariant* shortcuts = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
        const GVariantPtr owned(shortcuts);
        if (session_ != session) return;
        // Covers triggers assigned, changed or removed in the desktop's settings after binding, so
        // the state can go from unassigned to bound and back.
        binding_.trigger_description = assigned_description(shortcuts);
        set_state(binding_.trigger_description.empty() ? State::unassigned : State::bound);
        return;
    }
    if ((signal != "Activated" && signal != "Deactivated") ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return;
    }
    const char* session = nullptr;
    const char* id = nullptr;
    // The & formats borrow strings from parameters, valid during this call; the two null pointers
    // skip the timestamp and the options.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (session_ != session || std::string(id) != PUSH_TO_TALK_SHORTCUT_ID) return;
    if (signal == "Activated") {
        press();
    } else {
        release();
    }
}

void PortalGlobalShortcuts::press() {
    // Comes before the held_ check so that each repeated Activated starts the wait anew; otherwise
    // a long hold would be cut off.
    arm_release_timeout();
    // Auto-repeat sends Activated again while the key is held; each one only
    // shows that the hold goes on.
    if (held_) return;
    held_ = true;
    if (callbacks_.on_press) callbacks_.on_press();
}

void PortalGlobalShortcuts::release() {
    cancel_release_timeout();
    // bind, a closed session, Deactivated and the timer all end up here; held_ lets on_release run
    // only once for each press.
    if (!held_) return;
    held_ = false;
    if (callbacks_.on_release) callbacks_.on_release();
}

void PortalGlobalShortcuts::arm_release_timeout() {
    cancel_release_timeout();
    // Cancelled first, so at most one timer exists. Seconds become milliseconds: 1.5 gives 1500.
    // Our reference is kept next to the context's own, for cancel_release_timeout to use.
    release_timeout_ = g_timeout_source_new(static_cast<guint>(options_.missing_release_timeout_s * 1000));
    g_source_set_callback(release_timeout_, &PortalGlobalShortcuts::on_release_timeout, this, nullptr);
    g_source_attach(release_timeout_, context_.get());
}

void PortalGlobalShortcuts::cancel_release_timeout() {
    if (!release_timeout_) return;
    g_source_destroy(release_timeout_);
    g_source_unref(release_timeout_);
    release_timeout_ = nullptr;
}

gboolean PortalGlobalShortcuts::on_release_timeout(gpointer data) {
    auto* self = static_cast<PortalGlobalShortcuts*>(data);
    try {
        logging::get("hotkey")->warn("No release of the shortcut within {} s; ending the hold",
                                        self->options_.missing_release_timeout_s);
        // This destroys the very source being dispatched and drops our reference to it. GLib holds
        // its own during the dispatch, and removing a destroyed source again does nothing.
        self->release();
    } catch (...) {
        log_callback_failure("Shortcut release timeout", std::current_exception());
    }
    return G_SOURCE_REMOVE;
}

}  // namespace tesk::platform::linux_desktop
