/*
 * Follows the window manager's active window over a private X connection whose socket is watched
 * by the GLib loop. A change on the root window is first published under a lock, which wakes
 * threads blocked in wait_until_active, and then passed to the observers if the window differs
 * from the last one seen. Queries and activation run on the UI thread too, so they share the
 * connection without locking. Windows can vanish between two requests, so errors on this
 * connection are recorded in a file-wide variable that callers clear beforehand and check
 * afterwards.
 */
#include "platform/linux/x11/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <vector>

#include "core/logging.h"

namespace tesk::platform::linux_desktop {
namespace {

// Errors on our own connection (a window that closed between two requests)
// are expected and only remembered; errors on GTK's go to GTK's handler.
Display* own_display = nullptr;
// Clear this before a group of requests and read it only after a reply or XSync: X errors arrive
// asynchronously, so an earlier look could miss one.
int last_error_code = 0;
XErrorHandler previous_handler = nullptr;

// Xlib's default handler ends the process on an error, so a window closing at the wrong moment
// would be fatal without this one. The handler is process-wide, hence the check of which
// connection failed.
int on_x_error(Display* display, XErrorEvent* event) {
    if (display == own_display) {
        last_error_code = event->error_code;
        return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

// One 32-bit property item (a window id or a number); 0 when absent.
unsigned long read_cardinal(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                           &actual_format, &items, &remaining, &raw) != Success) {
        return 0;
    }
    XMemoryPtr<unsigned char> data(raw);
    // A missing property still counts as Success, with no items; one of another type also yields
    // none. Both end up as 0 here.
    if (!data || items < 1 || actual_format != 32) return 0;
    return *reinterpret_cast<unsigned long*>(data.get());  // Xlib hands 32-bit items out as longs
}

}  // namespace

X11Workspace::X11Workspace(std::shared_ptr<GtkMainLoop> main_loop, const char* display_name)
    : main_loop_(std::move(main_loop)),
      display_(XOpenDisplay(display_name)),
      names_(application_dirs_from_environment(), message_locale_from_environment()) {
    if (!display_) {
        logging::get("app")->warn(
            "Workspace: cannot connect to the X server; the application in front is unknown");
        return;
    }
    Display* display = display_.get();
    own_display = display;
    previous_handler = XSetErrorHandler(on_x_error);
    root_ = DefaultRootWindow(display);
    net_active_window_ = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    net_wm_name_ = XInternAtom(display, "_NET_WM_NAME", False);
    net_wm_pid_ = XInternAtom(display, "_NET_WM_PID", False);
    utf8_string_ = XInternAtom(display, "UTF8_STRING", False);
    // Events are selected before the first read below, so a change that follows the read is
    // reported rather than missed.
    XSelectInput(display, root_, PropertyChangeMask);
    XFlush(display);
    // Taking the current window as the starting point means observers hear of later changes, not
    // of the window already in front at startup.
    last_active_ = read_cardinal(display, root_, net_active_window_, XA_WINDOW);

    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(display));
    watch_ = g_io_add_watch(channel, G_IO_IN, &X11Workspace::on_x_events, this);
    g_io_channel_unref(channel);  // the watch holds its own reference
}

X11Workspace::~X11Workspace() {
    // The watch holds a bare pointer to this object, so it goes first. The connection itself
    // closes later, when `display_` is destroyed.
    if (watch_) g_source_remove(watch_);
    if (display_) {
        XSetErrorHandler(previous_handler);
        own_display = nullptr;
    }
}

gboolean X11Workspace::on_x_events(GIOChannel*, GIOCondition, gpointer data) {
    auto* self = static_cast<X11Workspace*>(data);
    try {
        // Reading the properties can queue further events, which the
        // socket will not signal again: drain until a pass changes nothing.
        for (bool active_changed = true; active_changed;) {
            active_changed = false;
            // Several queued changes collapse into one pass: what matters is the value read
            // afterwards, not the number of notices.
            while (XPending(self->display_.get())) {
                XEvent event;
                XNextEvent(self->display_.get(), &event);
                if (event.type == PropertyNotify && event.xproperty.atom == self->net_active_window_)
                    active_changed = true;
            }
            if (active_changed) {
                self->publish_active();
                self->notify_if_changed();
            }
        }
    } catch (...) {
        // An exception must not unwind through GLib's C code, which called this function.
        log_callback_failure("Workspace activation notice failed", std::current_exception());
    }
    // The watch stays installed even after a failed pass, so later changes are still handled.
    return G_SOURCE_CONTINUE;
}

void X11Workspace::publish_active() {
    const Window active = read_cardinal(display_.get(), root_, net_active_window_, XA_WINDOW);
    {
        // The lock covers just the assignment; notifying after its release lets a woken thread
        // take it at once.
        std::lock_guard guard(active_lock_);
        reported_active_ = active;
    }
    active_changed_.notify_all();
}

void X11Workspace::notify_if_changed() {
    auto app = read_frontmost();
    const Window active = app ? app->window_id : 0;
    if (active == last_active_) return;
    // Recorded before the handlers run and even when no window is active. Going from window 7 to
    // none and back to 7 therefore gives one notice, on the return, and none for the gap.
    last_active_ = active;
    if (!app) return;
    // A copy: an observer may remove itself.
    std::vector<std::function<void(const RunningApplication&)>> handlers;
    // Because the round works on the copy, a handler that another one removes meanwhile is still
    // called this once.
    for (const auto& [id, handler] : observers_) handlers.push_back(handler);
    for (const auto& handler : handlers) handler(*app);
}

