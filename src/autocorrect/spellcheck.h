#pragma once
// SpellChecker: decides for one typed word whether it is misspelt and what it
// should become, using SymSpell over the English frequency dictionary plus
// apostrophe-less contractions and the user's own words, with a ranking that
// never replaces a common word and is wary of rare ones. Built and used on
// one thread at a time (the UI thread); it holds no lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autocorrect/symspell.h"

namespace tesk::autocorrect {

// A dictionary count below this marks a word as rare.
inline constexpr std::int64_t _OBSCURE_FREQ_THRESHOLD = 2000000;
// A rare typed word is replaced only by a neighbour more than this many times
// as frequent.
inline constexpr std::int64_t _FREQUENCY_OVERRIDE_RATIO = 100;
// A candidate one edit farther wins only when it is more than this many times
// as frequent as the closest one.
inline constexpr std::int64_t _NEXT_DISTANCE_RATIO = 30;
// The dictionary count given to each known word.
inline constexpr std::int64_t _KNOWN_WORD_COUNT = 1000000000;

// Contractions as people type them without the apostrophe, added in this
// order; words the dictionary already has get the count added.
extern const std::array<std::pair<const char*, std::int64_t>, 38> _CONTRACTIONS;

class SpellChecker {
  public:
    // Loads the dictionary at `dictionary_path` (empty: the English frequency
    // dictionary from symspell_dictionary_path()), then the contractions and
    // `known_words`. Throws DictionaryError when the dictionary cannot be
    // found or read.
    explicit SpellChecker(int max_edit_distance = 3, double confidence = 0.65,
                          const std::vector<std::string>& known_words = {},
                          const std::filesystem::path& dictionary_path = {});

    // The correction of `word` as typed, in the typed word's case, or nullopt
    // when none applies. Any text is accepted.
    std::optional<std::string> check(std::string_view word) const;

    // Adds the lower-cased words to the known set (and the dictionary) once.
    void update_known_words(const std::vector<std::string>& known_words);

    // The ranking rule over the engine's suggestions for the lower-cased word
    // `typed`; nullopt when the word is to stay as it is.
    static std::optional<SuggestItem> _pick_best(std::string_view typed,
                                                 const std::vector<SuggestItem>& suggestions);

    int max_distance() const { return _max_distance; }
    double confidence() const { return _confidence; }

  private:
    // The suggestions that can matter for the lower-cased word of `length`
    // characters; empty when it is to stay.
    std::vector<SuggestItem> _suggestions(const std::string& lower, size_t length) const;

    SymSpell _sym;
    int _max_distance;
    double _confidence;
    std::unordered_set<std::string> _known;  // lower-cased
};

// The word with the case of `typed` carried over: all upper case when typed
// is, a capital first letter when typed has one, else `term` unchanged.
std::string restore_case(std::string_view typed, std::string_view term);

}  // namespace tesk::autocorrect
