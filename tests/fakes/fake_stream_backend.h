/*
 * Each successful open leaves a Probe that both the recorder's stream and the backend hold, so a
 * test can still read its flags after the stream is destroyed. Opens, stops and the test's
 * switches meet in one Shared block: its mutex guards the switches, the counter and the probe
 * list, and its condition variable wakes the opens and stops that a switch holds back. Blocks
 * travel the other way, from deliver() on the calling thread through the newest probe into the
 * callback given at open.
 */
#pragma once
// A scripted stand-in for the audio library behind the recorder's stream
// seam. Tests play the audio thread by calling deliver(); opens can be made
// to fail or to block, stops to hang, until the test lets them go.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/stream_backend.h"

namespace tesk::testing {

class FakeStreamBackend : public audio::StreamBackend {
  public:
    // What the test can observe of each stream the recorder opened.
    struct Probe {
        audio::BlockCallback callback;
        std::optional<int> device;
        // Atomic because the stream sets these flags while deliver() and the test read them
        // without the lock.
        std::atomic<bool> started{false};
        std::atomic<bool> stopped{false};
        std::atomic<bool> closed{false};
        std::atomic<bool> destroyed{false};
    };

    std::unique_ptr<audio::InputStream> open_input(std::optional<int> device, int sample_rate,
                                                   int channels,
                                                   audio::BlockCallback callback) override {
        {
            std::unique_lock lock(shared_->lock);
            // Counted before the hold, so wait_for_open_attempts() also sees an open that is
            // blocked here; the wait gives up the lock meanwhile.
            ++shared_->opens_attempted;
            shared_->changed.notify_all();
            shared_->changed.wait(lock, [this] { return !shared_->hold_opens; });
            // Tested after the hold: a test can hold an open, switch failure on, then let it go
            // and get the error.
            if (shared_->fail_opens) {
                throw audio::AudioDeviceError(
                    "Error opening input stream: Device unavailable [PaErrorCode -9985]");
            }
        }
        if (sample_rate != 16000 || channels != 1) throw std::logic_error("unexpected format");
        auto probe = std::make_shared<Probe>();
        probe->callback = std::move(callback);
        probe->device = device;
        std::lock_guard lock(shared_->lock);
        shared_->probes.push_back(probe);
        return std::make_unique<Stream>(shared_, probe);
    }

    std::vector<audio::StreamDevice> devices() override { return device_list; }

    // Calls the newest stream's callback as its audio thread would, if that
    // stream is running. Returns whether a block was delivered.
    bool deliver(const std::vector<float>& block, unsigned long status = 0) {
        // The shared pointer keeps the probe alive, and the callback runs with no lock held, so it
        // may call back into this backend. While stop() hangs, stopped is still false and blocks
        // keep arriving.
        std::shared_ptr<Probe> probe = latest();
        if (!probe || !probe->started || probe->stopped) return false;
        probe->callback(block.data(), block.size(), status);
        return true;
    }

    std::shared_ptr<Probe> latest() {
        std::lock_guard lock(shared_->lock);
        return shared_->probes.empty() ? nullptr : shared_->probes.back();
    }
    std::vector<std::shared_ptr<Probe>> probes() {
        std::lock_guard lock(shared_->lock);
        return shared_->probes;
    }
    // Counts successful opens only: after one failed and one good open this is 1, while
    // opens_attempted() is 2.
    size_t opens() {
        std::lock_guard lock(shared_->lock);
        return shared_->probes.size();
    }
    int opens_attempted() {
        std::lock_guard lock(shared_->lock);
        return shared_->opens_attempted;
    }
    // Blocks until at least `count` opens were attempted (or 10 s passed).
    bool wait_for_open_attempts(int count) {
        std::unique_lock lock(shared_->lock);
        return shared_->changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return shared_->opens_attempted >= count; });
    }

    void set_fail_opens(bool fail) {
        set([&] { shared_->fail_opens = fail; });
    }
    void set_hold_opens(bool hold) {
        set([&] { shared_->hold_opens = hold; });
    }
    void set_hang_stops(bool hang) {
        set([&] { shared_->hang_stops = hang; });
    }

    std::vector<audio::StreamDevice> device_list;

  private:
    // Owned jointly with the streams, so a stream that outlives the backend still has a lock to
    // take in stop().
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::shared_ptr<Probe>> probes;
        int opens_attempted = 0;
        bool fail_opens = false;
        bool hold_opens = false;
        bool hang_stops = false;
    };

    class Stream : public audio::InputStream {
      public:
        Stream(std::shared_ptr<Shared> shared, std::shared_ptr<Probe> probe)
            : shared_(std::move(shared)), probe_(std::move(probe)) {}
        ~Stream() override { probe_->destroyed = true; }
        void start() override { probe_->started = true; }
        void stop() override {
            std::unique_lock lock(shared_->lock);
            shared_->changed.wait(lock, [this] { return !shared_->hang_stops; });
            probe_->stopped = true;
        }
        void close() override { probe_->closed = true; }

      private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Probe> probe_;
    };

    template <typename Change>
    void set(Change change) {
        {
            // Changing the switch under the lock keeps a waiter from testing the old value and
            // then missing the wake-up.
            std::lock_guard lock(shared_->lock);
            change();
        }
        shared_->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tesk::testing
