/*
 * Decides whether a typed word should be replaced, and by what. The constructor fills the look-up
 * engine _sym from the dictionary, the contractions and the user's known words; check() then
 * filters the word, gathers neighbours through _suggestions, lets _pick_best weigh distance
 * against frequency, and gives the winner the typed capitals. Look-ups work on lower-cased text,
 * and _known must hold lower-cased words to match them.
 */
#include "autocorrect/spellcheck.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "autocorrect/dictionary_file.h"
#include "autocorrect/word_patterns.h"
#include "core/utf8_text.h"

namespace tesk::autocorrect {

// Contractions spelt without their apostrophe, entered as terms in their own right. A correction
// to one therefore writes "dont", not "don't". The number is the count that the frequency rules
// compare.
const std::array<std::pair<const char*, std::int64_t>, 38> _CONTRACTIONS = {{
    {"dont", 500000000},    {"didnt", 300000000},   {"wont", 200000000},   {"cant", 400000000},
    {"isnt", 200000000},    {"wasnt", 150000000},   {"arent", 100000000},  {"werent", 50000000},
    {"hasnt", 50000000},    {"havent", 80000000},   {"hadnt", 50000000},   {"doesnt", 200000000},
    {"couldnt", 100000000}, {"shouldnt", 80000000}, {"wouldnt", 80000000}, {"mustnt", 20000000},
    {"ive", 200000000},     {"youve", 50000000},    {"weve", 30000000},    {"theyve", 20000000},
    {"youre", 150000000},   {"theyre", 80000000},   {"were", 300000000},   {"hes", 100000000},
    {"shes", 80000000},     {"its", 500000000},     {"thats", 200000000},  {"whats", 100000000},
    {"whos", 50000000},     {"theres", 100000000},  {"heres", 50000000},   {"lets", 100000000},
    {"im", 300000000},      {"youll", 80000000},    {"well", 200000000},   {"theyll", 30000000},
    {"itll", 20000000},     {"thatll", 10000000},
}};

SpellChecker::SpellChecker(int max_edit_distance, double confidence,
                           const std::vector<std::string>& known_words,
                           const std::filesystem::path& dictionary_path)
    : _sym(max_edit_distance), _max_distance(max_edit_distance), _confidence(confidence) {
    // With no path given this may download the dictionary, so construction can block for that long
    // or throw DictionaryError.
    const auto path = dictionary_path.empty() ? symspell_dictionary_path() : dictionary_path;
    _sym.load_dictionary(path, 0, 1);
    for (const auto& [word, count] : _CONTRACTIONS) _sym.create_dictionary_entry(word, count);
    for (const std::string& word : known_words) {
        std::string lower = to_lower_unicode(word);
        // A known word goes to two places: in _sym it can be suggested for a misspelling of it,
        // and in _known it makes check() leave the word itself alone.
        _sym.create_dictionary_entry(lower, _KNOWN_WORD_COUNT);
        _known.insert(std::move(lower));
    }
}

// Only adds: a word absent from the new list stays known until the checker is rebuilt.
void SpellChecker::update_known_words(const std::vector<std::string>& known_words) {
    for (const std::string& word : known_words) {
        std::string lower = to_lower_unicode(word);
        if (_known.contains(lower)) continue;
        _sym.create_dictionary_entry(lower, _KNOWN_WORD_COUNT);
        _known.insert(std::move(lower));
    }
}

std::optional<std::string> SpellChecker::check(std::string_view word) const {
    // Counted in characters, not bytes, because the confidence limit below is a share of the
    // word's length.
    const size_t length = utf8_length(word);
    if (length <= 2) return std::nullopt;
    if (_SKIP_RE().search(word)) return std::nullopt;
    if (_NUM_RE().matches(word)) return std::nullopt;
    const std::string lower = to_lower_unicode(word);
    if (_known.contains(lower)) return std::nullopt;
    const std::vector<SuggestItem> suggestions = _suggestions(lower, length);
    if (suggestions.empty()) return std::nullopt;
    const std::optional<SuggestItem> best = _pick_best(lower, suggestions);
    if (!best) return std::nullopt;
    // Still needed although _suggestions limits its reach, because that may look one edit farther.
    // With three letters and confidence 0.55 the limit is 1.65: a winner two edits away is dropped
    // here, and the closer but rare word is not used in its place.
    if (best->distance > static_cast<double>(length) * _confidence) return std::nullopt;
    return restore_case(word, best->term);
}

namespace {

std::int64_t highest_count(const std::vector<SuggestItem>& suggestions) {
    std::int64_t highest = 0;
    for (const SuggestItem& item : suggestions) highest = std::max(highest, item.count);
    return highest;
}

}  // namespace

// A look-up costs far more at each extra edit, yet _pick_best only weighs the
// distance-1 neighbours of a dictionary word, or the closest group of an
// unknown word and the group one edit farther (that one only while the
// closest is rare); closest groups beyond the confidence limit are rejected
// whatever they hold. So look only as far as those rules can see: the
// decision is the same as with a full look-up at _max_distance.
std::vector<SuggestItem> SpellChecker::_suggestions(const std::string& lower, size_t length) const {
    if (const auto count = _sym.count_of(lower)) {
        if (*count >= _OBSCURE_FREQ_THRESHOLD) return {};  // never corrected
        // One edit is enough for a rare dictionary word; the smaller bound applies when the
        // checker allows no edits at all.
        return _sym.lookup_all(lower, std::min(1, _max_distance));
    }
    // Rounded down because distances are whole: four letters at 0.65 give 2.6, so two edits are
    // the most that can pass check().
    const int reach = std::min(
        _max_distance, static_cast<int>(std::floor(static_cast<double>(length) * _confidence)));
    for (int distance = 1; distance <= reach; ++distance) {
        std::vector<SuggestItem> closest = _sym.lookup_all(lower, distance);
        if (closest.empty()) continue;
        // Nothing was nearer, so every suggestion is at `distance`.
        if (distance == _max_distance || highest_count(closest) >= _OBSCURE_FREQ_THRESHOLD) {
            return closest;
        }
        // The closest group is rare, so _pick_best also needs the next one. This look-up returns
        // both groups, and may go one past `reach` but not past _max_distance.
        return _sym.lookup_all(lower, distance + 1);
    }
    return {};
}

namespace {

// The group's most frequent member; the first listed among equal counts.
const SuggestItem* most_frequent(const std::vector<const SuggestItem*>& group) {
    const SuggestItem* best = nullptr;
    for (const SuggestItem* item : group) {
        if (!best || item->count > best->count) best = item;
    }
    return best;
}

}  // namespace

// Expects `typed` in lower case, as the terms are compared with it directly. An exact match
// selects the strict rule for real words; otherwise the closest group wins unless it is rare and
// the next one is far more frequent.
std::optional<SuggestItem> SpellChecker::_pick_best(std::string_view typed,
                                                    const std::vector<SuggestItem>& suggestions) {
    const SuggestItem* exact = nullptr;
    // The map is ordered by distance, so its first group is the closest.
    std::map<int, std::vector<const SuggestItem*>> groups;  // by distance, engine order kept
    for (const SuggestItem& item : suggestions) {
        if (item.term == typed) {
            exact = &item;
        } else {
            groups[item.distance].push_back(&item);
        }
    }
    if (exact) {
        if (exact->count >= _OBSCURE_FREQ_THRESHOLD) return std::nullopt;
        const auto neighbours = groups.find(1);
        // Neighbours two or more edits away never replace a word that is itself in the dictionary.
        if (neighbours == groups.end()) return std::nullopt;
        const SuggestItem* best = most_frequent(neighbours->second);
        // The exact count is below the rare threshold here, so the product
        // stays far from overflowing.
        if (best->count > _FREQUENCY_OVERRIDE_RATIO * exact->count) return *best;
        return std::nullopt;
    }
    if (groups.empty()) return std::nullopt;
    const auto& [closest_distance, closest] = *groups.begin();
    const SuggestItem* best_close = most_frequent(closest);
    if (best_close->count < _OBSCURE_FREQ_THRESHOLD) {
        // Only the group exactly one edit farther competes; after a gap in the distances the
        // closest group stands.
        if (const auto farther = groups.find(closest_distance + 1); farther != groups.end()) {
            const SuggestItem* best_far = most_frequent(farther->second);
            if (best_far->count > _NEXT_DISTANCE_RATIO * best_close->count) return *best_far;
        }
    }
    return *best_close;
}

// Gives `term` the capitals of `typed`: "TEH" makes "the" into "THE", "Teh" makes it "The", and
// "tEh" leaves it as it is.
std::string restore_case(std::string_view typed, std::string_view term) {
    const std::u32string letters = utf8_to_code_points(typed);
    bool has_upper = false;
    bool has_lower = false;
    for (const char32_t cp : letters) {
        has_upper = has_upper || is_unicode_upper(cp);
        has_lower = has_lower || is_unicode_lower(cp);
    }
    // Characters without case set neither flag, so they do not stop a word from counting as all
    // capitals.
    if (has_upper && !has_lower) return to_upper_unicode(term);
    if (!letters.empty() && is_unicode_upper(letters.front())) {
        const std::string_view first = utf8_prefix(term, 1);
        // The first character may take several bytes, so the rest starts after its byte length
        // rather than at index 1.
        return to_upper_unicode(first) + std::string(term.substr(first.size()));
    }
    return std::string(term);
}

}  // namespace tesk::autocorrect
