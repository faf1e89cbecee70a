// The encoder window fitted to the audio, on tiny.en (int8, as the
// transcriber runs) and pocketsphinx-testdata's human speech: which window a
// text comes from, that it keeps the words of the full window, that silence
// and noise stay empty, and that a result the checks or the token limit
// reject is decoded again over the full 30 s.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/prerequisite.h"
#include "whisper/cancelled.h"
#include "whisper/model.h"
#include "whisper/reference_support.h"
#include "whisper/transcribe.h"
#include "whisper/wav_file.h"

namespace tesk::whisper {
namespace {

namespace fs = std::filesystem;

const fs::path POCKETSPHINX = "/usr/share/pocketsphinx/test/data";
constexpr int FULL = 1500;
constexpr int MARGIN = 50;

constexpr const char* PROMPT =
    "Glossary: kubectl, nginx, PyTorch, Postgres, PostgreSQL, gRPC, webpack, TypeScript, "
    "JavaScript, GraphQL, Redis, Docker, Kubernetes, GitHub, GitLab, FastAPI, pytest, NumPy, "
    "pandas, Terraform, VS Code, localhost, API, REST, JSON, YAML, SQL, SSH, HTTP, HTTPS.";

class FittedWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto venv = testing::reference_venv();
        if (!venv || !fs::exists(*venv / "whisper-models/tiny.en/model.bin")) return;
        model_ = load_model(*venv / "whisper-models/tiny.en",
                            LoadOptions{.threads = 2, .compute_type = ComputeType::int8});
    }
    static void TearDownTestSuite() { model_.reset(); }

    void SetUp() override {
        TESK_REQUIRE(model_, "no tiny.en in the reference venv (run scripts/install-test-extras)");
        TESK_REQUIRE(fs::exists(POCKETSPHINX), "pocketsphinx-testdata is not installed");
    }

    static std::vector<fs::path> human_clips() {
        std::vector<fs::path> clips;
        for (const char* folder : {"librivox", "cards"})
            for (const auto& entry : fs::directory_iterator(POCKETSPHINX / folder))
                if (entry.path().extension() == ".wav") clips.push_back(entry.path());
        std::sort(clips.begin(), clips.end());
        return clips;
    }

    static TranscribeOptions with_margin(std::optional<int> margin) {
        TranscribeOptions options;
        options.initial_prompt = PROMPT;
        options.fitted_window_margin = margin;
        return options;
    }

    static std::string text_of(const std::vector<Segment>& segments) {
        std::string text;
        for (const auto& segment : segments) text += segment.text;
        return text;
    }

    static inline std::shared_ptr<const Model> model_;
};

// Words for scoring, numbers up to twenty spelt out: which of "5" and
// "five" a window writes is style, not a lost word.
std::vector<std::string> spelt_words(const std::string& text) {
    static const std::vector<std::string> NUMBERS{
        "zero",    "one",     "two",       "three",    "four",     "five",    "six",
        "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
        "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty"};
    auto words = testing::normalised_words(text);
    for (auto& word : words)
        if (!word.empty() && word.size() <= 2 &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::stoul(word) < NUMBERS.size())
            word = NUMBERS[std::stoul(word)];
    return words;
}

// Encoder positions of a window fitted to `samples` with `margin`: two
// frames of 10 ms per position.
int fitted_positions(size_t samples, int margin) {
    const int frames = static_cast<int>(samples / 160);
    return (frames + 1) / 2 + margin;
}

TEST_F(FittedWindowTest, SpeechIsDecodedFromItsOwnLengthWithTheFullWindowsWords) {
    size_t words = 0, differences = 0;
    int fitted_windows = 0;
    for (const auto& clip : human_clips()) {
        const auto samples = testing::read_wav_16k_mono(clip);
        const auto fitted = transcribe(*model_, samples, with_margin(MARGIN));
        const auto full = transcribe(*model_, samples, with_margin(std::nullopt));
        ASSERT_EQ(fitted.size(), 1u) << clip;
        // Fitted, or the full window when a check rejected the fitted one's text.
        const int positions = fitted[0].encoder_positions;
        EXPECT_TRUE(positions == fitted_positions(samples.size(), MARGIN) || positions == FULL)
            << clip << ": " << positions;
        fitted_windows += positions < FULL;
        ASSERT_EQ(full.size(), 1u) << clip;
        EXPECT_EQ(full[0].encoder_positions, FULL);
        // Each text scored against the other's.
        const auto fitted_words = spelt_words(text_of(fitted));
        const auto full_words = spelt_words(text_of(full));
        const auto differ = testing::word_errors(full_words, fitted_words);
        if (differ > 0)
            std::printf("%s\n  fitted: %s\n  full:   %s\n", clip.filename().c_str(),
                        text_of(fitted).c_str(), text_of(full).c_str());
        words += full_words.size();
        differences += differ;
    }
    EXPECT_LE(differences, 2u) << "of " << words << " words";
    // The fitted text stands on about half of these clips with tiny.en at the
    // default log-probability threshold (5 of 10 when it was chosen); none
    // would mean the lever is off.
    EXPECT_GE(fitted_windows, 3);
}

