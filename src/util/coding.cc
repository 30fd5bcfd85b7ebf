/*
 * Writes varints and moves a cursor over encoded bytes, checking the remaining length before each
 * fixed-width or raw read.
 */
#include "util/coding.h"

namespace velkora {

void put_varint(std::string* dst, uint64_t v) {
  // Ten bytes suffice: nine groups of seven bits hold 63, the tenth the last one.
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    // 300 becomes 0xAC 0x02.
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  dst->append(buf, n);
}

size_t varint_length(uint64_t v) {
  // Starts at one because zero still takes a byte.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::optional<uint8_t> ByteReader::u8() { return fixed<uint8_t>(); }
std::optional<uint16_t> ByteReader::u16() { return fixed<uint16_t>(); }
std::optional<uint32_t> ByteReader::u32() { return fixed<uint32_t>(); }
std::optional<uint64_t> ByteReader::u64() { return fixed<uint64_t>(); }
std::optional<int64_t> ByteReader::i64() { return fixed<int64_t>(); }
std::optional<float> ByteReader::f32() { return fixed<float>(); }
std::optional<double> ByteReader::f64() { return fixed<double>(); }

std::optional<uint64_t> ByteReader::varint() { return get_varint(data_, &pos_); }

std::optional<std::string_view> ByteReader::bytes(size_t n) {
  // Comparing with what remains avoids the overflow that pos_ + n could have.
  if (remaining() < n) return std::nullopt;
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

bool ByteReader::skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

}  // namespace velkora
