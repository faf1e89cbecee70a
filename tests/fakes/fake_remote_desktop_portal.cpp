/*
 * Serves the portal on a thread with its own GLib context and turns portal calls into calls on a
 * Mutter session. sessions_ pairs each portal session with its Mutter session, whose path stays
 * empty until Start succeeds; key events are refused before that. The D-Bus handlers run on the
 * serving thread and use sessions_ without a lock, while the values that tests set or read from
 * other threads go through mutex_.
 */
#include "fakes/fake_remote_desktop_portal.h"

#include <algorithm>
#include <future>
#include <stdexcept>

namespace tesk::testing {
namespace {

constexpr const char* MUTTER_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* MUTTER_SESSION_INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session";
// Stands both in the AvailableDeviceTypes property and in the "devices" result of Start, so the
// offer and the grant agree.
constexpr std::uint32_t DEVICE_KEYBOARD = 1;
// GDBus checks incoming arguments against these signatures before on_call runs, so handle()
// unpacks them without type checks. A signature changed here needs the matching format string
// changed there.
constexpr const char* XML = R"xml(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

}  // namespace

FakeRemoteDesktopPortal::FakeRemoteDesktopPortal(const std::string& bus_address) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, bus_address, &ready] {
        context_ = g_main_context_new();
        // GDBus dispatches to the context that is the thread's default at registration, so this
        // must come before the portal object is made. It also makes this thread the context's
        // owner until the pop, which the destructor relies on.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        static const GDBusInterfaceVTable vtable = {&FakeRemoteDesktopPortal::on_call,
                                                    &FakeRemoteDesktopPortal::on_get_property, nullptr, {}};
        try {
            portal_ = std::make_unique<PortalStandIn>(bus_address, XML, vtable, this);
        } catch (const std::exception& error) {
            startup_error_ = error.what();
        }
        // Signalled on success and failure alike, or the constructor would wait forever. It comes
        // after startup_error_ is set, so the constructor can read that string without a lock.
        // Calls that arrive before the loop runs wait in the context.
        ready.set_value();
        if (startup_error_.empty()) g_main_loop_run(loop_);
        // The portal goes on the thread that made it and while its context still exists. After a
        // failed start it is null and this does nothing.
        portal_.reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    });
    started.wait();
    if (!startup_error_.empty()) {
        // A constructor that throws gets no destructor call, and destroying a joinable std::thread
        // ends the program, so the thread is joined here first.
        thread_.join();
        throw std::runtime_error(startup_error_);
    }
}

FakeRemoteDesktopPortal::~FakeRemoteDesktopPortal() {
    // The serving thread owns the context, so the quit is queued and runs inside its loop. That
    // holds even if the loop has not begun yet; a direct g_main_loop_quit() at that moment would
    // be lost, because g_main_loop_run() sets the running flag afresh.
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

void FakeRemoteDesktopPortal::set_start_response(std::uint32_t code) {
    const std::lock_guard lock(mutex_);
    start_response_ = code;
}

std::vector<FakeRemoteDesktopPortal::Key> FakeRemoteDesktopPortal::keys() const {
    const std::lock_guard lock(mutex_);
    return keys_;
}

int FakeRemoteDesktopPortal::started_sessions() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

GVariant* FakeRemoteDesktopPortal::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                   const gchar* name, GError**, gpointer) {
    const std::string property = name;
    if (property == "version") return g_variant_new_uint32(1);
    if (property == "AvailableDeviceTypes") return g_variant_new_uint32(DEVICE_KEYBOARD);
    return nullptr;
}

// GDBus takes plain C callbacks, so the instance travels as user data. The same function serves
// the session objects, whose Close calls end up in handle() too.
void FakeRemoteDesktopPortal::on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                      gpointer self) {
    static_cast<FakeRemoteDesktopPortal*>(self)->handle(sender, path, method, parameters, invocation);
}

