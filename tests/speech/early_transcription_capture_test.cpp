// Transcription at the pauses beside real capture: the recorder on a
// PulseAudio virtual microphone while Whisper tiny.en runs on the same
// processors. Every captured block must still be there, in order, and the
// release must take the run made at the last pause.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

#include "../audio/audio_test_support.h"
#include "../audio/virtual_microphone.h"
#include "audio/recorder.h"
#include "core/config.h"
#include "speech/early_transcription.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"
#include "whisper/cancelled.h"
#include "whisper/reference_support.h"

namespace tesk::speech {
namespace {

namespace fs = std::filesystem;
constexpr int RATE = 16000;
const fs::path CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

std::optional<fs::path> tiny_en_model() {
    const auto venv = testing::reference_venv();
    if (!venv || !fs::exists(*venv / "whisper-models/tiny.en/model.bin")) return std::nullopt;
    return *venv / "whisper-models/tiny.en";
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto put = [&](uint32_t value, int bytes) { out.write(reinterpret_cast<const char*>(&value), bytes); };
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put(36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4), put(1, 2), put(1, 2), put(RATE, 4), put(RATE * 2, 4), put(2, 2), put(16, 2);
    out.write("data", 4);
    put(data, 4);
    for (const float sample : samples) {
        const auto value = static_cast<int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
        out.write(reinterpret_cast<const char*>(&value), 2);
    }
}

std::string lowered(const std::string& text) {
    std::string result;
    for (const char c : text) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

TEST(EarlyTranscriptionCaptureTest, NoBlockIsLostWhileARunSharesTheProcessorsAndTheLastPauseAnswers) {
    const auto model = tiny_en_model();
    TESK_REQUIRE(model, "no tiny.en model in the reference venv (run scripts/install-test-extras)");
    TESK_REQUIRE(fs::exists(CLIP), "pocketsphinx-testdata is not installed");
    testing::VirtualMicrophone microphone;
    tesk::testing::use_fresh_home();
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
    Transcriber transcriber;
    transcriber.load_model_async("tiny.en");
    ASSERT_TRUE(transcriber.wait_until_ready(120.0));
    ASSERT_FALSE(transcriber.load_error());

    // A sentence, a pause long enough for a run, the sentence again, a pause.
    const auto sentence = testing::read_wav(CLIP);
    std::vector<float> spoken = sentence;
    spoken.resize(spoken.size() + RATE, 0.0f);
    spoken.insert(spoken.end(), sentence.begin(), sentence.end());
    spoken.resize(spoken.size() + RATE, 0.0f);
    const fs::path file = tesk::testing::make_temp_dir() / "spoken.wav";
    write_wav(file, spoken);

    audio::Recorder recorder;
    std::atomic<int> runs{0}, cancelled{0};
    recorder.start();
    // A fresh stream is live only from its first block on.
    AudioBuffer first;
    for (int i = 0; i < 1000 && first.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        recorder.append_recorded(first);
    }
    ASSERT_FALSE(first.empty()) << "the microphone delivered nothing in 5 s";
    EarlyTranscription early(
        [&recorder](AudioBuffer& recording) { recorder.append_recorded(recording); },
        [&](const AudioBuffer& audio, std::stop_token stop) {
            ++runs;
            try {
                return transcriber.transcribe(audio, true, false, {}, std::move(stop));
            } catch (const whisper::Cancelled&) {
                ++cancelled;
                throw;
            }
        });
    microphone.play(file);
    const AudioBuffer recording = recorder.stop();

    // Nothing missing: the whole of what was spoken lines up with one lag,
    // which a lost block in the middle would break.
    const auto aligned = testing::align(spoken, recording, 0, long(recording.size()) - long(spoken.size()));
    EXPECT_GT(aligned.correlation, 0.99);

    const Transcript text = early.finish(recording);
    EXPECT_TRUE(early.answered_early());
    EXPECT_GE(runs.load(), 2) << "a run at each pause";
    for (const char* word : {"not", "young", "man"}) {
        const auto first = lowered(text.text).find(word);
        ASSERT_NE(first, std::string::npos) << text.text;
        EXPECT_NE(lowered(text.text).find(word, first + 1), std::string::npos) << "both sentences: " << text.text;
    }
}

}  // namespace
}  // namespace tesk::speech
