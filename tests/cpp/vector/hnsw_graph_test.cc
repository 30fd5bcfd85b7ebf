#include "vector/hnsw_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/interrupt.h"
#include "vector/distance.h"
#include "vector/hnsw_bands.h"

namespace velkora::vector {
namespace {

using Ids = std::vector<uint64_t>;
using Layers = HnswGraph::Layers;
using NodeMap = HnswForm::NodeMap;

// A unit vector at `deg` degrees.
std::vector<float> at(double deg) {
  const double r = deg * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// A hand-made form: `nodes` with `entry` at layer `top`, m 16.
HnswForm form_of(NodeMap nodes, uint64_t entry, uint64_t top) {
  HnswForm f = HnswGraph::with_m(16).form();
  f.nodes = std::move(nodes);
  f.entry_point.emplace(entry, top);
  return f;
}

// Its graph, which reads every vector through the searches' source (with
// `copies`, the nodes hold copies of theirs).
HnswGraph graph_of(NodeMap nodes, uint64_t entry, uint64_t top, const VectorAccess* copies = nullptr) {
  return HnswGraph::from_form(form_of(std::move(nodes), entry, top), copies);
}

// A node's lists; empty for an id that is no node.
Layers lists(const HnswGraph& g, uint64_t id) { return g.layers(id).value_or(Layers()); }

// Ids in [from, ...) that draw level `level` when inserted into `g` now.
uint64_t id_at_level(const HnswGraph& g, size_t level, uint64_t from = 1) {
  for (uint64_t id = from;; ++id) {
    if (g.draw_level(id) == level) return id;
  }
}

MemoryVectors random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  MemoryVectors vecs;
  for (uint64_t id = 1; id <= n; ++id) {
    std::vector<float> v(dim);
    for (float& x : v) x = nd(rng);
    vecs.put(id * 7919, std::move(v));
  }
  return vecs;
}

TEST(HnswSearchTest, EmptyAndDegenerate) {
  MemoryVectors vecs;
  vecs.put(1, at(0));
  vecs.put(2, at(10));
  const HnswGraph empty = HnswGraph::with_m(16);
  EXPECT_EQ(empty.search(at(0), vecs, 5, 50), Ids{});

  HnswGraph one = graph_of({{1, Layers(1)}}, 1, 0);
  for (size_t k : {1, 2, 100}) EXPECT_EQ(one.search(at(90), vecs, k, 50), Ids{1});
  EXPECT_EQ(one.search(at(0), vecs, 0, 50), Ids{});

  // The entry's vector is missing: a walk finds nothing, though node 2 is
  // reachable; a beam as wide as the graph measures every node.
  HnswGraph lost = graph_of({{3, {{2}}}, {2, {{3}}}}, 3, 0);
  EXPECT_EQ(lost.search(at(0), vecs, 1, 1), Ids{});
  EXPECT_EQ(lost.search(at(0), vecs, 5, 50), Ids{2});
}

TEST(HnswSearchTest, MissingVectorsAndNodes) {
  MemoryVectors vecs;
  for (uint64_t id : {1, 3, 4, 5}) vecs.put(id, at(10.0 * static_cast<double>(id)));
  // A beam narrower than the graph walks it: 2 has no vector: never
  // returned, its link to 5 not followed. 4 is not in the node map:
  // returned, its link to 5 (it has none) not followed. 5 is only
  // reachable through 2.
  const HnswGraph g = graph_of({{1, {{2, 3, 4}}}, {2, {{5}}}, {3, {{1}}}, {5, {{1}}}}, 1, 0);
  EXPECT_EQ(g.search(at(50), vecs, 3, 3), (Ids{4, 3, 1}));
  // A beam as wide as the graph measures every node with a vector, reached
  // or not (and only nodes).
  EXPECT_EQ(g.search(at(50), vecs, 10, 50), (Ids{5, 3, 1}));
}

TEST(HnswSearchTest, EntryWithFewerListsThanItsTop) {
  MemoryVectors vecs;
  for (uint64_t id : {1, 2, 3}) vecs.put(id, at(20.0 * static_cast<double>(id)));
  // The entry claims layer 2 but holds only layer 0: it stays the entry on
  // the layers it lacks and the search goes on at layer 0.
  const HnswGraph g = graph_of({{1, {{2}}}, {2, {{1, 3}}}, {3, {{2}}}}, 1, 2);
  EXPECT_EQ(g.search(at(60), vecs, 2, 50), (Ids{3, 2}));
  // However high the recorded top, the descent costs nothing on the layers
  // the entry lacks.
  HnswForm tall_form = g.form();
  tall_form.entry_point.emplace(1, std::numeric_limits<uint64_t>::max());
  HnswGraph tall = HnswGraph::from_form(tall_form);
  EXPECT_EQ(tall.search(at(60), vecs, 2, 50), (Ids{3, 2}));
  vecs.put(4, at(70));
  tall.insert_node(4, vecs, 10);
  EXPECT_EQ(tall.search(at(70), vecs, 1, 50), Ids{4});
}

TEST(HnswSearchTest, BeamWidthAndTies) {
  // A star around node 0: ten nodes at 1..10 degrees from the query.
  MemoryVectors vecs;
  vecs.put(100, at(90));
  Ids ring;
  for (uint64_t id = 1; id <= 10; ++id) {
    vecs.put(id, at(static_cast<double>(id)));
    ring.push_back(id);
  }
  NodeMap nodes = {{100, {ring}}};
  for (uint64_t id : ring) nodes[id] = {{100}};
  const HnswGraph g = graph_of(nodes, 100, 0);
  // ef 2 keeps a beam of 2, k 5 widens it to 5.
  EXPECT_EQ(g.search(at(0), vecs, 1, 2), Ids{1});
  EXPECT_EQ(g.search(at(0), vecs, 5, 2), (Ids{1, 2, 3, 4, 5}));
  EXPECT_EQ(g.search(at(0), vecs, 3, 50), (Ids{1, 2, 3}));
  const std::vector<Cand> layer = g.search_layer(at(0), 100, 4, 0, vecs);
  ASSERT_EQ(layer.size(), 4u);
  EXPECT_TRUE(std::is_sorted(layer.begin(), layer.end(),
                             [](const Cand& a, const Cand& b) { return a.dist < b.dist; }));

  // Equal distances beyond the beam: the smaller ids are evicted first.
  MemoryVectors tie;
  tie.put(50, at(90));
  for (uint64_t id : {5, 9, 3}) tie.put(id, at(45));
  tie.put(7, at(0));
  const HnswGraph star = graph_of({{50, {{5, 9, 3, 7}}}}, 50, 0);
  std::vector<Cand> w = star.search_layer(at(0), 50, 2, 0, tie);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].id, 7u);
  EXPECT_EQ(w[1].id, 9u);
}

