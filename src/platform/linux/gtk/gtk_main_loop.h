#pragma once
// The UI thread's loop on GLib's default main context, the one GTK runs.
// post() and quit() may be called from any thread; the rest on the UI thread.
// A posted task or timer that throws is logged and goes no further: nothing
// crosses into GLib's C frames.

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace tesk::platform::linux_desktop {

class GtkMainLoop final : public MainLoop {
  public:
    // The calling thread becomes the UI thread.
    GtkMainLoop();
    ~GtkMainLoop() override;

    void post(std::function<void()> task) override;
    TimerId add_timer(double interval_s, bool repeating, std::function<void()> fire) override;
    void cancel_timer(TimerId id) override;
    void run() override;
    void quit() override;
    bool is_ui_thread() const override;

    // Runs `work` on the UI thread and returns its result: at once when
    // called there, else posted and waited for. Exceptions reach the caller.
    // For seam calls that the interfaces allow from any thread.
    template <typename Work>
    auto call_on_ui_thread(Work work) -> decltype(work()) {
        if (is_ui_thread()) return work();
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

  private:
    struct Timer;
    static gboolean run_posted(gpointer self);
    static gboolean fire_timer(gpointer timer);
    static void drop_timer(gpointer timer);

    const std::thread::id ui_thread_;
    GMainLoop* const loop_;

    std::mutex posted_lock_;  // guards posted_ and drain_scheduled_
    std::deque<std::function<void()>> posted_;
    bool drain_scheduled_ = false;

    // UI thread only.
    std::map<TimerId, guint> timers_;  // our id → GLib source id
    TimerId next_timer_id_ = 1;
};

// Logs an exception that a C callback caught, with `where` it happened.
void log_callback_failure(const char* where, std::exception_ptr error);

}  // namespace tesk::platform::linux_desktop
