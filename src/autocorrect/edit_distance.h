#pragma once
// The edit distance SymSpell ranks by: Damerau–Levenshtein in its optimal
// string alignment form (an adjacent transposition is one edit, no substring
// is edited twice). Pure functions; any thread.

#include <string_view>

namespace tesk::autocorrect {

// The distance between `a` and `b` when it is at most `max_distance`
// (>= 0), else -1. Work is limited to the diagonal band the bound allows.
int osa_distance(std::u32string_view a, std::u32string_view b, int max_distance);

}  // namespace tesk::autocorrect
