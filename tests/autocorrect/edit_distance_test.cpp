#include "autocorrect/edit_distance.h"

#include <gtest/gtest.h>

#include "autocorrect/reference_distance.h"

namespace tesk::autocorrect {
namespace {

TEST(EditDistanceTest, KnownDistances) {
    struct Case {
        std::u32string a, b;
        int bound;
        int expected;
    };
    const Case cases[] = {
        {U"", U"", 0, 0},
        {U"", U"abc", 3, 3},
        {U"", U"abc", 2, -1},
        {U"teh", U"the", 1, 1},  // a transposition is one edit
        {U"ca", U"abc", 3, 3},   // OSA, not full Damerau–Levenshtein (which gives 2)
        {U"kitten", U"sitting", 3, 3},
        {U"kitten", U"sitting", 2, -1},
        {U"abcdef", U"abcdef", 0, 0},
        {U"abcdef", U"abcdeg", 0, -1},
        {U"recieve", U"receive", 1, 1},
        {U"caf\u00e9", U"cafe", 1, 1},  // code points, not bytes
        {U"ab", U"abcdef", 3, -1},      // the length alone exceeds the bound
        {U"\U0001F600x", U"x\U0001F600", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
        EXPECT_EQ(osa_distance(c.a, c.b, c.bound), c.expected);
        EXPECT_EQ(osa_distance(c.b, c.a, c.bound), c.expected);
    }
}

// The banded computation must agree with the whole matrix for every bound:
// exact when within it, -1 beyond it.
TEST(EditDistanceTest, AgreesWithTheFullMatrix) {
    std::mt19937 rng(7);
    const std::u32string alphabet = U"abcd";  // few letters: many near matches
    for (int trial = 0; trial < 4000; ++trial) {
        const std::u32string a = testing::random_text(rng, alphabet, 0, 9);
        const std::u32string b = testing::mutate(rng, a, alphabet, trial % 5);
        const int expected = testing::reference_osa(a, b);
        for (int bound = 0; bound <= 4; ++bound) {
            ASSERT_EQ(osa_distance(a, b, bound), expected <= bound ? expected : -1)
                << "trial " << trial << " bound " << bound;
        }
    }
}

TEST(EditDistanceTest, LongTextUsesTheHeapRows) {
    const std::u32string a(100, U'a');
    std::u32string b = a;
    b[50] = U'b';
    std::swap(b[10], b[11]);  // equal letters: no edit
    b.insert(b.begin(), U'c');
    EXPECT_EQ(osa_distance(a, b, 3), 2);
    EXPECT_EQ(osa_distance(a, b, 1), -1);
}

}  // namespace
}  // namespace tesk::autocorrect