// Loads of 15 to 60 three-number vectors, a fifth of them written again
// under a key already used: every vector finds its own node first, and a
// graph no larger than the beam orders every node exactly.
TEST(HnswSearchTest, SmallGraphsWithMovedNodesAnswerExactly) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    const size_t writes = 15 + rng() % 46;
    MemoryVectors vecs;
    HnswGraph g = HnswGraph::with_m(16);
    for (size_t i = 0; i < writes; ++i) {
      const uint64_t id = 1 + rng() % (writes * 4 / 5);
      vecs.put(id, {nd(rng), nd(rng), nd(rng)});
      g.insert_node(id, vecs, 200);
    }
    ASSERT_EQ(g.size(), vecs.size()) << seed;
    for (const auto& [id, v] : vecs.map()) {
      const Ids got = g.search(v, vecs, 1, 50);
      ASSERT_EQ(got.size(), 1u) << seed;
      EXPECT_EQ(cosine_distance(v, *vecs.get(got[0])), cosine_distance(v, v)) << seed << " " << id;
    }
    if (vecs.size() > 50) continue;
    const std::vector<float> q = {1.0f, 0.0f, 0.0f};
    std::vector<float> exact;
    for (const auto& [id, v] : vecs.map()) exact.push_back(cosine_distance(q, v));
    std::sort(exact.begin(), exact.end());
    std::vector<float> got;
    for (uint64_t id : g.search(q, vecs, vecs.size(), 50)) got.push_back(cosine_distance(q, *vecs.get(id)));
    EXPECT_EQ(got, exact) << seed;
  }
}

TEST(HnswInsertTest, NeighbourHeuristic) {
  // Base at 0 degrees; 1 at 10, 2 at 14 (closer to 1 than to the base), 3
  // at -20, 4 without a vector.
  MemoryVectors vecs;
  vecs.put(1, at(10));
  vecs.put(2, at(14));
  vecs.put(3, at(-20));
  const CosineDistance d;
  const std::vector<Cand> cands = {{1, d(at(0), at(10))}, {4, 0.02f}, {2, d(at(0), at(14))}, {3, d(at(0), at(-20))}};
  EXPECT_EQ(select_neighbors_heuristic(cands, 2, vecs), (Ids{1, 3}));
  // Discarded candidates do not fill up to the capacity; one without a
  // vector drops out.
  EXPECT_EQ(select_neighbors_heuristic(cands, 3, vecs), (Ids{1, 3}));
  // Enough room: every candidate in order, vectors unread.
  EXPECT_EQ(select_neighbors_heuristic(cands, 4, vecs), (Ids{1, 4, 2, 3}));
  // Of equal vectors one is kept, at any distance from the base.
  vecs.put(5, at(10));
  const std::vector<Cand> equal = {{1, d(at(0), at(10))}, {5, d(at(0), at(10))}, {3, d(at(0), at(-20))}};
  EXPECT_EQ(select_neighbors_heuristic(equal, 2, vecs), (Ids{1, 3}));
}

// A tenth of the nodes share one vector: lists hold one of them, so that a
// walk that reaches them leaves again, and every other node finds itself.
TEST(HnswInsertTest, ManyEqualVectorsDoNotHoldTheSearch) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    std::vector<float> same(16);
    for (float& x : same) x = nd(rng);
    MemoryVectors vecs;
    for (uint64_t id = 1; id <= 1000; ++id) {
      std::vector<float> v(16);
      for (float& x : v) x = nd(rng);
      vecs.put(id, id % 10 == 0 ? same : v);
    }
    const HnswGraph g = HnswGraph::build(16, 200, vecs);
    size_t missed = 0;
    for (const auto& [id, v] : vecs.map()) {
      if (id % 10 != 0) missed += g.search(v, vecs, 1, 50) != Ids{id};
    }
    EXPECT_LE(missed, 2u) << seed;
  }
}

TEST(HnswInsertTest, FirstNodesAndEntryPoint) {
  MemoryVectors vecs;
  HnswGraph g = HnswGraph::with_m(16);
  g.insert_node(42, vecs, 200);  // no vector: nothing happens
  EXPECT_TRUE(g.empty());
  EXPECT_FALSE(g.entry_point());

  const uint64_t a = id_at_level(g, 1);
  vecs.put(a, at(0));
  g.insert_node(a, vecs, 200);
  ASSERT_EQ(lists(g, a), Layers(2));
  EXPECT_EQ(g.entry_point(), std::make_pair(a, uint64_t{1}));

  // A node at the same top level does not take the entry point over; one
  // at level 0 links both ways with the first on layer 0.
  const uint64_t b = id_at_level(g, 1, a + 1);
  vecs.put(b, at(10));
  g.insert_node(b, vecs, 200);
  EXPECT_EQ(g.entry_point(), std::make_pair(a, uint64_t{1}));
  EXPECT_EQ(lists(g, a), (Layers{{b}, {b}}));
  EXPECT_EQ(lists(g, b), (Layers{{a}, {a}}));

  const uint64_t c = id_at_level(g, 3);
  vecs.put(c, at(20));
  g.insert_node(c, vecs, 200);
  EXPECT_EQ(g.entry_point(), std::make_pair(c, uint64_t{3}));
  EXPECT_EQ(lists(g, c).size(), 4u);
  EXPECT_EQ(lists(g, c)[0], (Ids{b, a}));  // nearest first
  EXPECT_TRUE(lists(g, c)[2].empty());

  g.insert_node(777, vecs, 200);  // no vector: unchanged
  EXPECT_EQ(g.size(), 3u);
}

