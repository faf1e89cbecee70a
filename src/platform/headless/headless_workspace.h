#pragma once
// A scripted desktop: the test says which application is in front and what
// its window is called; activations and opened URLs are recorded. Thread-safe.

#include <map>
#include <mutex>
#include <vector>

#include "platform/workspace.h"

namespace tesk::platform {

class HeadlessWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmost_application() override;
    std::string focused_window_title(const RunningApplication& app) override;
    bool activate(const RunningApplication& app) override;
    // Sees nothing: false.
    bool wait_until_active(const RunningApplication& app, double timeout_s) override;
    ObserverId add_activation_observer(std::function<void(const RunningApplication&)> handler) override;
    void remove_activation_observer(ObserverId id) override;
    bool open_url(const std::string& url) override;

    // Puts `app` in front (nullopt: nothing in front) and, when `notify`,
    // tells the activation observers as the desktop would.
    void set_frontmost(std::optional<RunningApplication> app, bool notify = false);
    void set_window_title(const std::string& bundle_id, const std::string& title);
    void set_activation_succeeds(bool succeeds);
    void set_open_url_succeeds(bool succeeds);

    std::vector<RunningApplication> activations() const;
    std::vector<std::string> opened_urls() const;
    size_t observer_count() const;

private:
    mutable std::mutex mutex_;
    std::optional<RunningApplication> frontmost_;
    std::map<std::string, std::string> titles_;
    std::map<ObserverId, std::function<void(const RunningApplication&)>> observers_;
    ObserverId next_observer_ = 1;
    bool activation_succeeds_ = true;
    bool open_url_succeeds_ = true;
    std::vector<RunningApplication> activations_;
    std::vector<std::string> opened_urls_;
};

}  // namespace tesk::platform
