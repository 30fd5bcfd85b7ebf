/*
 * Pins a hash and a checksum to fixed values and takes the integer codings to their limits.
 * Numbers are written into a string and read back through a shrinking view, a position or a
 * reader; refused reads must give no value, and several checks also require the input to stay
 * unconsumed. Each test builds its own input, so order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/coding.h"
#include "util/crc32.h"
#include "util/seahash.h"

namespace velkora {
namespace {

TEST(SeaHash, KnownValues) {
  EXPECT_EQ(seahash("users"), 566652594672454343ULL);
}

TEST(Crc32, CheckValueAndStreaming) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // The second argument is the checksum of the bytes before, so feeding 12345 and then 6789 must
  // equal one pass over 123456789.
  EXPECT_EQ(crc32("6789", crc32("12345")), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

TEST(Coding, VarintRoundTripAndRefusals) {
  // A byte carries seven value bits: 127 fits in one, 128 needs two, and the all-ones value needs
  // ten.
  for (uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, 1ULL << 35, ~0ULL}) {
    std::string buf;
    put_varint(&buf, v);
    EXPECT_EQ(buf.size(), varint_length(v));
    std::string_view in = buf;
    auto got = get_varint(&in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
    EXPECT_TRUE(in.empty());
  }
  std::string_view truncated("\x80\x80", 2);
  EXPECT_FALSE(get_varint(&truncated).has_value());
  std::string too_long(10, '\xFF');
  too_long.push_back('\x01');
  std::string_view tl = too_long;
  EXPECT_FALSE(get_varint(&tl).has_value());
}

// The tenth byte gives only bit 63; its other value bits are ignored.
TEST(Coding, VarintTenthByte) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // Nine bytes of seven bits fill bits 0 to 62, which leaves bit 63 for the tenth.
  const std::string nine_ff(9, '\xFF'), nine_80(9, '\x80');
  const Case cases[] = {
      {nine_ff + '\x01', ~0ULL},
      {nine_ff + '\x7F', ~0ULL},
      {nine_80 + '\x02', 0},
      {nine_80 + '\x03', 1ULL << 63},
      {nine_80 + "\x81\x00", std::nullopt},  // the tenth byte may not continue
      {nine_80, std::nullopt},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(get_varint(c.in, &pos), c.want);
    EXPECT_EQ(pos, c.want ? 10u : 0u);
    std::string_view in = c.in;
    EXPECT_EQ(get_varint(&in), c.want);
    EXPECT_EQ(in.size(), c.want ? c.in.size() - 10 : c.in.size());
  }
  size_t past_end = 3;
  EXPECT_FALSE(get_varint("\x01", &past_end).has_value());
  EXPECT_EQ(past_end, 3u);
}

TEST(Coding, Zigzag) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
}

TEST(Coding, ByteReaderStopsAtEnd) {
  std::string buf;
  put_u32(&buf, 7);
  ByteReader r(buf);
  // Four bytes cannot fill a u64; the refusal must leave the position at 0, or the u32 read below
  // would miss the 7.
  EXPECT_FALSE(r.u64().has_value());
  EXPECT_EQ(r.pos(), 0u);
  EXPECT_EQ(*r.u32(), 7u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8().has_value());
}

}  // namespace
}  // namespace velkora
