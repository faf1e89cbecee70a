/*
 * Builds and extends the table that candidates() reads. A rebuild passes the hashes of its terms
 * to build_from_hashes, which lays them out as one array grouped by hash bucket; add() puts later
 * terms into the map added_, so that array never has to shift. Both paths take their hashes from
 * delete_hashes, so a term is stored once per distinct hash.
 */
#include "autocorrect/delete_index.h"

#include <algorithm>
#include <bit>

namespace tesk::autocorrect {

std::uint64_t text_hash(std::u32string_view text) {
    std::uint64_t hash = 0;
    for_each_delete_hash(text, 0, [&](std::uint64_t h) { hash = h; });
    return hash;
}

void delete_hashes(std::u32string_view text, int max_deletes, std::vector<std::uint64_t>& out) {
    out.clear();
    for_each_delete_hash(text, max_deletes, [&](std::uint64_t h) { out.push_back(h); });
    // Repeated letters ("aab") reach the same string along several paths.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void DeleteIndex::build_from_hashes(const std::vector<std::uint64_t>& hashes,
                                    const std::vector<std::uint32_t>& term_ends,
                                    const std::vector<std::uint32_t>& packed_terms) {
    // About two postings per bucket: a look-up scans a couple of entries and
    // the bucket table costs two bytes per posting.
    const size_t buckets = std::bit_ceil(std::max<size_t>(hashes.size() / 2, 2));
    // The top bits of a hash pick its bucket: 10 hashes give 8 buckets and a shift of 61. The
    // minimum of two buckets keeps the shift at 63 or less; shifting a 64-bit value by 64 is
    // undefined.
    bucket_shift_ = 64 - std::countr_zero(buckets);

    // Counting sort by bucket: no per-key allocation, one contiguous array.
    bucket_start_.assign(buckets + 1, 0);
    // Counts go one slot to the right, so the running sum leaves the start of bucket b in slot b.
    for (const std::uint64_t h : hashes) ++bucket_start_[bucket_of(h) + 1];
    for (size_t b = 0; b < buckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
    // Write cursors, one per bucket; bucket_start_ itself must keep the starts for look-ups.
    std::vector<std::uint32_t> fill(bucket_start_.begin(), bucket_start_.end() - 1);
    postings_.assign(hashes.size(), Posting{});
    size_t begin = 0;
    for (size_t term = 0; term < term_ends.size(); ++term) {
        for (size_t i = begin; i < term_ends[term]; ++i) {
            postings_[fill[bucket_of(hashes[i])]++] = {static_cast<std::uint32_t>(hashes[i]),
                                                       packed_terms[term]};
        }
        begin = term_ends[term];
    }
    added_.clear();
}

void DeleteIndex::add(TermId id, std::u32string_view text, std::u32string_view prefix,
                      int max_deletes) {
    std::vector<std::uint64_t> hashes;
    delete_hashes(prefix, max_deletes, hashes);
    for (const std::uint64_t h : hashes) added_[h].push_back(pack(id, text.size()));
}

size_t DeleteIndex::memory_bytes() const {
    size_t bytes =
        bucket_start_.capacity() * sizeof(std::uint32_t) + postings_.capacity() * sizeof(Posting);
    for (const auto& [hash, ids] : added_)
        bytes += sizeof(hash) + ids.capacity() * sizeof(std::uint32_t) + 32;
    return bytes;
}

}  // namespace tesk::autocorrect
