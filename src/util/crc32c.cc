/*
 * Computes CRC-32C checksums over a byte range, continuing from an earlier checksum when one is
 * passed in. Each entry point inverts the incoming value, runs one of two loops that give the same
 * result, and inverts again, so that chained calls undo the previous final inversion. Processor
 * support picks the instruction loop at run time; the table loop serves otherwise and can be
 * called by itself.
 */
#include "util/crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace velkora {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  // t[s][i] is the state that byte i leaves after s further zero bytes, so one lookup replaces s +
  // 1 byte steps.
  for (size_t s = 1; s < 8; ++s) {
    for (uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

uint32_t table_update(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // The running CRC covers the first four bytes of the block. The first byte must be the low
    // one, and it takes table 7 because seven bytes follow it.
    word ^= crc;
    crc = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
          kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
          kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hw_update(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c_portable(std::string_view data, uint32_t prev) {
  return ~table_update(~prev, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

uint32_t crc32c(std::string_view data, uint32_t prev) {
#if defined(__x86_64__)
  if (have_sse42()) return ~hw_update(~prev, reinterpret_cast<const uint8_t*>(data.data()), data.size());
#endif
  return crc32c_portable(data, prev);
}

}  // namespace velkora
