/*
 * Pins down when SpellChecker corrects a word, what it picks and in which case it returns it.
 * Tests on real words share one checker over the shipped dictionary, while the rule tests write
 * tiny dictionaries whose counts sit on either side of a threshold. Two helpers, _pick_best and
 * restore_case, are also called directly. The last test then rebuilds the answer from those
 * helpers and a full look-up, and compares it with check() on random words, so a change to the
 * ranking has to hold in both places.
 */
#include "autocorrect/spellcheck.h"

#include <gtest/gtest.h>

#include "autocorrect/autocorrect.h"
#include "autocorrect/reference_distance.h"
#include "core/resources.h"
#include "core/utf8_text.h"

namespace tesk::autocorrect {
namespace {

using Entries = std::vector<std::pair<std::string, std::int64_t>>;

// Each call writes its own dictionary file and builds a new checker, so cases can't affect one
// another. The mode name selects both the maximum distance and the confidence.
SpellChecker checker_for(const Entries& entries, const char* mode = "balanced",
                         const std::vector<std::string>& known = {}) {
    const CorrectionMode preset = correction_preset(mode);
    return SpellChecker(preset.edit_distance, preset.confidence, known,
                        testing::write_dictionary(entries));
}

// The English dictionary at the balanced preset, built once for the tests
// that need real words.
const SpellChecker& english() {
    // Built on first use and then shared; it is const, so no test can change its known words for
    // another.
    static const SpellChecker checker(2, 0.55);
    return checker;
}

// Capitals throughout or a leading capital are carried over; a mixed form such as "tEH" comes back
// in lower case.
TEST(SpellCheckerTest, CorrectsRealMisspellingsInTheTypedCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"teh", "the"},         {"TEH", "THE"},
        {"Teh", "The"},         {"tEH", "the"},
        {"recieve", "receive"}, {"becuase", "because"},
        {"Wierd", "Weird"},     {"definately", "definitely"},
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(english().check(typed), expected) << typed;
    }
}

TEST(SpellCheckerTest, LeavesContractionsAndCommonWordsAlone) {
    // The forms without an apostrophe are left as typed, not pulled towards a frequent neighbour.
    for (const char* word : {"dont", "thats", "cant", "wont", "isnt", "youre", "theyre", "doesnt",
                             "im", "the", "Hello", "WORLD", "were", "its", "well"}) {
        EXPECT_FALSE(english().check(word)) << word;
    }
}

TEST(SpellCheckerTest, AMissingDictionaryFailsConstruction) {
    EXPECT_THROW(SpellChecker(2, 0.55, {}, tesk::testing::make_temp_dir() / "none.txt"),
                 DictionaryError);
}

TEST(SpellCheckerTest, ShortWordsAndSkippedPatternsAreNeverCorrected) {
    // Every typed word has a frequent neighbour one edit away, so only the
    // rule under test keeps it.
    const char* kept[] = {"ax",       "\u00e9b", "me@home",  "http://x", "site.com",  "site.org",
                          "site.net", "site.io", "site.dev", "site.app", "site.co",   "a/b",
                          "a\\b",     "12:30",   "3.14",     "1,000",    "1920x1080", "xxx"};
    const char* corrected[] = {"siteXcom", "1920X1080", "SITE.COM"};  // the patterns are exact
    Entries entries;
    // The extra "q" puts the neighbour exactly one insertion away, with a count high enough to win
    // if the word were looked up at all.
    for (const char* word : kept) entries.emplace_back(std::string(word) + "q", 1000000000);
    // The neighbours are stored in lower case, so "SITE.COM" has to reach "site.comq" through its
    // lower-case form.
    for (const char* word : corrected)
        entries.emplace_back(to_lower_unicode(word) + "q", 1000000000);
    const SpellChecker checker = checker_for(entries);
    for (const char* word : kept) EXPECT_FALSE(checker.check(word)) << word;
    for (const char* word : corrected) EXPECT_TRUE(checker.check(word)) << word;
    EXPECT_FALSE(checker.check(""));
}

