// The pause finder on real speech and on the sounds a room makes instead:
// where speech ends, how much quiet follows, and that steady noise or
// digital silence is never taken for speech.
#include "audio/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_test_support.h"
#include "support/prerequisite.h"

namespace tesk::audio {
namespace {

constexpr int RATE = 16000;
const char* const CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav";

std::vector<float> white_noise(size_t samples, double dbfs, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
    std::vector<float> noise(samples);
    for (auto& sample : noise) sample = normal(random);
    return noise;
}

// The clip's last sample that is part of a word: the end of its loudest
// stretch, found independently of the detector (energy above a tenth of the
// clip's peak frame energy).
size_t last_loud_sample(const std::vector<float>& clip) {
    constexpr size_t FRAME = 320;
    double peak = 0.0;
    std::vector<double> energies;
    for (size_t start = 0; start + FRAME <= clip.size(); start += FRAME) {
        double energy = 0.0;
        for (size_t i = start; i < start + FRAME; ++i) energy += clip[i] * clip[i];
        energies.push_back(energy);
        peak = std::max(peak, energy);
    }
    size_t last = 0;
    for (size_t f = 0; f < energies.size(); ++f)
        if (energies[f] > peak / 10.0) last = (f + 1) * FRAME;
    return last;
}

TEST(VoiceActivityTest, SpeechThenQuietGivesTheEndOfSpeechAndTheQuietAfterIt) {
    TESK_REQUIRE(std::filesystem::exists(CLIP), "pocketsphinx-testdata is not installed");
    const auto speech = testing::read_wav(CLIP);
    struct Case {
        const char* room;
        double noise_dbfs;  // of the room under and after the speech; NAN: digital silence after it
    };
    for (const Case c : {Case{"digital silence", NAN}, Case{"quiet room", -60.0}, Case{"fan", -42.0}}) {
        std::vector<float> recording = speech;
        recording.resize(speech.size() + RATE, 0.0f);  // 1 s after the speech
        if (!std::isnan(c.noise_dbfs)) {
            const auto noise = white_noise(recording.size(), c.noise_dbfs, 7);
            for (size_t i = 0; i < recording.size(); ++i) recording[i] += noise[i];
        }
        VoiceActivity activity;
        activity.feed(recording);
        EXPECT_TRUE(activity.heard_speech()) << c.room;
        EXPECT_EQ(activity.samples_seen(), recording.size()) << c.room;
        // Speech ends after the last loud syllable and before the clip does.
        EXPECT_GE(activity.speech_end(), last_loud_sample(speech)) << c.room;
        EXPECT_LE(activity.speech_end(), speech.size() + VoiceActivity::FRAME_SAMPLES) << c.room;
        EXPECT_NEAR(activity.trailing_quiet_s(), static_cast<double>(recording.size() - activity.speech_end()) / RATE,
                    0.021)
            << c.room;
        EXPECT_GE(activity.trailing_quiet_s(), 0.95) << c.room;
    }
}

TEST(VoiceActivityTest, SteadyNoiseAndSilenceAreNeverSpeech) {
    struct Case {
        const char* sound;
        std::vector<float> samples;
    };
    std::vector<float> hum(3 * RATE);
    for (size_t i = 0; i < hum.size(); ++i) hum[i] = 0.05f * std::sin(2.0 * M_PI * 50.0 * i / RATE);
    const Case cases[] = {
        {"digital silence", std::vector<float>(3 * RATE, 0.0f)},
        {"hiss", white_noise(3 * RATE, -50.0, 1)},
        {"loud fan", white_noise(3 * RATE, -25.0, 2)},
        {"mains hum", hum},
    };
    for (const auto& c : cases) {
        VoiceActivity activity;
        activity.feed(c.samples);
        EXPECT_FALSE(activity.heard_speech()) << c.sound;
        EXPECT_NEAR(activity.trailing_quiet_s(), 3.0, 0.021) << c.sound;
    }
}

TEST(VoiceActivityTest, SpeechResumingAfterAPauseMovesTheEndOfSpeech) {
    TESK_REQUIRE(std::filesystem::exists(CLIP), "pocketsphinx-testdata is not installed");
    const auto speech = testing::read_wav(CLIP);
    const auto room = white_noise(RATE / 2, -60.0, 3);
    VoiceActivity activity;
    activity.feed(speech);
    activity.feed(room);
    const size_t first_end = activity.speech_end();
    EXPECT_GE(activity.trailing_quiet_s(), 0.45);
    // The second sentence arrives in blocks of odd sizes, as a sound server delivers them.
    for (size_t start = 0; start < speech.size(); start += 333)
        activity.feed(std::span(speech).subspan(start, std::min<size_t>(333, speech.size() - start)));
    EXPECT_GT(activity.speech_end(), first_end + speech.size() / 2);
    EXPECT_LT(activity.trailing_quiet_s(), 0.3);
    EXPECT_EQ(activity.samples_seen(), 2 * speech.size() + room.size());
}

}  // namespace
}  // namespace tesk::audio