TEST(HnswInsertTest, TwoLevelZeroNodesLinkEachOther) {
  MemoryVectors vecs;
  HnswGraph g = HnswGraph::with_m(16);
  const uint64_t a = id_at_level(g, 0);
  vecs.put(a, at(0));
  g.insert_node(a, vecs, 200);
  const uint64_t b = id_at_level(g, 0, a + 1);
  vecs.put(b, at(30));
  g.insert_node(b, vecs, 200);
  EXPECT_EQ(lists(g, a), (Layers{{b}}));
  EXPECT_EQ(lists(g, b), (Layers{{a}}));
}

TEST(HnswInsertTest, ReinsertionKeepsLinksOfOthers) {
  MemoryVectors vecs;
  for (uint64_t id : {1, 2, 3}) vecs.put(id, at(10.0 * static_cast<double>(id)));
  const Ids order = {1, 2, 3};
  HnswGraph g = HnswGraph::build(16, 200, vecs, order);
  const auto entry_before = g.entry_point();
  // The level is drawn with the node itself counted.
  const size_t level = g.draw_level(2);
  g.insert_node(2, vecs, 200);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(lists(g, 2).size(), level + 1);
  for (uint64_t other : {1, 3}) {
    const Ids list = lists(g, other)[0];
    EXPECT_NE(std::find(list.begin(), list.end(), 2u), list.end()) << other;
  }
  if (level <= entry_before->second) EXPECT_EQ(g.entry_point(), entry_before);
  if (level > entry_before->second) EXPECT_EQ(g.entry_point(), std::make_pair(uint64_t{2}, uint64_t{level}));
}

TEST(HnswInsertTest, ReinsertingTheEntryNodeKeepsTheGraphSearchable) {
  MemoryVectors vecs = random_vectors(600, 8, 31);
  HnswGraph g = HnswGraph::build(8, 60, vecs);
  std::mt19937 rng(32);
  std::normal_distribution<float> nd;
  // The entry node moves (its search walks its old links), several times;
  // so do other nodes, and one node is inserted twice in a row.
  for (int round = 0; round < 6; ++round) {
    for (uint64_t id : {g.entry_point()->first, uint64_t{7919} * (1 + round), uint64_t{7919} * (1 + round)}) {
      std::vector<float> v(8);
      for (float& x : v) x = 3.0f * nd(rng);
      vecs.put(id, std::move(v));
      g.insert_node(id, vecs, 60);
      ASSERT_FALSE(g.form().defect()) << *g.form().defect();
      const Layers own = lists(g, id);
      ASSERT_FALSE(own.empty());
      EXPECT_FALSE(own[0].empty());
      for (const Ids& l : own) EXPECT_EQ(std::find(l.begin(), l.end(), id), l.end()) << "self-link of " << id;
    }
  }
  EXPECT_EQ(g.size(), 600u);
  // Every vector finds its own node.
  size_t found = 0;
  for (const auto& [id, v] : vecs.map()) found += g.search(v, vecs, 1, 40) == Ids{id};
  EXPECT_GE(found, 590u);
}

TEST(HnswInsertTest, ListsStayWithinCapacity) {
  const MemoryVectors vecs = random_vectors(1500, 16, 5);
  const HnswGraph g = HnswGraph::build(16, 100, vecs);
  EXPECT_EQ(g.size(), 1500u);
  size_t full0 = 0, full_upper = 0;
  const HnswForm f = g.form();
  for (const auto& [id, layers] : f.nodes) {
    ASSERT_LE(layers.size(), 13u);  // 12 is the highest level m 16 draws
    for (size_t l = 0; l < layers.size(); ++l) {
      ASSERT_LE(layers[l].size(), l == 0 ? 32u : 16u);
      if (layers[l].size() == (l == 0 ? 32u : 16u)) ++(l == 0 ? full0 : full_upper);
      for (uint64_t nb : layers[l]) ASSERT_NE(nb, id);
    }
  }
  // Links back fill some lists up to capacity before the heuristic prunes
  // them; most stay short of it.
  EXPECT_GT(full0 + full_upper, 0u);
  EXPECT_LT(full0, 750u);
  EXPECT_FALSE(f.defect()) << *f.defect();
}

TEST(HnswInsertTest, PruningDropsLinksWithoutVectors) {
  MemoryVectors vecs;
  vecs.put(1, at(0));
  for (uint64_t id = 10; id < 13; ++id) vecs.put(id, at(static_cast<double>(id)));
  // Node 1 holds m_max0 = 4 links on layer 0, one of them (99) without a
  // vector. A node at -5 degrees picks node 1 alone, whose fifth link makes
  // it prune: 99 drops out, which leaves room for the others, nearest first.
  // The same whether the nodes read their vectors through the source or
  // hold copies.
  for (const bool copies : {false, true}) {
    HnswForm f = HnswGraph::with_m(2).form();
    f.nodes = {{1, {{10, 11, 99, 12}}}, {10, {{1}}}, {11, {{1}}}, {12, {{1}}}};
    f.entry_point.emplace(1, 0);
    MemoryVectors own = vecs;
    HnswGraph g = HnswGraph::from_form(f, copies ? &own : nullptr);
    const uint64_t fresh = id_at_level(g, 0, 13);
    own.put(fresh, at(-5));
    g.insert_node(fresh, own, 10);
    EXPECT_EQ(lists(g, fresh)[0], Ids{1}) << copies;
    EXPECT_EQ(lists(g, 1)[0], (Ids{fresh, 10, 11, 12})) << copies;
  }
}

