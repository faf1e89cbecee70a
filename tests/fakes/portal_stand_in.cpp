#include "fakes/portal_stand_in.h"

#include <algorithm>
#include <stdexcept>

namespace tesk::testing {
namespace {

// The portal's path element for a client: ":1.42" becomes "1_42".
std::string sender_element(std::string sender) {
    // D-Bus path elements may hold just letters, digits and underscores, so the colon and the dots
    // of a bus name have to go.
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

}  // namespace

std::string portal_option(GVariant* options, const char* key) {
    const char* value = nullptr;
    // "&s" lends a pointer into the variant, and the returned std::string copies it. An option of
    // another type than string counts as absent.
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

PortalStandIn::PortalStandIn(const std::string& bus_address, const char* xml, const GDBusInterfaceVTable& vtable,
                             gpointer user_data) {
    GError* error = nullptr;
    // The message-bus flag makes GDBus say Hello to the daemon and obtain a unique name, which the
    // bus requires before other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("portal stand-in: " + message);
    }
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Registered before the name is requested, so a client that sees the name appear already finds
    // the object.
    registrations_.push_back(g_dbus_connection_register_object(connection_, PORTAL_OBJECT_PATH, node_->interfaces[0],
                                                               &vtable, user_data, nullptr, nullptr));
    // Flag 4 asks not to be queued, so a name that is already held is refused at once instead of
    // being granted later.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    // Stays 0 when the call fails and returns null, so a failed call and a refusal both end in the
    // throw below; 1 means this connection now owns the name.
    std::uint32_t result = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
    }
    if (result != 1) {
        // The destructor does not run when a constructor throws, so the connection and node are
        // released here.
        close();
        throw std::runtime_error("portal stand-in: cannot own org.freedesktop.portal.Desktop");
    }
}

PortalStandIn::~PortalStandIn() { close(); }

// Objects are unregistered while the connection still exists. The list and pointers are cleared as
// they are released, so a repeated call does nothing.
void PortalStandIn::close() {
    for (const guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    registrations_.clear();
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (node_) {
        g_dbus_node_info_unref(node_);
        node_ = nullptr;
    }
}

std::string PortalStandIn::request_path(const std::string& sender, GVariant* options) {
    // Sender ":1.42" with the token "t1" gives "/org/freedesktop/portal/desktop/request/1_42/t1".
    return std::string(PORTAL_OBJECT_PATH) + "/request/" + sender_element(sender) + "/" +
           portal_option(options, "handle_token");
}

std::string PortalStandIn::add_session(const std::string& sender, GVariant* options,
                                       const GDBusInterfaceVTable& vtable, gpointer user_data) {
    const std::string path = std::string(PORTAL_OBJECT_PATH) + "/session/" + sender_element(sender) + "/" +
                             portal_option(options, "session_handle_token");
    // The session stays registered until close(), because its id is kept with the others.
    registrations_.push_back(g_dbus_connection_register_object(connection_, path.c_str(), node_->interfaces[1],
                                                               &vtable, user_data, nullptr, nullptr));
    return path;
}

void PortalStandIn::respond(const std::string& sender, const std::string& request_path, std::uint32_t code,
                            GVariant* results) const {
    // Addressed to the sender alone, not broadcast. "@a{sv}" takes results as a ready-made
    // variant, so it must have exactly that type; a floating reference is consumed.
    g_dbus_connection_emit_signal(connection_, sender.c_str(), request_path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

}  // namespace tesk::testing
