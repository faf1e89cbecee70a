// The transcriber's loads, reloads and transcriptions on a small random model
// in the real file format, already in the models directory (no network): the
// order of phases, who waits for whom, the time limits and their messages,
// and the lifetime of models that a decoding still uses.
#include "speech/transcriber.h"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "core/config.h"
#include "speech/transcriber_probe.h"
#include "speech/vocabulary.h"
#include "support/temp_home.h"
#include "whisper/synthetic_model.h"
#include "whisper/token_rules.h"

namespace tesk::speech {
namespace {

namespace fs = std::filesystem;
using Phases = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Phases as the loader thread reports them.
class PhaseLog {
  public:
    // The callback refers to this log, so the log has to outlive the load that reports to it.
    ModelProgress callback() {
        return [this](const std::string& phase, const std::string& detail) {
            std::lock_guard guard(mutex_);
            phases_.emplace_back(phase, detail);
        };
    }
    // Returns a copy, since the loader thread may add a phase while the test compares.
    Phases phases() const {
        std::lock_guard guard(mutex_);
        return phases_;
    }

  private:
    mutable std::mutex mutex_;
    Phases phases_;
};

// Turns an exception into its message, so a test can compare the whole text. The placeholder makes
// a missing failure readable in the output of a failed EXPECT_EQ.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

class TranscriberTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_fresh_home();
        // Two models, so that a test can reload from one to the other without a download.
        for (const char* name : {"tiny.en", "base.en"}) {
            testing::write_synthetic_model(config::paths().MODELS_DIR / name);
        }
    }
    void TearDown() override {
        // Nothing may still run on the probe or the models once the test ends.
        probe_->hold_loads(false);
        probe_->hold_decodes(false);
        EXPECT_TRUE(probe_->wait_idle());
    }

    // Tests of the time limits pass fractions of a second here; the others keep the real limits.
    std::unique_ptr<Transcriber> make(double load_timeout_s = MODEL_LOAD_TIMEOUT,
                                      double transcription_timeout_s = TRANSCRIPTION_TIMEOUT) {
        TranscriberOptions options;
        options.model_load_timeout_s = load_timeout_s;
        options.transcription_timeout_s = transcription_timeout_s;
        options.engine = probe_->engine();
        return std::make_unique<Transcriber>(std::move(options));
    }

    // A transcriber with tiny.en loaded.
    std::unique_ptr<Transcriber> loaded(double load_timeout_s = MODEL_LOAD_TIMEOUT,
                                        double transcription_timeout_s = TRANSCRIPTION_TIMEOUT) {
        auto transcriber = make(load_timeout_s, transcription_timeout_s);
        transcriber->load_model_async("tiny.en");
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(transcriber->wait_until_ready(20.0));
        EXPECT_EQ(transcriber->load_error(), std::nullopt);
        return transcriber;
    }

    // The audio is copied but the transcriber is only referenced, so it must outlive the future. A
    // future from std::async blocks in its destructor until the call ends: release any hold before
    // it goes out of scope.
    std::future<Transcript> transcribe_later(Transcriber& transcriber) {
        return std::async(std::launch::async,
                          [&transcriber, audio = audio_] { return transcriber.transcribe(audio); });
    }

    // Held by a shared_ptr because engine() calls shared_from_this().
    std::shared_ptr<testing::EngineProbe> probe_ = std::make_shared<testing::EngineProbe>();
    const AudioBuffer audio_ = testing::test_audio();
};

