/*
 * Pins two ready-made patterns by tables of words, one searched for anywhere in a word and one
 * that must match the whole of it, and checks that a malformed pattern is refused on construction.
 */
#include "autocorrect/word_patterns.h"

#include <gtest/gtest.h>

namespace tesk::autocorrect {
namespace {

// Matching is case-sensitive and the dot is literal, as "SITE.COM" and "siteXcom" show. Endings
// need no word boundary: "x.community" is found through ".com".
TEST(WordPatternsTest, SkipPatternFindsLinksAddressesAndPathsAnywhere) {
    const std::pair<const char*, bool> cases[] = {
        {"https://tesk.app", true},
        {"me@home", true},
        {"site.com", true},
        {"site.org", true},
        {"x.net", true},
        {"x.io", true},
        {"x.dev", true},
        {"x.app", true},
        {"x.co", true},
        {"x.community", true},
        {"a/b", true},
        {"a\\b", true},
        {"SITE.COM", false},
        {"siteXcom", false},
        {"word", false},
        {".cx", false},
        {"co", false},
    };
    for (const auto& [word, skipped] : cases) {
        EXPECT_EQ(_SKIP_RE().search(word), skipped) << word;
    }
}

// One foreign character is enough to fail, at either end or between digits. The lower-case x
// counts as a permitted character, the capital X does not, and an empty word has nothing to match.
TEST(WordPatternsTest, NumberPatternMatchesWholeNumbersTimesAndSizes) {
    const std::pair<const char*, bool> cases[] = {
        {"12:30", true},
        {"3.14", true},
        {"1,000", true},
        {"1920x1080", true},
        {"xxx", true},                 // only x letters
        {"\u0661\u0662\u0663", true},  // Arabic-Indic digits are decimal digits too
        {"12:30\n", true},             // "$" also matches before a final line feed
        {"1920X1080", false},
        {"12a", false},
        {"a12", false},
        {"", false},
        {"12 30", false},
        {"\xff"
         "12",
         false},  // invalid UTF-8 never matches
    };
    for (const auto& [word, matched] : cases) {
        EXPECT_EQ(_NUM_RE().matches(word), matched) << word;
    }
}

TEST(WordPatternsTest, BadPatternIsRejected) {
    EXPECT_THROW(WordPattern("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace tesk::autocorrect
