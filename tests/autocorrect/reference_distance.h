/*
 * Supplies a slow but simple yardstick and the inputs for tests of edit distance and spelling
 * correction. A word drawn by random_text can be damaged by mutate, and a faster distance compared
 * with reference_osa on the pair; write_dictionary puts word lists on disk for code that loads
 * them from a file. The random helpers draw from the caller's generator, so the seed and the order
 * of calls decide the sequence.
 */
#pragma once
// Test helpers: the optimal-string-alignment distance computed the plain way
// (whole matrix, no bound), and small dictionary files written for a test.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace tesk::autocorrect::testing {

inline int reference_osa(const std::u32string& a, const std::u32string& b) {
    const size_t n = a.size();
    const size_t m = b.size();
    std::vector<int> table((n + 1) * (m + 1));
    const auto d = [&](size_t i, size_t j) -> int& { return table[i * (m + 1) + j]; };
    // Against an empty prefix the distance is the other prefix's length: that many deletions or
    // insertions.
    for (size_t i = 0; i <= n; ++i) d(i, 0) = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d(0, j) = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d(i, j) = std::min({d(i - 1, j) + 1, d(i, j - 1) + 1, d(i - 1, j - 1) + cost});
            // Two swapped neighbours cost one edit on top of the state before both: for "teh" and
            // "the", d(3, 3) becomes d(1, 1) + 1 = 1. The index checks keep i - 2 and j - 2 from
            // wrapping.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d(i, j) = std::min(d(i, j), d(i - 2, j - 2) + 1);
            }
        }
    }
    return d(n, m);
}

// Writes "term count" lines to a new file in a fresh temporary directory.
inline std::filesystem::path write_dictionary(
    const std::vector<std::pair<std::string, std::int64_t>>& entries,
    const std::string& head = "") {
    const auto path = tesk::testing::make_temp_dir("tesk-dict") / "dictionary.txt";
    std::ofstream out(path, std::ios::binary);
    out << head;
    for (const auto& [term, count] : entries) out << term << ' ' << count << '\n';
    return path;
}

// Random text over `alphabet`, `min_length` to `max_length` characters.
inline std::u32string random_text(std::mt19937& rng, const std::u32string& alphabet,
                                  size_t min_length, size_t max_length) {
    // Both ends are inclusive. The alphabet must not be empty, or size() - 1 below wraps around.
    std::uniform_int_distribution<size_t> length(min_length, max_length);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::u32string text(length(rng), U' ');
    for (char32_t& c : text) c = alphabet[pick(rng)];
    return text;
}

// `text` with `edits` random insertions, deletions, substitutions or
// adjacent transpositions.
inline std::u32string mutate(std::mt19937& rng, std::u32string text, const std::u32string& alphabet,
                             int edits) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int e = 0; e < edits; ++e) {
        const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
        // May equal text.size(), which suits only an insertion. Other kinds then change nothing,
        // as does a swap at the last letter, so `edits` is an upper limit on the real distance.
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size())(rng);
        if (kind == 0 || text.empty()) {
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(rng)]);
        } else if (kind == 1 && at < text.size()) {
            text.erase(at, 1);
        } else if (kind == 2 && at < text.size()) {
            text[at] = alphabet[pick(rng)];
        } else if (at + 1 < text.size()) {
            std::swap(text[at], text[at + 1]);
        }
    }
    return text;
}

}  // namespace tesk::autocorrect::testing
