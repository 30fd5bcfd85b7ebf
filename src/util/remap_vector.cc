/*
 * Changes a RemapVector's storage by the cheapest route open to it: mapping to mapping remaps
 * pages, heap to heap uses realloc, and a crossing between the two copies into a new block.
 */
#include "util/remap_vector.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velkora::remap_vector {

void* resize_block(void* old, size_t bytes, bool mapped, size_t have, size_t want, bool want_mapped) {
  if (want == 0) {
    if (old != nullptr) {
      if (mapped) {
        munmap(old, bytes);
      } else {
        std::free(old);
      }
    }
    return nullptr;
  }
  if (old != nullptr && mapped && want_mapped) {
    // The kernel moves the page table entries, not the values.
    void* p = mremap(old, bytes, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  if (old != nullptr && !mapped && !want_mapped) {
    void* p = std::realloc(old, want);
    // A refused realloc or mremap leaves the old block valid, so the caller's array is unchanged.
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p;
  if (want_mapped) {
    p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = std::malloc(want);
    if (p == nullptr) throw std::bad_alloc();
  }
  if (old != nullptr) {
    std::memcpy(p, old, std::min(have, want));
    // A want of 0 takes the first branch, so this recurses only once.
    resize_block(old, bytes, mapped, 0, 0, false);
  }
  return p;
}

}  // namespace velkora::remap_vector