TEST(HnswInsertTest, SmallMAndLevelCap) {
  for (size_t m : {0, 1, 2}) {
    const HnswGraph g = HnswGraph::build(m, 10, MemoryVectors());
    EXPECT_EQ(g.m(), 2u);
    EXPECT_EQ(g.m_max0(), 4u);
    EXPECT_DOUBLE_EQ(g.level_mult(), 1.0 / std::log(2.0));
  }
  EXPECT_EQ(HnswGraph::with_m(16).level_mult(), 0.36067376022224085);
  // m beyond the largest capacity is cut to it.
  EXPECT_EQ(HnswGraph::with_m(kMaxHnswM + 1).m(), kMaxHnswM);
  EXPECT_EQ(HnswGraph::with_m(kMaxHnswM + 1).m_max0(), 2 * kMaxHnswM);

  // Levels of a graph from outside are capped, and a NaN multiplier gives 0.
  HnswForm huge_form = HnswGraph::with_m(16).form();
  huge_form.level_mult = 1e300;
  const HnswGraph huge = HnswGraph::from_form(huge_form);
  HnswForm nan_form = HnswGraph::with_m(16).form();
  nan_form.level_mult = std::numeric_limits<double>::quiet_NaN();
  const HnswGraph nan = HnswGraph::from_form(nan_form);
  size_t top16 = 0;
  for (uint64_t id = 0; id < 20000; ++id) {
    EXPECT_LE(huge.draw_level(id), kMaxHnswLevel);
    EXPECT_EQ(nan.draw_level(id), 0u);
    top16 = std::max(top16, HnswGraph::with_m(16).draw_level(id));
  }
  EXPECT_LE(top16, 12u);
  EXPECT_EQ(huge.draw_level(12345), kMaxHnswLevel);  // no draw gives u = 1
}

TEST(HnswRemoveTest, LinksAndEntryPoint) {
  MemoryVectors vecs;
  vecs.put(1, at(0));
  HnswGraph g = HnswGraph::with_m(16);
  g.insert_node(1, vecs, 200);
  g.remove(1);
  EXPECT_TRUE(g.empty());
  EXPECT_FALSE(g.entry_point());

  // 5 lists 6 and 7; 8 links to 5 one-way; 6 has the most lists.
  for (uint64_t id : {5, 6, 7, 8}) vecs.put(id, at(10.0 * static_cast<double>(id)));
  g = graph_of({{5, {{6, 7}, {6}}}, {6, {{5, 7}, {5}, {}}}, {7, {{5, 6}}}, {8, {{5, 6}}}}, 5, 1, &vecs);
  const HnswGraph before = g;
  g.remove(99);
  EXPECT_EQ(g.form().nodes, before.form().nodes);
  EXPECT_EQ(g.entry_point(), before.entry_point());

  g.remove(5, &vecs);
  EXPECT_FALSE(g.contains(5));
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.tombstones(), 1u);
  EXPECT_EQ(g.entry_point(), std::make_pair(uint64_t{6}, uint64_t{2}));
  // Its vector is still there, but it is no answer.
  EXPECT_EQ(g.search(at(50), vecs, 3, 1), (Ids{6, 7, 8}));
  // The lists as written name it no more: those that did take its links,
  // the one-way link included.
  EXPECT_EQ(lists(g, 6), (Layers{{7}, {}, {}}));
  EXPECT_EQ(lists(g, 7), (Layers{{6}}));
  EXPECT_EQ(lists(g, 8), (Layers{{6, 7}}));
  g.tidy(vecs);
  EXPECT_EQ(g.tombstones(), 0u);
  EXPECT_EQ(lists(g, 8), (Layers{{6, 7}}));
  EXPECT_EQ(g.count_links(vecs).dead, 0u);
}

// m 2 (4 links on layer 0). 5 lists 1, 2, 3 and 4. 1 links back and to
// 9, a node without a vector; 2 links back with a full list; 3 does not
// link back; 4 links back alone; 6 links to 5 one-way. Tidied, a list
// keeps its other links and takes 5's in its room, nearest first, or, when
// they do not fit, those the heuristic takes against the links it keeps.
TEST(HnswRemoveTest, TidyingGivesTheListsTheRemovedNodesLinks) {
  MemoryVectors vecs;
  const std::pair<uint64_t, double> angles[] = {{1, -12}, {2, 0}, {3, 100}, {4, 200}, {5, 45},
                                                {6, 10},  {7, 20}, {8, 30}};
  for (const auto& [id, deg] : angles) vecs.put(id, at(deg));
  HnswForm f = HnswGraph::with_m(2).form();
  f.nodes = {{5, {{1, 2, 3, 4}}}, {1, {{5, 9}}}, {2, {{5, 6, 7, 8}}}, {3, {{4}}},
             {4, {{5}}},          {6, {{2, 5}}}, {7, {{2}}},          {8, {{2}}}};
  f.entry_point.emplace(5, 0);
  for (const bool copies : {false, true}) {
    HnswGraph g = HnswGraph::from_form(f, copies ? &vecs : nullptr);
    MemoryVectors left = vecs;
    left.erase(5);
    g.remove(5, &left);
    g.tidy(left);
    EXPECT_EQ(lists(g, 1)[0], (Ids{2, 3, 4})) << copies;
    EXPECT_EQ(lists(g, 4)[0], (Ids{3, 1, 2})) << copies;
    // 1 lies nearer to 2 than to 6, 7 and 8: it joins them.
    EXPECT_EQ(lists(g, 2)[0], (Ids{6, 7, 8, 1})) << copies;
    EXPECT_EQ(lists(g, 3)[0], Ids{4}) << copies;
    EXPECT_EQ(lists(g, 6)[0], (Ids{2, 1, 3, 4})) << copies;
    EXPECT_EQ(g.count_links(left).dead, 0u) << copies;
    EXPECT_FALSE(g.form().defect()) << copies;
    // Written, the graph reads back with the same lists.
    auto back = HnswForm::from_json(g.to_json());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->nodes, g.form().nodes) << copies;
  }
}