TEST_F(TranscriberTest, LoadsInPhasesAndDecodesWithTheBoostPrompt) {
    // The comparison below decodes with the default temperatures, so the transcriber's decoding
    // must be allowed to use them too.
    probe_->single_temperature(false);
    auto transcriber = make();
    EXPECT_EQ(transcriber->model_name(), config::WHISPER_MODEL);
    // Before any load is started there is nothing ready, and a timeout of 0 only asks.
    EXPECT_FALSE(transcriber->wait_until_ready(0.0));
    PhaseLog log;
    transcriber->load_model_async("tiny.en", log.callback());
    ASSERT_TRUE(transcriber->wait_until_ready(20.0));
    // "downloading" comes also when the files are already there.
    EXPECT_EQ(log.phases(),
              (Phases{{"downloading", "tiny.en"}, {"loading", "tiny.en"}, {"ready", "tiny.en"}}));
    EXPECT_EQ(transcriber->model_name(), "tiny.en");

    set_boost_terms(Json::array({"Kubernetes", "PostgreSQL"}));
    const auto text = transcriber->transcribe(audio_, true, true);

    // Decoding the same audio directly on the same model gives the expected text. Apart from the
    // prompt the options keep their defaults.
    whisper::TranscribeOptions same;
    same.initial_prompt = "Glossary: Kubernetes, PostgreSQL.";
    EXPECT_EQ(text, join_segments(whisper::transcribe(*probe_->model(0), audio_, same)));
    // One entry only: the direct call above goes past the probe and is not recorded.
    EXPECT_EQ(probe_->prompts(),
              (std::vector<std::optional<std::string>>{"Glossary: Kubernetes, PostgreSQL."}));
}

TEST_F(TranscriberTest, AnEnglishOnlyModelNeverTranscribesAnotherLanguageAsEnglish) {
    auto transcriber = loaded();
    // The message names the multilingual model of the same size, here "tiny" for "tiny.en", so the
    // user knows what to choose.
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_, false, false, {"fr", {}}); }),
              "The model tiny.en transcribes English only: choose tiny in Settings to dictate in "
              "another language");
    EXPECT_NO_THROW(transcriber->transcribe(audio_, false, false, {"en", {}}));
}

TEST_F(TranscriberTest, PromptOnlyWithBiasAndTerms) {
    auto transcriber = loaded();
    struct Case {
        bool use_vocab_bias;
        Json terms;
        std::optional<std::string> prompt;
    };
    // With the bias on but no terms the prompt is absent, not an empty glossary; with the bias off
    // the terms are ignored.
    const std::vector<Case> cases{
        {true, Json::array({"SQLAlchemy", "kubectl"}), "Glossary: SQLAlchemy, kubectl."},
        {true, Json::array(), std::nullopt},
        {false, Json::array({"SQLAlchemy"}), std::nullopt},
    };
    for (const auto& c : cases) {
        set_boost_terms(c.terms);
        transcriber->transcribe(audio_, c.use_vocab_bias);
        EXPECT_EQ(probe_->prompts().back(), c.prompt)
            << c.terms.dump() << " bias " << c.use_vocab_bias;
    }
}

TEST_F(TranscriberTest, EveryRecordingIsEncodedInAWindowFittedToIt) {
    auto transcriber = loaded();
    transcriber->transcribe(audio_, true);
    transcriber->transcribe(audio_, false);
    // The margin is the same with and without the vocabulary bias, one entry per call.
    EXPECT_EQ(probe_->window_margins(),
              (std::vector<std::optional<int>>{FITTED_WINDOW_MARGIN, FITTED_WINDOW_MARGIN}));
}

TEST_F(TranscriberTest, ALongBoostPromptKeepsItsLeadingTermsWithinTheModelsBudget) {
    auto transcriber = loaded();
    // The synthetic tokenizer has no merges, one token per byte: with the
    // leading blank, " Glossary: " and the full stop, k terms "term-NN" cost
    // 10 + 9k tokens, so 23 of them fit.
    Json terms = Json::array();
    std::string kept = "Glossary: ";
    for (int i = 0; i < 40; ++i) {
        // Two digits for each number give each term the same length, which the count above relies
        // on.
        const auto term = fmt::format("term-{:02}", i);
        terms.push_back(term);
        // By that count 23 terms cost 10 + 9 * 23 = 217 tokens. Terms are dropped whole from the
        // end, so the first ones, 00 to 22, stay.
        if (i < 23) kept += (i > 0 ? ", " : "") + term;
    }
    kept += ".";
    set_boost_terms(terms);
    transcriber->transcribe(audio_);
    EXPECT_EQ(probe_->prompts().back(), kept);

    const auto& tokenizer = probe_->model(0)->tokenizer;
    EXPECT_LE(whisper::prompt_tokens(tokenizer, kept).size(), whisper::MAX_PROMPT_TOKENS);
    // Puts one more term before the full stop: 10 + 9 * 24 = 226 tokens, which must exceed the
    // limit. Together the two checks show that the prompt holds as many terms as fit.
    const auto with_next = kept.substr(0, kept.size() - 1) + ", term-23.";
    EXPECT_GT(whisper::prompt_tokens(tokenizer, with_next).size(), whisper::MAX_PROMPT_TOKENS);
}

