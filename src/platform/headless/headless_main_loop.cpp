/*
 * Runs posted tasks and timers on the thread that drives the loop, by hand through advance() and
 * run_until() or continuously through run(). Each of these empties the queue with run_pending();
 * advance() and run() also take due timers one at a time from take_due_timer(). Tasks and timer
 * callbacks run with the mutex released, so they may post, add or cancel timers, or quit. post()
 * and quit() change state under the mutex and then notify changed_, which ends a wait in run().
 */
#include "platform/headless/headless_main_loop.h"

#include <algorithm>
#include <optional>

namespace tesk::platform {

HeadlessMainLoop::HeadlessMainLoop(Clock clock)
    : clock_(clock), start_(std::chrono::steady_clock::now()), ui_thread_(std::this_thread::get_id()) {}

void HeadlessMainLoop::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
}

MainLoop::TimerId HeadlessMainLoop::add_timer(double interval_s, bool repeating,
                                              std::function<void()> fire) {
    std::lock_guard guard(mutex_);
    const TimerId id = next_timer_id_++;
    // Uses real_now() because now() would lock the mutex already held here.
    const double now_s = clock_ == Clock::manual ? manual_now_s_ : real_now();
    timers_.emplace(id, Timer{now_s + interval_s, interval_s, repeating, std::move(fire)});
    changed_.notify_all();
    return id;
}

void HeadlessMainLoop::cancel_timer(TimerId id) {
    std::lock_guard guard(mutex_);
    // An unknown id does nothing. A repeating timer may cancel itself from its own callback, since
    // the callback runs from a copy.
    timers_.erase(id);
}

double HeadlessMainLoop::real_now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double HeadlessMainLoop::now() const {
    std::lock_guard guard(mutex_);
    return clock_ == Clock::manual ? manual_now_s_ : real_now();
}

bool HeadlessMainLoop::is_ui_thread() const {
    std::lock_guard guard(mutex_);
    return std::this_thread::get_id() == ui_thread_;
}

size_t HeadlessMainLoop::active_timer_count() const {
    std::lock_guard guard(mutex_);
    return timers_.size();
}

size_t HeadlessMainLoop::run_pending() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(mutex_);
            if (tasks_.empty()) return ran;
            // Taken off the queue before it runs, so the task can post more, which this same call
            // also runs. The loop does not look at quit_, so tasks queued behind one that quits
            // still run.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

// The earliest timer due at `now_s`, rescheduled or removed as it fires.
std::optional<std::pair<MainLoop::TimerId, HeadlessMainLoop::Timer>>
HeadlessMainLoop::take_due_timer(double now_s) {
    std::lock_guard guard(mutex_);
    auto earliest = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // The strict comparison lets the lower id, the timer added first, win when two are due at
        // the same time.
        if (it->second.due_s <= now_s && (earliest == timers_.end() || it->second.due_s < earliest->second.due_s)) {
            earliest = it;
        }
    }
    if (earliest == timers_.end()) return std::nullopt;
    auto taken = std::make_pair(earliest->first, earliest->second);
    if (earliest->second.repeating) {
        // Counts from the old deadline rather than from now, so late firing does not add up: a 0.5
        // s timer due at 1.0 and taken at 1.2 is next due at 1.5. The minimum step moves a timer
        // with interval 0 forward; without it that timer would stay due and advance() would not
        // end.
        earliest->second.due_s += std::max(earliest->second.interval_s, 1e-9);
    } else {
        timers_.erase(earliest);
    }
    // Moves the manual clock to the deadline before the callback runs, so now() reads the due time
    // there and a timer added by the callback counts from it.
    if (clock_ == Clock::manual) manual_now_s_ = std::max(manual_now_s_, taken.second.due_s);
    return taken;
}

void HeadlessMainLoop::advance(double seconds) {
    double target_s;
    {
        std::lock_guard guard(mutex_);
        target_s = manual_now_s_ + seconds;
    }
    run_pending();
    // From time 0, advance(1.0) fires a repeating 0.4 s timer at 0.4 and 0.8 and leaves it due at
    // 1.2. A timer added by a callback also fires in this call if it falls due by the target.
    while (auto due = take_due_timer(target_s)) {
        due->second.fire();
        run_pending();
    }
    std::lock_guard guard(mutex_);
    manual_now_s_ = target_s;
}

bool HeadlessMainLoop::wait_for_post(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The task is left in the queue; run_pending() has to run it.
    return changed_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
}

bool HeadlessMainLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_pending();
        if (done()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Waits at most 20 ms at a time, so a condition that comes true without any post is still
        // noticed.
        wait_for_post(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                               std::chrono::milliseconds(20)));
    }
}

void HeadlessMainLoop::run() {
    {
        std::lock_guard guard(mutex_);
        ui_thread_ = std::this_thread::get_id();
        // Clears an earlier quit(), so only one made after this point ends the loop.
        quit_ = false;
    }
    for (;;) {
        run_pending();
        if (clock_ == Clock::real) {
            while (auto due = take_due_timer(real_now())) {
                due->second.fire();
                run_pending();
                std::lock_guard guard(mutex_);
                // Checked after each timer, so a callback that quits stops the loop before further
                // due timers fire.
                if (quit_) return;
            }
        }
        std::unique_lock lock(mutex_);
        if (quit_) return;
        if (!tasks_.empty()) continue;
        double next_due_s = -1;
        if (clock_ == Clock::real) {
            for (const auto& [id, timer] : timers_) {
                if (next_due_s < 0 || timer.due_s < next_due_s) next_due_s = timer.due_s;
            }
        }
        // Without a timer to wait for, always so on the manual clock, it wakes every 100 ms.
        // Otherwise the cast drops the fraction and the added 1 ms makes up for it, so the loop
        // does not wake just short of the deadline: 2.5 ms left gives 3 ms.
        const auto wait = next_due_s < 0 ? std::chrono::milliseconds(100)
                                         : std::chrono::milliseconds(static_cast<long>(
                                               std::max(0.0, next_due_s - real_now()) * 1000) + 1);
        changed_.wait_for(lock, wait, [this] { return quit_ || !tasks_.empty(); });
        if (quit_) return;
    }
}

void HeadlessMainLoop::quit() {
    {
        std::lock_guard guard(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

}  // namespace tesk::platform
