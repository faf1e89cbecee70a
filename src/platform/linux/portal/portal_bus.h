#pragma once
// What every desktop-portal client here shares: a D-Bus connection of its
// own, the tokens that name Request and Session objects, and calls whose
// answer comes later as the Response signal of a Request object. A
// PortalRequests delivers its answers on the GLib main context that was the
// thread's default when the call was made; use it from that context's thread.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {

inline constexpr const char* PORTAL_BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_OBJECT_PATH = "/org/freedesktop/portal/desktop";

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value) g_variant_unref(value);
    }
};
// Owns one (non-floating) reference to a GVariant.
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* context) const {
        if (context) g_main_context_unref(context);
    }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// Opens a connection of our own to the bus at `address` ("" for the session
// bus), so that what a client sets up (sessions, subscriptions, exported
// objects) ends with it. Returns null and sets `error` when it fails.
GObjectPtr<GDBusConnection> open_private_bus(const std::string& address, std::string& error);

// A fresh token for handle_token or session_handle_token: a valid object
// path element, unique in this process.
std::string new_portal_token();

// The object path the portal gives a Request ("request") or Session
// ("session") that this connection named with `token`.
std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token);

// The version property of a portal interface; 0 when the interface is not
// offered or the portal does not answer.
std::uint32_t portal_interface_version(GDBusConnection* connection, const char* interface);

// Tells the portal which application this connection is, where it offers
// the host registry (xdg-desktop-portal 1.19 and later): a program not
// started from its desktop entry is otherwise nameless there, and GNOME
// keeps a shortcut or a permission only for a named application. The id is
// the desktop entry's name. Must come before any other portal call on the
// connection; without the registry it does nothing.
void register_with_portal(GDBusConnection* connection);

// Asks the portal to close a session; failures are ignored (the session ends
// with the connection anyway).
void close_portal_session(GDBusConnection* connection, const std::string& session_handle);

// A session handle from a CreateSession response ("session_handle", which
// portals send as a string and some as an object path); "" when missing.
std::string session_handle_of(GVariant* results);

// The answer to a Request: `code` 0 is success, 1 cancelled by the user, 2
// ended otherwise. A call that failed before any answer (no portal, bad
// arguments) gives code 2 with `error` set.
struct PortalResponse {
    std::uint32_t code = 2;
    GVariantPtr results;  // a{sv}, never null
    std::string error;
};

class PortalRequests {
  public:
    explicit PortalRequests(GDBusConnection* connection);
    // Pending calls are dropped: their handlers are never called.
    ~PortalRequests();
    PortalRequests(const PortalRequests&) = delete;
    PortalRequests& operator=(const PortalRequests&) = delete;

    // Calls `method` of `interface` on the portal with `parameters` (a
    // floating tuple whose options carry handle_token = `token`) and calls
    // `done` once with the answer. Exceptions from `done` are logged.
    void call(const char* interface, const char* method, GVariant* parameters, const std::string& token,
              std::function<void(PortalResponse)> done);

    // Calls done's until no call is pending or `timeout_s` has passed, by
    // iterating the thread-default context. Returns false on the timeout.
    bool wait_all(double timeout_s);

  private:
    struct Pending;
    static void on_reply(GObject* source, GAsyncResult* result, gpointer pending);
    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer pending);
    void subscribe(Pending& pending, const std::string& path);
    void finish(Pending& pending, PortalResponse response);

    GDBusConnection* const connection_;
    GMainContextPtr context_;  // where answers are delivered
    std::vector<std::shared_ptr<Pending>> pending_;
};

// Makes `context` the thread's default while it lives, so that the calls and
// subscriptions made meanwhile answer there.
class ThreadDefaultContext {
  public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

  private:
    GMainContext* const context_;
};

// Iterates `context` until `finished()` is true or `timeout_s` has passed.
// Returns finished().
bool iterate_until(GMainContext* context, const std::function<bool()>& finished, double timeout_s);

}  // namespace tesk::platform::linux_desktop