// Nodes 1..40 on an arc, each listing the two before and after it. A run
// of them removed leaves chains of tombstones: the nodes at its ends take
// links across it, so that a search from one side reaches the other.
TEST(HnswRemoveTest, ARemovedRunLeavesWaysAcrossIt) {
  MemoryVectors vecs;
  NodeMap nodes;
  for (uint64_t i = 1; i <= 40; ++i) {
    vecs.put(i, at(4.0 * static_cast<double>(i)));
    Ids l0;
    for (const uint64_t j : {i - 2, i - 1, i + 1, i + 2}) {
      if (j >= 1 && j <= 40) l0.push_back(j);
    }
    nodes[i] = {l0};
  }
  HnswForm f = HnswGraph::with_m(2).form();
  f.nodes = nodes;
  f.entry_point.emplace(1, 0);
  HnswGraph g = HnswGraph::from_form(f, &vecs);
  MemoryVectors left = vecs;
  for (uint64_t id = 10; id <= 15; ++id) {
    left.erase(id);
    g.remove(id, &left, /*tidy=*/false);
  }
  EXPECT_EQ(g.tombstones(), 6u);
  // A walk through the tombstones gets there, and answers no removed node.
  EXPECT_EQ(g.search(at(4.0 * 30), left, 1, 1), Ids{30});
  g.tidy(left);
  EXPECT_EQ(g.tombstones(), 0u);
  EXPECT_EQ(g.count_links(left).dead, 0u);
  const Ids nine = lists(g, 9)[0];
  EXPECT_NE(std::find_if(nine.begin(), nine.end(), [](uint64_t id) { return id >= 16; }), nine.end());
  EXPECT_EQ(g.search(at(4.0 * 30), left, 1, 1), Ids{30});
  EXPECT_EQ(g.search(at(4.0 * 2), left, 1, 1), Ids{2});
}

// Nodes 1..30 on an arc, each listing the two before and after it, but no
// list names 31 and 32, which list each other and 30 (a graph an earlier
// build saved): one of them gets a link from 30, its nearest neighbour that
// a walk reaches, and the other is reached through it.
TEST(HnswRemoveTest, EveryNodeIsMadeReachable) {
  MemoryVectors vecs;
  NodeMap nodes;
  for (uint64_t i = 1; i <= 32; ++i) vecs.put(i, at(4.0 * static_cast<double>(i)));
  for (uint64_t i = 1; i <= 30; ++i) {
    Ids l0;
    for (const uint64_t j : {i - 2, i - 1, i + 1, i + 2}) {
      if (j >= 1 && j <= 30) l0.push_back(j);
    }
    nodes[i] = {l0};
  }
  nodes[31] = {{32, 30}};
  nodes[32] = {{31, 30}};
  HnswForm f = HnswGraph::with_m(2).form();
  f.nodes = nodes;
  f.entry_point.emplace(1, 0);
  HnswGraph g = HnswGraph::from_form(f, &vecs);
  EXPECT_EQ(g.search(at(4.0 * 32), vecs, 1, 1), Ids{30});
  g.reach_every_node(vecs);
  EXPECT_EQ(g.search(at(4.0 * 32), vecs, 1, 1), Ids{32});
  // 30 links to one of them (which one depends on the node map's order).
  const Ids thirty = lists(g, 30)[0];
  EXPECT_EQ(std::count(thirty.begin(), thirty.end(), 31) + std::count(thirty.begin(), thirty.end(), 32), 1);
  // Nothing more to do the second time.
  const std::string once = g.to_json();
  g.reach_every_node(vecs);
  EXPECT_EQ(g.to_json(), once);
}

// Tombstones wait until they pass an eighth of the nodes, or until asked;
// when they outnumber the nodes, the graph is built again over the rest.
TEST(HnswRemoveTest, TidyingWhenDue) {
  MemoryVectors vecs = random_vectors(400, 8, 71);
  HnswGraph g = HnswGraph::build(8, 40, vecs);
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : vecs.map()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  size_t i = 0;
  for (; i < 40; ++i) {
    vecs.erase(ids[i]);
    g.remove(ids[i], &vecs);
  }
  EXPECT_EQ(g.tombstones(), 40u);
  for (; g.tombstones() > 0; ++i) {
    vecs.erase(ids[i]);
    g.remove(ids[i], &vecs);
  }
  EXPECT_EQ(i, 81u);  // 81 * 4 > 319
  // Held back: nothing is tidied however many go, until asked.
  for (; i < 300; ++i) {
    vecs.erase(ids[i]);
    g.remove(ids[i], &vecs, /*tidy=*/false);
  }
  EXPECT_EQ(g.tombstones(), 219u);
  EXPECT_TRUE(g.tidy_due());
  g.tidy_when_due(vecs);
  EXPECT_EQ(g.tombstones(), 0u);
  EXPECT_EQ(g.size(), 100u);
  EXPECT_EQ(g.count_links(vecs).dead, 0u);
  EXPECT_FALSE(g.form().defect());
  size_t own = 0;
  for (const auto& [id, v] : vecs.map()) own += g.search(v, vecs, 1, 10) == Ids{id};
  EXPECT_EQ(own, 100u);
}

