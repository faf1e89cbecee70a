#pragma once
// The application in front on KDE Plasma (Wayland), through a KWin script:
// the active window's resource class and caption, and activating it again
// before the paste. KWin reports no activation changes to a client, so no
// observer is ever called. Any thread for the questions; observers on the UI
// thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/linux/portal/kwin_active_window.h"
#include "platform/workspace.h"

namespace tesk::platform::linux_desktop {

class KWinWorkspace final : public Workspace {
  public:
    using NameOf = std::function<std::string(const std::string& resource_class)>;
    KWinWorkspace(std::unique_ptr<KWinActiveWindow> kwin, NameOf name_of,
                  std::function<bool(const std::string&)> open_url);

    std::optional<RunningApplication> frontmost_application() override;
    std::string focused_window_title(const RunningApplication& app) override;
    bool activate(const RunningApplication& app) override;
    bool wait_until_active(const RunningApplication& app, double timeout_s) override;
    ObserverId add_activation_observer(std::function<void(const RunningApplication&)> handler) override;
    void remove_activation_observer(ObserverId id) override;
    bool open_url(const std::string& url) override;

  private:
    const std::unique_ptr<KWinActiveWindow> kwin_;
    const NameOf name_of_;
    const std::function<bool(const std::string&)> open_url_;
    std::mutex windows_lock_;  // guards the two below
    // The caption of each window reported in front, by the id handed out for it.
    std::map<std::uint64_t, KWinWindow> windows_;
    std::uint64_t next_window_id_ = 1;
    ObserverId next_observer_id_ = 1;  // UI thread
};

}  // namespace tesk::platform::linux_desktop
