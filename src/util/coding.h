// Little-endian fixed-width integers, LEB128 varints and zigzag.
#ifndef VELKORA_UTIL_CODING_H_
#define VELKORA_UTIL_CODING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Fixed-width little-endian. The host is little-endian (x86-64, aarch64).
template <class T>
inline void put_fixed(std::string* dst, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  dst->append(buf, sizeof(T));
}
inline void put_u16(std::string* dst, uint16_t v) { put_fixed(dst, v); }
inline void put_u32(std::string* dst, uint32_t v) { put_fixed(dst, v); }
inline void put_u64(std::string* dst, uint64_t v) { put_fixed(dst, v); }
inline void put_i64(std::string* dst, int64_t v) { put_fixed(dst, v); }
inline void put_f32(std::string* dst, float v) { put_fixed(dst, v); }
inline void put_f64(std::string* dst, double v) { put_fixed(dst, v); }

template <class T>
inline T load_fixed(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
inline uint16_t load_u16(const void* p) { return load_fixed<uint16_t>(p); }
inline uint32_t load_u32(const void* p) { return load_fixed<uint32_t>(p); }
inline uint64_t load_u64(const void* p) { return load_fixed<uint64_t>(p); }
inline int64_t load_i64(const void* p) { return load_fixed<int64_t>(p); }
inline float load_f32(const void* p) { return load_fixed<float>(p); }
inline double load_f64(const void* p) { return load_fixed<double>(p); }

// Unsigned LEB128: 7 bits a byte, low group first, high bit = more follows.
void put_varint(std::string* dst, uint64_t v);
size_t varint_length(uint64_t v);

// Decodes a varint of at most ten bytes from [p, limit) into `*v` and returns
// the byte after it; null when the input ends inside it or the tenth byte has
// the high bit. Bytes one to nine give bits 0 to 62; the tenth gives only its
// lowest bit, as bit 63 (its other bits are ignored).
inline const char* get_varint_ptr(const char* p, const char* limit, uint64_t* v) {
  if (p < limit && static_cast<uint8_t>(*p) < 0x80) {  // one byte: the common case
    *v = static_cast<uint8_t>(*p);
    return p + 1;
  }
  const size_t avail = static_cast<size_t>(limit - p);
  uint64_t result = 0;
  for (size_t i = 0; i < 10 && i < avail; ++i) {
    const auto byte = static_cast<uint8_t>(p[i]);
    if (i == 9) {
      if (byte & 0x80) return nullptr;
      result |= static_cast<uint64_t>(byte & 1) << 63;
    } else {
      result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    }
    if ((byte & 0x80) == 0) {
      *v = result;
      return p + i + 1;
    }
  }
  return nullptr;
}

// Reads a varint from `*in`, advancing it. None as for get_varint_ptr; `*in`
// is then unchanged.
inline std::optional<uint64_t> get_varint(std::string_view* in) {
  uint64_t v;
  const char* end = get_varint_ptr(in->data(), in->data() + in->size(), &v);
  if (end == nullptr) return std::nullopt;
  in->remove_prefix(static_cast<size_t>(end - in->data()));
  return v;
}

// Reads a varint at in[*pos], moving `*pos` past it. None as for
// get_varint_ptr, or when `*pos` is past the end; `*pos` is then unchanged.
inline std::optional<uint64_t> get_varint(std::string_view in, size_t* pos) {
  if (*pos > in.size()) return std::nullopt;
  uint64_t v;
  const char* end = get_varint_ptr(in.data() + *pos, in.data() + in.size(), &v);
  if (end == nullptr) return std::nullopt;
  *pos = static_cast<size_t>(end - in.data());
  return v;
}

inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Bounds-checked little-endian cursor over a byte string. Every read yields
// none when fewer bytes remain than it needs; the position does not move then.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<uint8_t> u8();
  std::optional<uint16_t> u16();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<int64_t> i64();
  std::optional<float> f32();
  std::optional<double> f64();
  std::optional<uint64_t> varint();
  // The next n bytes, as a view into the underlying data.
  std::optional<std::string_view> bytes(size_t n);
  bool skip(size_t n);

 private:
  template <class T>
  std::optional<T> fixed() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_fixed<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_CODING_H_
