// The recorder on each real backend (the sound server, and PortAudio through
// ALSA's pulse plugin), listening to a PulseAudio virtual microphone that
// this test process starts and ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/recorder.h"
#include "audio_test_support.h"
#include "log_capture.h"
#include "support/temp_home.h"
#include "virtual_microphone.h"

namespace tesk::audio {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using testing::align;
using testing::eventually;

testing::VirtualMicrophone* microphone = nullptr;

// The daemon must be up before anything initialises PortAudio.
class MicrophoneEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        owned_ = std::make_unique<testing::VirtualMicrophone>();
        microphone = owned_.get();
        warm_up();
    }

    // The server's first capture stream through ALSA's pulse plugin gets its
    // first block a quarter of a second late (the sink renegotiates its
    // latency); later ones get theirs within ~15 ms. A desktop that has been
    // up for a while is in the latter state, so the tests start there too.
    static void warm_up() {
        std::atomic<int> blocks{0};
        auto stream = portaudio_backend()->open_input(
            std::nullopt, 16000, 1, [&](const float*, size_t, unsigned long) { ++blocks; });
        stream->start();
        EXPECT_TRUE(eventually([&] { return blocks > 0; }));
        stream->stop();
        stream->close();
    }
    void TearDown() override {
        microphone = nullptr;
        owned_.reset();
    }

  private:
    std::unique_ptr<testing::VirtualMicrophone> owned_;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new MicrophoneEnvironment);

// A real backend, counting the streams the recorder opens and the blocks
// they deliver.
class CountingBackend : public StreamBackend {
  public:
    explicit CountingBackend(std::shared_ptr<StreamBackend> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate, int channels,
                                            BlockCallback callback) override {
        ++opens;
        return inner_->open_input(
            device, rate, channels,
            [this, callback = std::move(callback)](const float* samples, size_t frames,
                                                   unsigned long status) {
                ++blocks;
                callback(samples, frames, status);
            });
    }
    std::vector<StreamDevice> devices() override { return inner_->devices(); }
    std::atomic<int> opens{0};
    std::atomic<long> blocks{0};

  private:
    std::shared_ptr<StreamBackend> inner_;
};

class RecorderPulseTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_NE(microphone, nullptr) << "no virtual microphone";
        auto inner = GetParam() == "SoundServer" ? sound_server_backend() : portaudio_backend();
        ASSERT_TRUE(inner);
        backend = std::make_shared<CountingBackend>(inner);
        dir = testing::make_temp_dir("tesk-recorder");
        speech_file = testing::make_speech(dir, "speech", "Hold the key and speak.");
        speech = testing::read_wav(speech_file);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    Recorder make_recorder(double recycle_interval_s = 300.0) {
        RecorderOptions options;
        options.monitor_recycle_interval_s = recycle_interval_s;
        options.backend = backend;
        return Recorder(options);
    }

    // Records while the speech is played; checks that every bit of it is in
    // the capture and that the capture lasts as long as the recording did.
    void record_speech(Recorder& recorder) {
        const auto started = Clock::now();
        const long blocks_before = backend->blocks;
        recorder.start();
        opens_at_start = backend->opens;
        // A fresh stream is live only from its first block on.
        ASSERT_TRUE(eventually([&] { return backend->blocks > blocks_before; }));
        microphone->play(speech_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double recorded_s = std::chrono::duration<double>(Clock::now() - started).count();
        const AudioBuffer audio = recorder.stop();
        // Before the slow checks below: the monitor may well recycle after them.
        opens_at_stop = backend->opens;

        EXPECT_NEAR(audio.size() / 16000.0, recorded_s, 0.1);
        const auto aligned = align(speech, audio, 0, long(audio.size()) - long(speech.size()));
        EXPECT_GT(aligned.correlation, 0.99)
            << "lag " << aligned.lag << " of " << audio.size() << " samples";
        EXPECT_LE(aligned.lag + speech.size(), audio.size());
        EXPECT_EQ(recorder.last_error(), std::nullopt);
    }

    std::shared_ptr<CountingBackend> backend;
    int opens_at_start = 0;
    int opens_at_stop = 0;
    fs::path dir, speech_file;
    std::vector<float> speech;
};

TEST_P(RecorderPulseTest, PromotedMonitorCapturesSpeechWithoutOpeningADevice) {
    Recorder recorder = make_recorder();
    recorder.start_monitor();
    ASSERT_EQ(recorder.state(), RecorderState::Monitoring);
    ASSERT_TRUE(eventually([&] { return backend->blocks > 0; }));
    record_speech(recorder);
    EXPECT_EQ(backend->opens, 1);
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
}

TEST_P(RecorderPulseTest, FreshStartOnAListedDeviceCapturesSpeech) {
    // The virtual microphone as each backend names it.
    const std::string name = GetParam() == "SoundServer" ? "Monitor of Null Output" : "pulse";
    const std::vector<InputDevice> devices = Recorder::list_input_devices(backend);
    const auto listed = std::find_if(devices.begin(), devices.end(),
                                     [&](const InputDevice& d) { return d.name == name; });
    ASSERT_NE(listed, devices.end());

    Recorder recorder = make_recorder();
    recorder.set_device(listed->id);
    record_speech(recorder);
    EXPECT_EQ(backend->opens, 1);
}

TEST_P(RecorderPulseTest, RecycleReplacesTheStreamAndTheNewOneRecords) {
    Recorder recorder = make_recorder(0.3);
    recorder.start_monitor();
    ASSERT_TRUE(eventually([&] { return backend->opens >= 3; }));
    record_speech(recorder);
    EXPECT_EQ(opens_at_stop, opens_at_start);  // no recycle during the recording
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
}

TEST_P(RecorderPulseTest, PauseDuringRecordingChangesNothingAndMeteringGoesOn) {
    Recorder recorder = make_recorder();
    recorder.start_monitor();
    ASSERT_TRUE(eventually([&] { return backend->blocks > 0; }));
    recorder.start();
    recorder.pause_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Recording);
    microphone->play(speech_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const AudioBuffer audio = recorder.stop();
    EXPECT_GT(align(speech, audio, 0, long(audio.size()) - long(speech.size())).correlation, 0.99);

    // Still metering after the recording: speech moves the level.
    std::thread speaker([&] { microphone->play(speech_file); });
    EXPECT_TRUE(eventually([&] { return recorder.get_latest_rms() > 0.01; }));
    speaker.join();
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    EXPECT_EQ(backend->opens, 1);

    recorder.pause_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Paused);
    recorder.resume_monitor();
    EXPECT_EQ(recorder.state(), RecorderState::Monitoring);
    EXPECT_EQ(backend->opens, 2);
}

// The microphone is pulled out in the middle of a recording and plugged back
// in: that recording ends with an error instead of hanging, and the next one
// hears speech again.
TEST_P(RecorderPulseTest, AMicrophonePulledOutFailsThatRecordingAndTheNextWorks) {
    Recorder recorder = make_recorder();
    const long blocks_before = backend->blocks;
    recorder.start();
    ASSERT_TRUE(eventually([&] { return backend->blocks > blocks_before; }));
    microphone->unplug();
    std::this_thread::sleep_for(Seconds(Recorder::STREAM_STALL_SECS + 0.5));
    recorder.stop();
    EXPECT_EQ(recorder.last_error(), "Audio device issue: the microphone stopped delivering audio (disconnected?)");
    microphone->plug_back();
    MicrophoneEnvironment::warm_up();  // the new source's first stream starts late, as at set-up
    record_speech(recorder);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecorderPulseTest, ::testing::Values("SoundServer", "PortAudio"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tesk::audio
