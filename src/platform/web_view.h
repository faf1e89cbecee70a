#pragma once
// The main window with the page: loading it, the "bridge" message channel
// from the page, script evaluation, and load notices. UI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tesk::platform {

class WebView {
public:
    // nullopt on success, else the evaluation's error text.
    using ScriptDone = std::function<void(const std::optional<std::string>& error)>;

    virtual ~WebView() = default;

    // Creates the window (hidden) with the page view; `message_handler`
    // receives the body of every message the page posts to
    // window.webkit.messageHandlers.bridge, as JSON text.
    virtual void create_window(const std::string& title, int width, int height,
                               std::function<void(const std::string& body)> message_handler) = 0;

    // The window's smallest size and its icon (a PNG file). A missing or
    // unreadable icon leaves the default one.
    virtual void set_minimum_size(int width, int height) = 0;
    virtual void set_icon(const std::filesystem::path& png) = 0;

    // What the window reports besides the page, on the UI thread.
    struct WindowEvents {
        std::function<void(bool active)> active_changed;  // the window gained or lost the focus
        std::function<void()> quit_requested;  // the quit shortcut (Ctrl+Q) in the window
    };
    virtual void set_window_events(WindowEvents events) = 0;

    // Loads a local HTML file; allows it to read files in `read_access_dir`.
    // The view shows that page and nothing else: navigation away from it,
    // reloads and dropped files are refused.
    virtual void load_file(const std::filesystem::path& file,
                           const std::filesystem::path& read_access_dir) = 0;

    // Called when a main-frame load finishes or fails (with the error text).
    virtual void set_load_handlers(std::function<void()> finished,
                                   std::function<void(const std::string& error)> failed) = 0;

    // Evaluates `script` in the page; `done` (optional) runs on the UI thread.
    virtual void evaluate_script(const std::string& script, ScriptDone done) = 0;

    // Shows the window, brings it to the front and gives it the focus.
    // Closing the window only hides it.
    virtual void show_window() = 0;
    virtual bool is_window_visible() const = 0;

    // Drops the message handler so no page message reaches the application.
    virtual void detach_message_handler() = 0;
};

}  // namespace tesk::platform
