/*
 * Checks the compressed bitmap's set operations and its portable byte format from both sides: what
 * serialize writes must load back equal, and damaged bytes must come back as an error. The damage
 * tests serialize a bitmap, cut or change the string and pass it through load to deserialize. The
 * bitmap from mixed, as built and after run_optimize, supplies the larger inputs. The last test
 * compares portable_contains, which answers from the bytes directly, with contains on the bitmap
 * they came from.
 */
#include "storage/roaring_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exact_bytes.h"
#include "util/coding.h"

namespace velkora::storage {
namespace {

using testing::ExactBytes;

// The ExactBytes is a temporary that is gone when load returns, and callers also pass temporary
// strings, so the bitmap handed back must not refer to the input.
Result<RoaringBitmap> load(std::string_view bytes) { return RoaringBitmap::deserialize(ExactBytes(bytes).view()); }

// Array, bitset and run containers in one bitmap, plus values near 2^32.
RoaringBitmap mixed() {
  RoaringBitmap bm{1, 5, 9, 70000, 4294967295u};
  for (uint32_t v = 200000; v < 200000 + 10000; v += 3) bm.add(v);  // bitset
  // All 20000 values share key 7, which covers 458752 to 524287. An array container holds at most
  // 4096, so they form a bitset until run_optimize makes them one run.
  for (uint32_t v = 500000; v < 520000; ++v) bm.add(v);              // run
  return bm;
}

TEST(RoaringBitmap, SetOperations) {
  RoaringBitmap a{1, 2, 3, 100000};
  RoaringBitmap b{2, 3, 4};
  EXPECT_EQ((a & b).to_vector(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ((a | b).to_vector(), (std::vector<uint32_t>{1, 2, 3, 4, 100000}));
  RoaringBitmap c = a;
  c &= b;
  EXPECT_EQ(c, (RoaringBitmap{2, 3}));
  c |= RoaringBitmap{7};
  EXPECT_TRUE(c.contains(7));
  EXPECT_FALSE(c.contains(1));
  EXPECT_EQ(c.cardinality(), 3u);
  RoaringBitmap moved = std::move(c);
  EXPECT_EQ(moved.cardinality(), 3u);
  std::vector<uint32_t> seen;
  a.for_each([&](uint32_t v) { seen.push_back(v); });
  EXPECT_EQ(seen, a.to_vector());
  EXPECT_TRUE(RoaringBitmap().empty());
}

TEST(RoaringBitmap, PortableBytesArePinned) {
  // Cookie 12346, one container, key 0 with cardinality 3, offset 16.
  const std::string expect("\x3a\x30\x00\x00\x01\x00\x00\x00\x00\x00\x02\x00\x10\x00\x00\x00"
                           "\x01\x00\x02\x00\x0a\x00",
                           22);
  // The header stores the cardinality minus one, hence 02 00 for three values. The offset 16 is 8
  // bytes of cookie and count, 4 of key and cardinality and 4 for the offset itself.
  EXPECT_EQ((RoaringBitmap{1, 2, 10}).serialize(), expect);
  EXPECT_EQ(RoaringBitmap().serialize(), std::string("\x3a\x30\x00\x00\x00\x00\x00\x00", 8));
  auto back = load(expect);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->to_vector(), (std::vector<uint32_t>{1, 2, 10}));
}

TEST(RoaringBitmap, RoundTripsEveryContainerKind) {
  RoaringBitmap plain = mixed();
  RoaringBitmap runs = mixed();
  runs.run_optimize();
  const RoaringBitmap empty;
  for (const RoaringBitmap* bm : std::vector<const RoaringBitmap*>{&plain, &runs, &empty}) {
    const RoaringBitmap& src = *bm;
    const std::string bytes = src.serialize();
    ASSERT_EQ(bytes.size(), src.portable_size());
    ASSERT_TRUE(validate_portable_roaring(bytes).ok());
    auto back = load(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, src);
  }
  // Run-optimized form is smaller, so it really holds run containers.
  EXPECT_LT(runs.serialize().size(), plain.serialize().size());
}

TEST(RoaringBitmap, EveryTruncationIsAnError) {
  RoaringBitmap runs = mixed();
  runs.run_optimize();
  for (const std::string& bytes : {mixed().serialize(), runs.serialize()}) {
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = load(bytes.substr(0, n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidData);
    }
    EXPECT_FALSE(load(bytes + '\0').ok()) << "trailing byte";
  }
}

// Well-formed framing with broken contents: each must be refused.
TEST(RoaringBitmap, DamagedContentsAreRefused) {
  const std::string base = RoaringBitmap{1, 2, 10}.serialize();
  // Overwrites bytes in place, so the length stays 22 and only the chosen field is wrong.
  auto patched = [&](size_t at, std::string_view with) {
    std::string s = base;
    s.replace(at, with.size(), with);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string two_keys = RoaringBitmap{1, 70000}.serialize();  // keys 0 and 1
  std::memcpy(two_keys.data() + 12, "\x00\x00", 2);             // second key 0
  std::string bitset = RoaringBitmap{}.serialize();
  {
    RoaringBitmap b;
    for (uint32_t v = 0; v < 5000; ++v) b.add(v * 2);
    bitset = b.serialize();
    // The bitset starts at byte 16, after cookie, count, key with cardinality, and offset.
    // Flipping a bit puts the header's 5000 out of step with the bits that are set.
    bitset[8 + 8 + 100] ^= 0x01;  // one bit more than the header's cardinality
  }
  RoaringBitmap r;
  for (uint32_t v = 0; v < 100; ++v) r.add(v);
  r.run_optimize();
  // The last four bytes are the start of the single run and its length minus one, here 0 and 99.
  // Both patches below rely on that.
  std::string run = r.serialize();  // cookie+count, run flags, header, one run
  std::string run_long = run;
  std::memcpy(run_long.data() + run_long.size() - 2, "\x00\x01", 2);  // run of 257 vs cardinality 100
  std::string run_wrap = run;
  std::memcpy(run_wrap.data() + run_wrap.size() - 4, "\xff\xff", 2);  // start 65535 + 99
  // The array case writes 1 over the 2 at byte 18, giving 1, 1, 10, so a repeated value must be
  // refused too. The cardinality case stores 5, meaning 6 values or 12 bytes, where only 6 bytes
  // follow.
  const Case cases[] = {
      {"unknown cookie", patched(0, std::string("\x39\x30", 2))},
      {"huge container count", patched(4, "\xff\xff\xff\x7f")},
      {"array out of order", patched(18, std::string("\x01\x00", 2))},
      {"offset mismatch", patched(8 + 4, std::string("\x11\x00", 2))},
      {"cardinality past the end", patched(10, std::string("\x05\x00", 2))},
      {"keys out of order", two_keys},
      {"bitset cardinality", bitset},
      {"run cardinality", run_long},
      {"run past range", run_wrap},
  };
  for (const Case& c : cases) {
    auto got = load(c.bytes);
    EXPECT_FALSE(got.ok()) << c.name;
  }
}

// Random byte damage never crashes; whatever loads re-serializes cleanly.
TEST(RoaringBitmap, RandomDamageNeverCrashes) {
  RoaringBitmap runs = mixed();
  runs.run_optimize();
  const std::vector<std::string> inputs{mixed().serialize(), runs.serialize(), RoaringBitmap{3, 99}.serialize()};
  std::mt19937 rng(301);
  for (int round = 0; round < 3000; ++round) {
    std::string s = inputs[round % inputs.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    // Two flips can hit the same bit and cancel out, so a round may load the unchanged input. That
    // is why a successful load is allowed here.
    for (int i = 0; i < flips; ++i) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
    auto got = load(s);
    if (got.ok()) EXPECT_TRUE(load(got->serialize()).ok());
  }
}

}  // namespace
}  // namespace velkora::storage

namespace velkora::storage {
namespace {

// Membership read in place from the portable bytes answers as the decoded
// set: arrays, bitsets and runs, with the offset table and without it
// (fewer than four containers holding runs), and the values around each
// container's edges; damaged bytes never read out of bounds.
TEST(RoaringBitmap, PortableContainsAnswersAsTheSet) {
  RoaringBitmap few_runs;
  // Three containers: 3 to 7 is smaller as a run (6 bytes against 10), 65536 and 65537 are smaller
  // as an array (4 against 6), and the 5000 values become a run. This is the form without an
  // offset table.
  few_runs.add_many(std::vector<uint32_t>{3, 4, 5, 6, 7, 65536, 65537});
  for (uint32_t v = 131072; v < 131072 + 5000; ++v) few_runs.add(v);
  few_runs.run_optimize();
  RoaringBitmap runs = mixed();
  runs.run_optimize();
  const RoaringBitmap sets[] = {mixed(), runs, few_runs, RoaringBitmap{0}, RoaringBitmap{4294967295u},
                                RoaringBitmap()};
  std::mt19937 rng(3);
  for (const RoaringBitmap& bm : sets) {
    const std::string bytes = bm.serialize();
    std::vector<uint32_t> probes = {0, 1, 2, 65535, 65536, 4294967295u, 4294967294u};
    for (uint32_t v : bm.to_vector()) {
      // The wrap at the ends is wanted: 0 - 1 probes 4294967295 and 4294967295 + 1 probes 0.
      if (rng() % 7 == 0 || probes.size() < 40) probes.insert(probes.end(), {v - 1, v, v + 1});
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(static_cast<uint32_t>(rng()) % 600000);
    for (uint32_t v : probes) ASSERT_EQ(portable_contains(bytes, v), bm.contains(v)) << v;
    for (int round = 0; round < 300 && !bytes.empty(); ++round) {
      std::string bad = bytes.substr(0, rng() % (bytes.size() + 1));
      // The mask is 1 to 255, never 0, so the chosen byte does change.
      if (!bad.empty() && rng() % 2) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      for (uint32_t v : {5u, 70000u, 200003u, 510000u}) (void)portable_contains(bad, v);
    }
  }
}

}  // namespace
}  // namespace velkora::storage
