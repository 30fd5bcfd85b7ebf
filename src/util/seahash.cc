/*
 * Hashes a byte string by dealing its 8-byte words to four lanes in turn, mixing each with
 * diffuse, then folding the lanes and the length together.
 */
#include "util/seahash.h"

#include <cstring>

namespace velkora {
namespace {

constexpr uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

inline uint64_t diffuse(uint64_t x) {
  x *= kPrime;
  const uint64_t a = x >> 32;
  const uint64_t b = x >> 60;
  // The top four bits set the shift, 0 to 15: for x = 0x3000000000000000, a is 0x30000000, b is 3,
  // and x is xored with 0x6000000.
  x ^= a >> b;
  x *= kPrime;
  return x;
}

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only
}

// Up to 7 bytes as a little-endian integer.
inline uint64_t load_partial(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint64_t seahash(const void* data, size_t len) {
  uint64_t lane[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                      0x14f994a4c5259381ULL};
  const auto* p = static_cast<const uint8_t*>(data);
  size_t n = len;
  while (n >= 32) {
    lane[0] = diffuse(lane[0] ^ load_u64(p));
    lane[1] = diffuse(lane[1] ^ load_u64(p + 8));
    lane[2] = diffuse(lane[2] ^ load_u64(p + 16));
    lane[3] = diffuse(lane[3] ^ load_u64(p + 24));
    p += 32;
    n -= 32;
  }
  // The tail fills the lanes in order, the last word zero-padded.
  for (int i = 0; n > 0; ++i) {
    // At most 31 bytes are left, taken as 8, 8, 8 and 7, so i never passes 3.
    const size_t take = n < 8 ? n : 8;
    const uint64_t w = take == 8 ? load_u64(p) : load_partial(p, take);
    lane[i] = diffuse(lane[i] ^ w);
    p += take;
    n -= take;
  }
  uint64_t a = lane[0] ^ lane[1];
  a ^= lane[2] ^ lane[3];
  // The length separates inputs that zero padding makes equal, such as the byte 0x61 alone and
  // 0x61 followed by 0x00.
  a ^= static_cast<uint64_t>(len);
  return diffuse(a);
}

}  // namespace velkora
