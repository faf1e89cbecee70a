// Suppression and prompt layout on the real English-only and multilingual
// vocabularies, whose special-token ids differ, against faster-whisper's own
// rules.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json_file.h"
#include "support/temp_home.h"
#include "whisper/model_file.h"
#include "whisper/reference_support.h"
#include "whisper/language.h"
#include "whisper/token_rules.h"
#include "support/prerequisite.h"

namespace tesk::whisper {
namespace {

// The tokenizer under test next to the reference script's answers for the same model directory.
struct Loaded {
    Tokenizer tokenizer;
    Json expected;
};

// Runs the reference script on the model and parses the JSON file it leaves behind. Both a missing
// venv and a failed script give nullopt.
std::optional<Loaded> load(const std::string& model_name) {
    const auto venv = testing::reference_venv();
    if (!venv) return std::nullopt;
    const auto model_dir = *venv / "whisper-models" / model_name;
    const auto out = testing::make_temp_dir("tesk-whisper-rules") / "rules.json";
    if (!testing::run_reference_script(*venv, "whisper_unit_reference.py",
                                       {"rules", model_dir.string(), out.string()}))
        return std::nullopt;
    return Loaded{Tokenizer::from_directory(model_dir), Json::parse(*read_file(out))};
}

void check_rules(const std::string& model_name, bool multilingual) {
    // Checked ahead of load, whose nullopt would not tell a missing venv from a failed script.
    TESK_REQUIRE(testing::reference_venv(), "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    const auto loaded = load(model_name);
    ASSERT_TRUE(loaded);
    const auto& names = loaded->expected["names"];
    // Ids are compared by token name through the reference's own table, because the same special
    // token has different ids in the two vocabularies.
    const auto tokens = find_special_tokens(loaded->tokenizer, multilingual);
    EXPECT_EQ(tokens.eot, names["<|endoftext|>"].get<int32_t>());
    EXPECT_EQ(tokens.sot, names["<|startoftranscript|>"].get<int32_t>());
    EXPECT_EQ(tokens.no_speech, loaded->expected["no_speech"].get<int32_t>());

    // A vector comparison, so the order of the suppressed ids has to match as well as the set.
    EXPECT_EQ(suppressed_tokens(loaded->tokenizer, tokens),
              loaded->expected["suppress"].get<std::vector<int32_t>>());

    // Without conditioning text: the start sequence and <|notimestamps|>.
    auto expected_start = loaded->expected["sot_sequence"].get<std::vector<int32_t>>();
    expected_start.push_back(names["<|notimestamps|>"].get<int32_t>());
    // An English-only model has no language token, so its prompt is built with nullopt.
    const auto english = multilingual ? language_token(tokens, "en") : std::nullopt;
    EXPECT_EQ(window_prompt(tokens, english, {}), expected_start);

    // With it: <|startofprev|> and only the last 223 tokens of the text.
    std::vector<int32_t> previous(300);
    // Consecutive values from 1000 to 1299 make each position recognizable, so the checks below
    // show which end of the text was cut.
    for (size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<int32_t>(i + 1000);
    const auto prompt = window_prompt(tokens, english, previous);
    // One <|startofprev|>, 223 text tokens, then the same start sequence as without text.
    ASSERT_EQ(prompt.size(), 1 + 223 + expected_start.size());
    EXPECT_EQ(prompt.front(), names["<|startofprev|>"].get<int32_t>());
    // Of 300 tokens the first 77 are dropped, so the text starts at 1077 and its last token, 1299,
    // sits at index 223. The start sequence therefore begins at index 224.
    EXPECT_EQ(prompt[1], 1000 + 300 - 223);
    EXPECT_EQ(prompt[223], 1299);
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), prompt.begin() + 224));

    // No prompt ever asks for a translation.
    if (tokens.translate) {
        // Counted over the long prompt, which holds the text as well as the start sequence. The
        // translate token is optional, hence the guard around this check.
        EXPECT_EQ(std::count(prompt.begin(), prompt.end(), *tokens.translate), 0);
    }
    if (!multilingual) {
        EXPECT_TRUE(tokens.languages.empty());
        EXPECT_FALSE(language_token(tokens, "en"));
        return;
    }
    // Every language faster-whisper knows, with the same token; a fixed
    // language other than English stands where <|en|> stood.
    std::vector<std::pair<std::string, int32_t>> languages;
    // Reduced to pairs of code and id so that they compare directly with the JSON; the order of
    // the languages counts too.
    for (const auto& language : tokens.languages) languages.emplace_back(language.code, language.id);
    EXPECT_EQ(languages, (loaded->expected["languages"].get<std::vector<std::pair<std::string, int32_t>>>()));
    auto expected_german = loaded->expected["sot_sequence_de"].get<std::vector<int32_t>>();
    expected_german.push_back(names["<|notimestamps|>"].get<int32_t>());
    EXPECT_EQ(window_prompt(tokens, language_token(tokens, "de"), {}), expected_german);
    // An unknown code gives an empty result, not some default language.
    EXPECT_FALSE(language_token(tokens, "xx"));
}

TEST(WhisperTokenRules, EnglishOnlyVocabulary) {
    check_rules("tiny.en", false);
}

TEST(WhisperTokenRules, MultilingualVocabulary) {
    check_rules("base", true);
}

// The vocabulary is well formed, so the tokenizer itself can be built, and the error has to come
// from the search for the special tokens.
TEST(WhisperTokenRules, MissingSpecialTokenIsAModelError) {
    // A vocabulary without Whisper's special tokens cannot be decoded with.
    const Tokenizer tokenizer(R"({"model": {"vocab": {"a": 0}, "merges": []}, "added_tokens": []})",
                              {"a"});
    EXPECT_THROW(find_special_tokens(tokenizer, false), ModelError);
}

}  // namespace
}  // namespace tesk::whisper
