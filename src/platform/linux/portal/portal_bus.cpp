/*
 * Opens private D-Bus connections and runs desktop portal calls whose real answer arrives later as
 * a signal. PortalRequests::call subscribes to the expected Request path, sends the method call
 * and keeps a Pending in pending_. on_reply deals with a failed call or a different path,
 * on_response unpacks the answer, and both end in finish, which runs the handler. The finished
 * flag of a Pending settles which of reply, signal and destruction came first. Handlers run only
 * while the main context is iterated, by the application's loop or by wait_all.
 */
#include "platform/linux/portal/portal_bus.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr int CALL_TIMEOUT_MS = 10000;

// g_variant_new returns a floating reference; sinking it gives the caller a full one, which
// GVariantPtr can own.
GVariant* empty_results() { return g_variant_ref_sink(g_variant_new("a{sv}", nullptr)); }

}  // namespace

GObjectPtr<GDBusConnection> open_private_bus(const std::string& address, std::string& error) {
    GError* raw_error = nullptr;
    GCharPtr session_address;
    if (address.empty()) {
        session_address.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
        if (!session_address) {
            GErrorPtr owned(raw_error);
            error = owned ? owned->message : "no session bus";
            return nullptr;
        }
    }
    const char* target = address.empty() ? session_address.get() : address.c_str();
    // A connection made from an address is not shared with other users in the process, as one from
    // g_bus_get would be. MESSAGE_BUS_CONNECTION makes GIO say Hello to the bus, which assigns the
    // unique name that portal_object_path reads.
    GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        target,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    if (!connection) {
        GErrorPtr owned(raw_error);
        error = owned ? owned->message : "cannot connect to the bus";
    }
    return connection;
}

std::string new_portal_token() {
    static std::atomic<unsigned> counter{0};
    // The random part keeps two processes of ours (an old one quitting, a new
    // one starting) from ever naming the same object.
    static const unsigned process_part = std::random_device{}() % 1000000;
    // Letters, digits and underscores only, as an object path element demands. The counter is
    // raised first, so with a process part of 4821 the first token is tesk_4821_1.
    return "tesk_" + std::to_string(process_part) + "_" + std::to_string(++counter);
}

std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(connection);
    // The portal builds the path from the caller's unique name in the same way, so both sides must
    // agree exactly: for ":1.42", kind "request" and token "tesk_4821_1" the path ends in
    // /request/1_42/tesk_4821_1.
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(PORTAL_OBJECT_PATH) + "/" + kind + "/" + sender + "/" + token;
}

std::uint32_t portal_interface_version(GDBusConnection* connection, const char* interface) {
    GError* raw_error = nullptr;
    // Blocks the calling thread for up to CALL_TIMEOUT_MS. GIO checks the reply against (v), so
    // the unpacking below can rely on its shape.
    GVariantPtr reply(g_dbus_connection_call_sync(connection, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH,
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!reply) return 0;
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    const GVariantPtr value(raw_value);
    // The variant may hold any type, and reading it as the wrong one is a GLib error, so anything
    // but a uint32 counts as not offered.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return 0;
    return g_variant_get_uint32(value.get());
}

void register_with_portal(GDBusConnection* connection) {
    constexpr const char* REGISTRY = "org.freedesktop.host.portal.Registry";
    // Version 0 means there is no registry to call. A failed registration is only logged, and the
    // connection stays usable.
    if (portal_interface_version(connection, REGISTRY) == 0) return;
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, REGISTRY,
                                                  "Register", g_variant_new("(sa{sv})", "tesk", nullptr), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!reply) logging::get("app")->warn("The desktop portal did not register Tesk: {}", error->message);
}

void close_portal_session(GDBusConnection* connection, const std::string& session_handle) {
    if (session_handle.empty() || g_dbus_connection_is_closed(connection)) return;
    // Without a callback nobody waits for the reply, and the message is merely queued here. A
    // caller about to close the connection must flush it first.
    g_dbus_connection_call(connection, PORTAL_BUS_NAME, session_handle.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr,
                           nullptr);
}

std::string session_handle_of(GVariant* results) {
    const char* handle = nullptr;
    if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
        g_variant_lookup(results, "session_handle", "&o", &handle)) {
        // The handle points into results; returning a std::string copies it, so it may outlive
        // them.
        return handle;
    }
    return "";
}

// One call in flight. pending_ holds one reference and the reply callback another, while the
// signal subscription has only a raw pointer. owner may be used only while finished is false,
// since the owner's destructor sets the flag.
struct PortalRequests::Pending {
    PortalRequests* owner;
    std::function<void(PortalResponse)> done;
    std::string path;
    guint subscription = 0;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    bool finished = false;
};

PortalRequests::PortalRequests(GDBusConnection* connection)
    : connection_(connection), context_(g_main_context_ref_thread_default()) {}

