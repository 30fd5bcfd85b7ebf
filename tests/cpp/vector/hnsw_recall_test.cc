// Recall of the vector graph against exact search on clustered vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw_bands.h"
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

// Isotropic random vectors: the nearest by cosine are not the nearest by
// squared L2 nor those of the largest dot products, so a graph linked by
// cosine misses many of those; the bands the field's graph searches by
// those measures find them.
TEST(HnswRecallTest, IsotropicVectorsByL2AndDot) {
  constexpr size_t kN = 6000, kDim = 24, kQueries = 60, kK = 10;
  std::mt19937 rng(8);
  std::normal_distribution<float> nd;
  const auto draw = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = nd(rng);
    return v;
  };
  MemoryVectors vecs;
  std::vector<uint64_t> ids;
  for (size_t i = 1; i <= kN; ++i) {
    vecs.put(i, draw());
    ids.push_back(i);
  }
  struct Case {
    SearchMetric metric;
    size_t bands;  // as the field's graph builds them
    size_t ef;     // the query step's beam for k 10
    float (*dist)(VectorView, VectorView);
  };
  const Case cases[] = {
      {SearchMetric::kL2, 1, 50, [](VectorView a, VectorView b) { return l2_squared(a, b); }},
      {SearchMetric::kDot, NormBands::bands_for(kN), 100,
       [](VectorView a, VectorView b) { return -dot_product(a, b); }},
  };
  for (const Case& c : cases) {
    const NormBands bands = NormBands::build(16, vecs, ids, c.bands);
    size_t found = 0;
    for (size_t qi = 0; qi < kQueries; ++qi) {
      const std::vector<float> q = draw();
      std::vector<std::pair<float, uint64_t>> exact;
      for (const auto& [id, v] : vecs.map()) exact.emplace_back(c.dist(q, v), id);
      std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
      const std::vector<Cand> got =
          *bands.search(q, vecs, kK, c.ef, c.metric, [](uint64_t) { return true; }, std::numeric_limits<size_t>::max());
      for (size_t i = 0; i < kK; ++i) {
        found += std::any_of(got.begin(), got.end(), [&](const Cand& x) { return x.id == exact[i].second; });
      }
    }
    const double recall = static_cast<double>(found) / static_cast<double>(kQueries * kK);
    RecordProperty("recall_" + std::to_string(static_cast<int>(c.metric)), std::to_string(recall));
    EXPECT_GE(recall, 0.97) << "measure " << static_cast<int>(c.metric);
  }
}

// Recall of search_where against exact search among the accepted ids, by
// each measure the graph ranks by (the graph itself is linked by cosine).
TEST(HnswRecallTest, FilteredSearchByEachMeasure) {
  constexpr size_t kN = 6000, kQueries = 60, kK = 10;
  MemoryVectors vecs;
  {
    auto data = clustered(kN, 4);
    for (size_t i = 0; i < kN; ++i) vecs.put(i + 1, std::move(data[i]));
  }
  const HnswGraph g = HnswGraph::build(16, 200, vecs);
  const auto queries = clustered(kQueries, 5);
  struct Case {
    SearchMetric metric;
    float (*dist)(VectorView, VectorView);
  };
  const Case cases[] = {
      {SearchMetric::kCosine, [](VectorView a, VectorView b) { return cosine_distance(a, b); }},
      {SearchMetric::kL2, [](VectorView a, VectorView b) { return l2_squared(a, b); }},
      {SearchMetric::kDot, [](VectorView a, VectorView b) { return -dot_product(a, b); }},
  };
  // Every node; every third; one in twelve.
  for (uint64_t every : {1u, 3u, 12u}) {
    auto keep = [every](uint64_t id) { return id % every == 0; };
    for (const Case& c : cases) {
      size_t found = 0;
      for (const auto& q : queries) {
        std::vector<std::pair<float, uint64_t>> exact;
        for (const auto& [id, v] : vecs.map()) {
          if (keep(id)) exact.emplace_back(c.dist(q, v), id);
        }
        std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
        const auto got = g.search_where(q, vecs, kK, 50, c.metric, keep, std::numeric_limits<size_t>::max());
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), kK);
        for (size_t i = 0; i < kK; ++i) {
          EXPECT_TRUE(keep((*got)[i].id));
          if (i > 0) EXPECT_LE((*got)[i - 1].dist, (*got)[i].dist);
          EXPECT_EQ((*got)[i].dist, c.dist(q, *vecs.get((*got)[i].id)));
          if (std::any_of(got->begin(), got->end(), [&](const Cand& x) { return x.id == exact[i].second; })) ++found;
        }
      }
      const double recall = static_cast<double>(found) / static_cast<double>(kQueries * kK);
      EXPECT_GE(recall, 0.95) << "every " << every << " measure " << static_cast<int>(c.metric);
    }
  }
  // Unfiltered by cosine it is the plain search.
  for (const auto& q : queries) {
    const auto got = g.search_where(q, vecs, kK, 50, SearchMetric::kCosine, [](uint64_t) { return true; },
                                    std::numeric_limits<size_t>::max());
    std::vector<uint64_t> ids;
    for (const Cand& x : *got) ids.push_back(x.id);
    EXPECT_EQ(ids, g.search(q, vecs, kK, 50));
  }
  // Too few accepted nodes: all of them, after walking the whole graph, or
  // nothing when the budget runs out first.
  auto two = [](uint64_t id) { return id == 17 || id == 4711; };
  const auto few = g.search_where(queries[0], vecs, kK, 50, SearchMetric::kCosine, two, kN);
  ASSERT_TRUE(few.has_value());
  ASSERT_EQ(few->size(), 2u);
  EXPECT_TRUE(two((*few)[0].id) && two((*few)[1].id));
  EXPECT_FALSE(g.search_where(queries[0], vecs, kK, 50, SearchMetric::kCosine, two, 500).has_value());
  EXPECT_TRUE(g.search_where(queries[0], vecs, 0, 50, SearchMetric::kCosine, two, 500)->empty());
}

