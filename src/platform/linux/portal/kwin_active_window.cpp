/*
 * Finds or changes KWin's active window by running small JavaScript programs inside KWin. Each
 * request writes a script to a temporary file, has KWin load and start it over D-Bus, and then
 * iterates a private main context until the script calls back on an object exported here. A
 * request string ties each callback to the script that made it. `script_lock_` is held for the
 * whole exchange, so requests run one at a time and the calling thread blocks until the answer or
 * the timeout.
 */
#include "platform/linux/portal/kwin_active_window.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

// The scripts receive this path and the interface name below as constants, but the XML spells the
// interface name out again, so a change to it must be made in both places.
constexpr const char* CALLBACK_PATH = "/io/tesk/KWinScript";
constexpr const char* CALLBACK_INTERFACE = "io.tesk.KWinScript";
// The argument types must match what the scripts pass to callDBus and the format strings in
// on_method_call: "sbss" for Active, "sb" for Activated.
constexpr const char* CALLBACK_XML = R"xml(<node>
  <interface name="io.tesk.KWinScript">
    <method name="Active">
      <arg type="s" name="request" direction="in"/>
      <arg type="b" name="found" direction="in"/>
      <arg type="s" name="resource_class" direction="in"/>
      <arg type="s" name="caption" direction="in"/>
    </method>
    <method name="Activated">
      <arg type="s" name="request" direction="in"/>
      <arg type="b" name="found" direction="in"/>
    </method>
  </interface>
</node>)xml";
// Limits each D-Bus call to KWin separately; the wait for the script's own answer is limited by
// `options_.timeout_s`.
constexpr int CALL_TIMEOUT_MS = 5000;

// What both scripts share: text() turns KWin's properties into strings, and
// plasma6 tells the two names of the active window apart.
constexpr const char* SCRIPT_PRELUDE = R"js(
function text(value) {
    return value === undefined || value === null ? "" : String(value);
}
var plasma6 = workspace.activeWindow !== undefined;
)js";

// A JavaScript string literal holding `value` (UTF-8 passes through).
std::string js_string(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
            // negative and be escaped as control characters.
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Calls a method of KWin's scripting object; returns the reply or null.
GVariantPtr call_kwin(GDBusConnection* connection, const char* method, GVariant* parameters, std::string& error) {
    // A floating `parameters` is consumed by the call, so callers pass a fresh g_variant_new and
    // do not free it. `error` is written only on failure and otherwise keeps its old text.
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                  method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  CALL_TIMEOUT_MS, nullptr, &raw_error));
    const GErrorPtr owned(raw_error);
    if (!reply) error = std::string("KWin ") + method + " failed: " + (owned ? owned->message : "unknown");
    return reply;
}

}  // namespace

// What the running script reported. `answered` with `found` false is a real answer, meaning no
// such window, and differs from a script that never called back.
struct KWinActiveWindow::Answer {
    std::string request;
    bool answered = false;
    bool found = false;
    KWinWindow window;
};

KWinActiveWindow::KWinActiveWindow(KWinScriptOptions options)
    : options_(std::move(options)), context_(g_main_context_new()) {}