// A node inserted again with its vector changes nothing; with another one
// it leaves a tombstone at its old place and is found at its new one.
TEST(HnswRemoveTest, AMovedNodeLeavesATombstone) {
  MemoryVectors vecs = random_vectors(200, 8, 81);
  HnswGraph g = HnswGraph::build(8, 40, vecs);
  const uint64_t id = vecs.map().begin()->first;
  const std::string before = g.to_json();
  g.insert_node(id, vecs, 40);
  EXPECT_EQ(g.to_json(), before);
  const std::vector<float> old(vecs.get(id)->begin(), vecs.get(id)->end());
  std::vector<float> moved = old;
  for (float& x : moved) x = -x;
  vecs.put(id, moved);
  g.insert_node(id, vecs, 40);
  EXPECT_EQ(g.size(), 200u);
  EXPECT_EQ(g.tombstones(), 1u);
  EXPECT_EQ(g.search(moved, vecs, 1, 10), Ids{id});
  const Ids near_old = g.search(old, vecs, 5, 10);
  EXPECT_EQ(std::count(near_old.begin(), near_old.end(), id), 0);
}

// Runs a mixed sequence of changes on `g`: new nodes, nodes inserted again
// with moved vectors, and removals (the entry point's too), enough to free
// slots that nothing links to any more.
void change_much(HnswGraph& g, MemoryVectors& vecs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  const auto fresh = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = nd(rng);
    return v;
  };
  for (uint64_t id = 1; id <= 60; ++id) {
    vecs.put(id, fresh());
    g.insert_node(id, vecs, 30);
  }
  for (uint64_t id = 7919; id <= 7919 * 40; id += 7919) {
    vecs.put(id, fresh());
    g.insert_node(id, vecs, 30);
  }
  for (int i = 0; i < 150; ++i) {
    const uint64_t id = i % 10 == 0 ? g.entry_point()->first : uint64_t{7919} * (41 + 2 * i);
    g.remove(id);
    vecs.erase(id);
  }
  for (uint64_t id = 7919 * 41; id <= 7919 * 45; id += 7919 * 2) {
    vecs.put(id, fresh());
    g.insert_node(id, vecs, 30);
  }
}

TEST(HnswUndoTest, UndoPutsTheGraphBackExactly) {
  const MemoryVectors start = random_vectors(300, 8, 21);
  const MemoryVectors queries = random_vectors(30, 8, 22);
  HnswGraph g = HnswGraph::build(8, 40, start);
  const HnswGraph pristine = g;
  const std::string before = g.to_json();
  auto answers = [&queries](const HnswGraph& graph, const VectorAccess& vecs) {
    std::vector<Ids> out;
    for (const auto& [id, q] : queries.map()) out.push_back(graph.search(q, vecs, 10, 30));
    return out;
  };
  const std::vector<Ids> want = answers(g, start);

  g.record_changes();
  g.record_changes();  // again: no effect
  MemoryVectors vecs = start;
  change_much(g, vecs, 23);
  EXPECT_NE(g.to_json(), before);
  g.undo_changes();
  EXPECT_FALSE(g.recording());
  EXPECT_EQ(g.to_json(), before);
  EXPECT_EQ(answers(g, start), want);  // the copies of the moved vectors are back too

  // Its hidden state too: the same changes now give what they give on a
  // graph that never changed.
  MemoryVectors a = start, b = start;
  HnswGraph other = pristine;
  change_much(g, a, 24);
  change_much(other, b, 24);
  EXPECT_EQ(g.to_json(), other.to_json());
  EXPECT_EQ(answers(g, a), answers(other, b));

  // A graph built again amid the changes (most nodes removed) is put back
  // too.
  g.record_changes();
  const std::string kept = g.to_json();
  MemoryVectors most = a;
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : most.map()) ids.push_back(id);
  for (size_t i = 0; i < ids.size() * 3 / 4; ++i) {
    most.erase(ids[i]);
    g.remove(ids[i], &most, /*tidy=*/false);
  }
  g.tidy_when_due(most);
  EXPECT_EQ(g.tombstones(), 0u);
  EXPECT_EQ(g.size(), ids.size() - ids.size() * 3 / 4);
  g.undo_changes();
  EXPECT_EQ(g.to_json(), kept);
  EXPECT_EQ(answers(g, a), answers(other, b));

  // Forgotten changes stay.
  const std::string changed = g.to_json();
  g.record_changes();
  g.remove(g.entry_point()->first);
  g.forget_changes();
  g.undo_changes();  // nothing recorded: nothing happens
  EXPECT_NE(g.to_json(), changed);
  EXPECT_FALSE(g.form().defect());
}

// Every answer of `g` by squared L2 and the dot product to `queries`.
std::vector<std::vector<Cand>> lifted_answers(const HnswGraph& g, const VectorAccess& vecs,
                                              const MemoryVectors& queries) {
  std::vector<std::vector<Cand>> out;
  for (const auto& [id, q] : queries.map()) {
    for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) out.push_back(g.search_by(q, vecs, 10, 30, metric));
  }
  return out;
}

bool same_answers(const std::vector<std::vector<Cand>>& a, const std::vector<std::vector<Cand>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].id != b[i][j].id || a[i][j].dist != b[i][j].dist) return false;
    }
  }
  return true;
}

// The JSON of every band of `g`'s bands for L2 and for the dot product
// ("-" for bands not built).
std::string bands_json(const HnswGraph& g) {
  std::string out;
  for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) {
    const NormBands* bands = g.bands(metric);
    if (bands == nullptr) {
      out += "-";
      continue;
    }
    for (size_t b = 0; b < bands->bands(); ++b) out += bands->band(b).to_json() + ";";
  }
  return out;
}

