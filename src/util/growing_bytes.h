// An append-only byte buffer that grows by remapping its pages (mremap)
// once large, so that growing never copies more than a small buffer: an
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

#include "util/remap_vector.h"

namespace velkora {

class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(GrowingBytes&&) noexcept = default;
  GrowingBytes& operator=(GrowingBytes&&) noexcept = default;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;

  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  size_t capacity() const { return bytes_.capacity(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

  // Room for `n` bytes in all; the bytes held may move (never copied once
  // large).
  void reserve(size_t n);
  // Appends `bytes`, which may lie in this buffer.
  void append(std::string_view bytes);
  // Drops the bytes from `n` on (nothing when `n` >= size()); the room
  // stays for later appends.
  void truncate(size_t n) {
    if (n < bytes_.size()) bytes_.resize(n);
  }

 private:
  RemapVector<char> bytes_;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_GROWING_BYTES_H_
