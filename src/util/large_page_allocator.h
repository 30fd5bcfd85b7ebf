// An allocator for large arrays that are read front to back: blocks are
// aligned to cache lines, and blocks of 2 MiB or more are aligned to 2 MiB
// and offered to the kernel for transparent huge pages, so that a scan
// neither splits loads across lines nor walks the page tables every 4 KiB.
#ifndef VELKORA_UTIL_LARGE_PAGE_ALLOCATOR_H_
#define VELKORA_UTIL_LARGE_PAGE_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velkora {

template <class T>
class LargePageAllocator {
 public:
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > kMaxBytes / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    const size_t align = bytes >= kHugePage ? kHugePage : kLine;
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the block works as well.
    if (align == kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t) { std::free(p); }

  template <class U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr size_t kLine = 64;
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kMaxBytes = ~size_t{0} - kHugePage;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_LARGE_PAGE_ALLOCATOR_H_
