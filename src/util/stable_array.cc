#include "util/stable_array.h"

#include <sys/mman.h>

namespace velkora::stable_array {

namespace {

constexpr size_t kStep = size_t{2} << 20;
constexpr size_t kPage = size_t{4} << 10;

// `n` rounded up to 2 MiB; 0 when that does not fit a size_t.
size_t whole_steps(size_t n) {
  if (n > ~size_t{0} - kStep) return 0;
  return (n + kStep - 1) / kStep * kStep;
}

}  // namespace

size_t usable_bytes(size_t n) {
  if (n < kStep) return (n + kPage - 1) / kPage * kPage;
  return whole_steps(n);
}

void* reserve(size_t bytes) {
  bytes = whole_steps(bytes);
  if (bytes == 0) return nullptr;
  // Inaccessible space is not counted as committed memory.
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool commit(void* base, size_t from, size_t to) {
  if (to <= from) return true;
  return mprotect(static_cast<char*>(base) + from, to - from, PROT_READ | PROT_WRITE) == 0;
}

void unreserve(void* base, size_t bytes) { munmap(base, whole_steps(bytes)); }

}  // namespace velkora::stable_array
