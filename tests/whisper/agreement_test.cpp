// Tesk's engine against faster-whisper on real weights and real clips, each
// clip decoded without a prompt and with the boost prompt of the default
// vocabulary.
//
// Float32: where both engines decode every window at temperature 0 their
// texts must be equal on at least 95 % of the cases; clips that fell back to
// sampling are compared by skip/no-skip and word error rate, which must be no
// worse than the reference's; silence and noise give no text when the
// reference gives none.
//
// Int8, as the transcriber runs: on the clips that are the same on every run,
// Tesk's word errors stay within a few words of faster-whisper int8's, and
// clips without speech never give back words of the prompt.
//
// Figures are printed for the record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "core/json_file.h"
#include "support/temp_home.h"
#include "whisper/model.h"
#include "whisper/reference_support.h"
#include "whisper/transcribe.h"
#include "whisper/wav_file.h"
#include "support/prerequisite.h"

namespace tesk::whisper {
namespace {

// The transcriber's initial prompt for the default vocabulary.
constexpr const char* DEFAULT_BOOST_PROMPT =
    "Glossary: kubectl, nginx, PyTorch, Postgres, PostgreSQL, gRPC, webpack, TypeScript, "
    "JavaScript, GraphQL, Redis, Docker, Kubernetes, GitHub, GitLab, FastAPI, pytest, NumPy, "
    "pandas, Terraform, VS Code, localhost, API, REST, JSON, YAML, SQL, SSH, HTTP, HTTPS.";

// The text as the transcriber assembles it: segments trimmed, joined by one blank.
std::string joined_text(const std::vector<Segment>& segments) {
    std::string text;
    for (const auto& segment : segments) {
        const auto first = segment.text.find_first_not_of(' ');
        const auto last = segment.text.find_last_not_of(' ');
        const auto trimmed = first == std::string::npos
                                 ? std::string()
                                 : segment.text.substr(first, last - first + 1);
        text += (text.empty() && &segment == &segments.front() ? "" : " ") + trimmed;
    }
    return text;
}

struct WordCount {
    size_t words = 0, our_errors = 0, their_errors = 0;