TEST_F(TranscriberTest, ATranscriptionWaitsForTheFirstLoad) {
    auto transcriber = make();
    // Set before the load starts, or the load could be over before the hold takes effect.
    probe_->hold_loads(true);
    transcriber->load_model_async("tiny.en");
    ASSERT_TRUE(probe_->wait_for("load tiny.en begin"));
    auto result = transcribe_later(*transcriber);
    // Still pending after 100 ms: the call waits for the load and does not fail because no model
    // is there yet.
    EXPECT_EQ(result.wait_for(milliseconds(100)), std::future_status::timeout);

    probe_->hold_loads(false);
    EXPECT_NO_THROW(result.get());
    EXPECT_LT(probe_->position("load tiny.en end"), probe_->position("decode begin"));
}

TEST_F(TranscriberTest, ALoadThatDoesNotEndInTimeFailsTheTranscription) {
    // The load limit of 50 ms also bounds how long a transcription waits for a load.
    auto transcriber = make(0.05);
    probe_->hold_loads(true);
    transcriber->load_model_async("tiny.en");
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
              "Model loading timed out \u2014 check your internet connection");
    EXPECT_FALSE(transcriber->wait_until_ready());
    probe_->hold_loads(false);
    // Running out of time ends the waiting, not the load: once released, it finishes and the
    // transcriber becomes ready.
    EXPECT_TRUE(transcriber->wait_until_ready(20.0));
}

TEST_F(TranscriberTest, AFailedLoadFailsEveryTranscriptionUntilALoadSucceeds) {
    auto transcriber = make();
    PhaseLog log;
    transcriber->load_model_async("../x", log.callback());
    // Ready means that the load has ended, well or badly; load_error() tells which.
    ASSERT_TRUE(transcriber->wait_until_ready(20.0));

    const auto error = transcriber->load_error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Unknown model \"../x\": expected one of base, base.en,"))
        << *error;
    EXPECT_EQ(log.phases(),
              (Phases{{"downloading", "../x"}, {"loading", "../x"}, {"error", *error}}));
    // Twice, to show that the first report does not use up the error.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
                  "Transcription model failed to load: " + *error);
    }
    EXPECT_FALSE(fs::exists(config::paths().APP_SUPPORT_DIR / "x"));
    // The name is refused before the engine is asked to load anything.
    EXPECT_TRUE(probe_->events().empty());

    // Choosing a model again (a reload, as a changed setting does) retries.
    transcriber->reload_model("tiny.en");
    ASSERT_TRUE(transcriber->wait_until_ready(20.0));
    EXPECT_EQ(transcriber->load_error(), std::nullopt);
    EXPECT_NO_THROW(transcriber->transcribe(audio_));
}

TEST_F(TranscriberTest, AReloadWaitsForTheRunningTranscriptionAndLaterOnesWaitForIt) {
    auto transcriber = loaded();
    probe_->hold_decodes(true);
    auto first = transcribe_later(*transcriber);
    ASSERT_TRUE(probe_->wait_for("decode begin"));

    PhaseLog log;
    transcriber->reload_model("base.en", log.callback());
    // The new name is in force at once, while the old model is still decoding.
    EXPECT_EQ(transcriber->model_name(), "base.en");
    EXPECT_FALSE(transcriber->wait_until_ready(0.05));
    auto second = transcribe_later(*transcriber);
    EXPECT_EQ(second.wait_for(milliseconds(100)), std::future_status::timeout);
    // "downloading" is reported before the reload waits for the running transcription, "loading"
    // only after it. So the log stops here while the decoding is held.
    EXPECT_EQ(log.phases(), (Phases{{"downloading", "base.en"}}));
    EXPECT_EQ(probe_->position("load base.en begin"), -1);

    probe_->hold_decodes(false);
    const auto first_text = first.get();
    EXPECT_NO_THROW(second.get());
    EXPECT_EQ(log.phases(),
              (Phases{{"downloading", "base.en"}, {"loading", "base.en"}, {"ready", "base.en"}}));
    // The order wanted is: first decoding ends, base.en loads, second decoding begins. The 2 picks
    // the second "decode begin", as the first one belongs to the old model.
    EXPECT_LT(probe_->position("decode end"), probe_->position("load base.en begin"));
    EXPECT_LT(probe_->position("load base.en end"), probe_->position("decode begin", 2));
    // The old model was gone before the new one was built, and the second
    // transcription ran on the new one.
    EXPECT_EQ(probe_->earlier_models_freed(), (std::vector<bool>{true, true}));
    // Index 1 is the second decoding on one side and the second model built on the other.
    EXPECT_EQ(probe_->decoded_models().at(1), probe_->model(1).get());
}

