#pragma once
// Tesk's SymSpell: spelling candidates by symmetric deletion over a word
// frequency dictionary. Terms are compared by code point with the optimal
// string alignment distance. Build (load and entries) on one thread; once
// built, concurrent look-ups are safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "autocorrect/delete_index.h"

namespace tesk::autocorrect {

// A dictionary file that cannot be read.
class DictionaryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SuggestItem {
    std::string term;  // the dictionary term, UTF-8
    int distance = 0;  // edits from the looked-up text
    std::int64_t count = 0;
};

class SymSpell {
  public:
    // Deletes of each term's first `prefix_length` characters are indexed, up
    // to `max_dictionary_edit_distance` of them; look-ups can ask for any
    // distance up to that. Throws std::invalid_argument for a distance below
    // 0 or a prefix length not above the distance (or above 16).
    explicit SymSpell(int max_dictionary_edit_distance = 2, int prefix_length = 7);

    // Reads one entry a line: the fields are separated by single spaces,
    // `term_index` and `count_index` pick the columns. A leading UTF-8 byte
    // order mark is skipped; lines without both columns or with a count that
    // is not a whole number are skipped. Throws DictionaryError when the file
    // cannot be read.
    void load_dictionary(const std::filesystem::path& path, int term_index, int count_index);

    // Adds `term` with `count`, or adds `count` to the count of a term already
    // present (saturating). A count of 0 or below is refused. Returns whether
    // a new term was added.
    bool create_dictionary_entry(std::string_view term, std::int64_t count);

    // Every term within `max_edit_distance` of `input` (the term itself at
    // distance 0 when present), ordered by distance, then count from high to
    // low, then term. This is SymSpell's look-up with verbosity "all". Throws
    // std::invalid_argument when the distance exceeds the dictionary's.
    std::vector<SuggestItem> lookup_all(std::string_view input, int max_edit_distance) const;

    // The count of `term`, or nullopt when it is not in the dictionary.
    std::optional<std::int64_t> count_of(std::string_view term) const;

    size_t word_count() const { return terms_.size(); }
    int max_dictionary_edit_distance() const { return max_distance_; }
    // Bytes held by the term store and the index (capacity, not just size).
    size_t memory_bytes() const;
    size_t delete_entry_count() const { return index_.entry_count(); }

  private:
    struct Term {
        std::uint32_t offset;  // into code_points_
        std::uint32_t length;
        std::int64_t count;
    };
    using TermId = DeleteIndex::TermId;
    static constexpr TermId NO_TERM = 0xFFFFFFFF;

    std::u32string_view text_of(TermId id) const {
        return {code_points_.data() + terms_[id].offset, terms_[id].length};
    }
    std::u32string_view prefix_of(std::u32string_view text) const {
        return text.substr(0, std::min<size_t>(text.size(), prefix_length_));
    }
    TermId find(std::u32string_view text) const;
    TermId add_term(std::u32string_view text, std::int64_t count, bool index_now);
    void add_count(TermId id, std::int64_t count);  // saturating
    void grow_slots();

    int max_distance_;
    int prefix_length_;
    size_t max_length_ = 0;       // longest term, in code points
    std::u32string code_points_;  // every term's code points, back to back
    std::vector<Term> terms_;
    std::vector<TermId> slots_;  // open addressing: term text → id
    DeleteIndex index_;
};

}  // namespace tesk::autocorrect
