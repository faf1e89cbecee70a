#include "core/utf8_text.h"

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(Utf8TextTest, LengthAndPrefixCountCodePoints) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("caf\u00e9 \u2014 \U0001F600"), 8u);
    EXPECT_EQ(utf8_length("\xff\xfe"), 2u);  // malformed bytes count one each
    EXPECT_EQ(utf8_length("\xe2\x80"), 2u);  // a truncated sequence
    EXPECT_EQ(utf8_prefix("\u00e9t\u00e9", 2), "\u00e9t");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Utf8TextTest, WordsSplitAtUnicodeWhiteSpace) {
    const auto words = split_unicode_space("  one\ttwo\u00a0three\u3000four\u2028 ");
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()),
              (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_TRUE(split_unicode_space(" \n\u2003").empty());
    EXPECT_EQ(strip_unicode_space("\u00a0 x y \u202f"), "x y");
    EXPECT_EQ(strip_unicode_space(" \t"), "");
}

TEST(Utf8TextTest, LowerCaseIsUnicodeAware) {
    EXPECT_EQ(to_lower_unicode("\u00c9COLE Stra\u00dfe \u0394"), "\u00e9cole stra\u00dfe \u03b4");
    EXPECT_EQ(to_lower_unicode("A\xff"), "a\xff");
}

}  // namespace
}  // namespace tesk
