// The decoding loop on a small random model: suppression, windows, option
// checks and repeatability; the compression ratio against Python's zlib.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/temp_home.h"
#include "whisper/encoder.h"
#include "whisper/features.h"
#include "whisper/model.h"
#include "whisper/synthetic_model.h"
#include "whisper/transcribe.h"

namespace tesk::whisper {
namespace {

// Built on the first call and shared by the tests in this process through the static, so the
// directory is written and loaded once. The model is const, which keeps one test from changing it
// for the next.
std::shared_ptr<const Model> synthetic_model() {
    static const auto model = [] {
        const auto dir = testing::make_temp_dir("tesk-whisper-synthetic");
        testing::write_synthetic_model(dir);
        return load_model(dir, LoadOptions{.threads = 1});
    }();
    return model;
}

// Repeatable noise at 16000 samples per second: the generator restarts from the same state on each
// call, so equal lengths give equal samples.
std::vector<float> noise(double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    uint32_t state = 99;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The shift keeps the upper 24 bits, which a float holds exactly. Dividing by 2^24 gives 0
        // up to but not including 1, so the samples lie between -0.1 and 0.1.
        sample = (static_cast<float>(state >> 8) / (1u << 24) - 0.5f) * 0.2f;
    }
    return samples;
}

// Starts from the defaults and lets the callback alter them in place, so each test names only the
// options it is about.
template <typename Change>
TranscribeOptions options_with(Change change) {
    TranscribeOptions options;
    change(options);
    return options;
}

// Every window decoded and kept, whatever its no-speech probability.
TranscribeOptions keep_everything() {
    TranscribeOptions options;
    // A probability cannot exceed 1, so a threshold of 2 is never reached.
    options.no_speech_threshold = 2.0;
    return options;
}

TEST(WhisperTranscribe, SuppressedTokensNeverAppear) {
    const auto model = synthetic_model();
    // The second run samples two hypotheses at a nonzero temperature, so that suppression is
    // checked there as well as with the default temperatures.
    const auto sampled = options_with([](auto& o) {
        o.temperatures = {0.5f};
        o.best_of = 2;
        o.no_speech_threshold = 2.0;
    });
    for (const auto& options : {keep_everything(), sampled}) {
        for (const auto& segment : transcribe(*model, noise(2.0), options)) {
            ASSERT_FALSE(segment.tokens.empty());
            // This list concerns only the first token of a segment; the synthetic config.json puts
            // the blank and <|endoftext|> on it.
            const auto& begin = model->suppress_tokens_begin;
            EXPECT_EQ(std::find(begin.begin(), begin.end(), segment.tokens.front()), begin.end());
            for (const auto token : segment.tokens) {
                // The binary search relies on the model keeping its suppressed ids in ascending
                // order.
                EXPECT_FALSE(std::binary_search(model->suppress_tokens.begin(),
                                                model->suppress_tokens.end(), token));
                EXPECT_NE(token, model->tokens.eot);
                EXPECT_LT(token, model->dims.vocabulary);
            }
            // Half of the decoder's 448 positions.
            EXPECT_LE(segment.tokens.size(), 224u);
        }
    }
}

TEST(WhisperTranscribe, LongAudioIsDecodedInThirtySecondWindows) {
    const auto segments = transcribe(*synthetic_model(), noise(35.0), keep_everything());
    // 35 seconds make one window at 0 and a shorter one at 30. This is an upper bound because
    // random weights may leave a window without a segment.
    ASSERT_LE(segments.size(), 2u);
    for (const auto& segment : segments) {
        EXPECT_TRUE(segment.start_s == 0.0 || segment.start_s == 30.0) << segment.start_s;
        EXPECT_LE(segment.end_s, 35.0 + 1e-9);
    }
}

TEST(WhisperTranscribe, SameSeedSameResult) {
    TranscribeOptions options = keep_everything();
    // Above zero the tokens are drawn at random, so equal results also show that no random state
    // carries over from the first call to the second on the shared model.
    options.temperatures = {0.7f};
    options.initial_prompt = "  a prompt with blanks  ";
    const auto first = transcribe(*synthetic_model(), noise(1.0), options);
    const auto second = transcribe(*synthetic_model(), noise(1.0), options);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].tokens, second[i].tokens);
}

TEST(WhisperTranscribe, EmptyAudioHasNoWindow) {
    EXPECT_TRUE(transcribe(*synthetic_model(), {}, keep_everything()).empty());
}

TEST(WhisperTranscribe, InvalidOptionsAreRefused) {
    // Each variant spoils one option and leaves the others at their defaults, so a variant that is
    // accepted points to its own check. The audio is short but not empty, which keeps these calls
    // apart from the case without windows.
    const auto model = synthetic_model();
    const auto no_temperature = options_with([](auto& o) { o.temperatures = {}; });
    const auto negative = options_with([](auto& o) { o.temperatures = {-0.1f}; });
    const auto no_hypothesis = options_with([](auto& o) { o.best_of = 0; });
    const auto negative_margin = options_with([](auto& o) { o.fitted_window_margin = -1; });
    const auto no_token = options_with([](auto& o) { o.fitted_window_tokens_floor = 0; });
    for (const auto& options : {no_temperature, negative, no_hypothesis, negative_margin, no_token})
        EXPECT_THROW(transcribe(*model, noise(0.1), options), std::invalid_argument);
}

TEST(WhisperTranscribe, TheEncoderTakesAnyEvenWindowUpToThirtySeconds) {
    const auto model = synthetic_model();
    const int d = model->dims.d_model, n_mels = model->dims.n_mels;
    // Two seconds of audio make 200 frames of 10 ms, so the window sizes below are shorter than
    // the audio, a little longer, and the full window.
    const auto mel = log_mel_spectrogram(noise(2.0), n_mels);
    for (const int frames : {2, 300, WINDOW_FRAMES}) {
        const auto encoded = encode_window(*model, window_features(mel, 0, 200, frames));
        // The encoder halves the number of frames: 300 frames give 150 positions of d_model
        // values, 1200 floats at the default width of 8.
        EXPECT_EQ(encoded.size(), static_cast<size_t>(frames / 2) * d) << frames;
    }
    // No frames at all, an odd number, and an even number just over the limit. The encoder gets
    // only the flat vector, so the frame count has to follow from its size and n_mels.
    for (const int frames : {0, 301, WINDOW_FRAMES + 2})
        EXPECT_THROW(encode_window(*model, std::vector<float>(static_cast<size_t>(frames) * n_mels)),
                     std::invalid_argument)
            << frames;
}

TEST(WhisperTranscribe, CompressionRatioMatchesPythonZlib) {
    // Values from len(b) / len(zlib.compress(b)) in Python.
    EXPECT_DOUBLE_EQ(compression_ratio("hello world"), 11.0 / 19.0);
    // Short text grows under zlib, giving a ratio of about 0.58 above, while these 200 repeated
    // bytes shrink to 13, a ratio of about 15.4.
    std::string repeated;
    for (int i = 0; i < 100; ++i) repeated += "ab";
    EXPECT_DOUBLE_EQ(compression_ratio(repeated), 200.0 / 13.0);
    EXPECT_DOUBLE_EQ(compression_ratio(""), 0.0);
}

}  // namespace
}  // namespace tesk::whisper
