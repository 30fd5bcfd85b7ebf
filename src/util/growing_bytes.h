// An append-only byte buffer in anonymous memory that grows by remapping
// its pages (mremap), so that growing never copies the bytes it holds: an
// append that passes the capacity costs the same whether the buffer holds a
// kilobyte or gigabytes. The bytes stay contiguous, but may move to another
// address when the buffer grows; pointers and views into it are valid only
// until the next call that adds bytes.
//
// Not thread-safe: appends need exclusive use, reads shared use. Failing to
// get memory throws std::bad_alloc, as a std::string would.
#ifndef VELKORA_UTIL_GROWING_BYTES_H_
#define VELKORA_UTIL_GROWING_BYTES_H_

#include <cstddef>
#include <string_view>

namespace velkora {

class GrowingBytes {
 public:
  GrowingBytes() = default;
  ~GrowingBytes();
  GrowingBytes(GrowingBytes&& other) noexcept;
  GrowingBytes& operator=(GrowingBytes&& other) noexcept;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Room for `n` bytes in all; the bytes held may move (never copied).
  void reserve(size_t n);
  // Appends `bytes`, which may lie in this buffer.
  void append(std::string_view bytes);
  // Drops the bytes from `n` on (nothing when `n` >= size()); the pages
  // stay mapped for later appends.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped at data_, a multiple of the page size
};

}  // namespace velkora

#endif  // VELKORA_UTIL_GROWING_BYTES_H_
