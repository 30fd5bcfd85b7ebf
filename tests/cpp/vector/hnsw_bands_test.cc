#include "vector/hnsw_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/distance.h"

namespace velkora::vector {
namespace {

constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();

// Random directions with lengths spread from 0.1 to 10 (log-uniform), ids
// 1..n.
MemoryVectors spread_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<float> lg(std::log(0.1f), std::log(10.0f));
  MemoryVectors vecs;
  for (uint64_t id = 1; id <= n; ++id) {
    std::vector<float> v(dim);
    for (float& x : v) x = nd(rng);
    const float scale = std::exp(lg(rng)) / std::sqrt(norm_sq(v));
    for (float& x : v) x *= scale;
    vecs.put(id, std::move(v));
  }
  return vecs;
}

std::vector<uint64_t> ids_of(const MemoryVectors& vecs) {
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : vecs.map()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

float measure(SearchMetric metric, VectorView q, VectorView v) {
  switch (metric) {
    case SearchMetric::kCosine: return cosine_distance(q, v);
    case SearchMetric::kL2: return l2_squared(q, v);
    case SearchMetric::kDot: return -dot_product(q, v);
  }
  return 0.0f;
}

// The k nearest accepted ids by `metric`, exactly.
std::vector<uint64_t> exact(const MemoryVectors& vecs, VectorView q, SearchMetric metric, size_t k,
                            bool (*keep)(uint64_t)) {
  std::vector<std::pair<float, uint64_t>> all;
  for (const auto& [id, v] : vecs.map()) {
    if (keep(id)) all.emplace_back(measure(metric, q, v), id);
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// The band of each id, checking that none is in two.
std::vector<size_t> band_per_id(const NormBands& bands, const std::vector<uint64_t>& ids) {
  std::vector<size_t> out;
  for (uint64_t id : ids) {
    size_t at = bands.bands(), in = 0;
    for (size_t b = 0; b < bands.bands(); ++b) {
      if (bands.band(b).contains(id)) at = b, ++in;
    }
    EXPECT_LE(in, 1u) << id;
    out.push_back(at);
  }
  return out;
}

TEST(NormBandsTest, BandsPerNodeCount) {
  const std::pair<size_t, size_t> cases[] = {{0, 8},       {40, 8},       {600000, 9},
                                             {1000000, 15}, {1 << 21, 32}, {size_t{1} << 40, 32}};
  for (auto [nodes, bands] : cases) EXPECT_EQ(NormBands::bands_for(nodes), bands) << nodes;
}

TEST(NormBandsTest, BuildSplitsByNormLongestFirst) {
  const MemoryVectors vecs = spread_vectors(100, 6, 1);
  std::vector<uint64_t> ids = ids_of(vecs);
  ids.push_back(999);  // no vector: left out
  const NormBands bands = NormBands::build(8, vecs, ids, 4);
  ASSERT_EQ(bands.bands(), 4u);
  EXPECT_EQ(bands.size(), 100u);
  float below = std::numeric_limits<float>::infinity();
  for (size_t b = 0; b < 4; ++b) {
    const HnswGraph& g = bands.band(b);
    EXPECT_EQ(g.size(), 25u);
    EXPECT_EQ(g.link_measure(), LinkMeasure::kLifted);
    float longest = 0.0f, shortest = std::numeric_limits<float>::infinity();
    for (const auto& [id, layers] : g.form().nodes) {
      const float norm = std::sqrt(norm_sq(*vecs.get(id)));
      longest = std::max(longest, norm);
      shortest = std::min(shortest, norm);
    }
    EXPECT_EQ(bands.longest(b), longest) << b;
    EXPECT_LE(longest, below) << b;
    below = shortest;
  }
  // More bands than nodes: one node each; none: one empty band.
  EXPECT_EQ(NormBands::build(8, vecs, std::span(ids).first(3), 10).bands(), 3u);
  const NormBands none = NormBands::build(8, vecs, {}, 4);
  ASSERT_EQ(none.bands(), 1u);
  EXPECT_TRUE(none.search(vecs.get(1).value(), vecs, 5, 10, SearchMetric::kDot, [](uint64_t) { return true; },
                          kNoBudget)->empty());
}

// With a beam as wide as a band, every band is walked whole (or passed over
// by the bound): the answers are the exact ones, also with a filter. A
// bound that passed over a band holding one of the k would show here, as
// the query directions spread the answers over the bands.
TEST(NormBandsTest, WholeBandWalksGiveTheExactAnswer) {
  const MemoryVectors vecs = spread_vectors(240, 8, 2);
  const MemoryVectors queries = spread_vectors(25, 8, 3);
  const NormBands bands = NormBands::build(8, vecs, ids_of(vecs), 4);
  bool (*const filters[])(uint64_t) = {[](uint64_t) { return true; }, [](uint64_t id) { return id % 3 == 0; }};
  for (auto keep : filters) {
    for (SearchMetric metric : {SearchMetric::kDot, SearchMetric::kL2, SearchMetric::kCosine}) {
      for (size_t k : {1, 5, 10}) {
        for (const auto& [qid, q] : queries.map()) {
          const auto got = bands.search(q, vecs, k, 100, metric, keep, kNoBudget);
          ASSERT_TRUE(got.has_value());
          std::vector<uint64_t> ids;
          for (const Cand& c : *got) {
            ids.push_back(c.id);
            EXPECT_EQ(c.dist, measure(metric, q, *vecs.get(c.id)));
          }
          EXPECT_EQ(ids, exact(vecs, q, metric, k, keep)) << static_cast<int>(metric) << " k " << k;
        }
      }
    }
  }
}

TEST(NormBandsTest, NodesMoveBetweenBandsAndTheBoundOnlyGrows) {
  MemoryVectors vecs = spread_vectors(120, 6, 4);
  NormBands bands = NormBands::build(8, vecs, ids_of(vecs), 3);
  const float top = bands.longest(0);
  std::vector<uint64_t> ids = ids_of(vecs);

  // A vector longer than any: the first band, whose bound grows; the same
  // node made short: the last band, and the first band's bound stays.
  std::vector<float> v(6, 0.0f);
  v[0] = 4.0f * top;
  vecs.put(500, v);
  bands.insert_node(500, vecs);
  EXPECT_EQ(bands.longest(0), 4.0f * top);
  EXPECT_TRUE(bands.band(0).contains(500));
  v[0] = 1e-3f;
  vecs.put(500, v);
  bands.insert_node(500, vecs);
  EXPECT_FALSE(bands.band(0).contains(500));
  EXPECT_TRUE(bands.band(2).contains(500));
  EXPECT_EQ(bands.longest(0), 4.0f * top);
  ids.push_back(500);

  // Every node of the middle band made longest: all in the first band.
  std::vector<uint64_t> middle;
  for (const auto& [id, layers] : bands.band(1).form().nodes) middle.push_back(id);
  for (uint64_t id : middle) {
    const VectorView old = *vecs.get(id);
    std::vector<float> w(old.begin(), old.end());
    for (float& x : w) x *= 3.0f * top / std::sqrt(norm_sq(old));
    vecs.put(id, std::move(w));
    bands.insert_node(id, vecs);
  }
  EXPECT_EQ(bands.band(1).size(), 0u);
  EXPECT_EQ(bands.size(), ids.size());
  for (size_t at : band_per_id(bands, ids)) EXPECT_LT(at, 3u);

  // A node without a vector changes nothing; a removed one is in no band.
  bands.insert_node(777, vecs);
  EXPECT_EQ(bands.size(), ids.size());
  bands.remove(500);
  bands.remove(middle[0]);
  EXPECT_EQ(bands.size(), ids.size() - 2);
  EXPECT_EQ(band_per_id(bands, {500, middle[0]}), (std::vector<size_t>{3, 3}));
}

// Nodes moved to other bands and removed leave removed slots behind, which
// links may still lead to: a search answers each node once, from the band
// it is in, with its current vector, and finds nearly all of the exact
// answer.
TEST(NormBandsTest, MovedAndRemovedNodesAnswerOnceWithTheirVector) {
  MemoryVectors vecs = spread_vectors(400, 8, 7);
  const MemoryVectors queries = spread_vectors(30, 8, 8);
  NormBands bands = NormBands::build(8, vecs, ids_of(vecs), 4);
  std::mt19937 rng(9);
  const MemoryVectors moved = spread_vectors(400, 8, 10);
  for (uint64_t id = 1; id <= 400; id += 2) {
    vecs.put(id, std::vector<float>(moved.get(id)->begin(), moved.get(id)->end()));
    bands.insert_node(id, vecs);
  }
  for (uint64_t id = 4; id <= 400; id += 10) {
    vecs.erase(id);
    bands.remove(id);
  }
  ASSERT_EQ(bands.size(), vecs.size());
  const auto all = [](uint64_t) { return true; };
  for (SearchMetric metric : {SearchMetric::kDot, SearchMetric::kL2}) {
    size_t found = 0, asked = 0;
    for (const auto& [qid, q] : queries.map()) {
      const std::vector<Cand> got = *bands.search(q, vecs, 10, 40, metric, all, kNoBudget);
      std::vector<uint64_t> ids;
      for (const Cand& c : got) {
        ASSERT_TRUE(vecs.get(c.id).has_value()) << c.id;
        EXPECT_EQ(c.dist, measure(metric, q, *vecs.get(c.id))) << c.id;
        ids.push_back(c.id);
      }
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << static_cast<int>(metric);
      for (uint64_t id : exact(vecs, q, metric, 10, [](uint64_t) { return true; })) {
        found += std::binary_search(ids.begin(), ids.end(), id);
        ++asked;
      }
    }
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(asked), 0.9) << static_cast<int>(metric);
  }
}

TEST(NormBandsTest, UndoPutsEveryBandAndBoundBack) {
  MemoryVectors vecs = spread_vectors(150, 6, 5);
  NormBands bands = NormBands::build(8, vecs, ids_of(vecs), 3);
  const auto json = [](const NormBands& nb) {
    std::string out;
    for (size_t b = 0; b < nb.bands(); ++b) out += nb.band(b).to_json() + std::to_string(nb.longest(b)) + ";";
    return out;
  };
  const std::string before = json(bands);
  bands.record_changes();
  std::vector<float> v(6, 50.0f);
  vecs.put(900, v);
  bands.insert_node(900, vecs);
  vecs.put(7, v);
  bands.insert_node(7, vecs);
  bands.remove(8);
  EXPECT_NE(json(bands), before);
  bands.undo_changes();
  EXPECT_EQ(json(bands), before);
  bands.record_changes();
  bands.remove(9);
  bands.forget_changes();
  bands.undo_changes();
  EXPECT_NE(json(bands), before);
}

TEST(NormBandsTest, TheBudgetCountsOverAllBands) {
  const MemoryVectors vecs = spread_vectors(400, 8, 6);
  const NormBands bands = NormBands::build(8, vecs, ids_of(vecs), 4);
  const VectorView q = *vecs.get(5);
  // Two accepted nodes: found after walking every band whole (about 100
  // distances each), unless the budget ends first, though it is more than
  // any one band takes.
  auto two = [](uint64_t id) { return id == 17 || id == 301; };
  for (SearchMetric metric : {SearchMetric::kDot, SearchMetric::kL2}) {
    const auto all = bands.search(q, vecs, 10, 50, metric, two, 1000);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_FALSE(bands.search(q, vecs, 10, 50, metric, two, 150).has_value()) << static_cast<int>(metric);
  }
}

}  // namespace
}  // namespace velkora::vector
