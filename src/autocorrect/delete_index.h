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

    // Replaces the contents with the deletes of every term: `term(i)` gives
    // the prefix of term i, for i < term_count.
    template <typename TermPrefix>
    void rebuild(size_t term_count, int max_deletes, TermPrefix&& term);

    // Adds one term after a rebuild, into a small side table.
    void add(TermId id, std::u32string_view prefix, int max_deletes);

    // Appends to `out` the terms stored under `hash` (possibly with extra
    // terms whose deletes share a bucket; never fewer).
    void candidates(std::uint64_t hash, std::vector<TermId>& out) const;

    size_t entry_count() const { return postings_.size(); }
    size_t memory_bytes() const;

private:
    struct Posting {
        std::uint32_t fingerprint;  // low half of the delete's hash
        TermId term;
    };
    void build_from_hashes(const std::vector<std::uint64_t>& hashes,
                           const std::vector<std::uint32_t>& term_ends);
    size_t bucket_of(std::uint64_t hash) const { return hash >> bucket_shift_; }

    int bucket_shift_ = 63;
    std::vector<std::uint32_t> bucket_start_{0, 0, 0};  // bucket b spans [b], [b+1]
    std::vector<Posting> postings_;                     // grouped by bucket
    std::unordered_map<std::uint64_t, std::vector<TermId>> added_;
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
void walk(std::u32string_view text, size_t pos, int deletes_left, std::uint64_t state,
          Emit& emit) {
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

template <typename TermPrefix>
void DeleteIndex::rebuild(size_t term_count, int max_deletes, TermPrefix&& term) {
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> term_ends;  // hashes of term i end at term_ends[i]
    hashes.reserve(term_count * 24);
    term_ends.reserve(term_count);
    std::vector<std::uint64_t> one;
    for (size_t i = 0; i < term_count; ++i) {
        delete_hashes(term(i), max_deletes, one);
        hashes.insert(hashes.end(), one.begin(), one.end());
        term_ends.push_back(static_cast<std::uint32_t>(hashes.size()));
    }
    build_from_hashes(hashes, term_ends);
}

}  // namespace tesk::autocorrect
