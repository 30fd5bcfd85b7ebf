// An allocator for large arrays that one operation holds for a while and
// then drops (a compaction's lists by node): a block of 256 KiB or more gets
// a mapping of its own, given back to the system when it is freed. Freed on
// the heap, such a block would stay resident, and a later block that does
// not fit in the hole it leaves would grow the heap beside it, so that the
// operation's peak memory adds up blocks that were never held together.
#ifndef VELKORA_UTIL_MAPPED_ALLOCATOR_H_
#define VELKORA_UTIL_MAPPED_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace velkora {

template <class T>
class MappedAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > kMaxBytes / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) {
      ::operator delete(p);
    } else {
      munmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr size_t kMapped = size_t{256} << 10;
  static constexpr size_t kMaxBytes = ~size_t{0} >> 1;
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace velkora

#endif  // VELKORA_UTIL_MAPPED_ALLOCATOR_H_