TEST(SpellCheckerTest, KnownWordsAreNeverCorrectedInAnyCase) {
    const SpellChecker checker = checker_for({{"the", 1000000000}}, "balanced", {"TEH", "Kubectl"});
    for (const char* word : {"teh", "Teh", "TEH", "kubectl", "KUBECTL"}) {
        EXPECT_FALSE(checker.check(word)) << word;
    }
    // Known words join the dictionary, frequent enough to win.
    EXPECT_EQ(checker.check("kubectk"), "kubectl");
    // The swapped "tc" is one edit, and the capital comes from the typed word: the same entry
    // gives "kubectl" for the lower-case typo above.
    EXPECT_EQ(checker.check("Kubetcl"), "Kubectl");
}

TEST(SpellCheckerTest, UpdatedKnownWordsTakeEffectAtOnce) {
    SpellChecker checker = checker_for({{"the", 1000000000}});
    // Nothing in the dictionary is near this word yet, so the correction after the update can come
    // only from the new known word.
    EXPECT_FALSE(checker.check("kubectk"));
    EXPECT_EQ(checker.check("teh"), "the");
    // One call has two effects: "Kubectl" becomes a candidate for corrections, and "teh",
    // corrected a line earlier, is now kept as typed.
    checker.update_known_words({"Kubectl", "teh"});
    EXPECT_EQ(checker.check("kubectk"), "kubectl");
    EXPECT_FALSE(checker.check("KUBECTL"));
    EXPECT_FALSE(checker.check("Teh"));
}

TEST(SpellCheckerTest, RankingRules) {
    struct Case {
        const char* name;
        Entries entries;
        const char* typed;
        std::optional<std::string> expected;
        const char* mode = "balanced";
    };
    // Three limits are tested at their edges. A typed word with a count of 2000000 or more is
    // common and stays. A rarer one yields only to a neighbour at distance 1 with more than 100
    // times its count: 10000 gives way to 1000001 but not to 1000000. For an unknown word, a
    // candidate one step farther must exceed 30 times the count of the closest, and that closest
    // must not be common. The winner then faces the confidence test: "bkk" with 3001 beats "bzq"
    // with 100, but distance 2 is more than 3 * 0.55 = 1.65, so nothing is returned.
    const Case cases[] = {
        {"common word kept despite a thousandfold neighbour",
         {{"cart", 2000000}, {"care", 2000000000}},
         "cart",
         std::nullopt},
        {"just below common: corrected", {{"cart", 1999999}, {"care", 2000000000}}, "cart", "care"},
        {"rare word, neighbour 100x + 1", {{"bolt", 10000}, {"boat", 1000001}}, "bolt", "boat"},
        {"rare word, neighbour exactly 100x",
         {{"bolt", 10000}, {"boat", 1000000}},
         "bolt",
         std::nullopt},
        {"rare word ignores distance 2",
         {{"bolt", 10000}, {"beat", 1000000000}},
         "bolt",
         std::nullopt},
        {"rare word takes the most frequent neighbour",
         {{"bolt", 10000}, {"bole", 1500000}, {"boat", 2000000}, {"colt", 1800000}},
         "bolt",
         "boat"},
        // (Letters far from the contractions, which every dictionary holds.)
        {"unknown word: farther candidate above 30x wins",
         {{"fgkj", 10000}, {"fbjq", 300001}},
         "fgjk",
         "fbjq"},
        {"unknown word: farther candidate at exactly 30x loses",
         {{"fgkj", 10000}, {"fbjq", 300000}},
         "fgjk",
         "fgkj"},
        {"unknown word: a common closest candidate always wins",
         {{"fgkj", 2000000}, {"fbjq", 2000000000000}},
         "fgjk",
         "fgkj"},
        {"unknown word: two steps farther is never weighed",
         {{"abcdeg", 100}, {"xyzdef", 1000000000}},
         "abcdef",
         "abcdeg",
         "aggressive"},
        {"unknown word: the farther winner still faces the confidence test",
         {{"bzq", 100}, {"bkk", 3001}},
         "bqz",
         std::nullopt},
        {"unknown word: below 30x the close one stays",
         {{"bzq", 100}, {"bkk", 3000}},
         "bqz",
         "bzq"},
        {"3 letters, only distance-2 candidates, balanced",
         {{"abz", 1000000000}},
         "qxz",
         std::nullopt},
        {"4 letters, distance 2, balanced", {{"abzz", 1000000000}}, "qxzz", "abzz"},
        {"case of the first letter carried over",
         {{"\u00e9cole", 1000000000}},
         "\u00c9colle",
         "\u00c9cole"},
        {"all capitals carried over", {{"\u00e9cole", 1000000000}}, "\u00c9COLLE", "\u00c9COLE"},
        {"no candidate at all", {{"zebra", 1000000000}}, "qqqq", std::nullopt},
    };
    for (const Case& c : cases) {
        const SpellChecker checker = checker_for(c.entries, c.mode);
        EXPECT_EQ(checker.check(c.typed), c.expected) << c.name;
    }
}

