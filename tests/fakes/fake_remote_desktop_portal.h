#pragma once
// A stand-in for the desktop portal's RemoteDesktop interface (version 1) on
// a private bus, for Mutter sessions, where the real portal asks the user in
// a dialog that no test can accept. It answers CreateSession, SelectDevices
// and Start through Request objects' Response signals as the real portal
// does, and instead of asking opens a session of Mutter's own RemoteDesktop
// D-Bus API, through which it delivers the keys: the compositor path the
// real portal takes. Like the real one it does nothing about the key Mutter
// swallows after a session starts. Served on a thread of its own.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/portal_stand_in.h"

namespace tesk::testing {

class FakeRemoteDesktopPortal {
  public:
    // Throws std::runtime_error when it cannot own the portal's name.
    explicit FakeRemoteDesktopPortal(const std::string& bus_address);
    ~FakeRemoteDesktopPortal();
    FakeRemoteDesktopPortal(const FakeRemoteDesktopPortal&) = delete;
    FakeRemoteDesktopPortal& operator=(const FakeRemoteDesktopPortal&) = delete;

    // The response code Start answers with from now on (0 allowed, 1 the user
    // cancelled, 2 refused).
    void set_start_response(std::uint32_t code);

    struct Key {
        std::uint32_t keysym;
        bool pressed;
    };
    // Every key a client sent, in order.
    std::vector<Key> keys() const;
    // How many sessions were started (each would have asked the user).
    int started_sessions() const;

  private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer);
    void handle(const std::string& sender, const std::string& path, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation);
    // Mutter's session for a portal session, started on Start.
    std::string start_mutter_session(std::string& error);
    bool call_mutter(const std::string& session, const char* method, GVariant* parameters, std::string& error);

    // The serving thread's.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<PortalStandIn> portal_;
    std::vector<std::pair<std::string, std::string>> sessions_;  // portal session, Mutter's session

    mutable std::mutex mutex_;  // guards what tests read and set
    std::uint32_t start_response_ = 0;
    std::vector<Key> keys_;
    int started_ = 0;

    std::string startup_error_;
    std::thread thread_;
};

}  // namespace tesk::testing
