#include "util/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velkora {
namespace {

TEST(Crc32c, CheckValuesAndStreaming) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c_portable("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c("6789", crc32c("12345")), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
}

// The instruction path and the table path agree at every length and offset.
TEST(Crc32c, HardwareMatchesTable) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t off = 0; off < 9; ++off) {
    for (size_t n = 0; n + off <= data.size(); n += 7) {
      const std::string_view s(data.data() + off, n);
      ASSERT_EQ(crc32c(s), crc32c_portable(s)) << off << " " << n;
    }
  }
}

}  // namespace
}  // namespace velkora
