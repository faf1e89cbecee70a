// The log-mel front end against faster-whisper's own FeatureExtractor (numpy),
// run through the reference venv on the same samples.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "support/temp_home.h"
#include "whisper/features.h"
#include "whisper/reference_support.h"
#include "support/prerequisite.h"

namespace tesk::whisper {
namespace {

std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the size in bytes: 320 bytes make 80
    // floats. The seek back to 0 has to come before the read.
    std::vector<float> values(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// Writes bare floats in the machine's byte order, with no header. The temporary stream closes at
// the end of the statement, so the file is complete before the reference script is started on it.
void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// A chirp over deterministic noise: energy in every mel band, and quiet
// stretches where the clamp 8 decades below the maximum matters.
std::vector<float> test_signal(size_t count) {
    std::vector<float> samples(count);
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same noise on every run
    // and platform.
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        // The upper 24 bits scaled to 0..1, centred and multiplied by 0.02: noise between -0.01
        // and 0.01.
        const double noise = (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 0.02;
        // The second half has a thousandth of the amplitude, which is a millionth of the power.
        const double envelope = i < count / 2 ? 1.0 : 0.001;
        // The phase grows with t squared, so the pitch at time t is 100 + 3000 t Hz: the 2.5 s
        // case ends at 7600 Hz, just under the 8000 Hz that 16 kHz sampling can hold.
        samples[i] = static_cast<float>(envelope * 0.3 * std::sin(2 * M_PI * (100 + 1500 * t) * t) +
                                        noise * envelope);
    }
    return samples;
}

struct FeatureCase {
    const char* name;
    std::vector<float> samples;
    int n_mels;
};

TEST(WhisperFeatures, MatchFasterWhisperFeatureExtractor) {
    const auto venv = testing::reference_venv();
    TESK_REQUIRE(venv, "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    const auto work = testing::make_temp_dir("tesk-whisper-features");
    const std::vector<FeatureCase> cases{
        {"speech-like, 2.5 s", test_signal(40000), 80},
        {"128 mel bins", test_signal(16000), 128},
        {"length not a multiple of the hop", test_signal(4321), 80},
        {"shorter than the reflect padding", test_signal(100), 80},
        {"empty", {}, 80},
        {"digital silence", std::vector<float>(16000, 0.0f), 80},
    };
    // One run of the reference for all cases: starting Python dominates.
    std::vector<std::string> arguments{"features"};
    // Each case adds three arguments after the mode word: mel count, input path, output path. The
    // index in the file names ties an output to its case when the second loop reads the results.
    for (size_t i = 0; i < cases.size(); ++i) {
        write_floats(work / fmt::format("in{}.f32", i), cases[i].samples);
        arguments.push_back(std::to_string(cases[i].n_mels));
        arguments.push_back((work / fmt::format("in{}.f32", i)).string());
        arguments.push_back((work / fmt::format("out{}.f32", i)).string());
    }
    ASSERT_TRUE(testing::run_reference_script(*venv, "whisper_unit_reference.py", arguments));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& test = cases[i];
        SCOPED_TRACE(test.name);
        const auto expected = read_floats(work / fmt::format("out{}.f32", i));
        const auto mel = log_mel_spectrogram(test.samples, test.n_mels);
        // Fatal, because the loop below indexes both buffers by the reference's length.
        ASSERT_EQ(mel.data.size(), expected.size());
        // The division drops a partial hop and the 1 is added regardless, so empty input still has
        // one frame.
        EXPECT_EQ(mel.n_frames, static_cast<int>(test.samples.size() / HOP_LENGTH + 1));
        float worst = 0.0f;
        for (size_t j = 0; j < expected.size(); ++j)
            worst = std::max(worst, std::abs(mel.data[j] - expected[j]));
        // The largest difference is printed even when the case passes, which shows how close it is
        // to the tolerance.
        fmt::print("{}: max |difference| {:.2e}\n", test.name, worst);
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(WhisperFeatures, FilterBankMatchesReference) {
    const auto venv = testing::reference_venv();
    TESK_REQUIRE(venv, "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    // Both mel counts share this one output path, so each result must be read before the next run
    // of the script overwrites it.
    const auto out = testing::make_temp_dir("tesk-whisper-filters") / "filters.f32";
    for (const int n_mels : {80, 128}) {
        ASSERT_TRUE(testing::run_reference_script(
            *venv, "whisper_unit_reference.py", {"filters", std::to_string(n_mels), out.string()}));
        const auto expected = read_floats(out);
        const auto filters = mel_filters(n_mels);
        ASSERT_EQ(filters.size(), expected.size());
        for (size_t i = 0; i < filters.size(); ++i)
            ASSERT_NEAR(filters[i], expected[i], 1e-7f) << "coefficient " << i;
    }
}

TEST(WhisperFeatures, WindowIsRightPaddedWithZeros) {
    const auto mel = log_mel_spectrogram(test_signal(8000), 80);
    const auto window = window_features(mel, 10, 20);
    // The window is always full length, one row of WINDOW_FRAMES values per mel band: frame f of
    // band m is at m * WINDOW_FRAMES + f. Here each row holds 20 copied frames, mel frames 10 to
    // 29, and zeros after them.
    ASSERT_EQ(window.size(), static_cast<size_t>(80 * WINDOW_FRAMES));
    for (int m = 0; m < 80; ++m) {
        for (int f = 0; f < 20; ++f) ASSERT_EQ(window[m * WINDOW_FRAMES + f], mel.at(m, 10 + f));
        for (int f = 20; f < WINDOW_FRAMES; ++f) ASSERT_EQ(window[m * WINDOW_FRAMES + f], 0.0f);
    }
    // Asking for more frames than remain stops at the end of the features.
    const auto tail = window_features(mel, mel.n_frames - 3, 3000);
    // Starting three frames before the end, row 0 holds real frames at 0, 1 and 2; index 3 is the
    // first padded one.
    EXPECT_EQ(tail[2], mel.at(0, mel.n_frames - 1));
    EXPECT_EQ(tail[3], 0.0f);
}

}  // namespace
}  // namespace tesk::whisper
