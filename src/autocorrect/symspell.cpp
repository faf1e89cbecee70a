/*
 * Stores dictionary words with their counts and finds those within a few edits of a typed text.
 * Code points sit back to back in one string, a term record points into it, and a hash table of
 * ids maps text to term. Loading fills these and builds the delete index once at the end, while
 * single entries are indexed as they are added. A look-up hashes the deletes of the input's
 * prefix, gets candidate ids from the index, and keeps those whose real edit distance fits.
 */
#include "autocorrect/symspell.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "autocorrect/edit_distance.h"
#include "core/utf8_text.h"

namespace tesk::autocorrect {
namespace {

// Binary mode keeps the bytes as they are on each platform. An empty file gives an empty string,
// not an error, because only the input stream's bad state is tested.
std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw DictionaryError("cannot read dictionary file " + path.string() + ": " +
                              std::strerror(errno));
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw DictionaryError("cannot read dictionary file " + path.string());
    return std::move(contents).str();
}

// Removes the "\r" of Windows line ends too, which would otherwise make parse_count reject a count
// in the last column.
std::string_view rstrip(std::string_view line) {
    const size_t end = line.find_last_not_of(" \t\r\n\f\v");
    return end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
}

// Field `index` of `line` split at single spaces, or nullopt when absent.
std::optional<std::string_view> field(std::string_view line, int index) {
    size_t begin = 0;
    for (int i = 0; i < index; ++i) {
        const size_t space = line.find(' ', begin);
        if (space == std::string_view::npos) return std::nullopt;
        begin = space + 1;
    }
    const size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string_view::npos ? line.size() - begin : end - begin);
}

// The whole field must be the number: "12abc" stops before its end and gives nullopt, as does
// empty text. A negative number parses, so callers test the sign themselves.
std::optional<std::int64_t> parse_count(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SymSpell::SymSpell(int max_dictionary_edit_distance, int prefix_length)
    : max_distance_(max_dictionary_edit_distance), prefix_length_(prefix_length) {
    if (max_distance_ < 0) throw std::invalid_argument("max_dictionary_edit_distance < 0");
    // The prefix must survive the deletions with something left, and the
    // delete enumeration is exponential in its length.
    if (prefix_length_ <= max_distance_ || prefix_length_ > 16) {
        throw std::invalid_argument("prefix_length must be above the edit distance and at most 16");
    }
    // The table size must stay a power of two, because size - 1 serves as the bit mask that wraps
    // a probe; grow_slots only doubles it.
    slots_.assign(1024, NO_TERM);
}

void SymSpell::load_dictionary(const std::filesystem::path& path, int term_index, int count_index) {
    const std::string contents = read_whole_file(path);
    std::string_view rest = contents;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view line = rstrip(rest.substr(0, newline));
        // `line` remains valid after this, since both views point into `contents`. A last line
        // without a newline consumes all that is left, which ends the loop.
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        const auto term = field(line, term_index);
        const auto count_text = field(line, count_index);
        if (!term || !count_text) continue;
        const auto count = parse_count(*count_text);
        if (!count || *count <= 0) continue;
        const std::u32string text = utf8_to_code_points(*term);
        // A repeated term adds to the stored count. This works during loading because add_term
        // fills the hash table at once, even though the delete index waits.
        if (const TermId id = find(text); id != NO_TERM) {
            add_count(id, *count);
        } else {
            add_term(text, *count, /*index_now=*/false);
        }
    }
    // One bulk build over every term is far cheaper than growing the index
    // entry by entry.
    index_.rebuild(
        terms_.size(), max_distance_,
        [this](size_t id) { return text_of(static_cast<TermId>(id)); },
        [this](std::u32string_view text) { return prefix_of(text); });
}

bool SymSpell::create_dictionary_entry(std::string_view term, std::int64_t count) {
    if (count <= 0) return false;
    const std::u32string text = utf8_to_code_points(term);
    if (const TermId id = find(text); id != NO_TERM) {
        add_count(id, count);
        return false;
    }
    add_term(text, count, /*index_now=*/true);
    return true;
}

void SymSpell::add_count(TermId id, std::int64_t count) {
    std::int64_t& stored = terms_[id].count;
    // Compares by subtraction so that the sum is never formed when it would overflow. `count` must
    // be positive, which both callers check first.
    stored = stored > std::numeric_limits<std::int64_t>::max() - count
                 ? std::numeric_limits<std::int64_t>::max()
                 : stored + count;
}

// Linear probing from the text's hash, wrapping at the table's end. The loop ends only at a match
// or a free slot, so the table must never be full; add_term keeps at least half of it free.
SymSpell::TermId SymSpell::find(std::u32string_view text) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = text_hash(text) & mask;; slot = (slot + 1) & mask) {
        const TermId id = slots_[slot];
        if (id == NO_TERM) return NO_TERM;
        if (text_of(id) == text) return id;
    }
}

