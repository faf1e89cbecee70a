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

    // Loads a local HTML file; allows it to read files in `read_access_dir`.
    virtual void load_file(const std::filesystem::path& file,
                           const std::filesystem::path& read_access_dir) = 0;

    // Called when a main-frame load finishes or fails (with the error text).
    virtual void set_load_handlers(std::function<void()> finished,
                                   std::function<void(const std::string& error)> failed) = 0;

    // Evaluates `script` in the page; `done` (optional) runs on the UI thread.
    virtual void evaluate_script(const std::string& script, ScriptDone done) = 0;

    // Shows the window, brings it to the front and gives it the focus.
    virtual void show_window() = 0;
    virtual bool is_window_visible() const = 0;

    // Drops the message handler so no page message reaches the application.
    virtual void detach_message_handler() = 0;
};

}  // namespace tesk::platform
