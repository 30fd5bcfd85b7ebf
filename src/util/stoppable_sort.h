// A stable sort that a stop from outside (util/interrupt.h) cuts short:
// for orderings whose comparisons are costly (JSON values), which a single
// std::stable_sort would run for seconds without a poll.
#ifndef VELKORA_UTIL_STOPPABLE_SORT_H_
#define VELKORA_UTIL_STOPPABLE_SORT_H_

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "util/interrupt.h"

namespace velkora {

// std::stable_sort(first, last, less), done as sorted runs merged pairwise
// with a poll before each run and merge. A stopped sort leaves the range
// a permutation of what it held.
template <class It, class Less>
void stoppable_stable_sort(It first, It last, Less less) {
  using Diff = typename std::iterator_traits<It>::difference_type;
  constexpr Diff kRun = 8192;
  const Diff n = last - first;
  if (n <= kRun) {
    std::stable_sort(first, last, less);
    return;
  }
  for (Diff at = 0; at < n; at += kRun) {
    if (interrupt::poll(interrupt::kStride)) return;
    std::stable_sort(first + at, first + std::min(n, at + kRun), less);
  }
  for (Diff width = kRun; width < n; width *= 2) {
    for (Diff at = 0; at + width < n; at += 2 * width) {
      if (interrupt::poll(interrupt::kStride)) return;
      std::inplace_merge(first + at, first + at + width, first + std::min(n, at + 2 * width), less);
    }
  }
}

// The polls of a comparison that goes through many keys (ORDER BY with
// thousands of them): compared() counts the keys a comparison looked at and
// polls once they add up; after a stop halted() holds, and the comparison
// is to call every pair equal (a sort then runs out at once, its range a
// permutation of what it held).
class KeyPolls {
 public:
  bool halted() const { return halted_; }
  void compared(size_t keys) {
    unpolled_ += static_cast<int64_t>(keys);
    if (unpolled_ < kBatch) return;
    halted_ = interrupt::poll(unpolled_);
    unpolled_ = 0;
  }

 private:
  static constexpr int64_t kBatch = 256;
  int64_t unpolled_ = 0;
  bool halted_ = false;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_STOPPABLE_SORT_H_
