/*
 * Checks the hash, checksum and integer codings on fixed values, round trips and refused input,
 * each test on data of its own.
 */
#include <gtest/gtest.h>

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
  // The checksum of the first piece seeds the second, so split input matches the single pass
  // above.
  EXPECT_EQ(crc32("6789", crc32("12345")), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

TEST(Coding, VarintRoundTripAndRefusals) {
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
  // Both bytes have the continuation bit set, so the input ends before the number does.
  std::string_view truncated("\x80\x80", 2);
  EXPECT_FALSE(get_varint(&truncated).has_value());
  // Ten continuing bytes already exceed what 64 bits can need, so the closing eleventh byte must
  // not rescue the number.
  std::string too_long(10, '\xFF');
  too_long.push_back('\x01');
  std::string_view tl = too_long;
  EXPECT_FALSE(get_varint(&tl).has_value());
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
  // The failed wide read consumes nothing, which lets the same four bytes still be read as a u32.
  EXPECT_FALSE(r.u64().has_value());
  EXPECT_EQ(r.pos(), 0u);
  EXPECT_EQ(*r.u32(), 7u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8().has_value());
}

}  // namespace
}  // namespace velkora
