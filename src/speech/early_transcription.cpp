#include "speech/early_transcription.h"

#include <atomic>
#include <chrono>

namespace tesk::speech {

struct EarlyTranscription::Run {
    size_t samples = 0;     // of the recording's beginning it transcribes
    size_t speech_end = 0;  // the recording's last speech when it started
    std::stop_source stop;
    std::atomic<bool> ended{false};
    // Written by the run's thread before `ended`, read after joining it.
    std::optional<Transcript> text;
    std::jthread thread;  // last: joined before the fields above go
};

EarlyTranscription::EarlyTranscription(ReadRecorded read_recorded, Transcribe transcribe,
                                       EarlyTranscriptionOptions options)
    : _read_recorded(std::move(read_recorded)),
      _transcribe(std::move(transcribe)),
      _options(options),
      _follower([this](std::stop_token stop) { follow(std::move(stop), _options.poll_s); }) {}

EarlyTranscription::~EarlyTranscription() {
    _follower.request_stop();
    if (_follower.joinable()) _follower.join();
    end_run();
}

void EarlyTranscription::follow(std::stop_token stop, double poll_s) {
    const auto poll = std::chrono::duration<double>(poll_s);
    try {
        while (!stop.stop_requested()) {
            const size_t before = _seen.size();
            _read_recorded(_seen);
            _activity.feed(std::span(_seen).subspan(before));

            std::unique_lock guard(_run_lock);
            const bool paused = _activity.heard_speech() && _activity.trailing_quiet_s() >= _options.pause_s;
            if (_run && _run->speech_end != _activity.speech_end()) {
                // The speaker went on: that run's text would miss the rest.
                _run->stop.request_stop();
            }
            const bool started_here = _run && _run->speech_end == _activity.speech_end();
            if (paused && !started_here && (!_run || _run->ended)) {
                if (_run) _run->thread.join();
                start_run(_activity.samples_seen());
            }
            guard.unlock();
            std::this_thread::sleep_for(poll);
        }
    } catch (...) {
        // Reading the recording failed: finish transcribes what it is handed.
        _failure = std::current_exception();
    }
}

// Called with _run_lock held.
void EarlyTranscription::start_run(size_t samples) {
    auto run = std::make_shared<Run>();
    run->samples = samples;
    run->speech_end = _activity.speech_end();
    run->thread = std::jthread([run = run.get(), transcribe = _transcribe,
                                audio = AudioBuffer(_seen.begin(), _seen.begin() + samples)] {
        try {
            run->text = transcribe(audio, run->stop.get_token());
        } catch (...) {
            // A cancelled or failed run only means the release transcribes it all.
        }
        run->ended = true;
    });
    _run = std::move(run);
}

std::shared_ptr<EarlyTranscription::Run> EarlyTranscription::end_run() {
    std::lock_guard guard(_run_lock);
    if (_run && _run->thread.joinable()) {
        _run->stop.request_stop();
        _run->thread.join();
    }
    return _run;
}

Transcript EarlyTranscription::finish(const AudioBuffer& recording) {
    _follower.request_stop();
    _follower.join();
    if (!_failure && recording.size() > _seen.size())
        _activity.feed(std::span(recording).subspan(_seen.size()));

    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_run_lock);
        run = _run;
    }
    const bool quiet_since = run && !_failure && recording.size() >= run->samples &&
                             run->speech_end == _activity.speech_end();
    if (quiet_since) {
        run->thread.join();  // what is left of it
        if (run->text) {
            _answered_early = true;
            return *run->text;
        }
    }
    end_run();
    return _transcribe(recording, {});
}

}  // namespace tesk::speech
