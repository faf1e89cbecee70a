#pragma once
// Tesk's own connection to the Wayland compositor, separate from the
// toolkit's: one thread owns it, reads its events and runs every protocol
// call, so protocol objects are only ever touched there. Other threads hand
// it work with call(). Also the list of globals the compositor offers.

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace tesk::platform::linux_desktop {

struct WaylandGlobal {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

class WaylandConnection {
  public:
    // Connects to WAYLAND_DISPLAY and reads the globals. Returns null (after
    // logging why) when no compositor answers.
    static std::unique_ptr<WaylandConnection> connect();
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Any thread: the globals as first announced.
    const std::vector<WaylandGlobal>& globals() const { return globals_; }
    std::optional<WaylandGlobal> global(const std::string& interface) const;

    // Binds a global at min(offered, `version`). Connection thread only.
    // Returns null when it is not offered.
    void* bind(const std::string& interface, const wl_interface* type, std::uint32_t version);

    // The first seat, bound once. Connection thread only; null when none.
    wl_seat* seat();

    // Runs `work` on the connection thread and returns its result, at once
    // when called there. Exceptions reach the caller.
    template <typename Work>
    auto call(Work work) -> decltype(work()) {
        if (std::this_thread::get_id() == thread_.get_id()) return work();
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // Runs `work` on the connection thread later. Any thread.
    void post(std::function<void()> work);

    // Sends what is queued and waits until the compositor has handled it.
    // Connection thread only. Returns false when the connection broke.
    bool roundtrip();

    wl_display* display() const { return display_; }

  private:
    explicit WaylandConnection(wl_display* display);
    void run();
    void run_posted();

    wl_display* const display_;
    wl_registry* registry_ = nullptr;
    std::vector<WaylandGlobal> globals_;  // written before the thread starts
    wl_seat* seat_ = nullptr;             // connection thread

    int wake_fd_ = -1;  // an eventfd that makes the thread look at posted_
    std::mutex posted_lock_;
    std::deque<std::function<void()>> posted_;
    bool stopping_ = false;  // guarded by posted_lock_
    std::thread thread_;
};

}  // namespace tesk::platform::linux_desktop
