#pragma once
// Stopping a transcription part-way: the engine looks at a std::stop_token
// between encoder layers and between decoded tokens, so that a decoding no
// longer wanted gives the processor back within one step. Any thread.

#include <stdexcept>
#include <stop_token>

namespace tesk::whisper {

// Thrown by the engine when its stop token was asked to stop.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("the transcription was cancelled") {}
};

inline void throw_if_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
}

}  // namespace tesk::whisper
