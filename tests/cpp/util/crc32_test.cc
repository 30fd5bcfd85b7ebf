#include "util/crc32.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

#include <random>
#include <string>

namespace velkora {
namespace {

// The check value of CRC-32/ISO-HDLC, and zlib's crc32 (the reference the
// stored files were written with) on random lengths, split at random points.
TEST(Crc32, MatchesZlib) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("6789", crc32("12345")), 0xCBF43926u);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(rng() % 5000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const uLong want = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    ASSERT_EQ(crc32(bytes), want) << bytes.size();
    const size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
    ASSERT_EQ(crc32(std::string_view(bytes).substr(cut), crc32(std::string_view(bytes).substr(0, cut))), want);
  }
}

#if defined(__x86_64__)
// Whether XGETBV tells which register states are in use (its ECX = 1 form).
bool reads_in_use() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__builtin_cpu_supports("avx") || !__get_cpuid_count(0xD, 1, &a, &b, &c, &d)) return false;
  return (a & 4) != 0;
}

// The states in use: bit 2 the upper halves of the YMM registers, bit 6
// those of the ZMM registers.
uint64_t states_in_use() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (uint64_t{hi} << 32) | lo;
}

// isa-l's widest kernels leave the upper halves in use; while they are,
// every SSE instruction of the thread is slowed. crc32 clears them.
TEST(Crc32, LeavesNoUpperHalvesInUse) {
  __builtin_cpu_init();
  if (!reads_in_use()) GTEST_SKIP() << "the CPU does not report the register states in use";
  const std::string bytes(size_t{1} << 20, 'x');
  for (size_t len : {size_t{64}, size_t{4096}, bytes.size()}) {
    const uint32_t crc = crc32(std::string_view(bytes).substr(0, len));
    const uint64_t in_use = states_in_use();
    EXPECT_EQ(in_use & ((uint64_t{1} << 2) | (uint64_t{1} << 6)), 0u) << len << " " << crc;
  }
}
#endif

}  // namespace
}  // namespace velkora
