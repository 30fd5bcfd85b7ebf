// Recall of the vector graph against exact search on clustered vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"
#include "vector/clustered_vectors.h"

namespace velkora::vector {
namespace {

using testing::clustered;

TEST(HnswRecallTest, ClusteredVectorsAtDefaultEf) {
  // The full-size run (100,000 vectors) is in bench/bench_vector.py.
  constexpr size_t kN = 10000, kQueries = 200, kK = 10;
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
