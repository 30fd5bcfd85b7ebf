/*
 * Checks the integer coding that keeps two-bit width codes in a control string and the value bytes
 * in a separate data string. encode produces both parts for the tests, and the decoding tests run
 * once with the processor's shuffles and once with the portable loop, chosen by a process-wide
 * switch. Decoding must give back the values or their running sums, report how many data bytes it
 * used, and refuse input that is too short for the count.
 */
#include "storage/stream_vbyte.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exact_bytes.h"

namespace velkora::storage {
namespace {

using testing::ExactBytes;

struct Encoded {
  std::string control;
  std::string data;
};

Encoded encode(const std::vector<uint64_t>& values) {
  Encoded e;
  svb_encode(values, &e.control, &e.data);
  return e;
}

TEST(StreamVbyte, WidthCodes) {
  struct Case {
    uint64_t value;
    uint8_t code;
    size_t width;
  };
  const Case cases[] = {
      {0, 0, 1},          {255, 0, 1},          {256, 1, 2},           {65535, 1, 2},
      {65536, 2, 4},      {0xFFFFFFFF, 2, 4},   {1ULL << 32, 3, 8},    {~0ULL, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Encoded e = encode({c.value});
    ASSERT_EQ(e.control.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(e.control[0]), c.code);
    EXPECT_EQ(e.data.size(), c.width);
  }
}

TEST(StreamVbyte, GroupLayout) {
  // The first value of a group takes the lowest two bits; data is little-endian, no padding.
  const Encoded e = encode({1, 256, 65536, 1ULL << 32});
  // The codes 0, 1, 2 and 3, from the lowest bits up, give 0 + 4 + 32 + 192 = 0xE4.
  EXPECT_EQ(e.control, "\xE4");
  EXPECT_EQ(e.data, std::string("\x01" "\x00\x01" "\x00\x00\x01\x00" "\x00\x00\x00\x00\x01\x00\x00\x00", 15));

  // Unused slots of the last control byte stay zero.
  const Encoded five = encode({~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL});
  EXPECT_EQ(five.control, "\xFF\x03");
  EXPECT_EQ(five.data.size(), 40u);

  // Encoding appends to what the buffers hold.
  Encoded appended{"c", "d"};
  svb_encode(std::vector<uint64_t>{300}, &appended.control, &appended.data);
  EXPECT_EQ(appended.control, "c\x01");
  EXPECT_EQ(appended.data, "d\x2C\x01");

  EXPECT_EQ(encode({}).control, "");
}

std::vector<uint64_t> random_values(size_t k, std::mt19937_64* rng) {
  std::vector<uint64_t> v(k);
  for (auto& x : v) {
    const unsigned bits = std::uniform_int_distribution<unsigned>(0, 64)(*rng);
    // Zero bits is a case of its own because shifting a 64-bit value by 64 is undefined. Picking
    // the bit length first makes all four widths common; plain 64-bit numbers would nearly all
    // take 8 bytes.
    x = bits == 0 ? 0 : (*rng)() >> (64 - bits);
  }
  return v;
}

// Decoding, with the processor's shuffles and with the portable loop.
class StreamVbyteDecode : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { svb_set_simd_for_testing(GetParam()); }
  // The switch outlives the test, so it goes back to true for whatever runs next in the process.
  void TearDown() override { svb_set_simd_for_testing(true); }
};

INSTANTIATE_TEST_SUITE_P(Simd, StreamVbyteDecode, ::testing::Bool());

TEST_P(StreamVbyteDecode, RoundTripFromExactBuffers) {
  std::mt19937_64 rng(301);
  for (size_t k : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1000, 4099}) {
    SCOPED_TRACE(k);
    const std::vector<uint64_t> values = random_values(k, &rng);
    const Encoded e = encode(values);
    ASSERT_EQ(e.control.size(), svb_control_len(k));
    const ExactBytes control(e.control), data(e.data);

    std::vector<uint64_t> out(k + 1, 7);
    const std::optional<size_t> used = svb_decode(control.view(), data.view(), k, out.data());
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, e.data.size());
    EXPECT_EQ(std::vector<uint64_t>(out.begin(), out.begin() + k), values);
    EXPECT_EQ(out[k], 7u);  // nothing written past k

    // The delta form yields the running sums, from the given base.
    std::vector<uint64_t> sums(k);
    // Both decoders must report the same number of data bytes, since the widths do not depend on
    // the base.
    ASSERT_EQ(svb_decode_delta(control.view(), data.view(), k, 5, sums.data()), used);
    uint64_t acc = 5;
    for (size_t j = 0; j < k; ++j) {
      acc += values[j];
      ASSERT_EQ(sums[j], acc) << j;
    }
  }
}

TEST_P(StreamVbyteDecode, IgnoresTrailingBytesAndWrapsDeltas) {
  const Encoded e = encode({~0ULL, 2});
  const std::string data = e.data + "trailing";
  uint64_t out[2];
  // The 9 bytes are 8 for the first value and 1 for the second; the trailing text is not counted.
  // The second sum, 2^64 - 1 + 2, wraps to 1.
  EXPECT_EQ(svb_decode_delta(e.control, data, 2, 0, out), std::optional<size_t>(9));
  EXPECT_EQ(out[0], ~0ULL);
  EXPECT_EQ(out[1], 1u);
}

TEST_P(StreamVbyteDecode, RefusesShortInputWithoutReadingPastIt) {
  std::mt19937_64 rng(7);
  for (size_t k : {1, 4, 5, 37, 200}) {
    SCOPED_TRACE(k);
    const std::vector<uint64_t> values = random_values(k, &rng);
    const Encoded e = encode(values);
    std::vector<uint64_t> out(k);
    // Every shorter data part ends inside some value.
    for (size_t cut = 0; cut < e.data.size(); ++cut) {
      const ExactBytes control(e.control), data(e.data.substr(0, cut));
      EXPECT_FALSE(svb_decode(control.view(), data.view(), k, out.data()).has_value()) << cut;
    }
    // For k = 1 this leaves no control byte at all; for k = 5 it leaves one, which describes only
    // four values.
    const ExactBytes short_control(e.control.substr(0, e.control.size() - 1)), data(e.data);
    EXPECT_FALSE(svb_decode(short_control.view(), data.view(), k, out.data()).has_value());
  }
  // A count far beyond the control bytes is refused before anything is read.
  uint64_t out[1];
  // Rounding up as (k + 3) / 4 would wrap to 0 control bytes for this count and let it through, so
  // the check has to hold without that overflow.
  EXPECT_FALSE(svb_decode(std::string_view("\0", 1), std::string_view("\0", 1), ~size_t{0}, out).has_value());
}

}  // namespace
}  // namespace velkora::storage
