// The tokenizer against the `tokenizers` package on the real tokenizer.json
// files of both model kinds (their merges are stored in two formats), and the
// UTF-8 repair of decoded bytes.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json_file.h"
#include "support/temp_home.h"
#include "whisper/reference_support.h"
#include "whisper/tokenizer.h"
#include "whisper/utf8.h"
#include "support/prerequisite.h"

namespace tesk::whisper {
namespace {

// The reference answers are matched by index, so these texts go to the script in this order. They
// cover contractions, runs of blanks, multi-byte characters, a special token inside ordinary text,
// and empty input.
const std::vector<std::string> ENCODE_CASES{
    "Hello world",
    " Hello world",
    "  two leading blanks and trailing ones  ",
    "don't we'll they're I'M you've she'd",
    "café naïve résumé Ångström",
    "emoji 🙂🚀 and 👩‍💻 joined",
    "tabs\tand\nnew lines\r\n",
    "numbers 1234567 and 3.14159",
    "日本語のテキスト",
    "kubectl get pods -n kube-system --watch",
    " kubectl nginx PyTorch Postgres PostgreSQL gRPC webpack TypeScript JavaScript GraphQL Redis "
    "Docker "
    "Kubernetes GitHub GitLab FastAPI pytest NumPy pandas Terraform VS Code localhost API REST "
    "JSON YAML SQL SSH "
    "HTTP HTTPS",
    "a special <|endoftext|> inside text",
    "♪♪ [MUSIC] (laughs) «quotes» — dash",
    "",
    " ",
};

// Writes one batch of encode and decode cases, lets the reference script answer all of it in a
// single run, then compares the tokenizer's results index by index.
void check_against_reference(const std::string& model_name) {
    const auto venv = testing::reference_venv();
    TESK_REQUIRE(venv, "no reference venv (run scripts/install-test-extras or set TESK_VENV)");
    const auto model_dir = *venv / "whisper-models" / model_name;
    ASSERT_TRUE(std::filesystem::exists(model_dir / "tokenizer.json")) << model_dir;
    const auto tokenizer = Tokenizer::from_directory(model_dir);

    // Decode cases: every encoding without its last id (cut multi-byte
    // characters), and special tokens mixed into text.
    Json cases{{"encode", ENCODE_CASES}, {"decode", Json::array()}};
    for (const auto& text : ENCODE_CASES) {
        auto ids = tokenizer.encode(text);
        // Encodings of a single id stay whole, since cutting them would leave nothing to decode;
        // an empty encoding is passed on as it is.
        if (ids.size() > 1) ids.pop_back();
        cases["decode"].push_back(ids);
    }
    // Looked up by name because the ids differ between the two models. The plain ids beside them
    // in the next case are fixed numbers that need not form sensible text, as only agreement with
    // the reference counts.
    const auto eot = *tokenizer.token_to_id("<|endoftext|>");
    const auto sot = *tokenizer.token_to_id("<|startoftranscript|>");
    cases["decode"].push_back(std::vector<int32_t>{sot, 15496, eot, 995});
    // Three ids that each carry one byte of a UTF-8 sequence.
    cases["decode"].push_back(std::vector<int32_t>{156, 245, 33});

    const auto work = testing::make_temp_dir("tesk-whisper-tokenizer");
    // The temporary stream closes at the end of the statement, so the input is complete on disk
    // before the script starts.
    std::ofstream(work / "in.json") << cases.dump();
    ASSERT_TRUE(
        testing::run_reference_script(*venv, "whisper_unit_reference.py",
                                      {"tokens", (model_dir / "tokenizer.json").string(),
                                       (work / "in.json").string(), (work / "out.json").string()}));
    const auto expected = Json::parse(*read_file(work / "out.json"));
    for (size_t i = 0; i < ENCODE_CASES.size(); ++i) {
        SCOPED_TRACE("encode \"" + ENCODE_CASES[i] + "\"");
        // Encoded again from the whole text, because the ids kept in the decode cases have lost
        // their last element.
        const auto ids = tokenizer.encode(ENCODE_CASES[i]);
        EXPECT_EQ(ids, expected["encode"][i]["ids"].get<std::vector<int32_t>>());
        // Compared with the reference's decoded text and not with the input, so a round trip need
        // not restore the input exactly.
        EXPECT_EQ(tokenizer.decode(ids), expected["encode"][i]["text"].get<std::string>());
    }
    // Runs over the cases as they were sent, so the two handwritten ones at the end are covered
    // along with the shortened encodings.
    for (size_t i = 0; i < cases["decode"].size(); ++i) {
        const auto ids = cases["decode"][i].get<std::vector<int32_t>>();
        EXPECT_EQ(tokenizer.decode(ids), expected["decode"][i].get<std::string>())
            << "decode case " << i;
    }
}

TEST(WhisperTokenizer, EnglishOnlyVocabularyMatchesTokenizersPackage) {
    check_against_reference("tiny.en");
}

TEST(WhisperTokenizer, MultilingualVocabularyMatchesTokenizersPackage) {
    check_against_reference("base");
}

// Each input breaks at a different stage: text that is not JSON, a model without merges, an added
// token with empty content, and a directory that has no tokenizer file.
TEST(WhisperTokenizer, MalformedFilesAreRefused) {
    EXPECT_THROW(Tokenizer("not json", {}), std::runtime_error);
    EXPECT_THROW(Tokenizer(R"({"model": {"vocab": {}}})", {}), std::runtime_error);
    EXPECT_THROW(Tokenizer(R"({"model": {"vocab": {}, "merges": []},
                               "added_tokens": [{"id": 0, "content": ""}]})",
                           {"a"}),
                 std::runtime_error);
    const auto empty_dir = testing::make_temp_dir("tesk-whisper-no-tokenizer");
    EXPECT_THROW(Tokenizer::from_directory(empty_dir), std::runtime_error);
}

// Raw input bytes and the text that utf8_lossy has to make of them.
struct LossyCase {
    std::string bytes;
    std::string expected;
};

TEST(WhisperUtf8, InvalidSequencesBecomeOneReplacementEach) {
    // U+FFFD, the replacement character, in its UTF-8 form.
    const std::string R = "\xEF\xBF\xBD";
    // A cut sequence gives one replacement for the longest prefix that could still have become a
    // character, and any other bad byte gives one of its own. In E2 82 x the first two bytes form
    // such a prefix, so they share one replacement and the x survives. In ED A0 80 the A0 may not
    // follow ED, so ED is replaced alone and the two bytes after it count as lone continuation
    // bytes, which makes three.
    const std::vector<LossyCase> cases{
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
        {"cut \xF0\x9F\x99", "cut " + R},     // truncated 4-byte sequence: one replacement
        {"\xE2\x82x", R + "x"},               // broken in the middle
        {"\x80\x80", R + R},                  // lone continuation bytes
        {"\xC0\xAF", R + R},                  // overlong form
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xFF", R},
    };
    for (const auto& test : cases) EXPECT_EQ(utf8_lossy(test.bytes), test.expected);
}

}  // namespace
}  // namespace tesk::whisper
