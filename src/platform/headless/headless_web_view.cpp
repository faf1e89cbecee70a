/*
 * Stands in for a window with a page in it: calls from the application are stored under a mutex,
 * and the test triggers the stored callbacks. Each callback is copied under the lock and run after
 * its release, because it may call back into this object and the mutex is not recursive. The
 * thread check comes before the lock and only records, so a call from the wrong thread still takes
 * effect.
 */
#include "platform/headless/headless_web_view.h"

namespace tesk::platform {

// The title and size are dropped. The window counts as created but stays invisible until
// show_window.
void HeadlessWebView::create_window(const std::string&, int, int,
                                    std::function<void(const std::string& body)> message_handler) {
    check_ui_thread(ui_thread_check, "create_window");
    std::lock_guard guard(mutex_);
    created_ = true;
    message_handler_ = std::move(message_handler);
}

void HeadlessWebView::set_minimum_size(int width, int height) {
    check_ui_thread(ui_thread_check, "set_minimum_size");
    std::lock_guard guard(mutex_);
    minimum_size_ = {width, height};
}

void HeadlessWebView::set_icon(const std::filesystem::path& png) {
    check_ui_thread(ui_thread_check, "set_icon");
    std::lock_guard guard(mutex_);
    icon_ = png;
}

void HeadlessWebView::set_window_events(WindowEvents events) {
    check_ui_thread(ui_thread_check, "set_window_events");
    std::lock_guard guard(mutex_);
    window_events_ = std::move(events);
}

void HeadlessWebView::set_window_active(bool active) {
    std::function<void(bool)> handler;
    {
        std::lock_guard guard(mutex_);
        handler = window_events_.active_changed;
    }
    // Without a handler for it, the focus change is dropped.
    if (handler) handler(active);
}

void HeadlessWebView::press_quit_shortcut() {
    std::function<void()> handler;
    {
        std::lock_guard guard(mutex_);
        handler = window_events_.quit_requested;
    }
    if (handler) handler();
}

std::pair<int, int> HeadlessWebView::minimum_size() const {
    std::lock_guard guard(mutex_);
    return minimum_size_;
}

std::filesystem::path HeadlessWebView::icon() const {
    std::lock_guard guard(mutex_);
    return icon_;
}

// Only the path is kept: the file is not opened and the access directory is ignored. The load
// stays pending until the test calls finish_load or fail_load, so a test can look at the state in
// between.
void HeadlessWebView::load_file(const std::filesystem::path& file, const std::filesystem::path&) {
    check_ui_thread(ui_thread_check, "load_file");
    std::lock_guard guard(mutex_);
    loaded_file_ = file;
}

void HeadlessWebView::set_load_handlers(std::function<void()> finished,
                                        std::function<void(const std::string& error)> failed) {
    check_ui_thread(ui_thread_check, "set_load_handlers");
    std::lock_guard guard(mutex_);
    finished_ = std::move(finished);
    failed_ = std::move(failed);
}

void HeadlessWebView::evaluate_script(const std::string& script, ScriptDone done) {
    check_ui_thread(ui_thread_check, "evaluate_script");
    std::optional<std::string> error;
    {
        std::lock_guard guard(mutex_);
        // The script is recorded even when it is set to fail, so scripts() lists attempts and not
        // successes.
        scripts_.push_back(script);
        error = script_error_;
    }
    // The callback runs before evaluate_script returns, with nullopt for success. It may evaluate
    // another script, as the lock is already released.
    if (done) done(error);
}

void HeadlessWebView::show_window() {
    check_ui_thread(ui_thread_check, "show_window");
    std::lock_guard guard(mutex_);
    visible_ = true;
}

bool HeadlessWebView::is_window_visible() const {
    std::lock_guard guard(mutex_);
    return visible_;
}

void HeadlessWebView::detach_message_handler() {
    check_ui_thread(ui_thread_check, "detach_message_handler");
    std::lock_guard guard(mutex_);
    // Later messages are refused, but a post_message that has already copied the handler still
    // runs it.
    message_handler_ = nullptr;
}

bool HeadlessWebView::post_message(const std::string& body) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard guard(mutex_);
        handler = message_handler_;
    }
    // False tells the test that nobody received the message; true comes only after the handler has
    // returned.
    if (!handler) return false;
    handler(body);
    return true;
}

void HeadlessWebView::finish_load() {
    std::function<void()> finished;
    {
        std::lock_guard guard(mutex_);
        finished = finished_;
    }
    if (finished) finished();
}

void HeadlessWebView::fail_load(const std::string& error) {
    std::function<void(const std::string&)> failed;
    {
        std::lock_guard guard(mutex_);
        failed = failed_;
    }
    if (failed) failed(error);
}

void HeadlessWebView::set_script_error(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    // The error stays in force for later evaluations until it is replaced; nullopt makes them
    // succeed again.
    script_error_ = std::move(error);
}

// Played by the test, so the thread is not checked, unlike in show_window.
void HeadlessWebView::hide_window() {
    std::lock_guard guard(mutex_);
    visible_ = false;
}

bool HeadlessWebView::window_created() const {
    std::lock_guard guard(mutex_);
    return created_;
}

std::filesystem::path HeadlessWebView::loaded_file() const {
    std::lock_guard guard(mutex_);
    return loaded_file_;
}

std::vector<std::string> HeadlessWebView::scripts() const {
    std::lock_guard guard(mutex_);
    return scripts_;
}

void HeadlessWebView::clear_scripts() {
    std::lock_guard guard(mutex_);
    scripts_.clear();
}

}  // namespace tesk::platform
