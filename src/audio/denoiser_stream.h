#pragma once
// Denoising a recording while it is being made: a worker thread follows the
// recording and runs the denoiser's blocks as they complete, so that only the
// last few are left when it ends. Created, finished and destroyed on one
// thread (any); the worker is its own.

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "audio/audio_buffer.h"
#include "audio/denoiser.h"

namespace tesk::audio {

class DenoiserStream {
public:
    // Appends to its argument, which holds the first samples of the recording,
    // the samples captured since; called on the worker.
    using ReadRecorded = std::function<void(AudioBuffer& recording)>;

    // How often the worker looks for new samples; a block is 8 ms of audio.
    static constexpr double POLL_SECS = 0.02;

    // Starts the worker at once.
    DenoiserStream(std::shared_ptr<Denoiser> denoiser, ReadRecorded read_recorded, double poll_s = POLL_SECS);
    // Stops the worker and drops its work (a recording that was rejected or cancelled).
    ~DenoiserStream();
    DenoiserStream(const DenoiserStream&) = delete;
    DenoiserStream& operator=(const DenoiserStream&) = delete;

    // Stops the worker and returns what Denoiser::process(recording) returns,
    // denoising only the blocks the worker has not done. `recording` is the
    // whole recording the worker was following. Throws what the denoiser
    // throws, including a failure the worker met.
    AudioBuffer finish(AudioBuffer recording);

private:
    void follow(std::stop_token stop, ReadRecorded read_recorded, double poll_s);

    const std::shared_ptr<Denoiser> _denoiser;
    // The worker's alone until it has been joined.
    Denoiser::Run _run;
    AudioBuffer _seen;  // the recording as far as the worker has read it
    std::exception_ptr _failure;
    std::jthread _worker;  // last: stopped and joined before the fields above go
};

}  // namespace tesk::audio
