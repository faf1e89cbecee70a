#pragma once
// An in-process main loop. With the manual clock, tests drive it: posted tasks
// run when the test calls run_pending() and timers fire only when it calls
// advance(). With the real clock, run() serves posts and timers like a
// desktop loop (the command line uses it). post() is callable from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace tesk::platform {

class HeadlessMainLoop final : public MainLoop {
public:
    enum class Clock { manual, real };

    explicit HeadlessMainLoop(Clock clock = Clock::manual);

    void post(std::function<void()> task) override;
    TimerId add_timer(double interval_s, bool repeating, std::function<void()> fire) override;
    void cancel_timer(TimerId id) override;
    void run() override;
    void quit() override;
    bool is_ui_thread() const override;

    // Runs posted tasks, including those they post, until none is left.
    // Returns how many ran.
    size_t run_pending();

    // Manual clock: moves time forward by `seconds`, firing every timer that
    // falls due in deadline order and running posted tasks after each.
    void advance(double seconds);

    // Blocks until a task is posted or `timeout` passes; true when one is
    // waiting. Lets a test wait for a background thread's post.
    bool wait_for_post(std::chrono::milliseconds timeout);

    // Runs posted tasks as they come until `done` holds or `timeout` passes.
    // Returns whether `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Seconds on this loop's clock (manual: advanced time; real: steady clock).
    double now() const;

    size_t active_timer_count() const;

private:
    struct Timer {
        double due_s;
        double interval_s;
        bool repeating;
        std::function<void()> fire;
    };

    std::optional<std::pair<TimerId, Timer>> take_due_timer(double now_s);
    double real_now() const;

    const Clock clock_;
    const std::chrono::steady_clock::time_point start_;
    std::thread::id ui_thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::map<TimerId, Timer> timers_;
    TimerId next_timer_id_ = 1;
    double manual_now_s_ = 0;
    bool quit_ = false;
};

}  // namespace tesk::platform