TEST_F(FittedWindowTest, TheLastWindowOfALongRecordingIsFitted) {
    // The ten human clips back to back: 34.4 s, a full window then 4.4 s.
    std::vector<float> samples;
    for (const auto& clip : human_clips()) {
        const auto part = testing::read_wav_16k_mono(clip);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    const auto segments = transcribe(*model_, samples, with_margin(MARGIN));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].encoder_positions, FULL);
    EXPECT_EQ(segments[1].encoder_positions, fitted_positions(samples.size() - 480000, MARGIN));
    EXPECT_FALSE(segments[1].text.empty());
}

TEST_F(FittedWindowTest, SilenceAndNoiseGiveNoText) {
    std::vector<float> noise(3 * 16000);
    uint32_t state = 7;
    for (auto& sample : noise) {
        state = state * 1664525u + 1013904223u;
        sample = (static_cast<float>(state >> 8) / (1u << 24) - 0.5f) * 0.1f;
    }
    for (const auto& samples : {std::vector<float>(3 * 16000, 0.0f), noise})
        for (const int margin : {0, MARGIN})
            EXPECT_EQ(text_of(transcribe(*model_, samples, with_margin(margin))), "")
                << "margin " << margin;
}

TEST_F(FittedWindowTest, AResultTheChecksRejectIsDecodedAgainOverThirtySeconds) {
    const auto samples =
        testing::read_wav_16k_mono(POCKETSPHINX / "librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
    auto full_options = with_margin(std::nullopt);
    const auto full = transcribe(*model_, samples, full_options);
    ASSERT_EQ(full.size(), 1u);

    // A token limit the sentence cannot fit in (3 tokens), a log-probability
    // no text reaches, a compression ratio every text exceeds: each sends the
    // text to the full window. The last two apply to the full window as well,
    // so the reference is decoded with them too.
    struct Case {
        const char* check;
        void (*change)(TranscribeOptions&);
    };
    const Case cases[] = {
        {"token limit",
         [](TranscribeOptions& o) {
             o.fitted_window_tokens_per_second = 0.0;
             o.fitted_window_tokens_floor = 3;
         }},
        {"log-probability", [](TranscribeOptions& o) { o.log_prob_threshold = -0.01; }},
        {"compression ratio", [](TranscribeOptions& o) { o.compression_ratio_threshold = 0.5; }},
    };
    for (const auto& c : cases) {
        auto options = with_margin(MARGIN);
        c.change(options);
        options.temperatures = {0.0f};
        auto reference_options = options;
        reference_options.fitted_window_margin.reset();
        const auto segments = transcribe(*model_, samples, options);
        const auto reference = transcribe(*model_, samples, reference_options);
        ASSERT_EQ(segments.size(), reference.size()) << c.check;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].encoder_positions, FULL) << c.check;
            EXPECT_EQ(segments[i].tokens, reference[i].tokens) << c.check;
        }
    }
    // Within the limit (the default: 10 tokens a second plus 16) the fitted text stands.
    const auto fitted = transcribe(*model_, samples, with_margin(MARGIN));
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_LT(fitted[0].encoder_positions, FULL);
}

// A transcription asked to stop gives the processors back part-way through
// (here a minute of speech, two windows and many seconds of work, stopped a
// moment after it began), and the model decodes on unharmed after it.
// This sentence ends the clip. Over a window fitted to it tiny.en takes the
// end for a pause ("… is to be old-sposed,"); over the full window it writes
// "… is to be ill-disposed.", and that is the text kept.
TEST_F(FittedWindowTest, ATextEndingOnACommaIsDecodedAgainOverThirtySeconds) {
    const auto samples =
        testing::read_wav_16k_mono(POCKETSPHINX / "librivox/sense_and_sensibility_01_austen_64kb-0890.wav");
    const auto full = transcribe(*model_, samples, with_margin(std::nullopt));
    const auto kept = transcribe(*model_, samples, with_margin(MARGIN));
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].encoder_positions, FULL);
    EXPECT_EQ(kept[0].tokens, full[0].tokens);
    EXPECT_TRUE(kept[0].text.ends_with(".")) << kept[0].text;
}

TEST_F(FittedWindowTest, AStoppedTranscriptionEndsPartWayAndTheNextOneIsWhole) {
    std::vector<float> minute;
    while (minute.size() < 60 * 16000)
        for (const auto& clip : human_clips()) {
            const auto samples = testing::read_wav_16k_mono(clip);
            minute.insert(minute.end(), samples.begin(), samples.end());
        }
    auto options = with_margin(MARGIN);
    std::stop_source stop;
    options.stop = stop.get_token();
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    EXPECT_THROW(transcribe(*model_, minute, options), Cancelled);
    stopper.join();

    const auto clip = testing::read_wav_16k_mono(POCKETSPHINX / "librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    const auto text = text_of(transcribe(*model_, clip, with_margin(MARGIN)));
    EXPECT_NE(text.find("young man"), std::string::npos) << text;
}

}  // namespace
}  // namespace tesk::whisper
