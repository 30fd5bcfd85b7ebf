// A vector of plain values whose growth never copies a large array: past
// 256 KiB the elements live in a mapping of their own that grows by
// remapping its pages (mremap), so that an append passing the capacity
// costs the same whether the array holds a thousand elements or a billion.
// A smaller array lives on the heap, where a copy is cheap and a mapping
// would waste a page. The elements stay contiguous but may move when the
// array grows: pointers into it are valid until the next call that adds
// elements.
//
// Not thread-safe: growing needs exclusive use. Failing to get memory
// throws std::bad_alloc, as a std::vector would.
#ifndef VELKORA_UTIL_REMAP_VECTOR_H_
#define VELKORA_UTIL_REMAP_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace velkora {

namespace remap_vector {

// Arrays of this many bytes or more get a mapping of their own.
inline constexpr size_t kMappedBytes = size_t{256} << 10;

// A block of `bytes` (on the heap, or a mapping when `mapped`), whose first
// `have` bytes hold values, made a block of `want` bytes (a mapping when
// `want_mapped`) that keeps them. `old` null: a new block. Null when `want`
// is 0; throws std::bad_alloc when refused.
void* resize_block(void* old, size_t bytes, bool mapped, size_t have, size_t want, bool want_mapped);

}  // namespace remap_vector

template <class T>
class RemapVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  RemapVector() = default;
  ~RemapVector() { release(); }
  RemapVector(RemapVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  RemapVector& operator=(RemapVector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  RemapVector(const RemapVector& other) { *this = other; }
  RemapVector& operator=(const RemapVector& other) {
    if (this != &other) {
      size_ = 0;
      reserve(other.size_);
      if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
      size_ = other.size_;
    }
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Room for `n` elements in all.
  void reserve(size_t n) {
    if (n > capacity_) regrow(n);
  }
  // `n` more elements, left unset; where they begin.
  T* extend(size_t n) {
    if (n > capacity_ - size_) {
      if (n > (~size_t{0} >> 1) / sizeof(T) - size_) throw std::bad_alloc();
      regrow(std::max(size_ + n, 2 * capacity_));
    }
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  void push_back(T v) {
    if (size_ == capacity_) regrow(std::max<size_t>(size_ + 1, 2 * capacity_));
    data_[size_++] = v;
  }
  // `n` elements; new ones are `fill`.
  void resize(size_t n, T fill = T()) {
    if (n > capacity_) regrow(std::max(n, 2 * capacity_));
    if (n > size_) std::fill(data_ + size_, data_ + n, fill);
    size_ = n;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // Gives back the room past the last element.
  void shrink_to_fit() {
    if (capacity_ > size_) regrow(size_);
  }

 private:
  // Capacities from here on are mapped.
  static constexpr size_t kMappedElements = (remap_vector::kMappedBytes + sizeof(T) - 1) / sizeof(T);

  void regrow(size_t n) {
    if (n > (~size_t{0} >> 1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(remap_vector::resize_block(data_, capacity_ * sizeof(T), capacity_ >= kMappedElements,
                                                       size_ * sizeof(T), n * sizeof(T), n >= kMappedElements));
    capacity_ = n;
  }
  void release() {
    remap_vector::resize_block(data_, capacity_ * sizeof(T), capacity_ >= kMappedElements, 0, 0, false);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_REMAP_VECTOR_H_
