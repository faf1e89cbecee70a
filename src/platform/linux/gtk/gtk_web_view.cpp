/*
 * Shows one local page in a GTK window through WebKitGTK and links it to the application's C++
 * handlers. `create_window` must come first, since it builds the window and view that the other
 * methods use and connects the signals. `load_file` then records the page's URI, and `allows`
 * holds later navigations to that URI. Messages from the page arrive in `on_script_message`, while
 * scripts sent to it report back through `on_script_done`. `page_loaded_` and `load_failed_now_`
 * carry the state of the load between the load callbacks and the navigation check. Callbacks run
 * application code inside `guarded`, because GTK calls them from C.
 */
#include "platform/linux/gtk/gtk_web_view.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include "core/logging.h"
#include "platform/linux/gtk/gobject_holder.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

auto logger() {
    // Looked up once, on first use, then reused.
    static auto instance = logging::get("app");
    return instance;
}

// Runs a C++ handler from a GTK callback; nothing it throws leaves.
template <typename Handler>
void guarded(const char* where, Handler handler) {
    // The frames above are GLib's C code, which a C++ exception must not unwind through.
    try {
        handler();
    } catch (...) {
        log_callback_failure(where, std::current_exception());
    }
}

std::string without_fragment(const std::string& uri) {
    // Without a '#', `find` returns npos and the whole string is kept; "index.html#top" becomes
    // "index.html".
    return uri.substr(0, uri.find('#'));
}

// The context-menu entries that edit or copy: everything else (reload,
// back, forward, opening links or images elsewhere) would leave the page.
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return true;
        // Separators and custom entries have no stock action from the list above, so they end up
        // here and are removed too.
        default:
            return false;
    }
}

}  // namespace

void GtkWebView::create_window(const std::string& title, int width, int height,
                               std::function<void(const std::string& body)> message_handler) {
    // Stored before the signal is connected, so `on_script_message` finds it in place.
    message_handler_ = std::move(message_handler);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_default_size(window_, width, height);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    content_manager_.reset(webkit_user_content_manager_new());
    // The name "bridge" has to be the same here, in the signal's detail below and in
    // `detach_message_handler`; page scripts post to the handler under that name.
    webkit_user_content_manager_register_script_message_handler(content_manager_.get(), "bridge");
    message_signal_ = g_signal_connect(content_manager_.get(), "script-message-received::bridge",
                                       G_CALLBACK(&GtkWebView::on_script_message), this);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_manager_.get()));
    // The page is text and a few controls, cheap to draw on the CPU. Accelerated
    // compositing without a GPU (virtual machines, remote desktops: Mesa's
    // software renderer) spent more than a processor on the pulsing status dot
    // while Whisper ran, nearly doubling the wait for the text on two cores.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The handlers receive `this` as a raw pointer, so this object has to stay alive for as long
    // as the view and window can emit signals.
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebView::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebView::on_load_failed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebView::on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebView::on_context_menu), this);
    // The container takes over the view's floating reference; from here the window keeps the view
    // alive, and `view_` is a plain pointer to it.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // A file dropped on the view would otherwise replace the page with it.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebView::on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWebView::on_key_press), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkWebView::on_active_changed),
                     this);
    // Only the view is marked visible here. The window itself stays hidden until `show_window`.
    gtk_widget_show(GTK_WIDGET(view_));
    // The page takes the keyboard as soon as the window has the focus.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkWebView::set_minimum_size(int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = width;
    geometry.min_height = height;
    // The flag names the fields GTK should read; the rest of `geometry` is ignored.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void GtkWebView::set_icon(const std::filesystem::path& png) {
    GError* raw_error = nullptr;
    if (!gtk_window_set_icon_from_file(window_, png.c_str(), &raw_error)) {
        // GTK allocates the error on failure and the holder frees it. A missing icon is only
        // logged, and the window works without one.
        GErrorPtr error(raw_error);
        logger()->warn("Window icon {} not set: {}", png.string(),
                       error ? error->message : "unknown error");
    }
}

