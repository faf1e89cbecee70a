/*
 * Keeps a denoiser run in step with a growing recording on a worker thread, then completes it on
 * the caller's thread. The run and any failure belong to the worker until finish() joins it; that
 * join is what lets them be read without a lock.
 */
#include "audio/denoiser_stream.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/logging.h"

namespace tesk::audio {

DenoiserStream::DenoiserStream(std::shared_ptr<Denoiser> denoiser, ReadRecorded read_recorded, double poll_s)
    : _denoiser(std::move(denoiser)),
      _worker([this, read_recorded = std::move(read_recorded), poll_s](std::stop_token stop) {
          follow(stop, read_recorded, poll_s);
      }) {}

DenoiserStream::~DenoiserStream() = default;  // the jthread asks the worker to stop and joins it

void DenoiserStream::follow(std::stop_token stop, ReadRecorded read_recorded, double poll_s) {
    std::mutex sleep_lock;
    std::condition_variable_any sleeper;
    const auto interval = std::chrono::duration<double>(poll_s);
    try {
        while (!stop.stop_requested()) {
            read_recorded(_seen);
            // Not loaded (any more): finish() falls back on what the denoiser does then.
            if (!_denoiser->advance(_run, _seen)) return;
            std::unique_lock lock(sleep_lock);
            // The predicate is constantly false, so only the timeout or a stop request ends the
            // wait; 0.02 s of audio is two or three 8 ms blocks.
            sleeper.wait_for(lock, stop, interval, [] { return false; });
        }
    } catch (...) {
        _failure = std::current_exception();
        logging::log_exception(*logging::get("denoiser"), spdlog::level::err,
                               "Denoising during the recording failed");
    }
}

AudioBuffer DenoiserStream::finish(AudioBuffer recording) {
    _worker.request_stop();
    _worker.join();
    // A failed advance() leaves the run unusable, so the error is passed on.
    if (_failure) std::rethrow_exception(_failure);
    return _denoiser->finish(_run, std::move(recording));
}

}  // namespace tesk::audio
