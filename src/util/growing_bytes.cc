#include "util/growing_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace velkora {

void GrowingBytes::reserve(size_t n) {
  if (n <= bytes_.capacity()) return;
  // At least twice the room: appends stay linear in the bytes appended.
  const size_t cap = bytes_.capacity();
  bytes_.reserve(cap > SIZE_MAX / 2 ? n : std::max(n, cap * 2));
}

void GrowingBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t size = bytes_.size();
  if (bytes.size() > bytes_.capacity() - size) {
    if (bytes.size() > SIZE_MAX - size) throw std::bad_alloc();
    // Bytes of this buffer move with it.
    const auto at = reinterpret_cast<uintptr_t>(bytes.data());
    const auto base = reinterpret_cast<uintptr_t>(bytes_.data());
    const bool inside = bytes_.data() != nullptr && at >= base && at < base + size;
    const size_t offset = at - base;
    reserve(size + bytes.size());
    if (inside) bytes = std::string_view(bytes_.data() + offset, bytes.size());
  }
  std::memcpy(bytes_.extend(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace velkora
