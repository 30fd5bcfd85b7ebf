// Recall of the vector graph against exact search on clustered vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {
namespace {

// Points of a 16-dimensional space (around 100 cluster centres) embedded in
// 128 dimensions by a fixed random map, plus noise. Isotropic random
// vectors have no neighbourhoods for any graph to find.
std::vector<std::vector<float>> clustered(size_t n, uint32_t seed) {
  constexpr size_t kLatent = 16, kDim = 128, kClusters = 100;
  std::mt19937 map_rng(1);
  std::normal_distribution<float> nd;
  std::vector<float> proj(kLatent * kDim);
  for (float& x : proj) x = nd(map_rng);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kLatent));
  for (auto& c : centres) {
    for (float& x : c) x = 2.0f * nd(map_rng);
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  std::vector<float> z(kLatent);
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (size_t i = 0; i < kLatent; ++i) z[i] = c[i] + nd(rng);
    for (size_t j = 0; j < kDim; ++j) {
      float s = 0.1f * nd(rng);
      for (size_t i = 0; i < kLatent; ++i) s += z[i] * proj[i * kDim + j];
      v[j] = s;
    }
  }
  return out;
}

TEST(HnswRecallTest, ClusteredVectorsAtDefaultEf) {
  // The full-size run (100,000 vectors) is in bench/bench_vector.py.
  constexpr size_t kN = 20000, kQueries = 200, kK = 10;
  MemoryVectors vecs;
  {
    auto data = clustered(kN, 2);
    for (size_t i = 0; i < kN; ++i) vecs.put(i + 1, std::move(data[i]));
  }
  const HnswGraph g = HnswGraph::build(16, 200, vecs);
  const auto queries = clustered(kQueries, 3);

  size_t found = 0;
  std::vector<std::pair<float, uint64_t>> exact;
  exact.reserve(kN);
  for (const auto& q : queries) {
    exact.clear();
    for (const auto& [id, v] : vecs.map()) exact.emplace_back(cosine_distance(q, v), id);
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
    // The query step's beam: max(3k, 50).
    const std::vector<uint64_t> got = g.search(q, vecs, kK, 50);
    ASSERT_EQ(got.size(), kK);
    for (size_t i = 0; i < kK; ++i) {
      if (std::find(got.begin(), got.end(), exact[i].second) != got.end()) ++found;
    }
  }
  const double recall = static_cast<double>(found) / static_cast<double>(kQueries * kK);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace velkora::vector