// 80 % of the nodes removed, in random order, after the searches by L2 and
// the dot product built their bands: every measure finds the nearest of
// the nodes left as a graph built over them does, and each node's own
// vector finds the node (for the dot product, the node of the largest
// product); so does the graph read back from its JSON.
TEST(HnswRecallTest, RemovalsKeepEveryMeasureNavigable) {
  constexpr size_t kN = 2500, kQueries = 60, kK = 10;
  MemoryVectors vecs;
  {
    auto data = clustered(kN, 6);
    for (size_t i = 0; i < kN; ++i) vecs.put(i + 1, std::move(data[i]));
  }
  HnswGraph g = HnswGraph::build(16, 200, vecs);
  const auto queries = clustered(kQueries, 7);
  struct Case {
    SearchMetric metric;
    size_t ef;  // the query step's beam for k 10
    float (*dist)(VectorView, VectorView);
  };
  const Case cases[] = {
      {SearchMetric::kCosine, 50, [](VectorView a, VectorView b) { return cosine_distance(a, b); }},
      {SearchMetric::kL2, 50, [](VectorView a, VectorView b) { return l2_squared(a, b); }},
      {SearchMetric::kDot, 100, [](VectorView a, VectorView b) { return -dot_product(a, b); }},
  };
  for (const Case& c : cases) g.search_by(queries[0], vecs, kK, c.ef, c.metric);
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : vecs.map()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::shuffle(ids.begin(), ids.end(), std::mt19937(8));
  for (size_t i = 0; i < kN * 4 / 5; ++i) {
    vecs.erase(ids[i]);
    g.remove(ids[i], &vecs);
  }
  ASSERT_EQ(g.size(), kN / 5);
  auto back = HnswForm::from_json(g.to_json());
  ASSERT_TRUE(back.ok()) << back.error().text();
  const HnswGraph read = HnswGraph::from_form(*back, &vecs);
  const HnswGraph* graphs[] = {&g, &read};
  for (const Case& c : cases) {
    for (const HnswGraph* graph : graphs) {
      size_t found = 0, own = 0;
      std::vector<std::pair<float, uint64_t>> exact;
      for (const auto& q : queries) {
        exact.clear();
        for (const auto& [id, v] : vecs.map()) exact.emplace_back(c.dist(q, v), id);
        std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
        const std::vector<Cand> got = graph->search_by(q, vecs, kK, c.ef, c.metric);
        for (size_t i = 0; i < kK; ++i) {
          found += std::any_of(got.begin(), got.end(), [&](const Cand& x) { return x.id == exact[i].second; });
        }
      }
      for (const auto& [id, v] : vecs.map()) {
        float best = c.dist(v, v);
        if (c.metric == SearchMetric::kDot) {
          for (const auto& [other, w] : vecs.map()) best = std::min(best, c.dist(v, w));
        }
        const std::vector<Cand> got = graph->search_by(v, vecs, 1, c.ef, c.metric);
        own += !got.empty() && got[0].dist <= best;
      }
      const double recall = static_cast<double>(found) / static_cast<double>(kQueries * kK);
      const double self = static_cast<double>(own) / static_cast<double>(vecs.size());
      const char* which = graph == &g ? "live" : "read back";
      EXPECT_GE(recall, 0.95) << which << " measure " << static_cast<int>(c.metric);
      EXPECT_GE(self, 0.99) << which << " measure " << static_cast<int>(c.metric);
    }
  }
}

// What a graph answers by one measure: recall@10 of `queries` and the
// share of nodes whose own vector finds them (or one as near), against
// exact search over `vecs`.
struct Answers {
  double recall = 0;
  double self = 0;
};

