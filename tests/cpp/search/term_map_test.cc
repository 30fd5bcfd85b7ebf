/*
 * Checks the byte format and the lookups of term maps. TermMapBuilder takes keys in ascending
 * order and finish returns the image; TermMap::open checks the frame of such an image, after which
 * get, for_each and stream_fuzzy walk its nodes. The expected answers come from pinned bytes, from
 * the std::map that fed the builder, and for fuzzy streams from a plain edit distance over
 * code_points. The random tests use fixed seeds, so a failing round repeats.
 */
#include "search/term_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exact_bytes.h"
#include "search/levenshtein.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace velkora::search {
namespace {

using testing::ExactBytes;

// std::map iterates in byte order, with bytes compared as unsigned, which is the strictly
// ascending order insert demands; a key such as 0xff therefore comes after the ASCII ones.
std::string build(const std::map<std::string, uint64_t>& keys) {
  TermMapBuilder b;
  for (const auto& [k, v] : keys) EXPECT_TRUE(b.insert(k, v).ok()) << k;
  return b.finish();
}

std::vector<std::pair<std::string, uint64_t>> all(const TermMap& m) {
  std::vector<std::pair<std::string, uint64_t>> out;
  EXPECT_TRUE(m.for_each([&](std::string_view k, uint64_t v) { out.emplace_back(std::string(k), v); }));
  return out;
}

// The explicit length is needed because the literal holds zero bytes, at which a plain C string
// would end.
const std::string kEmptyMap(
    "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x12\x00\x00\x00\x00\x00\x00\x00\x54\x6b\x2d\x0f",
    39);

// 'cat' -> 0 and 'cats' -> 10: one general final node (output 10 on 's'),
// then three next-node forms on the common inputs 't', 'a', 'c'.
const std::string kCatMap(
    "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x73\x11\x41\xc1\xc5\xca\x02"
    "\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00\xc0\x06\xd2\xf2",
    45);

TEST(TermMap, PinnedBytesRoundTrip) {
  EXPECT_EQ(build({}), kEmptyMap);
  EXPECT_EQ(build({{"cat", 0}, {"cats", 10}}), kCatMap);

  const ExactBytes empty(kEmptyMap);
  auto e = TermMap::open(empty.view());
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(e->key_count(), 0u);
  for (const char* k : {"", "a", "cat"}) EXPECT_FALSE(e->get(k).has_value()) << k;
  EXPECT_TRUE(all(*e).empty());

  const ExactBytes cat(kCatMap);
  auto m = TermMap::open(cat.view());
  ASSERT_TRUE(m.ok()) << m.error().message;
  // get returns an optional, so a stored value of 0 is told apart from a missing key.
  EXPECT_EQ(m->get("cat"), 0u);
  EXPECT_EQ(m->get("cats"), 10u);
  for (const char* k : {"", "c", "ca", "catsx", "cau", "dog"}) EXPECT_FALSE(m->get(k).has_value()) << k;
  EXPECT_EQ(all(*m), (std::vector<std::pair<std::string, uint64_t>>{{"cat", 0}, {"cats", 10}}));
}

// A root with n one-byte keys of value 0: deltas (all 0), inputs, the
// 256-byte index above 32 transitions, sizes, a count byte when n is 0 or
// above 63, and the state byte.
TEST(TermMap, WideNodeLayout) {
  struct Case {
    int n;
    bool index;
    int count_byte;  // -1: none
    uint8_t state;
  };
  // The counts sit on both sides of each layout change: 32 and 33 for the index, 63 and 64 for the
  // count byte. 256 does not fit in a byte and is written as 1, which is free because a count of 1
  // never needs the count byte.
  const Case cases[] = {{2, false, -1, 2},    {32, false, -1, 32}, {33, true, -1, 33},
                        {63, true, -1, 63},   {64, true, 64, 0},   {255, true, 255, 0},
                        {256, true, 1, 0}};
  for (const Case& c : cases) {
    std::map<std::string, uint64_t> keys;
    for (int b = 0; b < c.n; ++b) keys[std::string(1, static_cast<char>(b))] = 0;
    const std::string img = build(keys);
    // For n = 64 this is 128 + 256 + 1 + 1 + 1 = 387 bytes.
    const size_t node = 2 * c.n + (c.index ? 256 : 0) + 1 + (c.count_byte >= 0 ? 1 : 0) + 1;
    // 16 bytes of header come before the root and 20 bytes after it: key count, root address and
    // checksum. The targets of the transitions take no bytes, as a final node without output or
    // transitions is just address 0.
    ASSERT_EQ(img.size(), 16 + node + 20) << c.n;
    const size_t state_at = 16 + node - 1;
    EXPECT_EQ(static_cast<uint8_t>(img[state_at]), c.state) << c.n;
    if (c.count_byte >= 0) EXPECT_EQ(static_cast<uint8_t>(img[state_at - 1]), c.count_byte) << c.n;
    // A node is addressed by its state byte, the last of its bytes; the root address is the u64
    // just before the 4-byte checksum.
    EXPECT_EQ(load_u64(img.data() + img.size() - 12), state_at) << c.n;
    auto m = TermMap::open(img);
    ASSERT_TRUE(m.ok());
    for (const auto& [k, v] : keys) ASSERT_EQ(m->get(k), 0u) << c.n;
    // The byte n is the first one that is no key. For n = 256 the cast wraps to 0, which is a key,
    // so that case is exempt.
    EXPECT_FALSE(m->get(std::string(1, static_cast<char>(c.n))).has_value() && c.n < 256);
    EXPECT_EQ(all(*m).size(), keys.size());
  }
}

// Draws 0 to max_len - 1 pieces, so the empty key can occur and the length in bytes can exceed
// max_len. alphabet must lie between 1 and 10, the size of kPieces; a small one makes shared
// prefixes frequent.
std::string random_key(std::mt19937& rng, int alphabet, int max_len) {
  static const char* kPieces[] = {"a", "b", "c", "t", "e", "Z", "\xc3\xa9", "\xe4\xb8\xad", "\xff", "0"};
  std::string k;
  const int len = static_cast<int>(rng() % max_len);
  for (int i = 0; i < len; ++i) k += kPieces[rng() % alphabet];
  return k;
}

// Random key sets of every shape: shared prefixes and suffixes, large and
// small values, keys that are prefixes of others, the empty key.
TEST(TermMap, RandomKeySetsRoundTrip) {
  std::mt19937 rng(301);
  for (int round = 0; round < 60; ++round) {
    std::map<std::string, uint64_t> keys;
    const int n = 1 + static_cast<int>(rng() % 400);
    const int alphabet = 2 + round % 9;
    for (int i = 0; i < n; ++i) {
      const uint64_t v = round % 3 == 0 ? rng() % 4 : (uint64_t{rng()} << (rng() % 33));
      keys[random_key(rng, alphabet, 12)] = v;
    }
    const std::string img = build(keys);
    const ExactBytes exact(img);
    auto m = TermMap::open(exact.view());
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->key_count(), keys.size());
    for (const auto& [k, v] : keys) ASSERT_EQ(m->get(k), v) << round << " " << k;
    EXPECT_EQ(all(*m), (std::vector<std::pair<std::string, uint64_t>>(keys.begin(), keys.end())));
    for (int i = 0; i < 200; ++i) {
      const std::string probe = random_key(rng, alphabet, 14);
      auto it = keys.find(probe);
      ASSERT_EQ(m->get(probe), it == keys.end() ? std::nullopt : std::optional<uint64_t>(it->second)) << probe;
    }
  }
}