TEST(HnswLiftedTest, BuiltOnTheFirstSearchByL2OrDotAndKeptCurrent) {
  MemoryVectors vecs = random_vectors(300, 8, 41);
  HnswGraph g = HnswGraph::build(8, 40, vecs);
  const MemoryVectors queries = random_vectors(10, 8, 42);
  for (const auto& [id, q] : queries.map()) g.search(q, vecs, 10, 30);
  EXPECT_EQ(bands_json(g), "--");  // cosine walks the graph itself
  const auto first = lifted_answers(g, vecs, queries);
  for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) {
    const NormBands* bands = g.bands(metric);
    ASSERT_NE(bands, nullptr);
    EXPECT_EQ(bands->bands(), metric == SearchMetric::kL2 ? 1u : NormBands::kMinBands);
    EXPECT_EQ(bands->band(0).link_measure(), LinkMeasure::kLifted);
    EXPECT_EQ(bands->size(), g.size());
  }
  const std::string built = bands_json(g);
  EXPECT_TRUE(same_answers(lifted_answers(g, vecs, queries), first));  // built once
  EXPECT_EQ(bands_json(g), built);

  // Insertions and removals reach them: the same nodes, and each vector
  // finds its own node by squared L2.
  change_much(g, vecs, 43);
  for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) {
    const NormBands& bands = *g.bands(metric);
    size_t nodes = 0;
    for (size_t b = 0; b < bands.bands(); ++b) {
      const HnswForm form = bands.band(b).form();
      EXPECT_FALSE(form.defect());
      for (const auto& [id, layers] : form.nodes) EXPECT_TRUE(g.contains(id)) << id;
      nodes += form.nodes.size();
    }
    EXPECT_EQ(nodes, g.size());
  }
  size_t own = 0;
  for (const auto& [id, v] : vecs.map()) own += g.search_by(v, vecs, 1, 30, SearchMetric::kL2).at(0).id == id;
  EXPECT_GE(own, vecs.size() - 3);

  // A copy takes its own copies along.
  const HnswGraph copy = g;
  ASSERT_NE(copy.bands(SearchMetric::kDot), nullptr);
  EXPECT_NE(copy.bands(SearchMetric::kDot), g.bands(SearchMetric::kDot));
  EXPECT_EQ(bands_json(copy), bands_json(g));
}

// A call stopped while the bands are built keeps none of them; the next
// search builds them whole.
TEST(HnswLiftedTest, AStoppedBuildIsNotKept) {
  const MemoryVectors vecs = random_vectors(300, 8, 61);
  const HnswGraph g = HnswGraph::build(8, 40, vecs);
  const VectorView q = *vecs.get(vecs.map().begin()->first);
  {
    interrupt::Scope scope([] { return true; }, /*gap_ms=*/0);
    for (int i = 0; i < 4; ++i) interrupt::poll(interrupt::kStride);
    ASSERT_TRUE(scope.stopped());
    g.search_by(q, vecs, 10, 30, SearchMetric::kDot);
    g.search_by(q, vecs, 10, 30, SearchMetric::kL2);
  }
  EXPECT_EQ(bands_json(g), "--");
  for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) {
    g.search_by(q, vecs, 10, 30, metric);
    ASSERT_NE(g.bands(metric), nullptr);
    EXPECT_EQ(g.bands(metric)->size(), g.size());
  }
}

TEST(HnswLiftedTest, UndoTakesThemBackOrDropsThem) {
  const MemoryVectors start = random_vectors(300, 8, 51);
  const MemoryVectors queries = random_vectors(10, 8, 52);
  HnswGraph g = HnswGraph::build(8, 40, start);
  const HnswGraph pristine = g;
  const auto want = lifted_answers(g, start, queries);
  const std::string bands_before = bands_json(g);

  // Built before the changes: put back exactly.
  g.record_changes();
  MemoryVectors vecs = start;
  change_much(g, vecs, 53);
  EXPECT_NE(bands_json(g), bands_before);
  g.undo_changes();
  EXPECT_EQ(bands_json(g), bands_before);
  EXPECT_TRUE(same_answers(lifted_answers(g, start, queries), want));

  // Built amid the changes: they hold some of them, and are dropped.
  HnswGraph fresh = pristine;
  ASSERT_EQ(bands_json(fresh), "--");
  fresh.record_changes();
  vecs = start;
  change_much(fresh, vecs, 54);
  lifted_answers(fresh, vecs, queries);
  fresh.remove(fresh.entry_point()->first);
  fresh.undo_changes();
  EXPECT_EQ(bands_json(fresh), "--");
  EXPECT_TRUE(same_answers(lifted_answers(fresh, start, queries), want));

  // Forgotten changes stay.
  g.record_changes();
  g.remove(g.entry_point()->first);
  const std::string changed = bands_json(g);
  g.forget_changes();
  g.undo_changes();
  EXPECT_EQ(bands_json(g), changed);
}

TEST(HnswJsonTest, Writes) {
  EXPECT_EQ(HnswGraph::with_m(16).to_json(),
            R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{},"entry_point":null})");
  const HnswGraph g = graph_of({{7, {{9}}}, {9, {{7}}}}, 7, 0);
  const std::string text = g.to_json();
  EXPECT_TRUE(text == R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9]],"9":[[7]]},"entry_point":[7,0]})" ||
              text == R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"9":[[7]],"7":[[9]]},"entry_point":[7,0]})")
      << text;
  const HnswGraph odd = graph_of({{18446744073709551615u, {}}, {3, {{}, {}}}}, 3, 1);
  auto back = HnswForm::from_json(odd.to_json());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->nodes, odd.form().nodes);
  // The form writes what the graph writes.
  EXPECT_EQ(back->to_json().size(), odd.to_json().size());
}