void GtkWebView::set_window_events(WindowEvents events) {
    window_events_ = std::move(events);
}

void GtkWebView::load_file(const std::filesystem::path& file, const std::filesystem::path&) {
    // WebKitGTK lets a file page read the files beside it; there is no
    // narrower grant to give.
    GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    // Set before the load starts, because that load also passes through `allows`, which compares
    // against this string. The conversion escapes a '#' in a file name, so one in a URI always
    // starts a fragment.
    page_uri_ = uri ? uri.get() : "";
    // Lets the page's own address through once more; `on_load_changed` closes that again when the
    // load finishes.
    page_loaded_ = false;
    webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void GtkWebView::set_load_handlers(std::function<void()> finished,
                                   std::function<void(const std::string& error)> failed) {
    // The handlers are looked up when an event occurs, so a load that ended before they were set
    // is not reported to them afterwards.
    load_finished_ = std::move(finished);
    load_failed_ = std::move(failed);
}

void GtkWebView::evaluate_script(const std::string& script, ScriptDone done) {
    // Moved to the heap because evaluation ends after this function has returned; `on_script_done`
    // takes ownership and deletes it.
    auto* pending = new ScriptDone(std::move(done));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &GtkWebView::on_script_done,
                                        pending);
}

void GtkWebView::on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* raw_error = nullptr;
    // Finishing the call is needed even when nobody wants the outcome, since it hands over the
    // result and the error to be freed. The script's value itself is dropped.
    GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    GErrorPtr error(raw_error);
    if (!*done) return;
    // The handler gets nullopt on success and the message text on failure, which includes an
    // exception thrown by the script.
    guarded("Script completion handler failed",
            [&] { (*done)(error ? std::optional<std::string>(error->message) : std::nullopt); });
}

void GtkWebView::show_window() {
    // Shown before the GdkWindow is fetched, since a window that was never realized has none.
    gtk_widget_show(GTK_WIDGET(window_));
    // The X server's time, not "now": window managers that prevent focus
    // stealing (openbox, Mutter) honour a present with a real timestamp.
    guint32 timestamp = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    // On other backends, such as native Wayland, there is no X server to ask and GDK_CURRENT_TIME
    // stays in use.
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        timestamp = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(window_, timestamp);
}

bool GtkWebView::is_window_visible() const {
    // Tells whether the window is shown, not whether the user can see it: one covered by others
    // still counts as visible.
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

void GtkWebView::detach_message_handler() {
    // Emptied first, so a message still delivered is dropped by `on_script_message` whatever
    // happens below.
    message_handler_ = nullptr;
    // A second call stops here, because `message_signal_` is zeroed after the disconnect.
    if (!content_manager_ || !message_signal_) return;
    g_signal_handler_disconnect(content_manager_.get(), message_signal_);
    message_signal_ = 0;
    webkit_user_content_manager_unregister_script_message_handler(content_manager_.get(), "bridge");
}

void GtkWebView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    guarded("Bridge message handler failed", [&] {
        if (!self->message_handler_) return;
        // A string is taken as it is, since serializing it would wrap it in quotes and escape it.
        // Posting the object {a: 1} and posting the text {"a":1} therefore give the handler the
        // same body.
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The page may post a JSON text or a plain object; both arrive as JSON text.
        GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                 : jsc_value_to_json(value, 0));
        // When no text comes back, for instance for a value JSON cannot express, the handler still
        // receives valid JSON.
        self->message_handler_(text ? text.get() : "null");
    });
}

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    guarded("Load notice failed", [&] {
        // WebKit reports FINISHED after a failed load as well. The flag, set in `on_load_failed`
        // and cleared at the next start, keeps such a load from being announced as a success.
        if (event == WEBKIT_LOAD_STARTED) self->load_failed_now_ = false;
        if (event != WEBKIT_LOAD_FINISHED || self->load_failed_now_) return;
        // Set before the handler runs, so anything it makes the page do already falls under the
        // stricter rule in `allows`.
        self->page_loaded_ = true;
        if (self->load_finished_) self->load_finished_();
    });
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    guarded("Load failure notice failed", [&] {
        // Comes first, so the FINISHED event that follows is suppressed even if the handler below
        // throws.
        self->load_failed_now_ = true;
        const std::string text = error && error->message ? error->message : "unknown error";
        logger()->warn("Page load failed: {} ({})", text, uri ? uri : "");
        if (self->load_failed_) self->load_failed_(text);
    });
    // Leaves the signal to WebKit's own handling of the failure.
    return FALSE;
}