// Accepted distance by word length: the maximum distance and the confidence
// of each preset together.
TEST(SpellCheckerTest, ConfidenceByLengthPerMode) {
    for (const CorrectionMode& mode : CORRECTION_MODES) {
        for (size_t length = 3; length <= 6; ++length) {
            // Keeping the distance below the length leaves at least the first letter intact.
            for (int distance = 1; distance <= 3 && static_cast<size_t>(distance) < length;
                 ++distance) {
                const std::string word = std::string("abcdef").substr(0, length);
                std::string typed = word;
                // "z" is not in the word, so each replaced letter costs one full edit: "abcde" at
                // distance 3 becomes "abzzz".
                for (int i = 0; i < distance; ++i) typed[length - 1 - i] = 'z';
                const SpellChecker checker = checker_for({{word, 1000000000}}, mode.name);
                // Both limits must hold. The maximum distance is the same at each length, while
                // the confidence limit grows with the word.
                const bool accepted = distance <= mode.edit_distance &&
                                      distance <= static_cast<double>(length) * mode.confidence;
                EXPECT_EQ(checker.check(typed).has_value(), accepted)
                    << mode.name << " length " << length << " distance " << distance;
            }
        }
    }
    // The table's figures, spelled out for the five-letter case.
    EXPECT_EQ(checker_for({{"abcde", 1000000000}}, "aggressive").check("abzzz"), "abcde");
    // Balanced refuses this twice over: 3 is beyond its maximum distance of 2 and above 5 * 0.55 =
    // 2.75.
    EXPECT_FALSE(checker_for({{"abcde", 1000000000}}, "balanced").check("abzzz"));
    // The same three edits that pass on five letters fail on four, so here the confidence decides
    // and not the maximum distance.
    EXPECT_FALSE(checker_for({{"abcd", 1000000000}}, "aggressive").check("azzz"));
}

// Calling _pick_best with a handmade list fixes the order of the suggestions, which a look-up
// would otherwise decide. "alphas" is one step farther and has fewer than 30 times 500, so it
// can't displace the tie. In the last check the typed word itself is listed at distance 0 with a
// common count, so it stays even against a neighbour 3000 times as frequent.
TEST(SpellCheckerTest, PickBestBetweenEqualCountsTakesTheFirstListed) {
    const std::vector<SuggestItem> suggestions = {
        {"alpha", 1, 500}, {"alpho", 1, 500}, {"alphas", 2, 400}};
    const auto best = SpellChecker::_pick_best("alphx", suggestions);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->term, "alpha");
    EXPECT_FALSE(SpellChecker::_pick_best("alphx", {}));
    // Only the exact match has distance 0; others there are grouped as found.
    EXPECT_FALSE(
        SpellChecker::_pick_best("alpha", {{"alpha", 0, 3000000}, {"alpho", 1, 9000000000}}));
}

