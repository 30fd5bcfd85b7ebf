#include "util/growing_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace velkora {

namespace {

// The first mapping; smaller buffers would only remap more often.
constexpr size_t kFirstCapacity = size_t{64} << 10;

size_t page_size() {
  static const size_t size = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return size;
}

// `n` rounded up to whole pages; 0 when that does not fit a size_t.
size_t whole_pages(size_t n) {
  const size_t page = page_size();
  if (n > SIZE_MAX - page) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

GrowingBytes::~GrowingBytes() { release(); }

GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void GrowingBytes::release() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void GrowingBytes::reserve(size_t n) {
  if (n <= capacity_) return;
  // At least twice the pages: appends stay linear in the bytes appended.
  size_t want = capacity_ > SIZE_MAX / 2 ? n : std::max(n, capacity_ * 2);
  want = whole_pages(std::max(want, kFirstCapacity));
  if (want == 0) throw std::bad_alloc();
  void* p;
  if (data_ == nullptr) {
    p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel moves the page table entries, not the bytes.
    p = mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void GrowingBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > SIZE_MAX - size_) throw std::bad_alloc();
    // Bytes of this buffer move with it.
    const auto at = reinterpret_cast<uintptr_t>(bytes.data());
    const auto base = reinterpret_cast<uintptr_t>(data_);
    const bool inside = data_ != nullptr && at >= base && at < base + size_;
    const size_t offset = at - base;
    reserve(size_ + bytes.size());
    if (inside) bytes = std::string_view(data_ + offset, bytes.size());
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace velkora
