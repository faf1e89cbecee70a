// The sound server as the recorder's backend, on a private PulseAudio: its
// inputs named as the desktop names them, the list following inputs as they
// come and go, and recording from the one chosen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio/recorder.h"
#include "audio/stream_backend.h"
#include "audio_test_support.h"
#include "virtual_microphone.h"

namespace tesk::audio {
namespace {

const std::filesystem::path CLIP =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::optional<int> device_named(const std::string& name) {
    for (const auto& device : Recorder::list_input_devices()) {
        if (device.name == name) return device.id;
    }
    return std::nullopt;
}

TEST(SoundServerBackendTest, ListsInputsAsTheServerNamesThemAndFollowsThem) {
    testing::VirtualMicrophone microphone;
    ASSERT_TRUE(sound_server_backend());
    // The server's default input is a monitor here, so it is offered; other
    // monitors (what speakers play) are not microphones.
    EXPECT_TRUE(device_named("Monitor of Null Output"));
    ASSERT_EQ(testing::run_program({"pactl", "load-module", "module-null-sink", "sink_name=speakers",
                                    "sink_properties=device.description=Speakers"}),
              0);
    EXPECT_FALSE(device_named("Monitor of Speakers"));

    std::atomic<int> changes{0};
    Recorder::on_input_devices_changed([&] { ++changes; });
    ASSERT_EQ(testing::run_program({"pactl", "load-module", "module-null-source", "source_name=headset"}), 0);
    EXPECT_TRUE(eventually([&] { return changes > 0; })) << "plugging in is noticed";
    EXPECT_TRUE(eventually([] { return device_named("Null Input").has_value(); }));

    const int before = changes;
    ASSERT_EQ(testing::run_program({"pactl", "unload-module", "module-null-source"}), 0);
    EXPECT_TRUE(eventually([&] { return changes > before; })) << "unplugging is noticed";
    EXPECT_FALSE(device_named("Null Input"));
    Recorder::on_input_devices_changed(nullptr);
}

TEST(SoundServerBackendTest, RecordsFromTheChosenInputAndRefusesAMissingOne) {
    testing::VirtualMicrophone microphone;
    const auto backend = sound_server_backend();
    ASSERT_TRUE(backend);
    const auto monitor = device_named("Monitor of Null Output");
    ASSERT_TRUE(monitor);

    std::mutex lock;
    std::vector<float> captured;
    auto stream = backend->open_input(*monitor, 16000, 1, [&](const float* samples, size_t frames, unsigned long) {
        std::lock_guard guard(lock);
        captured.insert(captured.end(), samples, samples + frames);
    });
    stream->start();
    microphone.play(CLIP);
    stream->stop();
    stream->close();
    // Copied out rather than read under the lock: the open_input below takes
    // the sound server's lock, which the callback holds while it takes this one.
    const std::vector<float> heard = [&] {
        std::lock_guard guard(lock);
        return captured;
    }();
    double energy = 0;
    for (float sample : heard) energy += static_cast<double>(sample) * sample;
    const double rms = std::sqrt(energy / std::max<size_t>(heard.size(), 1));
    EXPECT_GT(heard.size(), 16000u) << "a second of the clip at least";
    EXPECT_GT(rms, 0.01) << "the clip was heard";

    EXPECT_THROW(backend->open_input(99999, 16000, 1, [](const float*, size_t, unsigned long) {}),
                 AudioDeviceError);
}

}  // namespace
}  // namespace tesk::audio
