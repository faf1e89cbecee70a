/*
 * Checks the SymSpell dictionary from loading to look-up. Terms enter either in bulk from a text
 * file or one at a time through create_dictionary_entry, and both ways feed the same counts and
 * look-ups. Small hand-written dictionaries pin parsing, adding of counts, order of results and
 * refused arguments. A randomised test then compares look-ups with a brute-force distance over
 * 2000 words. The maximum distance is fixed at construction, and a look-up may ask for that
 * distance or less.
 */
#include "autocorrect/symspell.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "autocorrect/reference_distance.h"
#include "core/resources.h"
#include "core/utf8_text.h"

namespace tesk::autocorrect {
namespace {

using Entries = std::vector<std::pair<std::string, std::int64_t>>;

// The byte order mark sits directly before the first term, so a loader that kept it would store
// the marked spelling instead of the plain one. The count of "the" also exceeds 32 bits.
TEST(SymSpellTest, TheEnglishDictionaryLoadsWithoutItsByteOrderMark) {
    const auto path = find_data_file("symspell/frequency_dictionary_en_82_765.txt");
    ASSERT_TRUE(path) << "TESK_DATA_DIR must hold the SymSpell dictionary";
    SymSpell sym(1);
    sym.load_dictionary(*path, 0, 1);
    EXPECT_EQ(sym.word_count(), 82834u);  // one term per line of the file
    EXPECT_EQ(sym.count_of("the"), 23135851162);
    EXPECT_FALSE(sym.count_of("\xEF\xBB\xBFthe"));
    const auto found = sym.lookup_all("the", 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].term, "the");
}

// A bad line is dropped by itself and loading goes on, so the good lines after it still count.
TEST(SymSpellTest, LoadingSkipsMalformedLinesAndAddsRepeatedTerms) {
    // The first line carries both a byte order mark and a carriage return, yet must still read as
    // alpha with 10; the later line brings it to 15.
    const auto path = testing::write_dictionary({},
                                                "\xEF\xBB\xBF"
                                                "alpha 10\r\n"
                                                "beta\n"       // no count
                                                "gamma x12\n"  // not a number
                                                "delta 0\n"    // refused count
                                                "epsilon -4\n"
                                                "alpha 5\n"       // adds up
                                                "zeta 7 extra\n"  // extra columns are fine
                                                "eta  9\n"        // double space: empty column 1
                                                "\n"
                                                "theta 99999999999999999999\n"  // beyond 64 bits
                                                "iota 3");                      // no final newline
    SymSpell sym(2);
    sym.load_dictionary(path, 0, 1);
    // Left over are alpha, zeta and iota.
    EXPECT_EQ(sym.word_count(), 3u);
    EXPECT_EQ(sym.count_of("alpha"), 15);
    EXPECT_EQ(sym.count_of("zeta"), 7);
    EXPECT_EQ(sym.count_of("iota"), 3);
    for (const char* absent : {"beta", "gamma", "delta", "epsilon", "eta", "theta"}) {
        EXPECT_FALSE(sym.count_of(absent)) << absent;
    }
}

TEST(SymSpellTest, ColumnsCanBeChosen) {
    const auto path = testing::write_dictionary({}, "10 alpha\n20 beta\n");
    SymSpell sym(1);
    // The arguments are the zero-based columns of the term and of the count, here swapped against
    // the other tests.
    sym.load_dictionary(path, 1, 0);
    EXPECT_EQ(sym.count_of("beta"), 20);
}

TEST(SymSpellTest, AMissingFileIsADictionaryError) {
    SymSpell sym(1);
    EXPECT_THROW(sym.load_dictionary(tesk::testing::make_temp_dir() / "absent.txt", 0, 1),
                 DictionaryError);
}

// The result is true only when the call adds a new term. A repeat returns false but still adds its
// count, 5 + 6 = 11, so false does not mean that nothing changed.
TEST(SymSpellTest, EntriesAddCountsSaturateAndRefuseNonPositiveCounts) {
    SymSpell sym(2);
    EXPECT_TRUE(sym.create_dictionary_entry("word", 5));
    EXPECT_FALSE(sym.create_dictionary_entry("word", 6));
    EXPECT_EQ(sym.count_of("word"), 11);
    // 11 plus the largest 64-bit value would overflow; the count stops at the maximum instead.
    EXPECT_FALSE(sym.create_dictionary_entry("word", std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(sym.count_of("word"), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(sym.create_dictionary_entry("zero", 0));
    EXPECT_FALSE(sym.create_dictionary_entry("minus", -1));
    EXPECT_FALSE(sym.count_of("zero"));
    EXPECT_EQ(sym.word_count(), 1u);
}

// Distance outranks count: "car" with 7 comes before "scar" with 5000. Within distance 1 the
// higher count goes first, and for the tie at 900 "card" precedes "care" although the file lists
// them the other way round.
TEST(SymSpellTest, ResultsAreOrderedByDistanceThenCount) {
    const auto path = testing::write_dictionary(
        {{"cart", 50}, {"care", 900}, {"card", 900}, {"cat", 10}, {"scar", 5000}, {"car", 7}});
    SymSpell sym(2);
    sym.load_dictionary(path, 0, 1);
    sym.create_dictionary_entry("carb", 300);  // added after the bulk build
    const auto found = sym.lookup_all("car", 1);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& s : found) got.emplace_back(s.term, s.distance);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"car", 0},
                                                             {"scar", 1},
                                                             {"card", 1},
                                                             {"care", 1},
                                                             {"carb", 1},
                                                             {"cart", 1},
                                                             {"cat", 1}}));
    EXPECT_EQ(found[0].count, 7);
    // Asking for more than the distance given to the constructor, here 3 against 2, throws rather
    // than returning a partial result.
    EXPECT_THROW(sym.lookup_all("car", 3), std::invalid_argument);
}

