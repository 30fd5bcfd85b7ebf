/*
 * Checks the per-block checksums of a payload file, fed in through add(), and the encoded file
 * that carries them. One test compares each sum with a CRC-32 taken over the same block, before
 * and after encode() and decode(). The other damages one encoded file in several ways and expects
 * decode() to tell the causes apart.
 */
#include "engine/payload_sums.h"

#include <gtest/gtest.h>

#include <string>

#include "util/crc32.h"

namespace velkora::engine {
namespace {

constexpr uint64_t kSumsBlock = PayloadSums::kBlockSize;

// The i / 977 term makes blocks differ: 65536 * 31 is a multiple of 256, so i * 31 alone would
// repeat the same bytes in each block and a mixed-up block would go unnoticed.
std::string sums_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 977);
  return s;
}

// Fed in pieces that straddle block boundaries, the sums are those of each
// block, and they read back from the file as written.
TEST(PayloadSumsTest, BlockChecksumsRoundTrip) {
  for (const size_t len : {size_t{0}, size_t{1}, size_t{kSumsBlock}, size_t{kSumsBlock + 1}, size_t{3 * kSumsBlock - 5}}) {
    const std::string file = sums_pattern(len);
    PayloadSums sums;
    for (size_t at = 0; at < len; at += 40'000) sums.add(std::string_view(file).substr(at, 40'000));
    // Rounds up: 0 bytes give 0 blocks, 65536 give 1 and 65537 give 2.
    const size_t blocks = (len + kSumsBlock - 1) / kSumsBlock;
    ASSERT_EQ(sums.block_count(), blocks) << len;
    EXPECT_EQ(sums.covered(), len);
    auto back = PayloadSums::decode(sums.encode());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->covered(), len);
    for (size_t n = 0; n < blocks; ++n) {
      const uint32_t want = crc32(std::string_view(file).substr(n * kSumsBlock, kSumsBlock));
      EXPECT_EQ(sums.block_crc(n), want) << len << " block " << n;
      EXPECT_EQ(back->block_crc(n), want) << len << " block " << n;
    }
    EXPECT_EQ(back->block_crc(blocks), std::nullopt);
    EXPECT_EQ(sums.encode().size(), 24 + 4 * blocks);
  }
}

TEST(PayloadSumsTest, DamagedFilesAreRefused) {
  PayloadSums sums;
  sums.add(sums_pattern(2 * kSumsBlock + 10));
  const std::string good = sums.encode();
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Offset 22 leaves the magic and the version intact, so decode() gets as far as the checksum.
  std::string flipped = good;
  flipped[22] ^= 1;
  std::string version = good;
  version[4] = 2;
  // 131082 is 2 * 65536 + 10, three blocks, so the whole file is 24 + 4 * 3 = 36 bytes; 32 and 40
  // are refused for their length.
  const Case cases[] = {
      {"empty", "", "payloads.crc: not a block checksum file"},
      {"another magic", "XLPC" + good.substr(4), "payloads.crc: not a block checksum file"},
      {"a newer version", version, "payloads.crc: format version 2 is not known"},
      {"a flipped sum", flipped, "payloads.crc: checksum mismatch; the file is damaged"},
      {"cut short", good.substr(0, good.size() - 4),
       "payloads.crc: length does not match the 131082 bytes it covers"},
      {"grown", good + "abcd", "payloads.crc: length does not match the 131082 bytes it covers"},
  };
  for (const Case& c : cases) {
    auto r = PayloadSums::decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace velkora::engine