TEST(TermMap, BuilderRefusesKeysOutOfOrder) {
  TermMapBuilder b;
  ASSERT_TRUE(b.insert("bb", 1).ok());
  EXPECT_EQ(b.insert("bb", 2).error().kind, ErrorKind::kInvalidInput);
  EXPECT_FALSE(b.insert("ba", 2).ok());
  EXPECT_FALSE(b.insert("b", 2).ok());
  EXPECT_TRUE(b.insert("bba", 2).ok());
}

// Older versions carry no checksum; a root of 0 only fits a 36-byte
// version-3 map.
TEST(TermMap, FrameChecks) {
  const std::string img = build({{"cat", 0}, {"cats", 10}, {"dog", 7}});
  // Cutting the 4 checksum bytes and setting the version byte to 2 gives a valid older map, as the
  // nodes and the rest of the frame are the same.
  std::string v2 = img.substr(0, img.size() - 4);
  v2[0] = 2;
  auto old = TermMap::open(v2);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->get("dog"), 7u);

  std::string only_empty(16, '\0');
  only_empty[0] = 3;
  put_u64(&only_empty, 1);
  put_u64(&only_empty, 0);
  // The checksum is computed before it is appended and so covers the 32 bytes ahead of it.
  put_u32(&only_empty, mask_crc(crc32c(only_empty)));
  ASSERT_EQ(only_empty.size(), 36u);
  auto root0 = TermMap::open(only_empty);
  ASSERT_TRUE(root0.ok());
  EXPECT_EQ(root0->get(""), 0u);
  EXPECT_FALSE(root0->get("a").has_value());

  std::string bad_version = img;
  bad_version[0] = 4;
  // The damage goes into the version-2 image because it has no checksum, so the refusal has to
  // come from the root check.
  std::string bad_root = v2;
  std::memset(bad_root.data() + bad_root.size() - 8, 0, 8);  // root 0 in a longer map
  for (const std::string& s : {img.substr(0, 35), bad_version, bad_root}) EXPECT_FALSE(TermMap::open(s).ok());
}

