// top_k against the full scoring: the same documents, scores bit for bit,
// in the same order, while the lists grow, lose documents and are rewritten.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bm25/index.h"
#include "util/interrupt.h"

namespace velkora::bm25 {
namespace {

// A permutation of the ids, so that ranks are distinct and unrelated to
// the ids' order; every fifth id (by its rank) is left out.
std::optional<uint64_t> rank_of(uint64_t id) {
  const uint64_t rank = id * 0x9E3779B97F4A7C15ull;
  if (rank % 5 == 0) return std::nullopt;
  return rank;
}

std::vector<RankedHit> expected(const Bm25Index& index, const std::string& query, size_t k, double min_score) {
  std::vector<RankedHit> all;
  for (const Bm25Hit& h : index.score_all(query)) {
    if (!(h.score > min_score)) continue;
    if (std::optional<uint64_t> r = rank_of(h.id)) all.push_back({h.id, h.score, *r});
  }
  std::sort(all.begin(), all.end(), [](const RankedHit& a, const RankedHit& b) {
    return a.score > b.score || (a.score == b.score && a.rank < b.rank);
  });
  if (all.size() > k) all.resize(k);
  return all;
}

class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 40; ++i) vocab_.push_back("w" + std::string(3, static_cast<char>('a' + i % 26)) +
                                                   std::to_string(i));
  }
  // A few common words and a long tail; some documents repeat a few texts
  // exactly, so that scores tie.
  std::string text() {
    if (std::uniform_int_distribution<int>(0, 9)(rng_) == 0) return canned_[rng_() % canned_.size()];
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 30)(rng_);
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
      const size_t w = std::min<size_t>(static_cast<size_t>(u * u * u * vocab_.size()), vocab_.size() - 1);
      out += vocab_[w] + " ";
    }
    return out;
  }
  std::string query() {
    std::string out;
    const int n = std::uniform_int_distribution<int>(1, 4)(rng_);
    for (int i = 0; i < n; ++i) out += vocab_[rng_() % vocab_.size()] + " ";
    return out;
  }
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
  std::vector<std::string> canned_ = {"waaa0 wbbb1", "waaa0 waaa0 wccc2", "wddd3"};
};

void expect_same(const Bm25Index& index, Corpus& c, const char* when) {
  for (int q = 0; q < 40; ++q) {
    const std::string query = c.query();
    for (size_t k : {1, 3, 10, 100, 5000}) {
      for (double min_score : {0.0, 1.0}) {
        const std::vector<RankedHit> got = index.top_k(query, k, min_score, rank_of);
        const std::vector<RankedHit> want = expected(index, query, k, min_score);
        ASSERT_EQ(got.size(), want.size()) << when << " query '" << query << "' k " << k;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << when << " query '" << query << "' k " << k << " at " << i;
          ASSERT_EQ(got[i].score, want[i].score);
          ASSERT_EQ(got[i].rank, want[i].rank);
        }
      }
    }
  }
}

TEST(Bm25TopK, SameAsScoringEveryDocument) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Corpus c(seed);
    Bm25Index index("body");
    for (uint64_t id = 1; id <= 3000; ++id) index.put(id * 7919, c.text());
    expect_same(index, c, "built");
    // Lists grow past the runs read so far.
    for (uint64_t id = 3001; id <= 3400; ++id) index.put(id * 7919, c.text());
    expect_same(index, c, "grown");
    // Replaced and removed documents leave dead postings behind.
    for (int i = 0; i < 600; ++i) {
      const uint64_t id = (1 + c.pick(3400)) * 7919;
      if (i % 2 == 0) {
        index.put(id, c.text());
      } else {
        index.remove(id);
      }
    }
    expect_same(index, c, "changed");
    // Removing most documents renumbers the rest.
    for (uint64_t id = 1; id <= 3400; ++id) {
      if (id % 7 != 0) index.remove(id * 7919);
    }
    expect_same(index, c, "renumbered");
    for (uint64_t id = 4000; id <= 4300; ++id) index.put(id * 7919, c.text());
    expect_same(index, c, "regrown");
  }
}

TEST(Bm25TopK, NothingToRank) {
  Bm25Index index("body");
  EXPECT_TRUE(index.top_k("apple", 10, 0.0, rank_of).empty());
  index.put(1, "apple pie");
  EXPECT_TRUE(index.top_k("pear", 10, 0.0, rank_of).empty());
  EXPECT_TRUE(index.top_k("apple", 0, 0.0, rank_of).empty());
  EXPECT_TRUE(index.top_k("apple", 10, 0.0, [](uint64_t) { return std::optional<uint64_t>(); }).empty());
  EXPECT_TRUE(index.top_k("apple", 10, 100.0, [](uint64_t id) { return std::optional<uint64_t>(id); }).empty());
  EXPECT_EQ(index.top_k("apple", 10, 0.0, [](uint64_t id) { return std::optional<uint64_t>(id); }).size(), 1u);
}

// A stopped call leaves the walk at its next poll; the same query unstopped
// still answers whole.
TEST(Bm25TopK, StopsWhenTheCallIsStopped) {
  Bm25Index index("body");
  for (uint64_t id = 1; id <= 20000; ++id) index.put(id, id % 3 == 0 ? "apple pie" : "apple tart apple");
  auto all = [](uint64_t id) { return std::optional<uint64_t>(id); };
  static int asked = 0;
  {
    interrupt::Scope scope([] { return ++asked > 0; }, /*gap_ms=*/0);
    EXPECT_TRUE(index.top_k("apple pie", 10, 0.0, all).empty());
    EXPECT_TRUE(scope.stopped());
  }
  EXPECT_GT(asked, 0);
  EXPECT_EQ(index.top_k("apple pie", 10, 0.0, all).size(), 10u);
}

}  // namespace
}  // namespace velkora::bm25