// The exported object holds a raw pointer to this one, so it is unregistered before the connection
// closes.
KWinActiveWindow::~KWinActiveWindow() {
    const std::lock_guard lock(script_lock_);
    if (!connection_) return;
    if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// Waits for a running script to finish, since the same lock covers the whole exchange.
std::string KWinActiveWindow::last_error() const {
    const std::lock_guard lock(script_lock_);
    return last_error_;
}

// Call with `script_lock_` held. A non-null `connection_` means the callback is exported too,
// because a failed registration drops the connection again; the next request then starts afresh.
bool KWinActiveWindow::connect_locked() {
    if (connection_) return true;
    connection_ = open_private_bus(options_.bus_address, last_error_);
    if (!connection_) return false;
    GError* raw_error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(CALLBACK_XML, &raw_error);
    static const GDBusInterfaceVTable vtable = {&KWinActiveWindow::on_method_call, nullptr, nullptr, {}};
    // Registered with our context as the thread's default, so KWin's calls
    // are dispatched there.
    const ThreadDefaultContext scope(context_.get());
    registration_ = g_dbus_connection_register_object(connection_.get(), CALLBACK_PATH, node->interfaces[0], &vtable,
                                                      this, nullptr, &raw_error);
    // The registration keeps its own reference to the interface description, so the node can be
    // released whether or not it succeeded.
    g_dbus_node_info_unref(node);
    const GErrorPtr error(raw_error);
    if (!registration_) {
        last_error_ = std::string("cannot export the callback: ") + (error ? error->message : "unknown");
        connection_.reset();
        return false;
    }
    return true;
}

void KWinActiveWindow::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<KWinActiveWindow*>(data);
    try {
        // Called while run_script iterates our context under script_lock_.
        const char* request = nullptr;
        gboolean found = FALSE;
        const char* resource_class = "";
        const char* caption = "";
        // The exported interface has only two methods, so anything else is Activated, which
        // carries no window strings and leaves them "".
        if (std::string(method) == "Active") {
            // "&s" lends pointers into `parameters` without copying, so they are valid only during
            // this call.
            g_variant_get(parameters, "(&sb&s&s)", &request, &found, &resource_class, &caption);
        } else {
            g_variant_get(parameters, "(&sb)", &request, &found);
        }
        Answer* answer = self->answer_.get();
        // A script that timed out may still call back later. Its request no longer equals the
        // current one, so it cannot pass for the new script's answer.
        if (answer && answer->request == request) {
            answer->answered = true;
            answer->found = found;
            answer->window = {resource_class, caption};
        }
    } catch (...) {
        log_callback_failure("KWin script answer", std::current_exception());
    }
    // KWin gets its empty reply even when the answer was ignored or handling it threw, so the call
    // is not left pending.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Call with `script_lock_` held. True means the script called back in time, and only then may
// `answer_` be read; whether a window was found is a separate question. `body` must end by calling
// callDBus with REQUEST.
bool KWinActiveWindow::run_script(const std::string& body, const std::string& request) {
    if (!connect_locked()) return false;
    const ThreadDefaultContext scope(context_.get());
    // callDBus is called directly: KWin's function needs its own `this`.
    const std::string call_back = "var SERVICE = " + js_string(g_dbus_connection_get_unique_name(connection_.get())) +
                                  ", PATH = " + js_string(CALLBACK_PATH) + ", IFACE = " +
                                  js_string(CALLBACK_INTERFACE) + ", REQUEST = " + js_string(request) + ";\n";
    // The prelude and constants come first because `body` reads plasma6, SERVICE and REQUEST as
    // soon as it runs.
    const std::string script = std::string(SCRIPT_PRELUDE) + call_back + body;

    gchar* raw_path = nullptr;
    GError* raw_error = nullptr;
    const int fd = g_file_open_tmp("tesk-kwin-XXXXXX.js", &raw_path, &raw_error);
    const GCharPtr path(raw_path);
    const GErrorPtr error(raw_error);
    if (fd < 0) {
        last_error_ = std::string("cannot write the script: ") + (error ? error->message : "unknown");
        return false;
    }
    // A short write counts as failure, so KWin is not handed a truncated script. The file is
    // closed before loading because KWin opens it by path.
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);

    // Replaced before the script starts, so an answer can find its request and nothing from an
    // earlier run is left in it.
    answer_ = std::make_unique<Answer>();
    answer_->request = request;
    const std::string plugin = "tesk-" + request;
    bool answered = false;
    GVariantPtr loaded;
    if (written) loaded = call_kwin(connection_.get(), "loadScript", g_variant_new("(ss)", path.get(), plugin.c_str()),
                                    last_error_);
    if (loaded) {
        gint32 id = -1;
        g_variant_get(loaded.get(), "(i)", &id);
        // KWin signals refusal by a negative id in an otherwise successful reply, so the reply
        // alone does not prove the script was loaded.
        if (id < 0) {
            last_error_ = "KWin refused the script";
        } else if (call_kwin(connection_.get(), "start", nullptr, last_error_)) {
            // A callback that arrives while the start call is still waiting stays queued on
            // `context_` and is dispatched here.
            answered = iterate_until(context_.get(), [this] { return answer_->answered; }, options_.timeout_s);
            if (!answered) last_error_ = "the KWin script did not answer";
        }
        // Runs after a failed start or a timeout as well, so the script does not stay loaded in
        // KWin.
        call_kwin(connection_.get(), "unloadScript", g_variant_new("(s)", plugin.c_str()), last_error_);
    } else if (!written) {
        last_error_ = "cannot write the script";
    }
    g_unlink(path.get());
    // Also drops an error from the unload call, since the answer itself arrived.
    if (answered) last_error_.clear();
    return answered;
}

// Returns nullopt both when the script fails and when no window is active; after a request that
// was answered, last_error() is empty.
std::optional<KWinWindow> KWinActiveWindow::active_window() {
    const std::lock_guard lock(script_lock_);
    const std::string body = R"js(
var window = plasma6 ? workspace.activeWindow : workspace.activeClient;
callDBus(SERVICE, PATH, IFACE, "Active", REQUEST, !!window, window ? text(window.resourceClass) : "", window ? text(window.caption) : "");
)js";
    // The order matters: run_script can fail before `answer_` is ever created, so it is read only
    // after success.
    if (!run_script(body, new_portal_token()) || !answer_->found) return std::nullopt;
    return answer_->window;
}

// Activates the first window in KWin's list whose class matches exactly and, unless `caption` is
// empty, whose caption does too. With windows "Inbox" and "Draft" of one class, caption "Draft"
// skips the first, while "" takes it. A title that has changed since it was noted matches nothing
// and gives false.
bool KWinActiveWindow::activate(const std::string& resource_class, const std::string& caption) {
    const std::lock_guard lock(script_lock_);
    const std::string body = "var wanted_class = " + js_string(resource_class) + ", wanted_caption = " +
                             js_string(caption) + R"js(;
var windows = plasma6 ? workspace.windowList() : workspace.clientList();
var found = false;
for (var i = 0; i < windows.length && !found; ++i) {
    var window = windows[i];
    if (text(window.resourceClass) !== wanted_class) continue;
    if (wanted_caption !== "" && text(window.caption) !== wanted_caption) continue;
    if (plasma6) workspace.activeWindow = window; else workspace.activeClient = window;
    found = true;
}
callDBus(SERVICE, PATH, IFACE, "Activated", REQUEST, found);
)js";
    // True means a matching window was found and assigned as the active one; the script does not
    // check afterwards that KWin gave it focus.
    return run_script(body, new_portal_token()) && answer_->found;
}

}  // namespace tesk::platform::linux_desktop
