// Languages on real weights: the multilingual base model transcribes German
// and Spanish speech (espeak-ng; clips it hears well, bench/whisper/languages.py
// measures the rest) in the language spoken, never as an English
// translation, with the language fixed or detected (also among a short list);
// the English-only tiny.en is always English.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/prerequisite.h"
#include "support/temp_home.h"
#include "whisper/model.h"
#include "whisper/reference_support.h"
#include "whisper/transcribe.h"
#include "whisper/wav_file.h"

namespace tesk::whisper {
namespace {
namespace fs = std::filesystem;
using ::testing::AnyOf;

// The text is both what espeak-ng speaks and the reference the transcript is scored against, so
// changing it changes the audio as well.
struct Clip {
    const char* voice;
    const char* text;
    const char* english;  // what a translation would say
};

// The keys are the language codes that transcribe() is expected to report, and speech() looks them
// up with at(), so a language without an entry here throws std::out_of_range.
const std::map<std::string, Clip> CLIPS = {
    {"de", {"de", "Morgen früh treffen wir uns im Büro und besprechen den neuen Zeitplan.",
            "Tomorrow morning we meet in the office and discuss the new schedule."}},
    {"es", {"es", "El fin de semana pasado fuimos a la playa con unos amigos.",
            "Last weekend we went to the beach with some friends."}},
};

// The static makes the directory once per process, which lets later tests find the clips that
// earlier ones synthesised.
const fs::path& clip_dir() {
    static const fs::path dir = testing::make_temp_dir("tesk-whisper-languages");
    return dir;
}

// Synthesises a clip on first use. The resampled file marks it as done, so it is the last one
// written. sox turns espeak-ng's output into the 16 kHz, mono, 16-bit form that the reader is
// given.
std::vector<float> speech(const std::string& language) {
    const auto& clip = CLIPS.at(language);
    const auto original = clip_dir() / (language + "-22k.wav");
    const auto resampled = clip_dir() / (language + ".wav");
    if (!fs::exists(resampled)) {
        EXPECT_EQ(testing::run_command({"espeak-ng", "-v", clip.voice, "-w", original.string(), clip.text}), 0);
        EXPECT_EQ(testing::run_command({"sox", original.string(), "-r", "16000", "-c", "1", "-b", "16",
                                        resampled.string()}),
                  0);
    }
    return testing::read_wav_16k_mono(resampled);
}

// Loads each model once per process and shares it between tests. The slot is filled only after
// load_model returns, so a load that throws leaves it null and the next call tries again. The venv
// is dereferenced unchecked: callers rely on SetUp having found it.
std::shared_ptr<const Model> model(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const Model>> loaded;
    auto& slot = loaded[name];
    if (!slot) {
        const auto venv = testing::reference_venv();
        LoadOptions options;
        options.threads = 2;
        options.compute_type = ComputeType::int8;
        slot = load_model(*venv / "whisper-models" / name, options);
    }
    return slot;
}

// The share of the reference's words that the text holds.
double words_found(const std::string& text, const char* reference) {
    const auto said = testing::normalised_words(reference);
    const auto heard = testing::normalised_words(text);
    // Each reference word counts once per occurrence, wherever it was heard, so word order and
    // extra words do not matter. The reference must hold at least one word, or the share becomes
    // 0/0.
    size_t found = 0;
    for (const auto& word : said)
        if (std::find(heard.begin(), heard.end(), word) != heard.end()) ++found;
    return static_cast<double>(found) / static_cast<double>(said.size());
}

struct Heard {
    std::string text;
    std::string language;
};

// A language of nullopt asks for detection, which a non-empty `among` narrows to those codes.
Heard transcribe_clip(const std::string& model_name, const std::string& spoken,
                      std::optional<std::string> language, std::vector<std::string> among = {}) {
    TranscribeOptions options;
    options.language = std::move(language);
    options.detect_among = std::move(among);
    const auto segments = transcribe(*model(model_name), speech(spoken), options);
    Heard heard;
    for (const auto& segment : segments) {
        heard.text += segment.text;
        // Every segment must name the same language. Without any segments both fields stay empty,
        // and a caller's comparison with a language code then fails.
        EXPECT_TRUE(heard.language.empty() || heard.language == segment.language);
        heard.language = segment.language;
    }
    return heard;
}

class WhisperLanguages : public ::testing::Test {
  protected:
    void SetUp() override {
        TESK_REQUIRE(testing::reference_venv(), "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
        // run_command starts programs without a shell, so `command -v` and `&&` need an explicit
        // sh.
        TESK_REQUIRE(testing::run_command({"sh", "-c", "command -v espeak-ng && command -v sox"}) == 0,
                     "espeak-ng and sox are needed");
    }
};

TEST_F(WhisperLanguages, EachSettingTranscribesInTheLanguageSpoken) {
    struct Case {
        const char* spoken;
        std::optional<std::string> language;
        std::vector<std::string> among;
    };
    const Case cases[] = {
        {"de", "de", {}},            // fixed
        {"de", std::nullopt, {}},    // detected among every language
        {"es", std::nullopt, {}},
        {"de", std::nullopt, {"fr", "de", "en"}},  // detected among the user's languages
        {"es", std::nullopt, {"en", "es"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spoken) + " as " + c.language.value_or("auto"));
        const auto heard = transcribe_clip("base", c.spoken, c.language, c.among);
        EXPECT_EQ(heard.language, c.spoken);
        const auto& clip = CLIPS.at(c.spoken);
        // Both spoken sentences have twelve words, so 0.6 asks for at least eight of them (7/12 is
        // 0.58). Staying under 0.3 allows three of the twelve words in the German clip's
        // translation, and two of the ten in the Spanish clip's.
        EXPECT_GE(words_found(heard.text, clip.text), 0.6) << heard.text;
        EXPECT_LT(words_found(heard.text, clip.english), 0.3) << heard.text;
    }
}

TEST_F(WhisperLanguages, DetectionNeverLeavesTheShortList) {
    // The clip is German, which the list lacks, so neither answer is right and either is accepted;
    // only an answer from outside the list fails.
    const auto heard = transcribe_clip("base", "de", std::nullopt, {"es", "it"});
    EXPECT_THAT(heard.language, AnyOf("es", "it"));
}

TEST_F(WhisperLanguages, EnglishOnlyModelsAreAlwaysEnglish) {
    EXPECT_EQ(transcribe_clip("tiny.en", "de", std::nullopt).language, "en");
    EXPECT_EQ(transcribe_clip("tiny.en", "de", "en").language, "en");
    // Leaving the language open gives English even for German speech, but asking for German
    // outright is an error and not quietly replaced.
    EXPECT_THROW(transcribe_clip("tiny.en", "de", "de"), std::invalid_argument);
}

TEST_F(WhisperLanguages, UnknownLanguagesAreRefused) {
    EXPECT_THROW(transcribe_clip("base", "de", "xx"), std::invalid_argument);
    // One unknown code spoils the whole list, even next to a valid one that matches the speech.
    EXPECT_THROW(transcribe_clip("base", "de", std::nullopt, {"de", "xx"}), std::invalid_argument);
}

}  // namespace
}  // namespace tesk::whisper
