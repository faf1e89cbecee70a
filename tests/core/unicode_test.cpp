/*
 * Checks counting, splitting and conversion of UTF-8 text by code point, including malformed
 * input.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace tesk::unicode {
namespace {

TEST(UnicodeTest, LengthCountsCodePoints) {
    EXPECT_EQ(length(""), 0u);
    EXPECT_EQ(length("abc"), 3u);
    // Four letters, a space, a dash, a space and an emoji make 8, though they take 14 bytes.
    EXPECT_EQ(length("caf\u00e9 \u2014 \U0001F600"), 8u);
    EXPECT_EQ(length("\xff\xfe"), 2u);  // malformed bytes count one each
    EXPECT_EQ(length("\xe2\x80"), 2u);  // truncated sequence
    EXPECT_EQ(prefix("\u00e9t\u00e9", 2), "\u00e9t");
}

TEST(UnicodeTest, WordsSplitAtUnicodeWhiteSpace) {
    EXPECT_EQ(split_words("  one\ttwo\u00a0three\u3000four\u2028 "),
              (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_TRUE(split_words(" \n\u2003").empty());
    EXPECT_EQ(strip("\u00a0 x y \u202f"), "x y");
    EXPECT_EQ(strip(" \t"), "");
}

TEST(UnicodeTest, DecodeEncodeRoundTrip) {
    const std::string text = "a\u00e9\u2192\U0001F600";
    EXPECT_EQ(encode(decode(text)), text);
    // Each of the three bytes becomes its own U+FFFD, so malformed input does not survive a round
    // trip.
    EXPECT_EQ(decode("\xed\xa0\x80"), std::u32string(3, U'\uFFFD'));  // an encoded surrogate
}

}  // namespace
}  // namespace tesk::unicode