// The page itself, once; later only moves within it (#fragments). A reload
// would bring back an empty page, since the page-ready routine runs once.
bool GtkWebView::allows(WebKitNavigationAction* action) const {
    // Checked separately because a reload carries the page's own URI and could otherwise pass the
    // comparison below.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD)
        return false;
    const gchar* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri ? raw_uri : "";
    if (without_fragment(uri) != page_uri_) return false;
    // Before the load ends, "index.html" passes. Afterwards it is refused, while "index.html#top"
    // still passes; "other.html" was already turned away above.
    return !page_loaded_ || uri.find('#') != std::string::npos;
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Starts as a refusal, so an exception inside `guarded` cannot let a navigation through.
    bool allow = false;
    guarded("Navigation policy failed", [&] {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                allow = self->allows(
                    webkit_navigation_policy_decision_get_navigation_action(navigation));
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // Responses of the page's own loads; nothing is ever downloaded.
                allow = webkit_response_policy_decision_is_mime_type_supported(
                    WEBKIT_RESPONSE_POLICY_DECISION(decision));
                break;
            default:  // new windows
                allow = false;
        }
    });
    if (allow) {
        webkit_policy_decision_use(decision);
    } else {
        logger()->info("Refused a navigation away from the page");
        webkit_policy_decision_ignore(decision);
    }
    // The decision was settled by use or ignore above, so WebKit must not apply its default policy
    // as well.
    return TRUE;
}

gboolean GtkWebView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult*, gpointer) {
    // Walks a copy, because removing an entry changes the menu's own list under the iterator.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            webkit_context_menu_remove(menu, item);
        }
    }
    // Frees the copied links only; the entries belong to the menu.
    g_list_free(items);
    // TRUE shows nothing at all when no entry is left.
    return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean GtkWebView::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    // The default handling would destroy the window and leave `window_` and `view_` pointing at
    // dead widgets. Hidden, it can be brought back by `show_window` with the page intact.
    gtk_widget_hide(window);
    return TRUE;  // only hidden: the application goes on in the status area
}

gboolean GtkWebView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Drops Caps Lock, Num Lock and the like, so the exact comparison with Control still holds
    // while they are on. Ctrl+Shift+Q keeps its Shift and does not quit.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const bool quit =
        modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_q;
    // F5 matches with any modifiers, Ctrl+R only without others.
    const bool reload =
        event->keyval == GDK_KEY_F5 ||
        (modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_r);
    if (quit) {
        guarded("Quit shortcut failed", [&] {
            if (self->window_events_.quit_requested) self->window_events_.quit_requested();
        });
    }
    // TRUE ends the event here, before the page gets the key. The reload keys are swallowed with
    // no action, the quit key even when no handler is set; all other keys go on to the page.
    return quit || reload;
}

void GtkWebView::on_active_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    guarded("Activation notice failed", [&] {
        if (self->window_events_.active_changed) {
            // The signal fires both on gaining and on losing activation, so the current state is
            // read from the window and passed along.
            self->window_events_.active_changed(gtk_window_is_active(GTK_WINDOW(window)));
        }
    });
}

}  // namespace tesk::platform::linux_desktop