TEST(SpellCheckerTest, CaseRestoration) {
    // Only letters count towards "all capitals", so "T3H" gives "THE". A word that starts with a
    // digit has no leading capital to carry over, and one without letters leaves the term as it
    // is.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"TEH", "the", "THE"},
        {"Teh", "the", "The"},
        {"tEH", "the", "the"},
        {"T3H", "the", "THE"},
        {"3eh", "the", "the"},
        {"123", "abc", "abc"},
        {"\u00c9COLLE", "\u00e9cole", "\u00c9COLE"},
    };
    for (const auto& [typed, term, expected] : cases) {
        EXPECT_EQ(restore_case(typed, term), expected) << typed;
    }
}

// check() looks only as far as the ranking can see; the answer must be the
// one of the plain algorithm: a full look-up at the maximum distance, the
// ranking, the confidence test and the case. Compared over many words on a
// dictionary dense with near neighbours of widely spread counts.
TEST(SpellCheckerTest, AgreesWithTheFullLookUp) {
    std::mt19937 rng(5);
    // Six letters make near neighbours plentiful. They also can't form the skipped patterns tested
    // above, which the plain algorithm below doesn't model.
    const std::u32string alphabet = U"abcdef";
    Entries entries;
    std::set<std::u32string> seen;
    while (entries.size() < 1500) {
        const std::u32string word = testing::random_text(rng, alphabet, 2, 9);
        // Repeated words are dropped, so each term has one count and the loop still ends with 1500
        // distinct entries.
        if (!seen.insert(word).second) continue;
        // Powers of two from 1 to 2^33 fall on both sides of the ranking limits: 16 and 32 around
        // 30, 64 and 128 around 100. The 64-bit one is needed because such shifts overflow an int.
        const std::int64_t count = std::int64_t{1}
                                   << std::uniform_int_distribution<int>(0, 33)(rng);
        entries.emplace_back(utf8_from_code_points(word), count);
    }
    const auto path = testing::write_dictionary(entries);
    for (const CorrectionMode& mode : CORRECTION_MODES) {
        const SpellChecker checker(mode.edit_distance, mode.confidence, {}, path);
        SymSpell full(mode.edit_distance);
        full.load_dictionary(path, 0, 1);
        // The checker adds the contractions to its dictionary by itself, so the plain one needs
        // them too or the candidates would differ.
        for (const auto& [word, count] : _CONTRACTIONS) full.create_dictionary_entry(word, count);
        for (int trial = 0; trial < 1500; ++trial) {
            const auto& base = entries[trial % entries.size()].first;
            std::u32string typed =
                testing::mutate(rng, utf8_to_code_points(base), alphabet, trial % 4);
            // The arithmetic holds because the letters are all "a" to "f". Every third trial gets
            // a leading capital to exercise the case step.
            if (trial % 3 == 0 && !typed.empty()) typed[0] = U'A' + (typed[0] - U'a');
            const std::string word = utf8_from_code_points(typed);

            std::optional<std::string> expected;
            const std::string lower = to_lower_unicode(word);
            // The length is in code points, as the confidence test needs; words of one or two are
            // never corrected.
            if (typed.size() > 2) {
                const auto best =
                    SpellChecker::_pick_best(lower, full.lookup_all(lower, mode.edit_distance));
                if (best && best->distance <= static_cast<double>(typed.size()) * mode.confidence) {
                    expected = restore_case(word, best->term);
                }
            }
            ASSERT_EQ(checker.check(word), expected) << mode.name << " " << word;
        }
    }
}

}  // namespace
}  // namespace tesk::autocorrect
