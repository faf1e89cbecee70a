#include "fakes/fake_shortcuts_portal.h"

#include <algorithm>
#include <stdexcept>

namespace tesk::testing {
namespace {

constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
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

// The portal's path element for a client: ":1.42" becomes "1_42".
std::string sender_element(std::string sender) {
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

std::string option(GVariant* options, const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

}  // namespace

FakeShortcutsPortal::FakeShortcutsPortal(const std::string& bus_address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake portal: " + message);
    }
    node_ = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeShortcutsPortal::on_call, &FakeShortcutsPortal::on_get_property,
                                                nullptr, {}};
    registrations_.push_back(
        g_dbus_connection_register_object(connection_, OBJECT_PATH, node_->interfaces[0], &vtable, this, nullptr, nullptr));
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    std::uint32_t result = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
    }
    if (result != 1) throw std::runtime_error("fake portal: cannot own org.freedesktop.portal.Desktop");
}

FakeShortcutsPortal::~FakeShortcutsPortal() {
    for (const guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
}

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
        self->closed_.insert(path);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void FakeShortcutsPortal::create_session(const std::string& sender, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string request = std::string(OBJECT_PATH) + "/request/" + sender_element(sender) + "/" +
                                option(options, "handle_token");
    const std::string session = std::string(OBJECT_PATH) + "/session/" + sender_element(sender) + "/" +
                                option(options, "session_handle_token");
    g_variant_unref(options);
    static const GDBusInterfaceVTable vtable = {&FakeShortcutsPortal::on_call, nullptr, nullptr, {}};
    registrations_.push_back(g_dbus_connection_register_object(connection_, session.c_str(), node_->interfaces[1],
                                                               &vtable, this, nullptr, nullptr));
    sessions_.push_back(session);
    session_owners_.push_back(sender);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // A string, not an object path, as the real portal sends it.
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    respond(sender, request, 0, g_variant_builder_end(&results));
}

void FakeShortcutsPortal::bind_shortcuts(const std::string& sender, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    const char* session = nullptr;
    GVariantIter* shortcuts = nullptr;
    const char* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
    const std::string request = std::string(OBJECT_PATH) + "/request/" + sender_element(sender) + "/" +
                                option(options, "handle_token");
    g_variant_unref(options);
    GVariantBuilder bound;
    g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
    const char* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &properties)) {
        const Bind bind{session, id, option(properties, "description"), option(properties, "preferred_trigger")};
        g_variant_unref(properties);
        binds_.push_back(bind);
        GVariantBuilder described;
        g_variant_builder_init(&described, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&described, "{sv}", "description", g_variant_new_string(bind.description.c_str()));
        // Like KDE: a trigger that another program holds is not assigned, and
        // the shortcut comes back without a trigger description.
        if (!taken_triggers.count(bind.preferred_trigger)) {
            g_variant_builder_add(&described, "{sv}", "trigger_description",
                                  g_variant_new_string(("Press " + bind.preferred_trigger).c_str()));
        }
        g_variant_builder_add(&bound, "(sa{sv})", id, &described);
    }
    g_variant_iter_free(shortcuts);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
    respond(sender, request, bind_response, g_variant_builder_end(&results));
}

void FakeShortcutsPortal::respond(const std::string& sender, const std::string& request_path, std::uint32_t code,
                                  GVariant* results) {
    g_dbus_connection_emit_signal(connection_, sender.c_str(), request_path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakeShortcutsPortal::emit(const std::string& session, const char* signal, GVariant* parameters) {
    const auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it == sessions_.end()) throw std::runtime_error("fake portal: no session " + session);
    const std::string& owner = session_owners_[it - sessions_.begin()];
    const bool closed = std::string(signal) == "Closed";
    g_dbus_connection_emit_signal(connection_, owner.c_str(), closed ? session.c_str() : OBJECT_PATH,
                                  closed ? "org.freedesktop.portal.Session" : "org.freedesktop.portal.GlobalShortcuts",
                                  signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void FakeShortcutsPortal::activate(const std::string& session, const std::string& shortcut_id) {
    emit(session, "Activated", g_variant_new("(osta{sv})", session.c_str(), shortcut_id.c_str(), 0ull, nullptr));
}

void FakeShortcutsPortal::deactivate(const std::string& session, const std::string& shortcut_id) {
    emit(session, "Deactivated", g_variant_new("(osta{sv})", session.c_str(), shortcut_id.c_str(), 0ull, nullptr));
}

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

void FakeShortcutsPortal::close_session(const std::string& session) {
    emit(session, "Closed", g_variant_new("(a{sv})", nullptr));
}

}  // namespace tesk::testing