SymSpell::TermId SymSpell::add_term(std::u32string_view text, std::int64_t count, bool index_now) {
    if (terms_.size() >= DeleteIndex::MAX_TERMS) {
        throw std::length_error("SymSpell dictionary full");
    }
    // Grows before the term is stored, so grow_slots does not place the new id and the probe below
    // does not enter it twice. With 1024 slots, the 513th term triggers it: 513 * 2 = 1026.
    if ((terms_.size() + 1) * 2 > slots_.size()) grow_slots();
    const auto id = static_cast<TermId>(terms_.size());
    // The offset is the length of the store before the append, so this must come before the text
    // is added.
    terms_.push_back({static_cast<std::uint32_t>(code_points_.size()),
                      static_cast<std::uint32_t>(text.size()), count});
    code_points_.append(text);
    max_length_ = std::max(max_length_, text.size());
    const size_t mask = slots_.size() - 1;
    size_t slot = text_hash(text) & mask;
    while (slots_[slot] != NO_TERM) slot = (slot + 1) & mask;
    slots_[slot] = id;
    if (index_now) index_.add(id, text, prefix_of(text), max_distance_);
    return id;
}

void SymSpell::grow_slots() {
    // Ids stay the same; only their slots are worked out again, since a wider mask changes where a
    // hash lands.
    slots_.assign(slots_.size() * 2, NO_TERM);
    const size_t mask = slots_.size() - 1;
    for (TermId id = 0; id < terms_.size(); ++id) {
        size_t slot = text_hash(text_of(id)) & mask;
        while (slots_[slot] != NO_TERM) slot = (slot + 1) & mask;
        slots_[slot] = id;
    }
}

std::vector<SuggestItem> SymSpell::lookup_all(std::string_view input, int max_edit_distance) const {
    if (max_edit_distance < 0 || max_edit_distance > max_distance_) {
        throw std::invalid_argument("look-up distance outside 0 … the dictionary's distance");
    }
    std::vector<SuggestItem> suggestions;
    const std::u32string text = utf8_to_code_points(input);
    // Nothing in the dictionary is long enough to be within reach.
    if (text.size() > max_length_ + static_cast<size_t>(max_edit_distance)) return suggestions;

    const TermId exact = find(text);
    if (exact != NO_TERM) suggestions.push_back({std::string(input), 0, terms_[exact].count});
    if (max_edit_distance == 0) return suggestions;

    // Each term is verified once, however many of its deletes match.
    std::vector<std::uint64_t> seen((terms_.size() + 63) / 64);
    // An edit changes the length by at most one, so for 5 characters and distance 2 only terms of
    // 3 to 7 characters can qualify. The lower bound stops at 0 because the sizes are unsigned.
    const size_t k = static_cast<size_t>(max_edit_distance);
    const size_t min_length = text.size() > k ? text.size() - k : 0;
    for_each_delete_hash(prefix_of(text), max_edit_distance, [&](std::uint64_t hash) {
        index_.candidates(hash, min_length, text.size() + k, [&](TermId id) {
            // One bit a term: id 130 is bit 2 of word 2. The bit is set before the distance is
            // computed, so a rejected term is not measured again either.
            std::uint64_t& word = seen[id / 64];
            const std::uint64_t bit = std::uint64_t{1} << (id % 64);
            if ((word & bit) || id == exact) return;
            word |= bit;
            const std::u32string_view term = text_of(id);
            // A shared delete only nominates a term. The index sees prefixes alone, so two words
            // can agree there and still differ too much further on; the full texts decide.
            const int distance = osa_distance(text, term, max_edit_distance);
            if (distance > 0) {
                suggestions.push_back({utf8_from_code_points(term), distance, terms_[id].count});
            }
        });
    });
    // Terms are unique, so the final comparison by text makes the order independent of how the
    // index yields candidates.
    std::sort(suggestions.begin(), suggestions.end(),
              [](const SuggestItem& a, const SuggestItem& b) {
                  if (a.distance != b.distance) return a.distance < b.distance;
                  if (a.count != b.count) return a.count > b.count;
                  return a.term < b.term;
              });
    return suggestions;
}

std::optional<std::int64_t> SymSpell::count_of(std::string_view term) const {
    const TermId id = find(utf8_to_code_points(term));
    if (id == NO_TERM) return std::nullopt;
    return terms_[id].count;
}

size_t SymSpell::memory_bytes() const {
    return code_points_.capacity() * sizeof(char32_t) + terms_.capacity() * sizeof(Term) +
           slots_.capacity() * sizeof(TermId) + index_.memory_bytes();
}

}  // namespace tesk::autocorrect
