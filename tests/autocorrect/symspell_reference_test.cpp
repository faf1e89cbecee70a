// The English dictionary in full: every look-up must return exactly the terms
// a brute-force scan finds within the distance.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "autocorrect/reference_distance.h"
#include "autocorrect/symspell.h"
#include "core/resources.h"
#include "core/utf8_text.h"

namespace tesk::autocorrect {
namespace {

// Both sides read the same file: the SymSpell index through its loader, the brute force through a
// plain line-by-line read. Sets are compared, so the order of results plays no part here.
TEST(SymSpellReferenceTest, LookUpMatchesBruteForceOnTheEnglishDictionary) {
    const auto path = find_data_file("symspell/frequency_dictionary_en_82_765.txt");
    ASSERT_TRUE(path);
    SymSpell sym(3);
    sym.load_dictionary(*path, 0, 1);

    std::vector<std::u32string> words;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
        // The words are still empty only at the first line, the one place a byte order mark can
        // stand. Left in, it would become part of the first word.
        if (words.empty() && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        words.push_back(utf8_to_code_points(line.substr(0, line.find(' '))));
    }
    // Stops the test early if the two readers disagree on how many terms the file holds.
    ASSERT_EQ(words.size(), sym.word_count());

    std::mt19937 rng(3);
    const std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyz'";
    for (int trial = 0; trial < 60; ++trial) {
        const auto& base = words[std::uniform_int_distribution<size_t>(0, 20000)(rng)];
        const std::u32string query = testing::mutate(rng, base, alphabet, trial % 4);
        std::set<std::pair<std::string, int>> expected;
        for (const auto& w : words) {
            const size_t longer = std::max(w.size(), query.size());
            // Each insertion or deletion changes the length by one, so lengths further apart than
            // 3 rule a word out without computing its distance: 4 letters against 8 are skipped.
            if (longer - std::min(w.size(), query.size()) > 3) continue;
            const int d = testing::reference_osa(query, w);
            if (d <= 3) expected.emplace(utf8_from_code_points(w), d);
        }
        // The scan ran once at distance 3; the smaller distances filter its result.
        for (int distance = 1; distance <= 3; ++distance) {
            std::set<std::pair<std::string, int>> want;
            for (const auto& e : expected) {
                if (e.second <= distance) want.insert(e);
            }
            std::set<std::pair<std::string, int>> got;
            for (const auto& s : sym.lookup_all(utf8_from_code_points(query), distance)) {
                got.emplace(s.term, s.distance);
            }
            ASSERT_EQ(got, want) << utf8_from_code_points(query) << " at " << distance;
        }
    }
}

}  // namespace
}  // namespace tesk::autocorrect