std::optional<RunningApplication> X11Workspace::read_frontmost() {
    if (!display_) return std::nullopt;
    Display* display = display_.get();
    const Window window = read_cardinal(display, root_, net_active_window_, XA_WINDOW);
    if (window == 0) return std::nullopt;
    RunningApplication app;
    app.window_id = window;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        // Xlib allocates the two strings separately, so each gets its own holder.
        XMemoryPtr<char> instance(hint.res_name), class_name(hint.res_class);
        app.bundle_id = class_name ? class_name.get() : "";
        // The class part of WM_CLASS is preferred; the instance part stands in when the class is
        // missing or empty.
        if (app.bundle_id.empty() && instance) app.bundle_id = instance.get();
    }
    app.name = names_.name_for(app.bundle_id);
    // Stays 0 for a window that does not publish its process id.
    app.pid = static_cast<int>(read_cardinal(display, window, net_wm_pid_, XA_CARDINAL));
    return app;
}

std::string X11Workspace::read_title(Window window) {
    Display* display = display_.get();
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* raw = nullptr;
    // The length is counted in 32-bit units, so 1024 asks for at most 4096 bytes of title. A name
    // stored under a type other than UTF8_STRING comes back without items and falls through to the
    // older property.
    if (XGetWindowProperty(display, window, net_wm_name_, 0, 1024, False, utf8_string_,
                           &actual_type, &actual_format, &items, &remaining, &raw) == Success) {
        XMemoryPtr<unsigned char> data(raw);
        if (data && actual_format == 8 && items > 0)
            return std::string(reinterpret_cast<char*>(data.get()), items);
    }
    // Windows without the EWMH name keep the ICCCM one (Latin-1 or locale text).
    char* legacy = nullptr;
    if (XFetchName(display, window, &legacy) && legacy) {
        XMemoryPtr<char> name(legacy);
        return name.get();
    }
    return "";
}

std::optional<RunningApplication> X11Workspace::frontmost_application() {
    return main_loop_->call_on_ui_thread([this] { return read_frontmost(); });
}

std::string X11Workspace::focused_window_title(const RunningApplication& app) {
    return main_loop_->call_on_ui_thread([this, app]() -> std::string {
        if (!display_) return "";
        Window window = app.window_id;
        // Without a window id, the title can only come from the window in front, and only if that
        // belongs to the same application.
        if (window == 0) {
            auto front = read_frontmost();
            if (!front || front->bundle_id != app.bundle_id) return "";
            window = front->window_id;
        }
        last_error_code = 0;
        std::string title = read_title(window);
        // Reading a property waits for its reply, so an error has been recorded by now. A window
        // that closed midway gives an empty title.
        return last_error_code == 0 ? title : "";
    });
}

bool X11Workspace::send_activation(Window window) {
    Display* display = display_.get();
    // The window may have closed since it was remembered.
    last_error_code = 0;
    XWindowAttributes attributes;
    // This request has a reply, so a window that is already gone is noticed here, before any
    // message is sent.
    if (!XGetWindowAttributes(display, window, &attributes) || last_error_code != 0) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = net_active_window_;
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        2;  // source: a pager, which window managers obey without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with the substructure masks, the ones a window manager
    // listens on. The window itself is not told.
    XSendEvent(display, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Sending has no reply, so a round trip is forced to bring in any error before the check. True
    // means that the request went out, not that the window manager has acted on it.
    XSync(display, False);
    return last_error_code == 0;
}

bool X11Workspace::activate(const RunningApplication& app) {
    if (app.window_id == 0) return false;
    return main_loop_->call_on_ui_thread([this, window = static_cast<Window>(app.window_id)] {
        return display_ && send_activation(window);
    });
}

bool X11Workspace::wait_until_active(const RunningApplication& app, double timeout_s) {
    if (app.window_id == 0) return false;
    // Read afresh: a change the window manager made before this call has no
    // report still to come.
    const bool connected = main_loop_->call_on_ui_thread([this] {
        if (!display_) return false;
        publish_active();
        return true;
    });
    if (!connected) return false;
    // The condition is tested under the lock before sleeping, so a change published between the
    // fresh read and this point is not lost, and a window already active ends the wait at once.
    // The wait blocks its thread while reports come from the UI thread, so call this from another
    // one.
    std::unique_lock lock(active_lock_);
    active_changed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                             [&] { return reported_active_ == app.window_id; });
    return true;
}

Workspace::ObserverId X11Workspace::add_activation_observer(
    std::function<void(const RunningApplication&)> handler) {
    // The observer map has no lock and is read on the UI thread during a notice, so observers
    // should be added and removed there as well. Ids count up from 1 and are not reused.
    observers_.emplace(next_observer_, std::move(handler));
    return next_observer_++;
}

void X11Workspace::remove_activation_observer(ObserverId id) {
    observers_.erase(id);
}

bool X11Workspace::open_url(const std::string& url) {
    // xdg-open hands the address to the desktop's default handler. GLib
    // reaps the child itself.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* raw_error = nullptr;
    const gboolean started =
        g_spawn_async(nullptr, argv, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, &raw_error);
    // The holder takes over the error, if there is one, so it is freed on every path.
    GErrorPtr error(raw_error);
    if (!started)
        logging::get("app")->warn("Cannot open {}: {}", url,
                                  error ? error->message : "unknown error");
    // True says that xdg-open was launched; whether it managed to open the address is not awaited.
    return started;
}

}  // namespace tesk::platform::linux_desktop
