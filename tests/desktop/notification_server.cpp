/*
 * Plays a desktop's notification daemon on a thread with its own GLib main context. The
 * constructor starts serve() there and waits up to ten seconds for it to win or lose the bus name,
 * which serving() then reports. on_call() runs on that thread and appends to a list that shown()
 * copies out for the test, with one mutex guarding the list and both flags. The destructor stops
 * the loop and joins the thread, which closes the connection on its way out.
 */
#include "notification_server.h"

#include <chrono>

namespace tesk::testing {
namespace {

// GDBus checks incoming calls against these signatures before on_call() sees them, so the child
// indexes and formats used there must match the order and types here.
const char* const INTERFACE_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// The thread may enter serve() before this body runs. That works because thread_ is the last
// member declared: the mutex, flags and pointers are already initialised.
NotificationServer::NotificationServer() : thread_([this] { serve(); }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(mutex_);
            if (ready_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NotificationServer::~NotificationServer() {
    // The constructor may have given up while serve() was still connecting, so this waits without
    // a limit: context_ and loop_ may be read only once ready_ was seen true under the mutex.
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (ready_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Runs inside the loop, so it cannot come before the loop starts.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

bool NotificationServer::serving() const {
    std::lock_guard guard(mutex_);
    return serving_;
}

std::vector<ShownNotification> NotificationServer::shown() const {
    std::lock_guard guard(mutex_);
    return shown_;
}

void NotificationServer::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // "&s" borrows the string from `parameters`; push_back below makes the copies that outlive
        // the call.
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 1, "u", &replaces);
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        guint32 id = 0;
        {
            std::lock_guard guard(self->mutex_);
            self->shown_.push_back({app, summary, body});
            // The size after the push is the id, so the first notification gets 1 and the third 3,
            // never the zero that the protocol rules out.
            id = static_cast<guint32>(self->shown_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tesk", "1", "1.2"));
    } else {
        // CloseNotification ends here: it declares no output, and a null value sends an empty
        // reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void NotificationServer::serve() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (error) g_error_free(error);
    bool owned = false;
    if (bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that finds the name owned also
        // finds the object.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // With queueing refused, a name held by another daemon gives 3 here, and serving()
            // stays false.
            owned = result == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    {
        std::lock_guard guard(mutex_);
        serving_ = owned;
        ready_ = true;
    }
    // Runs even without a bus, since the destructor needs a live loop to quit.
    g_main_loop_run(loop_);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

}  // namespace tesk::testing
