// A GIN index kept current document by document answers as one built
// afresh from the same documents, and undoes what it recorded exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "text_index/gin.h"
#include "util/coding.h"

namespace velkora::text_index {
namespace {

using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Ids = std::vector<uint64_t>;

// Texts drawn from few pieces, so that documents share and lose trigrams;
// "ab" and "" yield none, "ΣΑΣ" lower-cases to other characters.
std::string random_text(std::mt19937& rng) {
  static const char* kPieces[] = {"abc", "bcd", "xyz", "ab", "", "hello", "world", "ÉTÉ", "ΣΑΣ", "zzz", "b c"};
  std::string out;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (!out.empty() && rng() % 2) out += ' ';
    out += kPieces[rng() % std::size(kPieces)];
  }
  return out;
}

Ids sorted_ids(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> kPatterns = {"abc", "%bcd%", "%c b%", "xyz%", "%hello world%", "%été%", "%σας%",
                                            "%zzz%", "%b c%", "%qqq%", "ab%cd"};

// Every pattern's candidates against a build over `docs` (the model: node
// id -> text, none for a node without one).
void expect_like_fresh(const GINIndex& gin, const std::map<uint64_t, std::string>& docs, const std::string& where) {
  Docs pairs(docs.begin(), docs.end());
  const GINIndex fresh = GINIndex::build(pairs, "t");
  EXPECT_EQ(gin.doc_count(), fresh.doc_count()) << where;
  for (const std::string& p : kPatterns) {
    EXPECT_EQ(sorted_ids(gin.ilike(p, std::nullopt)), sorted_ids(fresh.ilike(p, std::nullopt))) << where << " " << p;
  }
  // Without trigrams in the pattern: every document that has one, once.
  EXPECT_EQ(sorted_ids(gin.ilike("%", std::nullopt)), sorted_ids(fresh.ilike("%", std::nullopt))) << where;
}

TEST(GinUpkeep, RandomWritesAnswerAsAFreshBuild) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::map<uint64_t, std::string> docs;
    for (uint64_t id = 1; id <= 12; ++id) docs[id] = random_text(rng);
    GINIndex gin = GINIndex::build(Docs(docs.begin(), docs.end()), "t");
    for (int step = 0; step < 120; ++step) {
      const uint64_t id = 1 + rng() % 16;
      auto cur = docs.find(id);
      std::optional<std::string_view> before;
      if (cur != docs.end()) before = cur->second;
      if (rng() % 4 == 0) {
        gin.update_doc(id, before, std::nullopt);
        docs.erase(id);
      } else {
        std::string text = random_text(rng);
        gin.update_doc(id, before, text);
        docs[id] = std::move(text);
      }
      expect_like_fresh(gin, docs, "seed " + std::to_string(seed) + " step " + std::to_string(step));
    }
  }
}

TEST(GinUpkeep, UndoTakesBackEveryRecordedChange) {
  std::mt19937 rng(7);
  std::map<uint64_t, std::string> docs;
  for (uint64_t id = 1; id <= 10; ++id) docs[id] = random_text(rng);
  GINIndex gin = GINIndex::build(Docs(docs.begin(), docs.end()), "t");
  gin.update_doc(3, docs[3], std::nullopt);  // an unused ordinal before recording
  docs.erase(3);
  const std::vector<uint64_t> ids_before = gin.ids();
  std::string record_before;
  ASSERT_TRUE(gin.write_binary(&record_before, kGinRecordVersion).ok());
  const std::map<uint64_t, std::string> model = docs;

  gin.record_changes();
  for (int step = 0; step < 60; ++step) {
    const uint64_t id = 1 + rng() % 14;
    auto cur = docs.find(id);
    std::optional<std::string_view> before;
    if (cur != docs.end()) before = cur->second;
    std::string text = random_text(rng);
    if (step % 5 == 0) {
      gin.update_doc(id, before, std::nullopt);
      docs.erase(id);
    } else {
      gin.update_doc(id, before, text);
      docs[id] = text;
    }
  }
  EXPECT_TRUE(gin.undo_changes());
  EXPECT_FALSE(gin.recording());
  EXPECT_EQ(gin.ids(), ids_before);
  std::string record_after;
  ASSERT_TRUE(gin.write_binary(&record_after, kGinRecordVersion).ok());
  // Same ids and bitmaps; the postings may come in another order.
  ByteReader a(record_before), b(record_after);
  auto ra = GINIndex::read_binary(a, kGinRecordVersion);
  auto rb = GINIndex::read_binary(b, kGinRecordVersion);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->second.ids(), rb->second.ids());
  ASSERT_EQ(ra->second.postings().size(), rb->second.postings().size());
  for (const auto& [key, bm] : ra->second.postings()) {
    auto it = rb->second.postings().find(key);
    ASSERT_NE(it, rb->second.postings().end());
    EXPECT_TRUE(it->second == bm) << key;
  }
  expect_like_fresh(gin, model, "after undo");
  // Upkeep goes on from the restored state.
  gin.update_doc(5, model.at(5), "brand new text");
  docs = model;
  docs[5] = "brand new text";
  expect_like_fresh(gin, docs, "after undo and a write");
}

