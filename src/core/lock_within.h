#pragma once
// Bounded waits for a mutex. Any thread.

#include <chrono>
#include <thread>

namespace tesk {

// Tries to lock `mutex` until `limit` has passed, retrying every millisecond;
// true when it is now held. Waits for a lock are rare and short here (a
// recycle meeting a recording, a model change meeting a transcription), so
// polling costs nothing that matters, and unlike the timed mutexes'
// try_lock_for (pthread_mutex_clocklock) every step is a plain try_lock that
// thread-checking tools can follow.
template <typename Lockable, typename Rep, typename Period>
bool try_lock_within(Lockable& mutex, std::chrono::duration<Rep, Period> limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tesk
