/*
 * Plays the status-area host over D-Bus, with blocking calls. DBusMenu::find turns a pid into a
 * bus name and a menu path, and the methods of the object it returns use these two strings to ask
 * the application afresh each time; nothing of the menu is cached. These calls share one session
 * connection through call(), where a failure becomes an empty pointer. StatusAreaName stands
 * apart, with a connection of its own that carries the watcher name.
 */
#include "dbus_menu.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tesk::testing {
namespace {

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Opened at the first call and kept for the rest of the process, so that the polling in find does
// not connect anew each round.
GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// Waits at most 5000 ms. An error, a timeout or a reply of another type than `reply_type` all give
// an empty pointer and the reason is dropped; a reply that does come back can therefore be
// unpacked with the matching format string. A floating `arguments` is consumed by the call.
VariantPtr call(const std::string& name, const std::string& path, const char* interface,
                const char* method, GVariant* arguments, const char* reply_type) {
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(session_bus(), name.c_str(), path.c_str(),
                                                 interface, method, arguments,
                                                 reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (error) g_error_free(error);
    return reply;
}

std::optional<std::string> name_of_process(pid_t pid) {
    auto names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "ListNames", nullptr, "(as)");
    if (!names) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    const gchar* name = nullptr;
    std::optional<std::string> found;
    while (g_variant_iter_next(iter, "&s", &name)) {
        // Only unique names such as ":1.42" are asked about; a well-known name would just lead to
        // the same connection again.
        if (name[0] != ':') continue;
        auto owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        // A connection can vanish between the listing and this question. Its pid then stays 0 and
        // does not match a real process.
        guint32 owner_pid = 0;
        if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
        if (static_cast<pid_t>(owner_pid) == pid) found = name;
    }
    g_variant_iter_free(iter);
    return found;
}

// A missing key and a value that is not a string both give "". The "&s" format lends a pointer
// into `properties`, which the returned string copies.
std::string string_property(GVariant* properties, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(properties, key, "&s", &value) ? value : "";
}

bool bool_property(GVariant* properties, const char* key, bool fallback) {
    // Must be a gboolean, which is an int: GLib writes a whole int through the pointer, more than
    // a C++ bool has room for.
    gboolean value = fallback;
    return g_variant_lookup(properties, key, "b", &value) ? value : fallback;
}

// [["Control", "q"]] as "Control+q".
std::string shortcut_property(GVariant* properties) {
    VariantPtr shortcut(g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas")));
    // Only the first key combination counts: [["Control", "Shift", "q"], ["F2"]] gives
    // "Control+Shift+q".
    if (!shortcut || g_variant_n_children(shortcut.get()) == 0) return "";
    VariantPtr keys(g_variant_get_child_value(shortcut.get(), 0));
    std::string text;
    for (gsize i = 0; i < g_variant_n_children(keys.get()); ++i) {
        VariantPtr key(g_variant_get_child_value(keys.get(), i));
        text += (text.empty() ? "" : "+") + std::string(g_variant_get_string(key.get(), nullptr));
    }
    return text;
}

}  // namespace

StatusAreaName::StatusAreaName() {
    GError* error = nullptr;
    // A private connection: the name goes when it closes.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        const std::string message = error ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        // The destructor does not run for an object whose constructor throws, so the connection is
        // released here.
        g_object_unref(bus);
        throw std::runtime_error("cannot own org.kde.StatusNotifierWatcher");
    }
    connection_ = bus;
}

StatusAreaName::~StatusAreaName() {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(connection_), nullptr, nullptr);
    g_object_unref(connection_);
}

// Tries every 100 ms, because the process may join the bus well before it exports its item; both
// steps are repeated each round. The clock is read before a try, so a timeout of 0 returns nullopt
// without looking.
std::optional<DBusMenu> DBusMenu::find(pid_t pid, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto name = name_of_process(pid)) {
            auto menu =
                call(*name, "/org/ayatana/NotificationItem/tesk", "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
            if (menu) {
                VariantPtr path;
                GVariant* inner = nullptr;
                // Unpacking "v" hands over a new reference to the value inside, which `path` then
                // owns.
                g_variant_get(menu.get(), "(v)", &inner);
                path.reset(inner);
                DBusMenu found;
                found.bus_name_ = *name;
                found.menu_path_ = g_variant_get_string(path.get(), nullptr);
                return found;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::vector<DBusMenuEntry> DBusMenu::entries() const {
    std::vector<DBusMenuEntry> entries;
    const char* no_properties[] = {nullptr};
    // Asks from the root item, 0, with no depth limit (-1) and an empty name list, which in
    // dbusmenu means all properties. The reply is a revision number and then the root node as id,
    // properties and children, hence child 1 of the reply and child 2 of the root below. Children
    // of the entries themselves are not read.
    auto layout = call(bus_name_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    if (!layout) return entries;
    VariantPtr root(g_variant_get_child_value(layout.get(), 1));
    VariantPtr children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        // The children array holds variants, so each node has to be taken out of its box before
        // its id and properties can be read.
        VariantPtr boxed(g_variant_get_child_value(children.get(), i));
        VariantPtr child(g_variant_get_variant(boxed.get()));
        DBusMenuEntry entry;
        VariantPtr id(g_variant_get_child_value(child.get(), 0));
        entry.id = g_variant_get_int32(id.get());
        VariantPtr properties(g_variant_get_child_value(child.get(), 1));
        if (string_property(properties.get(), "type") != "separator") {
            entry.label = string_property(properties.get(), "label");
        }
        // An application may leave out properties that have their default value, and dbusmenu's
        // default for both of these is true.
        entry.visible = bool_property(properties.get(), "visible", true);
        entry.enabled = bool_property(properties.get(), "enabled", true);
        entry.shortcut = shortcut_property(properties.get());
        entries.push_back(entry);
    }
    return entries;
}

std::string DBusMenu::icon_name() const {
    auto reply = call(bus_name_, "/org/ayatana/NotificationItem/tesk", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"), "(v)");
    if (!reply) return "";
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    // A value of another type gives "", the same as a failed call.
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr) : "";
}

// Reads the layout again, so the id sent is a current one. The first entry whose label matches
// exactly is clicked, whether or not it is visible or enabled. The result is also false when the
// application does not answer the event; true means it replied, not that the action has finished.
bool DBusMenu::click(const std::string& label) const {
    for (const auto& entry : entries()) {
        if (entry.label != label) continue;
        auto reply =
            call(bus_name_, menu_path_, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        return reply != nullptr;
    }
    return false;
}

}  // namespace tesk::testing