void FakeRemoteDesktopPortal::handle(const std::string& sender, const std::string& path, const std::string& method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "CreateSession") {
        GVariant* options = g_variant_get_child_value(parameters, 0);
        const std::string request = PortalStandIn::request_path(sender, options);
        // Session objects have no properties, hence no getter.
        static const GDBusInterfaceVTable session_vtable = {&FakeRemoteDesktopPortal::on_call, nullptr, nullptr, {}};
        const std::string session = portal_->add_session(sender, options, session_vtable, this);
        g_variant_unref(options);
        // The empty second string marks a session that exists but has not been started.
        sessions_.emplace_back(session, "");
        // The caller gets the request path as the method's reply before the outcome follows in the
        // Response signal, so the order of these two sends matters.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        portal_->respond(sender, request, 0, g_variant_builder_end(&results));
    } else if (method == "SelectDevices") {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        const std::string request = PortalStandIn::request_path(sender, options);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        // A null builder for "a{sv}" gives an empty dictionary.
        portal_->respond(sender, request, 0, g_variant_new("a{sv}", nullptr));
    } else if (method == "Start") {
        const char* session = nullptr;
        GVariant* options = nullptr;
        // The "&" strings point into parameters and are not freed, a null target skips the parent
        // window, and "@" hands over a reference that has to be dropped.
        g_variant_get(parameters, "(&o&s@a{sv})", &session, nullptr, &options);
        const std::string request = PortalStandIn::request_path(sender, options);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        std::uint32_t code = 0;
        {
            // Copies the code and lets go of the lock before the Mutter calls, which can block for
            // seconds and would otherwise hold up tests reading keys().
            const std::lock_guard lock(mutex_);
            code = start_response_;
        }
        const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                     [&](const auto& entry) { return entry.first == session; });
        std::string error;
        // Mutter is asked only when the scripted code allows it. An unknown session or a failed
        // Mutter start then turns 0 into 2. With a scripted 1, no Mutter session is opened,
        // started_ stays as it is and the client gets 1 with empty results.
        if (code == 0 && it != sessions_.end()) it->second = start_mutter_session(error);
        if (code == 0 && (it == sessions_.end() || it->second.empty())) code = 2;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (code == 0) {
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(DEVICE_KEYBOARD));
            const std::lock_guard lock(mutex_);
            ++started_;
        }
        portal_->respond(sender, request, code, g_variant_builder_end(&results));
    } else if (method == "NotifyKeyboardKeysym") {
        const char* session = nullptr;
        gint32 keysym = 0;
        std::uint32_t state = 0;
        g_variant_get(parameters, "(&o@a{sv}iu)", &session, nullptr, &keysym, &state);
        const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                     [&](const auto& entry) { return entry.first == session; });
        std::string error;
        if (it == sessions_.end() || it->second.empty()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.InvalidArgument",
                                                       "Session not started");
            return;
        }
        // The portal's signature carries the keysym as a signed integer and Mutter's as an
        // unsigned one, and the state becomes a boolean: keysym 97 with state 1 is sent as (97,
        // true).
        if (!call_mutter(it->second, "NotifyKeyboardKeysym",
                         g_variant_new("(ub)", static_cast<std::uint32_t>(keysym), state != 0), error)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                       error.c_str());
            return;
        }
        {
            // Recorded only once Mutter has accepted the key, and before the reply goes out, so a
            // client that has its reply can count on finding the key in keys().
            const std::lock_guard lock(mutex_);
            keys_.push_back({static_cast<std::uint32_t>(keysym), state != 0});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "Close") {
        // Close has no arguments; the object path it was called on names the session. Mutter is
        // told to stop only if the session was started, and a failure there does not change the
        // reply.
        const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                     [&](const auto& entry) { return entry.first == path; });
        std::string error;
        if (it != sessions_.end() && !it->second.empty()) call_mutter(it->second, "Stop", nullptr, error);
        if (it != sessions_.end()) sessions_.erase(it);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Creates a Mutter session and starts it, returning its object path, or "" with the reason in
// error. Callers take the empty string as "not started".
std::string FakeRemoteDesktopPortal::start_mutter_session(std::string& error) {
    GError* raw_error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(portal_->connection(), MUTTER_NAME, MUTTER_PATH, MUTTER_NAME,
                                                    "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error);
    if (!created) {
        error = raw_error->message;
        g_error_free(raw_error);
        return "";
    }
    const char* session = nullptr;
    g_variant_get(created, "(&o)", &session);
    // Copied because the "&o" pointer reaches into created, which is released next.
    std::string path = session;
    g_variant_unref(created);
    if (!call_mutter(path, "Start", nullptr, error)) return "";
    return path;
}

// Blocks the serving thread for up to 5000 ms. Null parameters mean a call without arguments, and
// a floating variant passed in is consumed by the call, so callers do not release it.
bool FakeRemoteDesktopPortal::call_mutter(const std::string& session, const char* method, GVariant* parameters,
                                          std::string& error) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(portal_->connection(), MUTTER_NAME, session.c_str(),
                                                  MUTTER_SESSION_INTERFACE, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error);
    if (!reply) {
        error = raw_error->message;
        g_error_free(raw_error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace tesk::testing
