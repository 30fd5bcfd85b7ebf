#include "text_index/gin.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "text_index/trigram.h"
#include "util/interrupt.h"

namespace velkora::text_index {
namespace {

using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Ids = std::vector<uint64_t>;

GINIndex sample() {
  return GINIndex::build(Docs{{1, "abc def"}, {2, "x abc"}, {3, "xabcx"}, {4, "ab"}, {5, "zzz"}}, "t");
}

TEST(GinTest, CandidatesHoldEveryPatternTrigram) {
  const GINIndex gin = sample();
  EXPECT_EQ(gin.ids(), (Ids{1, 2, 3, 5}));  // "ab" has no trigram
  EXPECT_EQ(gin.doc_count(), 4u);
  struct Case {
    std::string pattern;
    std::optional<size_t> limit;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt, {1, 2, 3}},  // an unanchored piece also finds 'xabcx'
      {"%ABC%", std::nullopt, {1, 2, 3}},
      {"ab%cdef", std::nullopt, {}},
      {"%c d%", std::nullopt, {1}},
      {"%bcx%", std::nullopt, {3}},
      {"%qqq%", std::nullopt, {}},
      {"%abc%", 2, {1, 2}},
      {"%abc%", 0, {}},
      {"%abc%", 99, {1, 2, 3}},
      // No trigram: every document, in ordinal order, never the short text.
      {"%ab%", std::nullopt, {1, 2, 3, 5}},
      {"a", 2, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(gin.ilike(c.pattern, c.limit), c.want) << c.pattern;
}

TEST(GinTest, AnIdIndexedTwiceIsListedOnce) {
  // Built twice: one ordinal holding both texts, two documents counted.
  GINIndex gin = GINIndex::build(Docs{{7, "hello"}, {8, "other"}, {7, "world"}}, "t");
  EXPECT_EQ(gin.ids(), (Ids{7, 8}));
  EXPECT_EQ(gin.doc_count(), 3u);
  EXPECT_EQ(gin.ilike("%world%", std::nullopt), (Ids{7}));
  EXPECT_EQ(gin.ilike("%hello%", std::nullopt), (Ids{7}));
  // Inserted again: a second ordinal, still one id in the answers.
  gin.insert_doc(8, "hello again");
  gin.insert_doc(8, "hello");
  EXPECT_EQ(gin.ids(), (Ids{7, 8, 8, 8}));
  EXPECT_EQ(gin.ilike("%hello%", std::nullopt), (Ids{7, 8}));
  EXPECT_EQ(gin.ilike("%", std::nullopt), (Ids{7, 8}));
  EXPECT_EQ(gin.ilike("%hello%", 1), (Ids{7}));
  gin.insert_doc(9, "hi");  // no trigram: nothing changes
  EXPECT_EQ(gin.ids().size(), 4u);
}

TEST(GinTest, RecordRoundTripsWhateverThePostingOrder) {
  GINIndex gin = sample();
  gin.insert_doc(6, "\xC3\x89t\xC3\xA9 abc");
  std::string bytes;
  ASSERT_TRUE(gin.write_binary(&bytes, kGinRecordVersion).ok());
  bytes += "tail";
  ByteReader in(bytes);
  auto read = GINIndex::read_binary(in, kGinRecordVersion);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(in.remaining(), 4u);
  const auto& [name, back] = read.value();
  EXPECT_EQ(name, "t");
  EXPECT_EQ(back.field(), "t");
  EXPECT_EQ(back.ids(), gin.ids());
  EXPECT_EQ(back.doc_count(), gin.ids().size());
  ASSERT_EQ(back.postings().size(), gin.postings().size());
  for (const auto& [key, bm] : gin.postings()) {
    auto it = back.postings().find(key);
    ASSERT_NE(it, back.postings().end());
    EXPECT_TRUE(it->second == bm);
  }
  EXPECT_EQ(back.ilike("%ÉTÉ%", std::nullopt), (Ids{6}));

  // The layout's fixed head: name length, name, version, id count, first id.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x01\x00t", 3));
  EXPECT_EQ(load_u32(bytes.data() + 3), 2u);
  EXPECT_EQ(load_u64(bytes.data() + 7), 5u);
  EXPECT_EQ(load_u64(bytes.data() + 15), 1u);
}

int g_asked = 0;
int g_stop_at = INT_MAX;
bool ask() { return ++g_asked >= g_stop_at; }

// A record of a few keys that many documents share is written with polls
// all along (ids put in order, each key's documents renumbered in slices),
// not once per key: the check is asked many times, a stop at any of its
// questions fails the write, and a write that is not stopped gives the
// bytes of one that is not watched.
TEST(GinTest, AWriteOfFewLargeKeysPollsAllAlong) {
  Docs docs;
  for (uint64_t i = 0; i < 200000; ++i) docs.emplace_back(i * 2654435761u % 1000003 + i * 1000003, "aaaa");
  GINIndex gin = GINIndex::build(docs, "t");
  // Unused ordinals: the written record is renumbered.
  for (size_t i = 0; i < docs.size(); i += 3) gin.update_doc(docs[i].first, "aaaa", std::nullopt);
  std::string plain;
  ASSERT_TRUE(gin.write_binary(&plain, kGinRecordVersion).ok());
  g_asked = 0;
  g_stop_at = INT_MAX;
  std::string watched;
  {
    interrupt::Scope scope(&ask, /*gap_ms=*/0);
    ASSERT_TRUE(gin.write_binary(&watched, kGinRecordVersion).ok());
  }
  EXPECT_TRUE(watched == plain);
  const int asked = g_asked;
  EXPECT_GE(asked, 50);
  for (const int k : {1, asked / 2, asked}) {
    g_asked = 0;
    g_stop_at = k;
    std::string out;
    interrupt::Scope scope(&ask, 0);
    EXPECT_FALSE(gin.write_binary(&out, kGinRecordVersion).ok()) << k;
  }
}

TEST(GinTest, DamagedRecordsAreRefused) {
  std::string bytes;
  ASSERT_TRUE(sample().write_binary(&bytes, kGinRecordVersion).ok());
  auto read = [](std::string_view b, uint32_t expected = kGinRecordVersion) {
    ByteReader in(b);
    return GINIndex::read_binary(in, expected);
  };
  // Cut anywhere, even inside the last bitmap.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = read(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind, ErrorKind::kUnexpectedEof) << n;
  }
  auto wrong_version = read(bytes, 3);
  ASSERT_FALSE(wrong_version.ok());
  EXPECT_EQ(wrong_version.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(wrong_version.error().message, "gin.bin version 2 != expected 3");

  std::string bad_name = bytes;
  bad_name[2] = '\xFF';
  auto r = read(bad_name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kInvalidData);

  // An id count no remaining bytes can hold is refused before any reservation.
  std::string huge = bytes;
  const uint64_t count = UINT64_MAX / 2;
  std::memcpy(huge.data() + 7, &count, 8);
  r = read(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kUnexpectedEof);

  // The first bitmap's cookie damaged.
  std::string bad_bitmap = bytes;
  const size_t first_posting = 7 + 8 + 4 * 8 + 4;
  bad_bitmap[first_posting + 8] ^= 0x5A;
  r = read(bad_bitmap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kInvalidData);

  GINIndex long_name = GINIndex::build(Docs{}, std::string(65536, 'f'));
  std::string out;
  EXPECT_FALSE(long_name.write_binary(&out, kGinRecordVersion).ok());
}

}  // namespace
}  // namespace velkora::text_index
