#pragma once
// The UI thread's event loop: ordered posts from any thread and timers that
// fire on the UI thread. post() is callable from any thread; the rest only
// from the UI thread unless an implementation says otherwise.

#include <cstdint>
#include <functional>

namespace tesk::platform {

class MainLoop {
public:
    using TimerId = std::uint64_t;

    virtual ~MainLoop() = default;

    // Runs `task` later on the UI thread; tasks run in posting order.
    virtual void post(std::function<void()> task) = 0;

    // Calls `fire` on the UI thread after `interval_s`, once or every interval.
    // Returns an id for cancel_timer (never 0).
    virtual TimerId add_timer(double interval_s, bool repeating, std::function<void()> fire) = 0;

    // Stops a timer; unknown or already finished ids are ignored.
    virtual void cancel_timer(TimerId id) = 0;

    // Runs until quit(); quit() may be called from any thread.
    virtual void run() = 0;
    virtual void quit() = 0;

    // True on the thread that runs (or will run) the loop.
    virtual bool is_ui_thread() const = 0;
};

}  // namespace tesk::platform