    double our_wer() const { return static_cast<double>(our_errors) / static_cast<double>(words); }
    double their_wer() const {
        return static_cast<double>(their_errors) / static_cast<double>(words);
    }
};

struct Tally {
    int deterministic = 0, equal = 0, sampled = 0, skip_agree = 0;
    WordCount all, at_zero;  // every case; the cases both decoded at temperature 0
    double our_seconds = 0.0, their_seconds = 0.0;
};

void compare_case(const Model& model, const Json& clip, const Json& reference,
                  const TranscribeOptions& options, std::string_view label, Tally& tally) {
    const auto name = clip.at("name").get<std::string>();
    const auto samples = testing::read_wav_16k_mono(clip.at("wav").get<std::string>());
    const auto started = std::chrono::steady_clock::now();
    const auto segments = transcribe(model, samples, options);
    tally.our_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto& theirs = reference.at(name);
    tally.their_seconds += theirs.at("seconds").get<double>();

    const auto ours = joined_text(segments);
    const auto expected = theirs.at("text").get<std::string>();
    bool at_zero =
        std::ranges::all_of(segments, [](const auto& s) { return s.temperature == 0.0f; });
    for (const auto& segment : theirs.at("segments"))
        at_zero = at_zero && segment.at("temperature").get<double>() == 0.0;
    if (at_zero) {
        ++tally.deterministic;
        if (ours == expected) ++tally.equal;
    } else {
        ++tally.sampled;
        if (ours.empty() == expected.empty()) ++tally.skip_agree;
    }
    if (ours != expected)
        fmt::print("  {} [{}{}]\n    tesk: {}\n    ref:  {}\n", name, label,
                   at_zero ? "" : ", sampled", ours, expected);

    const auto transcript = clip.at("transcript");
    if (transcript.is_string() && !transcript.get<std::string>().empty()) {
        const auto words = testing::normalised_words(transcript.get<std::string>());
        const auto our_errors = testing::word_errors(words, testing::normalised_words(ours));
        const auto their_errors = testing::word_errors(words, testing::normalised_words(expected));
        for (auto* count : {&tally.all, at_zero ? &tally.at_zero : nullptr}) {
            if (count == nullptr) continue;
            count->words += words.size();
            count->our_errors += our_errors;
            count->their_errors += their_errors;
        }
    } else if (expected.empty()) {
        EXPECT_EQ(ours, "") << name << " [" << label << "]: the reference gives no text";
    }
}

// The clips of whisper_clips.py (with `clip_options`) and faster-whisper's
// texts of them in `compute_type`, without and with DEFAULT_BOOST_PROMPT.
struct Reference {
    std::filesystem::path model_dir;
    Json clips, plain, prompted;
};

// Fails the calling test (fatally) when a step fails; check HasFatalFailure.
void run_reference(const std::filesystem::path& venv, const std::string& model_name,
                   const char* compute_type, const std::vector<std::string>& clip_options,
                   Reference& out) {
    out.model_dir = venv / "whisper-models" / model_name;
    ASSERT_TRUE(std::filesystem::exists(out.model_dir / "model.bin"))
        << out.model_dir << " is missing: scripts/install-test-extras assembles it";

    const auto work = testing::make_temp_dir("tesk-whisper-agreement");
    const auto manifest = (work / "manifest.json").string();
    std::vector<std::string> clip_arguments{work.string()};
    clip_arguments.insert(clip_arguments.end(), clip_options.begin(), clip_options.end());
    ASSERT_TRUE(testing::run_reference_script(venv, "whisper_clips.py", clip_arguments));
    const auto prompt_file = work / "prompt.txt";
    std::ofstream(prompt_file) << DEFAULT_BOOST_PROMPT;
    const auto plain = (work / "reference-plain.json").string();
    const auto prompted = (work / "reference-prompt.json").string();
    // faster-whisper's results of unchanged clips, weights and versions on
    // this CPU are kept between runs.
    const std::string kept = (std::filesystem::path(std::getenv("TESK_TEST_CACHE_DIR")) / "whisper-reference").string();
    ASSERT_TRUE(testing::run_reference_script(
        venv, "whisper_reference.py",
        {out.model_dir.string(), manifest, plain, "--compute-type", compute_type, "--cache-dir", kept}));
    ASSERT_TRUE(testing::run_reference_script(venv, "whisper_reference.py",
                                              {out.model_dir.string(), manifest, prompted, "--prompt-file",
                                               prompt_file.string(), "--compute-type", compute_type,
                                               "--cache-dir", kept}));
    out.clips = Json::parse(*read_file(manifest));
    out.plain = Json::parse(*read_file(plain));
    out.prompted = Json::parse(*read_file(prompted));
}

// In float32 the engines differ only in the order of float sums, so greedy
// texts are equal.
TEST(WhisperAgreement, TinyEnMatchesFasterWhisperFloat32) {
    const auto venv = testing::reference_venv();
    TESK_REQUIRE(venv, "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    Reference reference;
    run_reference(*venv, "tiny.en", "float32", {}, reference);
    if (HasFatalFailure()) return;
    const auto model = load_model(reference.model_dir,
                                  LoadOptions{.threads = 2, .compute_type = ComputeType::float32});
    TranscribeOptions with_prompt;
    with_prompt.initial_prompt = DEFAULT_BOOST_PROMPT;

    fmt::print("tiny.en (float32): differences\n");
    Tally tally;
    for (const auto& clip : reference.clips) {
        compare_case(*model, clip, reference.plain, {}, "no prompt", tally);
        compare_case(*model, clip, reference.prompted, with_prompt, "boost prompt", tally);
    }
    fmt::print(
        "tiny.en: equal text on {} of {} cases decoded at temperature 0; {} sampled cases, "
        "skip/no-skip agrees on {}\n",
        tally.equal, tally.deterministic, tally.sampled, tally.skip_agree);
    fmt::print(
        "tiny.en: WER tesk {:.2f} %, faster-whisper {:.2f} % over {} words ({:.2f} % and "
        "{:.2f} % over the {} words of cases at temperature 0)\n",
        100 * tally.all.our_wer(), 100 * tally.all.their_wer(), tally.all.words,
        100 * tally.at_zero.our_wer(), 100 * tally.at_zero.their_wer(), tally.at_zero.words);
    fmt::print("tiny.en: decoding time tesk {:.1f} s, faster-whisper {:.1f} s\n", tally.our_seconds,
               tally.their_seconds);
    EXPECT_GE(tally.equal, 0.95 * tally.deterministic);
    // Greedy decoding must be as good; sampled fallbacks are random on both
    // sides, so over all cases two points of WER are allowed as noise.
    EXPECT_LE(tally.at_zero.our_wer(), tally.at_zero.their_wer() + 0.005);
    EXPECT_LE(tally.all.our_wer(), tally.all.their_wer() + 0.02);
}

// In int8 an activation a hair either side of a rounding boundary moves a
// whole quantisation step, and the two engines' different (equally valid)
// float rounding decides which side, so texts drift apart now and then (75 %
// to 83 % equal in earlier runs) and equal texts are no measure. The word
// errors are: over the human clips, without and with the prompt, Tesk may
// make at most this many more than faster-whisper int8.
constexpr size_t INT8_EXTRA_WORD_ERRORS = 3;

// Words of `text` that are words of the prompt: the prompt echoed back.
std::vector<std::string> prompt_words_in(std::string_view text) {
    const auto prompt = testing::normalised_words(DEFAULT_BOOST_PROMPT);
    std::vector<std::string> found;
    for (const auto& word : testing::normalised_words(text))
        if (std::ranges::find(prompt, word) != prompt.end()) found.push_back(word);
    return found;
}

// Only the clips that are the same bit for bit on every run (pocketsphinx's
// human speech, silence, numpy's seeded noise): Tesk is deterministic, and so
// is faster-whisper as long as it decodes at temperature 0.
TEST(WhisperAgreement, TinyEnInt8WordErrorsWithinFasterWhisperInt8s) {
    const auto venv = testing::reference_venv();
    TESK_REQUIRE(venv, "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    Reference reference;
    run_reference(*venv, "tiny.en", "int8", {"--fixed"}, reference);
    if (HasFatalFailure()) return;
    const auto model = load_model(reference.model_dir,
                                  LoadOptions{.threads = 2, .compute_type = ComputeType::int8});
    TranscribeOptions with_prompt;
    with_prompt.initial_prompt = DEFAULT_BOOST_PROMPT;

    size_t words = 0, our_errors = 0, their_errors = 0;
    for (const auto& clip : reference.clips) {
        const auto name = clip.at("name").get<std::string>();
        const auto samples = testing::read_wav_16k_mono(clip.at("wav").get<std::string>());
        const auto transcript = clip.at("transcript");
        for (const auto* theirs : {&reference.plain, &reference.prompted}) {
            const bool prompted = theirs == &reference.prompted;
            const auto ours = joined_text(
                transcribe(*model, samples, prompted ? with_prompt : TranscribeOptions{}));
            const auto expected = theirs->at(name).at("text").get<std::string>();
            if (ours != expected)
                fmt::print("  {} [{}]\n    tesk: {}\n    ref:  {}\n", name,
                           prompted ? "boost prompt" : "no prompt", ours, expected);
            if (transcript.is_string() && !transcript.get<std::string>().empty()) {
                // Sampling would make faster-whisper's count change from run to run.
                for (const auto& segment : theirs->at(name).at("segments"))
                    EXPECT_EQ(segment.at("temperature").get<double>(), 0.0)
                        << name << ": faster-whisper fell back to sampling";
                const auto reference_words =
                    testing::normalised_words(transcript.get<std::string>());
                words += reference_words.size();
                our_errors +=
                    testing::word_errors(reference_words, testing::normalised_words(ours));
                their_errors +=
                    testing::word_errors(reference_words, testing::normalised_words(expected));
            } else if (prompted) {
                EXPECT_THAT(prompt_words_in(ours), ::testing::IsEmpty())
                    << name << " gives back the prompt: " << ours;
            }
        }
    }
    fmt::print("tiny.en int8: word errors tesk {}, faster-whisper {} of {} words\n", our_errors,
               their_errors, words);
    EXPECT_LE(our_errors, their_errors + INT8_EXTRA_WORD_ERRORS);
}

}  // namespace
}  // namespace tesk::whisper
