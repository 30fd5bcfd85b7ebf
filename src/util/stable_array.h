// A growable array whose elements stay where they are. It takes address
// space for many elements at once and makes pages of it usable as it grows,
// so growing neither moves the elements nor writes their pages a second
// time, and pointers to elements stay valid. Only an array that outgrows its
// address space moves, to space eight times as large. An array of less
// than 2 MiB grows page by page, a larger one by 2 MiB at a time. The space
// is not offered for huge pages: each huge page fault takes a whole free
// 2 MiB block, which a virtual machine that returns free memory to its host
// must fault in again, and that cost loads and openings far more than the
// page walks it spares.
//
// Not thread-safe: growing needs exclusive use. Failing to get memory
// throws std::bad_alloc, as a std::vector would.
#ifndef VELKORA_UTIL_STABLE_ARRAY_H_
#define VELKORA_UTIL_STABLE_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace velkora {

namespace stable_array {

// Address space of at least `bytes`, with no usable page yet; nullptr when
// refused. `bytes` is rounded up to 2 MiB.
void* reserve(size_t bytes);
// Makes [base + from, base + to) readable and writable; false when refused.
bool commit(void* base, size_t from, size_t to);
// Gives back space that reserve() returned for `bytes`.
void unreserve(void* base, size_t bytes);
// The usable bytes for `n`: whole pages up to 2 MiB, so that a small array
// takes little memory, and whole 2 MiB steps past that; 0 when that does
// not fit a size_t.
size_t usable_bytes(size_t n);

// Address space a first growth takes: room for hundreds of millions of
// small elements, which costs nothing until pages are made usable.
inline constexpr size_t kFirstSpace = size_t{32} << 30;

}  // namespace stable_array

template <class T>
class StableArray {
 public:
  StableArray() = default;
  // `first_space`: the address space of the first growth, in bytes.
  explicit StableArray(size_t first_space) : first_space_(first_space) {}
  ~StableArray() { release(); }
  StableArray(StableArray&& other) noexcept
      : first_space_(other.first_space_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        committed_(std::exchange(other.committed_, 0)),
        space_(std::exchange(other.space_, 0)) {}
  StableArray& operator=(StableArray&& other) noexcept {
    if (this != &other) {
      release();
      first_space_ = other.first_space_;
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      committed_ = std::exchange(other.committed_, 0);
      space_ = std::exchange(other.space_, 0);
    }
    return *this;
  }
  StableArray(const StableArray&) = delete;
  StableArray& operator=(const StableArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Elements the usable pages hold.
  size_t capacity() const { return committed_ / sizeof(T); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  // Room for `n` elements in all.
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  // `args` must not name an element of this array (a move to new space
  // would leave them behind).
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) grow(std::max<size_t>(size_ + 1, 2 * capacity()));
    T* at = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() { data_[--size_].~T(); }
  // Destroys the elements; the pages stay usable.
  void clear() {
    std::destroy_n(data_, size_);
    size_ = 0;
  }

 private:
  void grow(size_t n);
  void release() {
    clear();
    if (data_ != nullptr) stable_array::unreserve(data_, space_);
    data_ = nullptr;
    committed_ = 0;
    space_ = 0;
  }

  size_t first_space_ = stable_array::kFirstSpace;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t committed_ = 0;  // usable bytes at data_, as usable_bytes() rounds them
  size_t space_ = 0;      // bytes of address space at data_
};

template <class T>
void StableArray<T>::grow(size_t n) {
  if (n > (~size_t{0} >> 1) / sizeof(T)) throw std::bad_alloc();
  const size_t want = stable_array::usable_bytes(n * sizeof(T));
  if (want == 0) throw std::bad_alloc();
  if (want <= space_) {
    if (!stable_array::commit(data_, committed_, want)) throw std::bad_alloc();
    committed_ = want;
    return;
  }
  // The space is full (or there is none yet): the elements move.
  size_t space = std::max({first_space_, space_ > (~size_t{0} >> 4) ? want : space_ * 8, want});
  void* fresh = stable_array::reserve(space);
  if (fresh == nullptr) {
    // Less address space to be had: as much as a vector would take.
    space = std::max(want, 2 * committed_);
    fresh = stable_array::reserve(space);
    if (fresh == nullptr) throw std::bad_alloc();
  }
  if (!stable_array::commit(fresh, 0, want)) {
    stable_array::unreserve(fresh, space);
    throw std::bad_alloc();
  }
  T* to = static_cast<T*>(fresh);
  if (size_ > 0) {
    std::uninitialized_move_n(data_, size_, to);
    std::destroy_n(data_, size_);
  }
  if (data_ != nullptr) stable_array::unreserve(data_, space_);
  data_ = to;
  committed_ = want;
  space_ = space;
}

}  // namespace velkora

#endif  // VELKORA_UTIL_STABLE_ARRAY_H_
