// Which of the languages detection hesitates between wins once the window has
// been decoded in each: the likeliest text, a loop never.

#include <gtest/gtest.h>

#include <vector>

#include "whisper/language.h"

namespace tesk::whisper {
namespace {

TEST(LikeliestDecoding, TheLikeliestTextThatDidNotLoopWins) {
    struct Case {
        const char* what;
        std::vector<LanguageDecoding> decodings;
        const char* chosen;
    };
    const Case cases[] = {
        {"the likeliest text",
         {{"en", -1.2, false}, {"pt", -0.9, false}, {"fr", -1.5, false}},
         "pt"},
        // The head's favourite ran into a loop: very likely per token, and no
        // sign of the language.
        {"a loop is passed over",
         {{"en", -0.2, true}, {"pt", -1.4, false}, {"fr", -1.8, false}},
         "pt"},
        {"likelier loops are passed over",
         {{"en", -1.2, false}, {"de", -0.1, true}, {"fr", -0.1, true}},
         "en"},
        {"the head's answer when every decoding loops",
         {{"es", -0.2, true}, {"it", -0.1, true}},
         "xx"},
        {"the head's answer when nothing was decoded", {}, "xx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(likeliest_decoding(c.decodings, "xx"), c.chosen) << c.what;
}

}  // namespace
}  // namespace tesk::whisper
