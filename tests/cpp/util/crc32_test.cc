#include "util/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
}  // namespace velkora