TEST_F(TranscriberTest, AReloadThatCannotTakeTheLockFailsAndTranscriptionsFailAtOnce) {
    // The reload waits at most this long, 0.2 s, for the running transcription.
    auto transcriber = loaded(0.2);
    probe_->hold_decodes(true);
    auto running = transcribe_later(*transcriber);
    ASSERT_TRUE(probe_->wait_for("decode begin"));

    PhaseLog log;
    transcriber->reload_model("base.en", log.callback());
    ASSERT_TRUE(transcriber->wait_until_ready(20.0));
    const std::string message = "Lock acquisition timed out during model load";
    EXPECT_EQ(transcriber->load_error(), message);
    // No "loading" phase: the reload gave up while waiting for the lock, before it touched a
    // model.
    EXPECT_EQ(log.phases(), (Phases{{"downloading", "base.en"}, {"error", message}}));
    // The lock is still held by the running transcription: failing at once
    // shows that this one never asked for it.
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
              "Transcription model failed to load: " + message);

    probe_->hold_decodes(false);
    EXPECT_NO_THROW(running.get());  // on the old model, which stayed
    // A reload that fails this way does not drop the old model, even though new transcriptions are
    // refused because of the stored error.
    EXPECT_NE(probe_->model(0), nullptr);
}

TEST_F(TranscriberTest, AnOverlongDecodingIsAbandonedWithItsModelAndQueuesTheNext) {
    // The held decoding cannot end within 0.1 s, so the caller gets the timeout while the worker
    // goes on.
    auto transcriber = loaded(MODEL_LOAD_TIMEOUT, 0.1);
    probe_->hold_decodes(true);
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
              "Transcription timed out after 0.1s");
    // The next decoding on the same model waits behind the abandoned one.
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
              "Transcription timed out after 0.1s");
    // One "decode begin" for two calls: the second never reached the engine before its time ran
    // out.
    EXPECT_EQ(probe_->events(),
              (std::vector<std::string>{"load tiny.en begin", "load tiny.en end", "decode begin"}));

    // Unlike a transcription that is still within its limit, an abandoned one does not keep the
    // reload waiting.
    transcriber->reload_model("base.en");
    ASSERT_TRUE(transcriber->wait_until_ready(20.0));
    EXPECT_EQ(transcriber->load_error(), std::nullopt);
    // Dropped by the transcriber, still alive for the worker that decodes on it.
    EXPECT_EQ(probe_->earlier_models_freed(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(probe_->wait_freed(0, 0.05));

    probe_->hold_decodes(false);
    // Once released, the queued decoding runs as well, although its caller has given up. The old
    // model can be freed only after both are done.
    ASSERT_TRUE(probe_->wait_for("decode end", 2));
    EXPECT_TRUE(probe_->wait_freed(0));
    EXPECT_EQ(probe_->max_parallel_decodes(), 1);
    // Builds the expected list from the first pointer twice: both decodings used the old model,
    // though a new one had been loaded meanwhile.
    EXPECT_EQ(probe_->decoded_models(),
              (std::vector<const whisper::Model*>(2, probe_->decoded_models().at(0))));
}

TEST_F(TranscriberTest, ADecodingErrorReachesTheCallerUnchanged) {
    auto transcriber = loaded();
    probe_->fail_decodes(true);
    EXPECT_THROW(
        {
            try {
                transcriber->transcribe(audio_);
            } catch (const std::domain_error& error) {
                EXPECT_STREQ(error.what(), "decoder exploded");
                // Thrown on, so that EXPECT_THROW can check the type after the message has been
                // compared.
                throw;
            }
        },
        std::domain_error);
}

TEST_F(TranscriberTest, CleanupDropsTheModel) {
    auto transcriber = loaded();
    transcriber->cleanup();
    // With a timeout of 0 the probe looks once, so the model must be gone by the time cleanup()
    // returns.
    EXPECT_TRUE(probe_->wait_freed(0, 0.0));
    // Not the message of a failed load: after cleanup there is no model, but no error either.
    EXPECT_EQ(failure_of([&] { transcriber->transcribe(audio_); }),
              "Transcription model is not loaded");
}

TEST(JoinSegments, TrimsEachTextAndJoinsWithSingleBlanks) {
    auto segments = [](std::vector<std::string> texts) {
        std::vector<whisper::Segment> list;
        for (auto& text : texts) {
            list.emplace_back();
            list.back().text = std::move(text);
        }
        return list;
    };
    // A blank segment becomes empty but keeps its place: "one", "" and "two" are joined with two
    // blanks. Trimming covers Unicode blanks too, here a no-break space and an ideographic space.
    // No segments at all give an empty text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{" Hello there. ", "  How are you?\n"}, "Hello there. How are you?"},
        {{" one", "   ", "two "}, "one  two"},
        {{"\u00a0caf\u00e9\u3000"}, "caf\u00e9"},
        {{"  "}, ""},
        {{}, ""},
    };
    for (const auto& [texts, joined] : cases) EXPECT_EQ(join_segments(segments(texts)).text, joined);
}

