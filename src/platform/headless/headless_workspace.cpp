/*
 * Plays the desktop from values a test sets: the frontmost application, window titles by bundle
 * id, and whether activations and URL openings succeed. Requests from the application are logged
 * whether or not they succeed. One mutex guards it all, and observers are called only from
 * set_frontmost, after the mutex is released.
 */
#include "platform/headless/headless_workspace.h"

namespace tesk::platform {

std::optional<RunningApplication> HeadlessWorkspace::frontmost_application() {
    std::lock_guard guard(mutex_);
    return frontmost_;
}

std::string HeadlessWorkspace::focused_window_title(const RunningApplication& app) {
    std::lock_guard guard(mutex_);
    auto it = titles_.find(app.bundle_id);
    // An application without a set title gives an empty string, and the lookup adds no entry for
    // it.
    return it == titles_.end() ? "" : it->second;
}

bool HeadlessWorkspace::activate(const RunningApplication& app) {
    std::lock_guard guard(mutex_);
    activations_.push_back(app);
    // A failed activation leaves the front application as it was. A successful one changes it
    // without telling the observers.
    if (activation_succeeds_) frontmost_ = app;
    return activation_succeeds_;
}

// Returns at once without using up the timeout.
bool HeadlessWorkspace::wait_until_active(const RunningApplication&, double) { return false; }

Workspace::ObserverId HeadlessWorkspace::add_activation_observer(
    std::function<void(const RunningApplication&)> handler) {
    std::lock_guard guard(mutex_);
    observers_.emplace(next_observer_, std::move(handler));
    // The id returned is the one just stored, and the counter then moves on: the first observer
    // gets 1, the second 2. Ids are not reused after removal.
    return next_observer_++;
}

void HeadlessWorkspace::remove_activation_observer(ObserverId id) {
    std::lock_guard guard(mutex_);
    observers_.erase(id);
}

bool HeadlessWorkspace::open_url(const std::string& url) {
    std::lock_guard guard(mutex_);
    opened_urls_.push_back(url);
    return open_url_succeeds_;
}

void HeadlessWorkspace::set_frontmost(std::optional<RunningApplication> app, bool notify) {
    std::vector<std::function<void(const RunningApplication&)>> to_notify;
    {
        std::lock_guard guard(mutex_);
        frontmost_ = app;
        // With nothing in front there is no application to pass on, so the list stays empty and
        // the dereference below is not reached.
        if (notify && app) {
            // Handlers are copied in id order, which is the order of registration. One removed by
            // an earlier handler in the same round is therefore still called.
            for (const auto& [id, handler] : observers_) to_notify.push_back(handler);
        }
    }
    // Observers run outside the lock: they may ask for the frontmost application.
    for (const auto& handler : to_notify) handler(*app);
}

void HeadlessWorkspace::set_window_title(const std::string& bundle_id, const std::string& title) {
    std::lock_guard guard(mutex_);
    titles_[bundle_id] = title;
}

void HeadlessWorkspace::set_activation_succeeds(bool succeeds) {
    std::lock_guard guard(mutex_);
    activation_succeeds_ = succeeds;
}

void HeadlessWorkspace::set_open_url_succeeds(bool succeeds) {
    std::lock_guard guard(mutex_);
    open_url_succeeds_ = succeeds;
}

std::vector<RunningApplication> HeadlessWorkspace::activations() const {
    std::lock_guard guard(mutex_);
    return activations_;
}

std::vector<std::string> HeadlessWorkspace::opened_urls() const {
    std::lock_guard guard(mutex_);
    return opened_urls_;
}

size_t HeadlessWorkspace::observer_count() const {
    std::lock_guard guard(mutex_);
    return observers_.size();
}

}  // namespace tesk::platform
