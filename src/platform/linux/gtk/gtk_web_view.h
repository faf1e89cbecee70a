#pragma once
// The main window: a GtkWindow holding a WebKitGTK view of the page, with
// the "bridge" script-message channel. UI thread. Closing the window hides
// it; the view shows the loaded page and nothing else.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/gtk/gobject_holder.h"
#include "platform/web_view.h"

namespace tesk::platform::linux_desktop {

class GtkWebView final : public WebView {
  public:
    GtkWebView() = default;
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    void create_window(const std::string& title, int width, int height,
                       std::function<void(const std::string& body)> message_handler) override;
    void set_minimum_size(int width, int height) override;
    void set_icon(const std::filesystem::path& png) override;
    void set_window_events(WindowEvents events) override;
    void load_file(const std::filesystem::path& file,
                   const std::filesystem::path& read_access_dir) override;
    void set_load_handlers(std::function<void()> finished,
                           std::function<void(const std::string& error)> failed) override;
    void evaluate_script(const std::string& script, ScriptDone done) override;
    void show_window() override;
    bool is_window_visible() const override;
    void detach_message_handler() override;

    // The window dialogs are kept in front of; null before create_window.
    GtkWindow* window() const { return window_; }

  private:
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer self);
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_active_changed(GObject* window, GParamSpec*, gpointer self);
    static void on_script_done(GObject* view, GAsyncResult* result, gpointer done);

    bool allows(WebKitNavigationAction* action) const;

    // Owned by GTK once shown; the window is never destroyed while the
    // process runs (the application only hides it).
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    gulong message_signal_ = 0;

    std::function<void(const std::string&)> message_handler_;
    std::function<void()> load_finished_;
    std::function<void(const std::string&)> load_failed_;
    WindowEvents window_events_;
    std::string page_uri_;          // the one page the view may show
    bool page_loaded_ = false;      // after its first load, even a reload is refused
    bool load_failed_now_ = false;  // WebKit reports "finished" after a failure too
};

}  // namespace tesk::platform::linux_desktop
