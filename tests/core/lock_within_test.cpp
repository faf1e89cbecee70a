/*
 * Runs try_lock_within against a second thread that holds the lock, once beyond the limit and once
 * released before it, first on a bare mutex and then through a unique_lock.
 */
#include "core/lock_within.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace tesk {
namespace {
using namespace std::chrono_literals;

TEST(LockWithinTest, GivesUpAfterTheLimitWhileAnotherThreadHoldsTheLock) {
    std::mutex mutex;
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        std::lock_guard guard(mutex);
        held.set_value();
        release.get_future().wait();
    });
    // The holder owns the mutex from here on, so the attempt below cannot win by starting first.
    held.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(try_lock_within(mutex, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // Must come before join: the holder keeps waiting for this promise.
    release.set_value();
    holder.join();
}

TEST(LockWithinTest, TakesTheLockOnceItIsReleasedWithinTheLimit) {
    std::recursive_mutex mutex;
    std::promise<void> held;
    std::thread holder([&] {
        std::unique_lock guard(mutex);
        held.set_value();
        std::this_thread::sleep_for(30ms);
    });
    held.get_future().wait();

    // Deferred, so that try_lock_within does the locking and leaves the ownership in lock.
    std::unique_lock lock(mutex, std::defer_lock);
    EXPECT_TRUE(try_lock_within(lock, 10s));
    EXPECT_TRUE(lock.owns_lock());
    holder.join();
}

}  // namespace
}  // namespace tesk