TEST(GinUpkeep, ARecordingPastItsLimitCannotBeUndone) {
  GINIndex gin = GINIndex::build(Docs{{1, "hello world"}}, "t");
  gin.limit_recording(4);
  gin.record_changes();
  gin.update_doc(1, "hello world", "something else entirely");
  EXPECT_FALSE(gin.undo_changes());
  EXPECT_FALSE(gin.recording());
}

TEST(GinUpkeep, UnusedOrdinalsAreDroppedWhenWrittenAndWhenTheyOutnumberTheRest) {
  GINIndex gin = GINIndex::build(Docs{{1, "abc"}, {2, "abcd"}, {3, "xyz"}}, "t");
  gin.update_doc(1, "abc", std::nullopt);
  gin.update_doc(3, "xyz", "ab");  // too short now: leaves the index
  gin.update_doc(4, std::nullopt, "abc again");
  EXPECT_EQ(gin.ids(), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(gin.unused().to_vector(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(gin.ilike("%", std::nullopt), (Ids{2, 4}));
  std::string bytes;
  ASSERT_TRUE(gin.write_binary(&bytes, kGinRecordVersion).ok());
  ByteReader in(bytes);
  auto back = GINIndex::read_binary(in, kGinRecordVersion);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->second.ids(), (Ids{2, 4}));
  EXPECT_EQ(back->second.doc_count(), 2u);
  EXPECT_EQ(back->second.ilike("%abc%", std::nullopt), (Ids{2, 4}));

  // Many removals: the ordinals are renumbered once unused ones outnumber
  // the others, and answers stay.
  GINIndex big;
  std::map<uint64_t, std::string> docs;
  for (uint64_t id = 0; id < 3000; ++id) {
    docs[id] = "doc " + std::to_string(id);
    big.update_doc(id, std::nullopt, docs[id]);
  }
  for (uint64_t id = 0; id < 2000; ++id) {
    big.update_doc(id, docs[id], std::nullopt);
    docs.erase(id);
  }
  EXPECT_LT(big.ids().size(), 3000u);
  EXPECT_LE(big.unused().cardinality(), big.doc_count());
  const GINIndex fresh = GINIndex::build(Docs(docs.begin(), docs.end()), "t");
  for (const char* p : {"%doc 25%", "%doc 1999%", "%doc 2999%", "%oc 2%"}) {
    EXPECT_EQ(sorted_ids(big.ilike(p, std::nullopt)), sorted_ids(fresh.ilike(p, std::nullopt))) << p;
  }
  EXPECT_EQ(sorted_ids(big.ilike("%doc 25%", std::nullopt)).size(), 100u);
}

TEST(GinUpkeep, WithoutAnEarlierTextEveryKeyOfTheNewOneIsAdded) {
  // A node the index knows whose earlier text the caller could not read:
  // the new text is found whole; the old keys stay as extra candidates,
  // which the matcher turns away.
  GINIndex gin = GINIndex::build(Docs{{1, "hello world"}}, "t");
  gin.update_doc(1, std::nullopt, "world peace");
  EXPECT_EQ(gin.ilike("%world peace%", std::nullopt), (Ids{1}));
  EXPECT_EQ(gin.ilike("%hello%", std::nullopt), (Ids{1}));
  // With it, only the keys that differ move.
  gin.update_doc(1, "world peace", "world");
  EXPECT_TRUE(gin.ilike("%peace%", std::nullopt).empty());
  EXPECT_EQ(gin.ilike("%world%", std::nullopt), (Ids{1}));
}

}  // namespace
}  // namespace velkora::text_index