PortalRequests::~PortalRequests() {
    for (const auto& pending : pending_) {
        // Set before cancelling: a cancelled call still reaches on_reply later, on the main
        // context, and must then find the flag and leave the destroyed owner alone.
        pending->finished = true;
        if (pending->subscription) g_dbus_connection_signal_unsubscribe(connection_, pending->subscription);
        g_cancellable_cancel(pending->cancellable.get());
    }
}

void PortalRequests::call(const char* interface, const char* method, GVariant* parameters, const std::string& token,
                          std::function<void(PortalResponse)> done) {
    auto pending = std::make_shared<Pending>();
    pending->owner = this;
    pending->done = std::move(done);
    pending_.push_back(pending);
    // Subscribed before calling: the answer may come before the reply.
    subscribe(*pending, portal_object_path(connection_, "request", token));
    // The callback gets a heap-allocated shared_ptr of its own, so the Pending survives until GIO
    // has reported the call's end, even if it has left pending_ by then.
    g_dbus_connection_call(connection_, PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, interface, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                           pending->cancellable.get(), &PortalRequests::on_reply,
                           new std::shared_ptr<Pending>(pending));
}

void PortalRequests::subscribe(Pending& pending, const std::string& path) {
    // A Pending listens on one path at a time; the old subscription goes before its id is
    // overwritten, or it could not be removed any more.
    if (pending.subscription) g_dbus_connection_signal_unsubscribe(connection_, pending.subscription);
    pending.path = path;
    pending.subscription = g_dbus_connection_signal_subscribe(
        connection_, PORTAL_BUS_NAME, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        &PortalRequests::on_response, &pending, nullptr);
}

void PortalRequests::on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the reference that call() handed over and frees it on every way out.
    const std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    Pending& pending = **holder;
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (pending.finished) return;  // dropped with its owner, or already answered
    try {
        if (!reply) {
            PortalResponse response;
            response.error = error ? error->message : "the portal did not answer";
            response.results.reset(empty_results());
            pending.owner->finish(pending, std::move(response));
            return;
        }
        const char* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        // A portal that ignores handle_token answers on a path of its own.
        if (pending.path != path) pending.owner->subscribe(pending, path);
    } catch (...) {
        log_callback_failure("Portal reply", std::current_exception());
    }
}

void PortalRequests::on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    auto& pending = *static_cast<Pending*>(data);
    if (pending.finished) return;
    try {
        PortalResponse response;
        // The signal's type is checked before unpacking, because g_variant_get needs a format that
        // fits. A malformed answer keeps the default code 2 and gets an error, so it cannot pass
        // for success.
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            GVariant* results = nullptr;
            // The @ format yields a new reference to the dictionary, which results then owns.
            g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
            response.results.reset(results);
        } else {
            response.error = "malformed portal response";
            response.results.reset(empty_results());
        }
        pending.owner->finish(pending, std::move(response));
    } catch (...) {
        log_callback_failure("Portal response", std::current_exception());
    }
}

void PortalRequests::finish(Pending& pending, PortalResponse response) {
    // Set first, so that a reply or signal arriving after this is ignored and the handler cannot
    // run twice.
    pending.finished = true;
    if (pending.subscription) g_dbus_connection_signal_unsubscribe(connection_, pending.subscription);
    pending.subscription = 0;
    // Kept alive until done has run: done may start the next call, which
    // adds to pending_, or destroy this owner.
    std::shared_ptr<Pending> keep;
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&pending](const auto& item) { return item.get() == &pending; });
    if (it != pending_.end()) {
        keep = *it;
        pending_.erase(it);
    }
    // Moved into a local, so the function object lives through its own call even if that destroys
    // this owner. No member may be touched after the call.
    auto done = std::move(pending.done);
    try {
        if (done) done(std::move(response));
    } catch (...) {
        log_callback_failure("Portal response handler", std::current_exception());
    }
}

bool PortalRequests::wait_all(double timeout_s) {
    // A handler that starts another call adds to pending_ before control returns here, so a chain
    // of calls is waited for as a whole, within one timeout.
    return iterate_until(context_.get(), [this] { return pending_.empty(); }, timeout_s);
}

bool iterate_until(GMainContext* context, const std::function<bool()>& finished, double timeout_s) {
    if (finished()) return true;
    bool timed_out = false;
    // Seconds become whole milliseconds: 0.25 gives 250. The timeout is a source on the same
    // context, because the blocking iteration below wakes only for events there.
    GSource* timeout = g_timeout_source_new(static_cast<guint>(timeout_s * 1000));
    g_source_set_callback(
        timeout,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context);
    while (!finished() && !timed_out) g_main_context_iteration(context, TRUE);
    // Must go before timed_out leaves scope, since the callback writes to that local through a raw
    // pointer.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    // Asked again instead of returning !timed_out: a condition met in the same iteration as the
    // timeout still counts as success.
    return finished();
}

}  // namespace tesk::platform::linux_desktop
