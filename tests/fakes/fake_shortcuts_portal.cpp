/*
 * Plays the GlobalShortcuts portal: it hands out sessions, records the shortcuts clients bind, and
 * lets a test send the signals a desktop would. Method calls enter through on_call, and outcomes
 * leave as responses on a request path derived from the caller and its options. Signals all go
 * through emit(), which finds the client that owns the session. The records are shared by handlers
 * and test-side methods without a lock here, so both belong on one thread.
 */
#include "fakes/fake_shortcuts_portal.h"

#include <algorithm>
#include <stdexcept>

namespace tesk::testing {
namespace {

constexpr const char* XML = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

}  // namespace

// One table serves all instances, as the instance itself travels as user data and on_call casts it
// back.
const GDBusInterfaceVTable& FakeShortcutsPortal::vtable() {
    static const GDBusInterfaceVTable served = {&FakeShortcutsPortal::on_call, &FakeShortcutsPortal::on_get_property,
                                                nullptr, {}};
    return served;
}

FakeShortcutsPortal::FakeShortcutsPortal(const std::string& bus_address)
    : portal_(bus_address, XML, vtable(), this) {}

GVariant* FakeShortcutsPortal::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* name, GError**, gpointer) {
    return std::string(name) == "version" ? g_variant_new_uint32(1) : nullptr;
}

void FakeShortcutsPortal::on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer data) {
    auto* self = static_cast<FakeShortcutsPortal*>(data);
    const std::string name = method;
    if (name == "CreateSession") {
        self->create_session(sender, parameters, invocation);
    } else if (name == "BindShortcuts") {
        self->bind_shortcuts(sender, parameters, invocation);
    } else if (name == "Close") {
        // Only noted: the session stays in sessions_, so the positions shared with session_owners_
        // hold and emit() still finds it.
        self->closed_.insert(path);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void FakeShortcutsPortal::create_session(const std::string& sender, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string request = PortalStandIn::request_path(sender, options);
    static const GDBusInterfaceVTable session_vtable = {&FakeShortcutsPortal::on_call, nullptr, nullptr, {}};
    const std::string session = portal_.add_session(sender, options, session_vtable, this);
    g_variant_unref(options);
    // sessions_ and session_owners_ run in parallel: the owner of the session at index i is at
    // index i. Add to both or to neither, since emit() depends on it.
    sessions_.push_back(session);
    session_owners_.push_back(sender);
    // The request path goes back as the method's reply first; the session handle follows in the
    // response sent at the end.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // A string, not an object path, as the real portal sends it.
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    portal_.respond(sender, request, 0, g_variant_builder_end(&results));
}

void FakeShortcutsPortal::bind_shortcuts(const std::string& sender, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    const char* session = nullptr;
    GVariantIter* shortcuts = nullptr;
    const char* parent = nullptr;
    GVariant* options = nullptr;
    // "&" results borrow from parameters, while the iterator and the "@" dictionary belong to this
    // function and are released below.
    g_variant_get(parameters, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
    const std::string request = PortalStandIn::request_path(sender, options);
    g_variant_unref(options);
    GVariantBuilder bound;
    g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
    const char* id = nullptr;
    GVariant* properties = nullptr;
    // g_variant_iter_next() does not release the values of the round before, so each round drops
    // its own reference to properties.
    while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &properties)) {
        const Bind bind{session, id, portal_option(properties, "description"),
                        portal_option(properties, "preferred_trigger")};
        g_variant_unref(properties);
        // Recorded whatever bind_response says, so a test can also see what was asked for in a
        // bind that gets refused.
        binds_.push_back(bind);
        GVariantBuilder described;
        g_variant_builder_init(&described, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&described, "{sv}", "description", g_variant_new_string(bind.description.c_str()));
        // Like KDE: a trigger that another program holds is not assigned, and
        // the shortcut comes back without a trigger description.
        if (!taken_triggers.count(bind.preferred_trigger)) {
            // A preferred trigger "CTRL+space" that is not in taken_triggers comes back as "Press
            // CTRL+space". If it is taken, the entry carries its description alone.
            g_variant_builder_add(&described, "{sv}", "trigger_description",
                                  g_variant_new_string(("Press " + bind.preferred_trigger).c_str()));
        }
        // Passing the inner builder for "a{sv}" also ends it, so it needs no
        // g_variant_builder_end() and must be set up anew for the next shortcut.
        g_variant_builder_add(&bound, "(sa{sv})", id, &described);
    }
    g_variant_iter_free(shortcuts);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
    // The shortcut list is sent with any response code, including one a test has set to mean
    // failure.
    portal_.respond(sender, request, bind_response, g_variant_builder_end(&results));
}

// Sends the signal to the session's owner alone, not to the whole bus. "Closed" comes from the
// session's own object and interface; other signals come from the portal object and carry the
// session path as an argument. An unknown session throws.
void FakeShortcutsPortal::emit(const std::string& session, const char* signal, GVariant* parameters) {
    const auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it == sessions_.end()) throw std::runtime_error("fake portal: no session " + session);
    const std::string& owner = session_owners_[it - sessions_.begin()];
    const bool closed = std::string(signal) == "Closed";
    g_dbus_connection_emit_signal(portal_.connection(), owner.c_str(), closed ? session.c_str() : PORTAL_OBJECT_PATH,
                                  closed ? "org.freedesktop.portal.Session" : "org.freedesktop.portal.GlobalShortcuts",
                                  signal, parameters, nullptr);
    // Waits until the signal has been written out to the bus, not until the client has handled it.
    g_dbus_connection_flush_sync(portal_.connection(), nullptr, nullptr);
}

void FakeShortcutsPortal::activate(const std::string& session, const std::string& shortcut_id) {
    // The "t" field is read as 64 bits from the variable arguments, so the zero timestamp is
    // written 0ull; a plain 0 would pass an int. The null gives empty options.
    emit(session, "Activated", g_variant_new("(osta{sv})", session.c_str(), shortcut_id.c_str(), 0ull, nullptr));
}

void FakeShortcutsPortal::deactivate(const std::string& session, const std::string& shortcut_id) {
    emit(session, "Deactivated", g_variant_new("(osta{sv})", session.c_str(), shortcut_id.c_str(), 0ull, nullptr));
}

// Reports a new trigger for the fixed id "push-to-talk", whatever ids the session has bound. The
// recorded binds keep their old values.
void FakeShortcutsPortal::change_trigger(const std::string& session, const std::string& trigger_description) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "trigger_description",
                          g_variant_new_string(trigger_description.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", "push-to-talk", &properties);
    emit(session, "ShortcutsChanged", g_variant_new("(oa(sa{sv}))", session.c_str(), &shortcuts));
}

// Plays a close from the desktop's side. It does not add to closed_, which holds the sessions that
// clients closed themselves.
void FakeShortcutsPortal::close_session(const std::string& session) {
    emit(session, "Closed", g_variant_new("(a{sv})", nullptr));
}

}  // namespace tesk::testing