// Any flipped byte fails the checksum; with the check skipped, damaged maps
// are walked without reading outside their bytes and every walk ends.
TEST(TermMap, DamageIsCaught) {
  std::map<std::string, uint64_t> keys;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) keys[random_key(rng, 10, 8)] = rng() % 100000;
  const std::string img = build(keys);
  auto aut = LevenshteinAutomaton::build("cat", 2);
  ASSERT_TRUE(aut.has_value());
  for (size_t pos = 0; pos < img.size(); ++pos) {
    std::string bad = img;
    // Flips one bit, a different one from byte to byte. At position 0 this turns version 3 into
    // version 2, which has no checksum, so there the refusal has to come from another check.
    bad[pos] ^= static_cast<char>(1u << (pos % 8));
    const ExactBytes exact(bad);
    EXPECT_FALSE(TermMap::open(exact.view()).ok()) << pos;
    auto m = TermMap::open(exact.view(), /*verify_checksum=*/false);
    if (!m.ok()) continue;
    size_t n = 0;
    (void)m->for_each([&](std::string_view, uint64_t) { ++n; });
    (void)m->stream_fuzzy(*aut, [&](std::string_view, uint64_t) { ++n; });
    for (const auto& [k, v] : keys) (void)m->get(k);
  }
}

// A text's characters as the automaton counts them (an invalid byte is one).
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b >= 0x80 && b < 0xC2) len = 1;
    if (b > 0xF4) len = 1;
    if (i + len > s.size()) len = 1;
    uint32_t cp = len == 1 && b >= 0x80 ? LevenshteinAutomaton::invalid_byte_char(b) : 0;
    if (cp == 0) cp = static_cast<uint32_t>(std::hash<std::string_view>{}(s.substr(i, len)));
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Plain dynamic-programming edit distance over code points, the oracle;
// `row` is scratch space, reused between calls.
size_t edit_distance(const std::vector<uint32_t>& x, const std::vector<uint32_t>& y, std::vector<size_t>& row) {
  row.resize(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // diag keeps the previous row's entry at j - 1, which the loop has already overwritten in row.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      // The three choices are dropping a character of x, adding one of y, or substituting, which
      // is free on a match. A swap costs two: for at and ta the rows are 0 1 2, then 1 1 1, then 2
      // 1 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Streaming through the automaton gives exactly the keys a brute-force scan
// finds, in ascending order with their values, for distances 0 to 2 and
// multi-byte characters; an invalid byte is one character.
TEST(TermMap, FuzzyStreamEqualsBruteForce) {
  std::mt19937 rng(5);
  std::map<std::string, uint64_t> keys;
  for (int i = 0; i < 3000; ++i) keys[random_key(rng, 10, 7)] = i;
  const std::string img = build(keys);
  auto m = TermMap::open(img);
  ASSERT_TRUE(m.ok());
  std::vector<std::vector<uint32_t>> key_points;
  // Filled in map order, so that the index i below stays in step with the iteration over keys.
  for (const auto& [k, v] : keys) key_points.push_back(code_points(k));
  std::vector<size_t> row;
  for (int q = 0; q < 1500; ++q) {
    const std::string query = random_key(rng, 10, 7);
    const uint32_t d = q % 3;
    auto aut = LevenshteinAutomaton::build(query, d);
    ASSERT_TRUE(aut.has_value());
    std::vector<std::pair<std::string, uint64_t>> got, want;
    ASSERT_TRUE(m->stream_fuzzy(*aut, [&](std::string_view k, uint64_t v) { got.emplace_back(std::string(k), v); }));
    const std::vector<uint32_t> query_points = code_points(query);
    size_t i = 0;
    for (const auto& [k, v] : keys) {
      if (edit_distance(query_points, key_points[i++], row) <= d) want.emplace_back(k, v);
    }
    ASSERT_EQ(got, want) << "query " << query << " distance " << d;
  }
}

TEST(LevenshteinAutomaton, StateCap) {
  EXPECT_TRUE(LevenshteinAutomaton::build(std::string(40, 'a') + "bcdefghij", 2).has_value());
  std::string long_query;
  for (int i = 0; i < 3000; ++i) long_query += static_cast<char>('a' + i % 26);
  EXPECT_FALSE(LevenshteinAutomaton::build(long_query, 2).has_value());
  // The third argument is the cap: even this short query needs more than 5 states.
  auto small = LevenshteinAutomaton::build("abcdef", 1, 5);
  EXPECT_FALSE(small.has_value());
}

}  // namespace
}  // namespace velkora::search
