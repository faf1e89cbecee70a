/*
 * Pins down the order in which the headless loop runs posted tasks and timers. Most tests drive it
 * by hand from the test's own thread: run_pending drains the queue and advance moves the loop's
 * time, so no real waiting is involved. The last two cover a post from a second thread and a loop
 * on the real clock, which runs until a callback quits it.
 */
#include "platform/headless/headless_main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tesk::platform {
namespace {

TEST(HeadlessMainLoopTest, PostsRunInOrderIncludingNestedPosts) {
    HeadlessMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    // The count includes the task posted while the queue was being drained.
    EXPECT_EQ(loop.run_pending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A task that serves the loop itself, as a modal dialog does, runs the tasks
// queued behind it before those posted meanwhile.
TEST(HeadlessMainLoopTest, PostsKeepTheirOrderAcrossANestedLoop) {
    HeadlessMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        // Posted before the nested run_pending, yet 2 and 3 are already queued and go first; the
        // nested call also runs 4 before 5 is recorded.
        loop.post([&] { order.push_back(4); });
        loop.run_pending();
        order.push_back(5);
    });
    loop.post([&] { order.push_back(2); });
    loop.post([&] { order.push_back(3); });
    loop.run_pending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(HeadlessMainLoopTest, TimersFireInDeadlineOrderOnlyWhenTimeAdvances) {
    HeadlessMainLoop loop;
    std::vector<std::string> fired;
    loop.add_timer(1.0, false, [&] { fired.push_back("fallback"); });
    const auto tick = loop.add_timer(0.4, true, [&] { fired.push_back("tick"); });
    loop.advance(0.39);
    EXPECT_TRUE(fired.empty());
    loop.advance(0.9);  // to 1.29: ticks at 0.4 and 0.8, fallback at 1.0, tick at 1.2
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "tick", "fallback", "tick"}));
    loop.cancel_timer(tick);
    // The repeating timer would next be due at 1.6, well inside this step, so an unchanged count
    // proves the cancellation.
    loop.advance(5);
    EXPECT_EQ(fired.size(), 4u);
    EXPECT_EQ(loop.active_timer_count(), 0u);
}

TEST(HeadlessMainLoopTest, TimerCancelledByAnEarlierTimerDoesNotFire) {
    HeadlessMainLoop loop;
    bool late_fired = false;
    // Declared ahead of both timers because the first callback captures it by reference and reads
    // the id only when it fires.
    MainLoop::TimerId late = 0;
    loop.add_timer(0.1, false, [&] { loop.cancel_timer(late); });
    late = loop.add_timer(0.2, false, [&] { late_fired = true; });
    loop.advance(1);
    EXPECT_FALSE(late_fired);
}

TEST(HeadlessMainLoopTest, BackgroundPostsReachTheUiThread) {
    HeadlessMainLoop loop;
    std::thread::id ran_on;
    std::thread worker([&] { loop.post([&] { ran_on = std::this_thread::get_id(); }); });
    // The task and this condition both run on the test's thread, so ran_on needs no lock.
    EXPECT_TRUE(loop.run_until([&] { return ran_on != std::thread::id(); }, std::chrono::seconds(5)));
    worker.join();
    EXPECT_TRUE(ran_on == std::this_thread::get_id());
    EXPECT_TRUE(loop.is_ui_thread());
}

TEST(HeadlessMainLoopTest, RealClockRunServesTimersUntilQuit) {
    HeadlessMainLoop loop(HeadlessMainLoop::Clock::real);
    int ticks = 0;
    loop.add_timer(0.01, true, [&] {
        // The timer repeats, so run() returns only through this quit, and no fourth tick may
        // follow it.
        if (++ticks == 3) loop.quit();
    });
    loop.run();
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace tesk::platform
