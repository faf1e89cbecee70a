/*
 * Checks text functions that must cope with bytes that are not valid UTF-8. Such a byte counts as
 * one character, passes through case conversion unchanged and survives the way to code points and
 * back. White space and letter case follow Unicode and not the process locale.
 */
#include "core/utf8_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

namespace tesk {
namespace {
using ::testing::ElementsAre;

TEST(Utf8TextTest, LengthAndPrefixCountCodePointsAndStrayBytes) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("\u00e9\u20ac\U0001F600"), 3u);
    EXPECT_EQ(utf8_length("a\xff\xc3"), 3u);        // invalid and truncated bytes count once each
    EXPECT_EQ(utf8_length("\xed\xa0\x80"), 3u);     // an encoded surrogate is not a character
    EXPECT_EQ(utf8_length("\xc0\xaf"), 2u);         // nor is an overlong form
    EXPECT_EQ(utf8_prefix("\u00e9t\u00e9", 2), "\u00e9t");
    // A count beyond the end gives the whole text.
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Utf8TextTest, StripAndSplitUseUnicodeWhiteSpace) {
    EXPECT_EQ(strip_unicode_space(" \t\r\n\v\f\x1c x y \u00a0\u3000\u2028"), "x y");
    EXPECT_EQ(strip_unicode_space("\u3000\u2003"), "");
    EXPECT_EQ(strip_unicode_space("\u00e9\u200b"), "\u00e9\u200b");  // zero-width space is not white space
    EXPECT_THAT(split_unicode_space("  a\u00a0b\u2009c\u0085d  e "),
                ElementsAre("a", "b", "c", "d", "e"));
    EXPECT_TRUE(split_unicode_space(" \u3000 ").empty());
}

TEST(Utf8TextTest, LowerCasingIsUnicodeAwareAndIgnoresTheProcessLocale) {
    // The last pair splits its literals because "\xffB" would be read as one longer hex escape.
    const std::pair<const char*, const char*> cases[] = {
        {"Cube CTL", "cube ctl"},
        {"\u00c9COLE \u00c4\u00d6\u00dc", "\u00e9cole \u00e4\u00f6\u00fc"},
        {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
        {"\u0416\U00010400", "\u0436\U00010428"},
        {"A\xff" "B", "a\xff" "b"},
    };
    // A conversion built on the C library's locale would leave the accented letters alone under
    // "C".
    for (const char* locale : {"C", "C.UTF-8"}) {
        std::setlocale(LC_ALL, locale);
        for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_unicode(text), lower) << locale;
    }
    // The locale belongs to the whole process, so later tests get the startup default back.
    std::setlocale(LC_ALL, "C");
}

TEST(Utf8TextTest, UpperCaseAndLetterCase) {
    // The sharp s stays as it is, since its full upper case would be two letters.
    EXPECT_EQ(to_upper_unicode("\u00e9cole stra\u00dfe \u03b4 1-x"), "\u00c9COLE STRA\u00dfE \u0394 1-X");
    EXPECT_EQ(to_upper_unicode("a\xff"), "A\xff");
    EXPECT_TRUE(is_unicode_upper(U'T'));
    EXPECT_TRUE(is_unicode_upper(U'\u00c9'));
    EXPECT_FALSE(is_unicode_upper(U'e'));
    EXPECT_TRUE(is_unicode_lower(U'\u03b4'));
    EXPECT_FALSE(is_unicode_lower(U'7'));
    EXPECT_FALSE(is_unicode_upper(U'7'));
}

TEST(Utf8TextTest, CodePointsRoundTripIncludingInvalidBytes) {
    const std::string text = "caf\u00e9\U0001F600\xff\xe2\x80";
    const std::u32string cps = utf8_to_code_points(text);
    // An invalid byte maps to 0xDC00 plus its value, so 0xFF becomes 0xDCFF. Valid UTF-8 never
    // decodes to that surrogate range, which lets the way back restore the exact byte.
    EXPECT_EQ(cps, (std::u32string{U'c', U'a', U'f', U'\u00e9', U'\U0001F600', 0xDCFF, 0xDCE2, 0xDC80}));
    EXPECT_EQ(utf8_from_code_points(cps), text);
}

}  // namespace
}  // namespace tesk
