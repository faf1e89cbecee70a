#pragma once
// What the stand-ins for the desktop portal's interfaces share: a connection
// to a private bus that owns org.freedesktop.portal.Desktop, the interface
// object at the portal's path, session objects, and the Request objects'
// Response signals, named as the real portal names them for each client.
// Used on the thread whose main context serves the stand-in.

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tesk::testing {

inline constexpr const char* PORTAL_OBJECT_PATH = "/org/freedesktop/portal/desktop";

// The string `key` of an a{sv} of options; empty when absent.
std::string portal_option(GVariant* options, const char* key);

class PortalStandIn {
  public:
    // `xml` describes the portal interface first and org.freedesktop.portal.Session
    // second; `vtable` serves the first at the portal's path. Throws
    // std::runtime_error when the bus cannot be reached or the name is taken.
    PortalStandIn(const std::string& bus_address, const char* xml, const GDBusInterfaceVTable& vtable,
                  gpointer user_data);
    ~PortalStandIn();
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    GDBusConnection* connection() const { return connection_; }

    // The Request object a call's "handle_token" option names for `sender`.
    static std::string request_path(const std::string& sender, GVariant* options);
    // Serves a session object at the path the "session_handle_token" option
    // names for `sender`, and returns that path.
    std::string add_session(const std::string& sender, GVariant* options, const GDBusInterfaceVTable& vtable,
                            gpointer user_data);
    // The Response signal of a request: 0 success, 1 cancelled, 2 other.
    void respond(const std::string& sender, const std::string& request_path, std::uint32_t code,
                 GVariant* results) const;

  private:
    void close();

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> registrations_;
};

}  // namespace tesk::testing
