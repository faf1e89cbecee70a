// Transcription at the speaker's pauses, around a scripted microphone and a
// transcriber that records what it was asked and can be held: which audio
// each run gets, when a run is cancelled, and when the release takes a run's
// text instead of transcribing the whole recording.
#include "speech/early_transcription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "whisper/cancelled.h"

namespace tesk::speech {
namespace {

using namespace std::chrono_literals;
constexpr int RATE = 16000;
constexpr auto WAIT = 10s;

// A room at -60 dBFS, and a voice well above it.
AudioBuffer room(double seconds) {
    static std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.001f);
    AudioBuffer samples(static_cast<size_t>(seconds * RATE));
    for (auto& sample : samples) sample = normal(random);
    return samples;
}

AudioBuffer voice(double seconds) {
    AudioBuffer samples = room(seconds);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] += 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / RATE));
    return samples;
}

// What the recorder has captured so far; the test speaks into it.
class Microphone {
  public:
    void speak(const AudioBuffer& samples) {
        std::lock_guard guard(mutex_);
        captured_.insert(captured_.end(), samples.begin(), samples.end());
    }
    AudioBuffer captured() const {
        std::lock_guard guard(mutex_);
        return captured_;
    }
    EarlyTranscription::ReadRecorded reader() {
        return [this](AudioBuffer& recording) {
            std::lock_guard guard(mutex_);
            recording.insert(recording.end(), captured_.begin() + static_cast<long>(recording.size()),
                             captured_.end());
        };
    }

  private:
    mutable std::mutex mutex_;
    AudioBuffer captured_;
};

// Answers "<samples> samples"; a held call waits until let go or cancelled.
class Transcriber {
  public:
    struct Call {
        size_t samples = 0;
        bool cancelled = false;
    };

    EarlyTranscription::Transcribe function() {
        return [this](const AudioBuffer& audio, std::stop_token stop) {
            std::unique_lock guard(mutex_);
            const size_t index = calls_.size();
            calls_.push_back({audio.size(), false});
            changed_.notify_all();
            if (fail_next_) {
                fail_next_ = false;
                throw std::runtime_error("decoder exploded");
            }
            changed_.wait(guard, stop, [&] { return !hold_; });
            if (stop.stop_requested()) {
                calls_[index].cancelled = true;
                changed_.notify_all();
                throw whisper::Cancelled();
            }
            return Transcript{fmt::format("{} samples", audio.size()), "en"};
        };
    }
    void hold(bool held) {
        std::lock_guard guard(mutex_);
        hold_ = held;
        changed_.notify_all();
    }
    void fail_next() {
        std::lock_guard guard(mutex_);
        fail_next_ = true;
    }
    // Waits until `count` calls were made; the calls so far.
    std::vector<Call> wait_for_calls(size_t count) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, WAIT, [&] { return calls_.size() >= count; });
        return calls_;
    }
    bool wait_until_cancelled(size_t index) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, WAIT, [&] { return calls_.size() > index && calls_[index].cancelled; });
    }
    std::vector<Call> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Call> calls_;
    bool hold_ = false;
    bool fail_next_ = false;
};

class EarlyTranscriptionTest : public ::testing::Test {
  protected:
    std::unique_ptr<EarlyTranscription> follow() {
        return std::make_unique<EarlyTranscription>(microphone.reader(), transcriber.function(),
                                                    EarlyTranscriptionOptions{.pause_s = 0.3, .poll_s = 0.005});
    }
    // A short sentence after a moment of quiet, then a pause long enough for a run.
    void speak_and_pause() {
        microphone.speak(room(0.2));
        microphone.speak(voice(0.6));
        microphone.speak(room(0.4));
    }
    Microphone microphone;
    Transcriber transcriber;
};

TEST_F(EarlyTranscriptionTest, APauseBeforeTheReleaseAnswersTheReleaseWithWhatWasSaidUpToIt) {
    auto early = follow();
    microphone.speak(room(0.2));
    microphone.speak(voice(1.0));
    microphone.speak(room(0.5));
    const auto calls = transcriber.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    // The run has the speech and the pause that started it, no more.
    EXPECT_GE(calls[0].samples, static_cast<size_t>(1.5 * RATE));
    EXPECT_LE(calls[0].samples, static_cast<size_t>(1.7 * RATE));
    microphone.speak(room(0.3));

    const auto recording = microphone.captured();
    EXPECT_EQ(early->finish(recording).text, fmt::format("{} samples", calls[0].samples));
    EXPECT_TRUE(early->answered_early());
    EXPECT_EQ(transcriber.calls().size(), 1u);
}

TEST_F(EarlyTranscriptionTest, SpeechAfterAPauseCancelsItsRunAndTheNextPauseStartsAnother) {
    transcriber.hold(true);
    auto early = follow();
    speak_and_pause();
    ASSERT_EQ(transcriber.wait_for_calls(1).size(), 1u);
    microphone.speak(voice(0.6));
    ASSERT_TRUE(transcriber.wait_until_cancelled(0));
    transcriber.hold(false);
    microphone.speak(room(0.4));
    const auto calls = transcriber.wait_for_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GT(calls[1].samples, calls[0].samples + static_cast<size_t>(0.6 * RATE));

    EXPECT_EQ(early->finish(microphone.captured()).text, fmt::format("{} samples", calls[1].samples));
    EXPECT_TRUE(early->answered_early());
}

TEST_F(EarlyTranscriptionTest, WithoutAQuietEndTheWholeRecordingIsTranscribed) {
    struct Case {
        const char* what;
        bool pause_first;        // a run was made at a pause before the end
        bool fail_the_run;       // and it failed
        bool speech_unread;      // speech the follower never read ends the recording
    };
    for (const Case c : {Case{"no pause at all", false, false, false},
                         Case{"speech after the pause, at the release", true, false, true},
                         Case{"a failed run", true, true, false}}) {
        SCOPED_TRACE(c.what);
        Microphone microphone;
        Transcriber transcriber;
        if (c.fail_the_run) transcriber.fail_next();
        EarlyTranscription early(microphone.reader(), transcriber.function(), {.pause_s = 0.3, .poll_s = 0.005});
        microphone.speak(room(0.2));
        microphone.speak(voice(1.0));
        if (c.pause_first) {
            microphone.speak(room(0.5));
            ASSERT_EQ(transcriber.wait_for_calls(1).size(), 1u);
        }
        AudioBuffer recording = microphone.captured();
        if (c.speech_unread) {
            const auto more = voice(0.3);
            recording.insert(recording.end(), more.begin(), more.end());
        }
        EXPECT_EQ(early.finish(recording).text, fmt::format("{} samples", recording.size()));
        EXPECT_FALSE(early.answered_early());
        EXPECT_EQ(transcriber.calls().size(), c.pause_first ? 2u : 1u);
    }
}

TEST_F(EarlyTranscriptionTest, ARecordingThatIsDroppedCancelsItsRun) {
    transcriber.hold(true);
    auto early = follow();
    speak_and_pause();
    ASSERT_EQ(transcriber.wait_for_calls(1).size(), 1u);
    early.reset();
    EXPECT_TRUE(transcriber.calls()[0].cancelled);
}

}  // namespace
}  // namespace tesk::speech
