#pragma once
// The symmetric-delete index behind SymSpell: for every dictionary term, the
// strings left after deleting up to N characters of its prefix, each stored
// as a 64-bit hash that points back to the term. A hash collision only adds a
// candidate that the caller's distance check then rejects, so the index never
// loses a term; storing hashes instead of strings keeps it compact.
// Not thread-safe for writes; concurrent const use is safe.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesk::autocorrect {

// Calls `emit(hash)` for each way of deleting at most `max_deletes`
// characters from `text` (the text itself included). Equal results may be
// emitted more than once.
template <typename Emit>
void for_each_delete_hash(std::u32string_view text, int max_deletes, Emit&& emit);

// The hash of `text` itself, as the index stores it.
std::uint64_t text_hash(std::u32string_view text);

// Hashes of the distinct delete strings of `text` (sorted, unique).
void delete_hashes(std::u32string_view text, int max_deletes, std::vector<std::uint64_t>& out);

class DeleteIndex {
  public:
    using TermId = std::uint32_t;
    // Term ids share a 32-bit word with the term's length.
    static constexpr TermId MAX_TERMS = 1u << 24;

    // Replaces the contents with the deletes of every term: `term(i)` gives
    // term i (whose prefix `prefix(text)` is indexed), for i < term_count.
    template <typename TermText, typename Prefix>
    void rebuild(size_t term_count, int max_deletes, TermText&& term, Prefix&& prefix);

    // Adds one term after a rebuild, into a small side table.
    void add(TermId id, std::u32string_view text, std::u32string_view prefix, int max_deletes);

    // Calls `visit(id)` for the terms stored under `hash` whose length lies
    // in [min_length, max_length] (possibly with extra terms whose deletes
    // share a bucket; never fewer).
    template <typename Visit>
    void candidates(std::uint64_t hash, size_t min_length, size_t max_length, Visit&& visit) const;

    size_t entry_count() const { return postings_.size(); }
    size_t memory_bytes() const;

  private:
    struct Posting {
        std::uint32_t fingerprint;  // low half of the delete's hash
        std::uint32_t term;         // id << 8 | min(length, 255)
    };
    static std::uint32_t pack(TermId id, size_t length) {
        return id << 8 | static_cast<std::uint32_t>(length < 255 ? length : 255);
    }
    static bool length_in(std::uint32_t packed, size_t min_length, size_t max_length) {
        const size_t length = packed & 0xFF;  // 255: that long or longer
        return length >= min_length &&
               (length <= max_length || (length == 255 && max_length >= 255));
    }
    void build_from_hashes(const std::vector<std::uint64_t>& hashes,
                           const std::vector<std::uint32_t>& term_ends,
                           const std::vector<std::uint32_t>& packed_terms);
    size_t bucket_of(std::uint64_t hash) const { return hash >> bucket_shift_; }

    int bucket_shift_ = 63;
    std::vector<std::uint32_t> bucket_start_{0, 0, 0};  // bucket b spans [b], [b+1]
    std::vector<Posting> postings_;                     // grouped by bucket
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> added_;  // packed terms
};

// ---- implementation of the templates ----

namespace delete_index_detail {

inline std::uint64_t mix(std::uint64_t h) {
    // MurmurHash3's finaliser: spreads the state over the top bits, which
    // choose the bucket.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

template <typename Emit>
void walk(std::u32string_view text, size_t pos, int deletes_left, std::uint64_t state, Emit& emit) {
    if (pos == text.size()) {
        emit(mix(state));
        return;
    }
    // Keep text[pos], then (budget allowing) delete it.
    walk(text, pos + 1, deletes_left, (state ^ text[pos]) * FNV_PRIME, emit);
    if (deletes_left > 0) walk(text, pos + 1, deletes_left - 1, state, emit);
}

}  // namespace delete_index_detail

template <typename Emit>
void for_each_delete_hash(std::u32string_view text, int max_deletes, Emit&& emit) {
    delete_index_detail::walk(text, 0, max_deletes, delete_index_detail::FNV_OFFSET, emit);
}

template <typename TermText, typename Prefix>
void DeleteIndex::rebuild(size_t term_count, int max_deletes, TermText&& term, Prefix&& prefix) {
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> term_ends;  // hashes of term i end at term_ends[i]
    std::vector<std::uint32_t> packed_terms;
    hashes.reserve(term_count * 24);
    term_ends.reserve(term_count);
    packed_terms.reserve(term_count);
    std::vector<std::uint64_t> one;
    for (size_t i = 0; i < term_count; ++i) {
        const std::u32string_view text = term(i);
        delete_hashes(prefix(text), max_deletes, one);
        hashes.insert(hashes.end(), one.begin(), one.end());
        term_ends.push_back(static_cast<std::uint32_t>(hashes.size()));
        packed_terms.push_back(pack(static_cast<TermId>(i), text.size()));
    }
    build_from_hashes(hashes, term_ends, packed_terms);
}

template <typename Visit>
void DeleteIndex::candidates(std::uint64_t hash, size_t min_length, size_t max_length,
                             Visit&& visit) const {
    const size_t bucket = bucket_of(hash);
    const auto fingerprint = static_cast<std::uint32_t>(hash);
    for (std::uint32_t i = bucket_start_[bucket]; i < bucket_start_[bucket + 1]; ++i) {
        const Posting posting = postings_[i];
        if (posting.fingerprint == fingerprint && length_in(posting.term, min_length, max_length)) {
            visit(static_cast<TermId>(posting.term >> 8));
        }
    }
    if (added_.empty()) return;
    if (const auto it = added_.find(hash); it != added_.end()) {
        for (const std::uint32_t packed : it->second) {
            if (length_in(packed, min_length, max_length)) visit(static_cast<TermId>(packed >> 8));
        }
    }
}

}  // namespace tesk::autocorrect