TEST(HnswJsonTest, RoundTripOfABuiltGraph) {
  const MemoryVectors vecs = random_vectors(300, 8, 11);
  const HnswGraph g = HnswGraph::build(5, 40, vecs);
  auto back = HnswForm::from_json(g.to_json());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->m, 5u);
  EXPECT_EQ(back->m_max0, 10u);
  EXPECT_EQ(back->level_mult, g.level_mult());
  EXPECT_EQ(back->nodes, g.form().nodes);
  EXPECT_EQ(back->entry_point, g.entry_point());
  EXPECT_FALSE(back->defect());
  // The graph read back answers as the built one, with copies of the
  // vectors or reading them through the source, to the last bit.
  const MemoryVectors queries = random_vectors(20, 8, 12);
  for (const bool copies : {false, true}) {
    const HnswGraph loaded = HnswGraph::from_form(*back, copies ? &vecs : nullptr);
    for (const auto& [qid, q] : queries.map()) {
      EXPECT_EQ(loaded.search(q, vecs, 10, 20), g.search(q, vecs, 10, 20));
      for (SearchMetric metric : {SearchMetric::kCosine, SearchMetric::kL2, SearchMetric::kDot}) {
        const auto a = loaded.search_where(q, vecs, 5, 20, metric, [](uint64_t id) { return id % 2 == 0; }, 1000);
        const auto b = g.search_where(q, vecs, 5, 20, metric, [](uint64_t id) { return id % 2 == 0; }, 1000);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) continue;
        ASSERT_EQ(a->size(), b->size());
        for (size_t i = 0; i < a->size(); ++i) {
          EXPECT_EQ((*a)[i].id, (*b)[i].id);
          EXPECT_EQ((*a)[i].dist, (*b)[i].dist);
        }
      }
    }
    // Its bands, built from the same nodes in another slot order and with
    // another beam than the graph's own, are the same.
    for (SearchMetric metric : {SearchMetric::kL2, SearchMetric::kDot}) {
      ASSERT_NE(loaded.bands(metric), nullptr);
      ASSERT_EQ(loaded.bands(metric)->bands(), g.bands(metric)->bands());
      for (size_t b = 0; b < g.bands(metric)->bands(); ++b) {
        EXPECT_EQ(loaded.bands(metric)->band(b).form().nodes, g.bands(metric)->band(b).form().nodes);
      }
    }
  }
}

TEST(HnswJsonTest, Reads) {
  const std::string lm = "0.36067376022224085";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"m":16,"m_max0":32,"level_mult":)" + lm + R"(,"nodes":{}})", ""},
      {R"({"version":3,"nodes":{"5":[[1,2],[]]},"level_mult":2,"m_max0":9,"m":3,"x":{"y":[null]}})", ""},
      {"[16,32," + lm + ",{},null]", ""},
      {"[16,32," + lm + ",{}]", "invalid length 4, expected struct HnswGraph with 5 elements"},
      {"[16,32," + lm + ",{},null,1]", "trailing characters"},
      {R"({"m":16,"m_max0":32,"level_mult":1})", "missing field `nodes`"},
      {R"({"m_max0":32,"level_mult":1,"nodes":{}})", "missing field `m`"},
      {R"({"m":16,"m":16,"m_max0":32,"level_mult":1,"nodes":{}})", "duplicate field `m`"},
      {R"({"m":1.5,"m_max0":32,"level_mult":1,"nodes":{}})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{"x":[]}})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{"-1":[]}})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{"+1":[]}})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{"1":[[-2]]}})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{},"entry_point":[1]})", "*"},
      {R"({"m":16,"m_max0":32,"level_mult":1,"nodes":{},"entry_point":[1,2,3]})", "*"},
      {"5", "*"},
  };
  for (const Case& c : cases) {
    auto g = HnswForm::from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(g.ok()) << c.text << ": " << g.error().text();
    } else if (c.error == "*") {
      EXPECT_FALSE(g.ok()) << c.text;
    } else {
      ASSERT_FALSE(g.ok()) << c.text;
      EXPECT_EQ(g.error().message, c.error) << c.text;
    }
  }
  auto g = HnswForm::from_json(R"({"m":3,"m_max0":9,"level_mult":2,"nodes":{"5":[[1]],"5":[[2],[]]}})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->nodes.at(5), (Layers{{2}, {}}));  // the later member
  EXPECT_FALSE(g->entry_point);
  EXPECT_NE(HnswForm::from_json("\"x\"").error().message.find("struct HnswGraph"), std::string::npos);
}

TEST(HnswGraphTest, Defects) {
  auto sound = [] { return form_of({{1, {{2}, {}}}, {2, {{1}}}}, 1, 1); };
  EXPECT_FALSE(sound().defect());
  EXPECT_FALSE(HnswGraph::with_m(16).form().defect());
  struct Case {
    const char* what;
    void (*spoil)(HnswForm&);
  };
  const Case cases[] = {
      {"m below 2", [](HnswForm& g) { g.m = 1, g.m_max0 = 2; }},
      {"m above the largest", [](HnswForm& g) { g.m = kMaxHnswM + 1, g.m_max0 = 2 * kMaxHnswM + 2; }},
      {"m_max0 not 2m", [](HnswForm& g) { g.m_max0 = 31; }},
      {"m_max0 overflows", [](HnswForm& g) { g.m = uint64_t{1} << 63, g.m_max0 = 0; }},
      {"infinite multiplier", [](HnswForm& g) { g.level_mult = std::numeric_limits<double>::infinity(); }},
      {"NaN multiplier", [](HnswForm& g) { g.level_mult = std::numeric_limits<double>::quiet_NaN(); }},
      {"zero multiplier", [](HnswForm& g) { g.level_mult = 0.0; }},
      {"negative multiplier", [](HnswForm& g) { g.level_mult = -1.0; }},
      {"layer 0 over 2m", [](HnswForm& g) { g.nodes[2][0] = Ids(33, 1); }},
      {"upper layer over m", [](HnswForm& g) { g.nodes[1][1] = Ids(17, 2); }},
      {"too many layers", [](HnswForm& g) { g.nodes[2].resize(kMaxHnswLevel + 2); }},
      {"entry names no node", [](HnswForm& g) { g.entry_point.emplace(3, 0); }},
      {"entry beyond its lists", [](HnswForm& g) { g.entry_point.emplace(2, 1); }},
      {"no entry point", [](HnswForm& g) { g.entry_point.reset(); }},
  };
  for (const Case& c : cases) {
    HnswForm g = sound();
    c.spoil(g);
    EXPECT_TRUE(g.defect()) << c.what;
  }
}

}  // namespace
}  // namespace velkora::vector
