#pragma once
// Transcribing a dictation before the key is let go. People pause before
// they release the key: a worker follows the recording, and when the speaker
// has been quiet for a moment it transcribes what was said so far, on a run
// of its own. Speech after the pause cancels that run, and the next pause
// starts another; at most one runs at a time. When the recording ends with
// nothing but quiet after the last run's pause, that run's text is the
// answer and the release waits only for what is left of it. Created,
// finished and destroyed on one thread (any); the workers are its own.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "audio/voice_activity.h"
#include "speech/language_choice.h"
#include "speech/transcriber.h"

namespace tesk::speech {

struct EarlyTranscriptionOptions {
    // Quiet after speech that starts a run: long enough to skip the gaps
    // between words, short enough to come before most releases.
    double pause_s = 0.3;
    // How often the worker looks for new samples; a block is 8 ms of audio.
    double poll_s = 0.02;
};

class EarlyTranscription {
  public:
    // Appends to its argument, which holds the first samples of the
    // recording, the samples captured since; called on the worker.
    using ReadRecorded = std::function<void(AudioBuffer& recording)>;
    // The transcript of a recording or of its beginning; throws what the
    // transcriber throws, whisper::Cancelled once the token is asked to stop.
    using Transcribe = std::function<Transcript(const AudioBuffer& audio, std::stop_token stop)>;

    // Starts following at once.
    EarlyTranscription(ReadRecorded read_recorded, Transcribe transcribe,
                       EarlyTranscriptionOptions options = {});
    // Cancels any run and stops the workers (a recording that was rejected).
    ~EarlyTranscription();
    EarlyTranscription(const EarlyTranscription&) = delete;
    EarlyTranscription& operator=(const EarlyTranscription&) = delete;

    // The transcript of `recording`, the whole recording followed: the last
    // run's when nothing but quiet came after its pause and it succeeded,
    // else `transcribe` of the whole recording, on this thread. Throws what
    // that throws.
    Transcript finish(const AudioBuffer& recording);

    // Whether finish took a run's text (for the log and tests).
    bool answered_early() const { return _answered_early; }

  private:
    struct Run;

    void follow(std::stop_token stop, double poll_s);
    void start_run(size_t samples);
    // The last run, ended; empty when none was started.
    std::shared_ptr<Run> end_run();

    const ReadRecorded _read_recorded;
    const Transcribe _transcribe;
    const EarlyTranscriptionOptions _options;
    // The follower's alone until it has been joined.
    AudioBuffer _seen;
    audio::VoiceActivity _activity;
    std::exception_ptr _failure;

    std::mutex _run_lock;  // guards _run (the follower starts runs, finish ends them)
    std::shared_ptr<Run> _run;
    bool _answered_early = false;
    std::jthread _follower;  // last: stopped and joined before the fields above go
};

}  // namespace tesk::speech