// With a longest term of 3 characters and a distance of 2, a query of 5 can still be cut down to
// "abc" by two deletions, while one of 6 would need three.
TEST(SymSpellTest, TextLongerThanAnyTermPlusTheDistanceFindsNothing) {
    SymSpell sym(2);
    sym.create_dictionary_entry("abc", 1);
    EXPECT_TRUE(sym.lookup_all("abcxy", 2).size() == 1);
    EXPECT_TRUE(sym.lookup_all("abcxyz", 2).empty());
}

// The look-up must return every term within the distance, however the
// prefix cut the indexed deletes: brute force over a dictionary dense in
// near neighbours, with terms longer than the prefix, and non-ASCII letters.
TEST(SymSpellTest, LookUpFindsExactlyTheTermsWithinTheDistance) {
    std::mt19937 rng(11);
    // Seven letters and short words put many terms close to each other. The last two letters take
    // two and three bytes in UTF-8, so distances counted in bytes would differ from the expected
    // ones.
    const std::u32string alphabet = U"abcde\u00e9\u4e2d";
    std::map<std::u32string, std::int64_t> words;
    // The map drops a word drawn twice, so the loop runs until there are 2000 distinct ones rather
    // than for a fixed number of draws.
    while (words.size() < 2000) {
        words.emplace(testing::random_text(rng, alphabet, 1, 12),
                      std::uniform_int_distribution<std::int64_t>(1, 1000000)(rng));
    }
    // Entries follow the sorted order of the map, so the two halves split at index 1000 share no
    // term and no count is added up.
    Entries entries;
    for (const auto& [w, c] : words) entries.emplace_back(utf8_from_code_points(w), c);
    // Half through the bulk load, half entry by entry after it.
    const auto path = testing::write_dictionary({entries.begin(), entries.begin() + 1000});
    for (int max_distance = 1; max_distance <= 3; ++max_distance) {
        SymSpell sym(max_distance);
        sym.load_dictionary(path, 0, 1);
        for (size_t i = 1000; i < entries.size(); ++i) {
            sym.create_dictionary_entry(entries[i].first, entries[i].second);
        }
        for (int trial = 0; trial < 100; ++trial) {
            auto it = words.begin();
            // The distribution includes its upper bound, hence size() - 1; the full size would let
            // the iterator reach end().
            std::advance(it, std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng));
            const std::u32string query = testing::mutate(rng, it->first, alphabet, trial % 4);
            // The costly scan over the words runs once per query; the loop below narrows it for
            // each distance.
            std::vector<std::pair<std::string, int>> near;  // every word within max_distance
            for (const auto& [w, c] : words) {
                const int d = testing::reference_osa(query, w);
                if (d <= max_distance) near.emplace_back(utf8_from_code_points(w), d);
            }
            // Smaller distances are tried on the same index, since one built for 3 must also
            // answer 0, 1 and 2 exactly.
            for (int distance = 0; distance <= max_distance; ++distance) {
                std::set<std::pair<std::string, int>> expected;
                for (const auto& [w, d] : near) {
                    if (d <= distance) expected.emplace(w, d);
                }
                std::set<std::pair<std::string, int>> got;
                for (const auto& s : sym.lookup_all(utf8_from_code_points(query), distance)) {
                    got.emplace(s.term, s.distance);
                }
                ASSERT_EQ(got, expected) << "query " << utf8_from_code_points(query) << " distance "
                                         << distance << " of " << max_distance;
            }
        }
    }
}

// Refused are a negative distance, a second argument no larger than the distance (3 and 3), and a
// second argument of 17.
TEST(SymSpellTest, ConstructorRejectsUnusableSettings) {
    EXPECT_THROW(SymSpell(-1), std::invalid_argument);
    EXPECT_THROW(SymSpell(3, 3), std::invalid_argument);
    EXPECT_THROW(SymSpell(2, 17), std::invalid_argument);
}

}  // namespace
}  // namespace tesk::autocorrect