Answers answers_of(const HnswGraph& g, const MemoryVectors& vecs, const std::vector<std::vector<float>>& queries,
                   const std::vector<uint64_t>& selves, SearchMetric metric) {
  constexpr size_t kK = 10;
  const size_t ef = metric == SearchMetric::kDot ? 100 : 50;
  const auto dist = [metric](VectorView a, VectorView b) {
    switch (metric) {
      case SearchMetric::kCosine: return cosine_distance(a, b);
      case SearchMetric::kL2: return l2_squared(a, b);
      case SearchMetric::kDot: return -dot_product(a, b);
    }
    return 0.0f;
  };
  // Found within the k-th exact distance (ties count).
  const auto hits = [&](VectorView q, size_t k) {
    std::vector<float> all;
    for (const auto& [id, v] : vecs.map()) all.push_back(dist(q, v));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end());
    const float bound = all[k - 1] + 1e-5f * (1.0f + std::fabs(all[k - 1]));
    size_t n = 0;
    for (const Cand& c : g.search_by(q, vecs, k, ef, metric)) n += dist(q, *vecs.get(c.id)) <= bound;
    return static_cast<double>(n) / static_cast<double>(k);
  };
  Answers a;
  for (const auto& q : queries) a.recall += hits(q, kK) / static_cast<double>(queries.size());
  for (uint64_t id : selves) a.self += hits(*vecs.get(id), 1) / static_cast<double>(selves.size());
  return a;
}

// Histories of removals and insertions, after the searches by L2 and the
// dot product built their bands: by every measure the graph answers as one
// built afresh over the vectors left, within a small tolerance.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHistoryRows = 1000;  // the sanitizer build runs some ten times slower
#else
constexpr size_t kHistoryRows = 2000;
#endif

TEST(HnswRecallTest, HistoriesAnswerLikeAFreshBuild) {
  constexpr size_t kN = kHistoryRows, kDim = 64;
  enum class Kind { kRandomRemoved, kOldestRemoved, kChurn, kMoves };
  struct History {
    const char* name;
    Kind kind;
    bool gaussian;  // else 40 clusters
  };
  const History histories[] = {
      {"80 % removed", Kind::kRandomRemoved, true},
      {"the oldest 80 % removed", Kind::kOldestRemoved, false},
      {"churn: 10 times a tenth removed and as many new", Kind::kChurn, true},
      {"10 times a tenth given new vectors", Kind::kMoves, false},
  };
  for (const History& h : histories) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    std::vector<std::vector<float>> centres(40, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = 2.0f * nd(rng);
    }
    const auto draw = [&] {
      std::vector<float> v(kDim);
      const auto& c = centres[rng() % centres.size()];
      for (size_t i = 0; i < kDim; ++i) v[i] = h.gaussian ? nd(rng) : c[i] + 0.5f * nd(rng);
      return v;
    };
    MemoryVectors vecs;
    std::vector<uint64_t> live;
    for (uint64_t id = 1; id <= kN; ++id) {
      vecs.put(id, draw());
      live.push_back(id);
    }
    HnswGraph g = HnswGraph::build(16, 200, vecs, live);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 100; ++i) queries.push_back(draw());
    for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) g.search_by(queries[0], vecs, 10, 50, metric);
    const auto remove = [&](uint64_t id) {
      vecs.erase(id);
      g.remove(id, &vecs);
    };
    const auto insert = [&](uint64_t id) {
      vecs.put(id, draw());
      g.insert_node(id, vecs, 200);
    };
    uint64_t next = kN + 1;
    switch (h.kind) {
      case Kind::kRandomRemoved:
        std::shuffle(live.begin(), live.end(), rng);
        [[fallthrough]];
      case Kind::kOldestRemoved:
        for (size_t i = 0; i < kN * 4 / 5; ++i) remove(live[i]);
        live.erase(live.begin(), live.begin() + kN * 4 / 5);
        break;
      case Kind::kChurn:
      case Kind::kMoves:
        for (int round = 0; round < 10; ++round) {
          std::shuffle(live.begin(), live.end(), rng);
          for (size_t i = 0; i < kN / 10; ++i) {
            if (h.kind == Kind::kChurn) {
              remove(live[i]);
              live[i] = next++;
            }
            insert(live[i]);
          }
        }
        break;
    }
    std::vector<uint64_t> order = live;
    std::sort(order.begin(), order.end());
    const HnswGraph fresh = HnswGraph::build(16, 200, vecs, order);
    std::vector<uint64_t> selves = live;
    std::shuffle(selves.begin(), selves.end(), rng);
    selves.resize(std::min<size_t>(selves.size(), 300));
    for (SearchMetric metric : {SearchMetric::kCosine, SearchMetric::kL2, SearchMetric::kDot}) {
      const Answers got = answers_of(g, vecs, queries, selves, metric);
      const Answers want = answers_of(fresh, vecs, queries, selves, metric);
      EXPECT_GE(got.recall, want.recall - 0.03) << h.name << ", measure " << static_cast<int>(metric);
      EXPECT_GE(got.self, want.self - 0.03) << h.name << ", measure " << static_cast<int>(metric);
    }
  }
}

}  // namespace
}  // namespace velkora::vector
