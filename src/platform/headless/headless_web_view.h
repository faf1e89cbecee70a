#pragma once
// A page that records every script evaluated in it. The test plays the page:
// it posts bridge messages and finishes or fails the load. Scripts can be
// made to fail. Thread-safe; callbacks run on the caller's thread, which
// tests keep as the UI thread.

#include <mutex>
#include <vector>

#include "platform/headless/headless_ui_thread.h"
#include "platform/web_view.h"

namespace tesk::platform {

class HeadlessWebView final : public WebView {
public:
    // Set by make_headless_platform: every seam call checks its thread.
    std::shared_ptr<UiThreadCheck> ui_thread_check;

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

    // The page side.
    bool post_message(const std::string& body);  // false when no handler is attached
    void finish_load();
    void fail_load(const std::string& error);
    void set_script_error(std::optional<std::string> error);  // for every later evaluation
    void hide_window();
    // The window side: focus changes and the quit shortcut.
    void set_window_active(bool active);
    void press_quit_shortcut();

    bool window_created() const;
    std::filesystem::path loaded_file() const;
    std::vector<std::string> scripts() const;
    std::pair<int, int> minimum_size() const;
    std::filesystem::path icon() const;
    void clear_scripts();

private:
    mutable std::mutex mutex_;
    bool created_ = false;
    bool visible_ = false;
    std::function<void(const std::string&)> message_handler_;
    std::function<void()> finished_;
    std::function<void(const std::string&)> failed_;
    std::filesystem::path loaded_file_;
    std::pair<int, int> minimum_size_{0, 0};
    std::filesystem::path icon_;
    WindowEvents window_events_;
    std::optional<std::string> script_error_;
    std::vector<std::string> scripts_;
};

}  // namespace tesk::platform