TEST(LanguageOptionsTest, EachChoiceBecomesTheEnginesLanguageOrDetection) {
    // Built in memory from a tokenizer alone, as language_options() is tested here without
    // decoding anything.
    whisper::Model multilingual(
        whisper::Tokenizer(testing::synthetic_tokenizer_json(), testing::synthetic_vocabulary()));
    multilingual.multilingual = true;
    multilingual.tokens.languages = {{"en", 10}, {"de", 11}, {"fr", 12}};
    struct Case {
        LanguageChoice choice;
        std::optional<std::string> language;
        std::vector<std::string> among;
    };
    // A default choice means English. "auto" leaves the language unset, so that the engine detects
    // it, among the short list if there is one.
    const Case cases[] = {
        {{}, "en", {}},
        {{"de", {}}, "de", {}},
        {{"de", {"fr"}}, "de", {}},  // the short list counts only for detection
        {{"auto", {}}, std::nullopt, {}},
        {{"auto", {"de", "fr"}}, std::nullopt, {"de", "fr"}},
    };
    for (const auto& c : cases) {
        const auto options = language_options(multilingual, "base", c.choice);
        EXPECT_EQ(options.language, c.language) << c.choice.language;
        EXPECT_EQ(options.detect_among, c.among) << c.choice.language;
    }
    EXPECT_EQ(failure_of([&] { language_options(multilingual, "base", {"xx", {}}); }),
              "The model base does not know the language \"xx\"");
    // A language the model does not know is refused in the short list too, not silently skipped.
    EXPECT_EQ(failure_of([&] { language_options(multilingual, "base", {"auto", {"de", "xx"}}); }),
              "The model base does not know the language \"xx\"");
}

TEST(LanguageOptionsTest, EnglishOnlyModelsAreEnglishOrOfferTheirMultilingualSize) {
    const whisper::Model english_only(
        whisper::Tokenizer(testing::synthetic_tokenizer_json(), testing::synthetic_vocabulary()));
    EXPECT_EQ(language_options(english_only, "base.en", {}).language, "en");
    // Detection is refused even with "en" in the short list, since the speech may turn out to be
    // German.
    for (const auto& choice : {LanguageChoice{"de", {}}, LanguageChoice{"auto", {"en", "de"}}}) {
        EXPECT_EQ(failure_of([&] { language_options(english_only, "base.en", choice); }),
                  "The model base.en transcribes English only: choose base in Settings to dictate in "
                  "another language");
    }
    // The ending ".en" is removed; a name without it comes back unchanged.
    EXPECT_EQ(multilingual_counterpart("small.en"), "small");
    EXPECT_EQ(multilingual_counterpart("large-v3"), "large-v3");
}

}  // namespace
}  // namespace tesk::speech
