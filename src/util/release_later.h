// Freeing what a stopped call holds, away from the call.
//
// A call stopped from outside (util/interrupt.h) leaves its loops at once,
// but what it built on the way (millions of paths or rows, a half-opened
// database) can take longer to free than a stop may take. Such values are
// kept until the call's Scope ends, then handed to one worker thread that
// frees them while the caller goes on (freeing meanwhile would hold up the
// call's own frees on the allocator's locks). Only values nothing else
// refers to may go there: the worker runs their destructors, which must
// touch nothing the caller still uses.
#ifndef VELKORA_UTIL_RELEASE_LATER_H_
#define VELKORA_UTIL_RELEASE_LATER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/interrupt.h"

namespace velkora::interrupt {

namespace detail {
// Keeps `held` for the worker, which calls release(held).
void queue_release(void* held, void (*release)(void*));
// Has the allocator merge the small blocks the calling thread freed so far
// (see truncate_polled).
void merge_freed();
}  // namespace detail

// Frees `value` on the worker thread, once the calling thread's call ends
// (at once outside a call).
template <class T>
void release_later(T&& value) {
  using V = std::remove_cvref_t<T>;
  detail::queue_release(new V(std::forward<T>(value)), [](void* p) { delete static_cast<V*>(p); });
}

// At scope exit, when the calling thread's call is being stopped, hands
// what `held` holds to release_later and leaves it empty (a container
// returned from the scope comes back empty then: a stopped call answers
// nothing). Declared after the value it guards.
template <class T>
class ReleaseIfStopped {
 public:
  explicit ReleaseIfStopped(T& held) : held_(held) {}
  ~ReleaseIfStopped() {
    if (stopping()) release_later(std::exchange(held_, T()));
  }
  ReleaseIfStopped(const ReleaseIfStopped&) = delete;
  ReleaseIfStopped& operator=(const ReleaseIfStopped&) = delete;

 private:
  T& held_;
};

// Cuts `items` back to its first `size`, freeing the rest from the back in
// steps with a poll between them (`units` per item), so that freeing a long
// list never holds up a stop. Small blocks freed are merged after each step:
// left to pile up, the allocator merges them all at once, at any later free
// or allocation (a pause of hundreds of milliseconds between two polls).
// Once the call is being stopped, the whole list goes to release_later and
// is left empty.
template <class T>
void truncate_polled(std::vector<T>& items, size_t size, int64_t units = 4) {
  constexpr size_t kStep = 1024;
  while (items.size() > size) {
    const size_t step = std::min(kStep, items.size() - size);
    if (poll(units * static_cast<int64_t>(step))) {
      release_later(std::exchange(items, std::vector<T>()));
      return;
    }
    items.erase(items.end() - static_cast<std::ptrdiff_t>(step), items.end());
    detail::merge_freed();
  }
}

// Empties `items` as truncate_polled does.
template <class T>
void clear_polled(std::vector<T>& items, int64_t units = 4) {
  truncate_polled(items, 0, units);
}

// Empties the hash map `items` as clear_polled empties a list: its entries
// are erased in steps, with a poll and a merge of the freed blocks between
// them. Once the call is being stopped, what is left goes to release_later.
template <class Map>
void clear_map_polled(Map& items, int64_t units = 4) {
  constexpr size_t kStep = 1024;
  // Erasing leaves the other entries, and so the iterator, in place.
  auto it = items.begin();
  while (it != items.end()) {
    if (poll(units * static_cast<int64_t>(kStep))) {
      release_later(std::exchange(items, Map()));
      return;
    }
    for (size_t n = 0; n < kStep && it != items.end(); ++n) items.erase(it++);
    detail::merge_freed();
  }
  items = Map();
}

// Keeps the items `keep` takes, in their order, polling as it goes; the
// others are freed as truncate_polled frees. A stop leaves the list empty.
template <class T, class Keep>
void erase_polled(std::vector<T>& items, Keep keep, int64_t units = 4) {
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (poll(units)) break;
    if (!keep(items[i])) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  truncate_polled(items, stopping() ? 0 : kept, units);
}

}  // namespace velkora::interrupt

#endif  // VELKORA_UTIL_RELEASE_LATER_H_
