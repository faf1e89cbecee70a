#include "autocorrect/edit_distance.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tesk::autocorrect {
namespace {

// Rows of the dynamic-programming table. Typed words fit the inline storage;
// longer text falls back to the heap.
class Rows {
  public:
    explicit Rows(size_t width) {
        if (3 * width <= inline_.size()) {
            data_ = inline_.data();
        } else {
            heap_.resize(3 * width);
            data_ = heap_.data();
        }
        width_ = width;
    }
    int* row(int index) { return data_ + static_cast<size_t>(index) * width_; }

  private:
    std::array<int, 3 * 64> inline_;
    std::vector<int> heap_;
    int* data_ = nullptr;
    size_t width_ = 0;
};

}  // namespace

int osa_distance(std::u32string_view a, std::u32string_view b, int max_distance) {
    if (a.size() > b.size()) std::swap(a, b);  // the distance is symmetric
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    const int k = max_distance;
    if (m - n > k) return -1;
    if (n == 0) return m;
    // Cells outside the band, or above the bound, hold `cap`: their exact
    // value no longer matters once it exceeds k.
    const int cap = k + 1;

    Rows rows(static_cast<size_t>(m) + 1);
    int* before = rows.row(0);  // row i - 2
    int* above = rows.row(1);   // row i - 1
    int* current = rows.row(2);
    for (int j = 0; j <= m; ++j) above[j] = std::min(j, cap);

    for (int i = 1; i <= n; ++i) {
        const int lo = std::max(1, i - k);
        const int hi = std::min(m, i + k);
        current[lo - 1] = lo == 1 ? std::min(i, cap) : cap;
        int row_min = current[lo - 1];
        const char32_t ca = a[i - 1];
        for (int j = lo; j <= hi; ++j) {
            const char32_t cb = b[j - 1];
            int value = std::min(above[j], current[j - 1]) + 1;
            value = std::min(value, above[j - 1] + (ca == cb ? 0 : 1));
            if (i > 1 && j > 1 && ca == b[j - 2] && a[i - 2] == cb) {
                value = std::min(value, before[j - 2] + 1);
            }
            current[j] = std::min(value, cap);
            row_min = std::min(row_min, current[j]);
        }
        // The next row reads one cell to the right of this band.
        if (hi < m) current[hi + 1] = cap;
        if (row_min > k) return -1;
        int* recycled = before;
        before = above;
        above = current;
        current = recycled;
    }
    return above[m] <= k ? above[m] : -1;
}

}  // namespace tesk::autocorrect
