/*
 * Pins down the system prompt sent to the formatter, byte for byte, together with the two helpers
 * behind its vocabulary block. One helper cleans the user's corrections into ordered pairs, the
 * other writes such pairs as pure ASCII JSON. The tests compare whole strings, so a changed space,
 * escape or key order fails them.
 */
#include "text/formatter_prompt.h"

#include <gtest/gtest.h>

#include "core/prompts.h"
#include "text/modes.h"

namespace tesk::text {
namespace {

// The suffix and the block's frame are spelled out here, while the base prompts come from config:
// rewording a base prompt leaves the shape test passing, rewording the frame does not.
const std::string kSuffix = "\n\nReturn ONLY the cleaned text with no explanation.";
const std::string kBlockHead =
    "\n\n--- VOCABULARY CORRECTIONS ---\nThe user's technical vocabulary includes these "
    "corrections. Apply "
    "them where the transcription matches: ";
const std::string kBlockTail = "\n--- END VOCABULARY ---";
const AppContext kEditor{"Code", "Code", "main.go - api", "code", "main.go (Go)"};

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Moves on by one character, so overlapping matches count too.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++count;
    return count;
}

// The order is base prompt, vocabulary block, closing suffix. The assist prompt takes the block
// but neither the suffix nor a mode prompt, even with a context. An empty corrections object gives
// the same prompt as none.
TEST(SystemPromptTest, EachShapeByteForByte) {
    const Json corrections = Json{{"kube control", "kubectl"}, {"pie test", "pytest"}};
    const std::string block =
        kBlockHead + R"({"kube control": "kubectl", "pie test": "pytest"})" + kBlockTail;
    const std::string generic = config::FORMATTER_SYSTEM_PROMPT;
    const std::string assist = config::CLAUDE_ASSIST_PROMPT;
    struct Case {
        const char* name;
        std::optional<AppContext> context;
        std::optional<Json> corrections;
        bool assist;
        std::string expected;
    };
    const Case cases[] = {
        {"clean", std::nullopt, std::nullopt, false, generic + kSuffix},
        {"smart", kEditor, corrections, false, get_mode_prompt(kEditor) + block + kSuffix},
        {"smart without corrections", kEditor, std::nullopt, false,
         get_mode_prompt(kEditor) + kSuffix},
        {"smart without context", std::nullopt, corrections, false, generic + block + kSuffix},
        {"assist", kEditor, std::nullopt, true, assist},
        {"assist with corrections", std::nullopt, corrections, true, assist + block},
        {"empty corrections", std::nullopt, Json::object(), false, generic + kSuffix},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_build_system_prompt(c.context, c.corrections, c.assist), c.expected) << c.name;
    }
}

// One copy comes from the suffix; the second stands inside the generic prompt, which is also what
// the upload case gets. The editor's prompt has only the suffix's copy, and assist has no suffix
// and so none.
TEST(SystemPromptTest, TheClosingSentenceStandsTwiceWhereThePromptHasIt) {
    const std::string sentence = "Return ONLY the cleaned text with no explanation.";
    EXPECT_EQ(occurrences(_build_system_prompt(std::nullopt, std::nullopt, false), sentence), 2u);
    AppContext upload{"", "talk.m4a", "", "upload", ""};
    EXPECT_EQ(occurrences(_build_system_prompt(upload, std::nullopt, false), sentence), 2u);
    EXPECT_EQ(occurrences(_build_system_prompt(kEditor, std::nullopt, false), sentence), 1u);
    EXPECT_EQ(occurrences(_build_system_prompt(kEditor, std::nullopt, true), sentence), 0u);
}

TEST(SanitiseCorrectionsTest, FlattensTrimsDropsAndMerges) {
    Json corrections = Json::object();
    corrections["  "] = "blank key";
    corrections["blank value"] = "\n\t";
    corrections[""] = "x";
    // The line break becomes a space, so this key is "two words". The later "two words " trims to
    // the same key and replaces the value with "TwoWords", but keeps this earlier place in the
    // order.
    corrections["two\nwords"] = "  Two Words\u00a0";
    corrections["git hub"] = "GitHub";
    // A value that is not a string drops its pair.
    corrections["not text"] = 3;
    corrections["two words "] = "TwoWords";  // the same key once trimmed: replaces in place
    // Trimming covers Unicode spaces as well: U+3000 and U+2003 here, U+00A0 in the value above.
    corrections["\u3000post gres\u2003"] = "Postgres";
    const CorrectionPairs expected = {
        {"two words", "TwoWords"}, {"git hub", "GitHub"}, {"post gres", "Postgres"}};
    EXPECT_EQ(_sanitise_corrections(corrections), expected);

    EXPECT_TRUE(_sanitise_corrections(Json{{" ", "a"}, {"b", " "}}).empty());
    // Anything but an object, here an array, gives no pairs instead of an error.
    EXPECT_TRUE(_sanitise_corrections(Json::array({"a", "b"})).empty());
    // When cleaning drops every pair the whole block disappears, not just its contents.
    EXPECT_EQ(_build_system_prompt(std::nullopt, Json{{" ", "a"}, {"b", "\n"}}, false),
              std::string(config::FORMATTER_SYSTEM_PROMPT) + kSuffix);
}

TEST(AsciiJsonTest, EscapesEverythingOutsidePrintableAscii) {
    struct Case {
        std::string value;
        std::string json;
    };
    const Case cases[] = {
        {"caf\u00e9", R"({"k": "caf\u00e9"})"},
        {"\u2192 \u2014", R"({"k": "\u2192 \u2014"})"},
        {"\U0001F600", R"({"k": "\ud83d\ude00"})"},
        {"say \"hi\" \\ now", R"({"k": "say \"hi\" \\ now"})"},
        {"a\tb\rc\bd\fe\x01"
         "f\x7f",
         R"({"k": "a\tb\rc\bd\fe\u0001f\u007f"})"},
        {"bad \xff byte", R"({"k": "bad \ufffd byte"})"},
        {"/<>{}~", R"({"k": "/<>{}~"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(_ascii_json_object({{"k", c.value}}), c.json) << c.json;
    // Keys are escaped like values, and pairs keep the order they were given in.
    EXPECT_EQ(_ascii_json_object({{"\u00c5", "1"}, {"b", "2"}}), R"({"\u00c5": "1", "b": "2"})");
    EXPECT_EQ(_ascii_json_object({}), "{}");
}

}  // namespace
}  // namespace tesk::text
