#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "core/core_db.h"
#include "core/path_graph.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// The path in one line: "a b c | a->b:knows b->c:likes | 2", with "-" for a
// missing key or type.
std::string describe(const std::optional<BfsPath>& p) {
  if (!p) return "none";
  std::string out;
  for (const Hit& h : p->nodes) out += h.slug + " ";
  out += "|";
  for (const EdgeHit& e : p->edges) out += " " + opt(e.from_slug) + "->" + opt(e.to_slug) + ":" + opt(e.edge_type);
  out += " | " + std::to_string(p->length);
  return out;
}

class ShortestPathTest : public ::testing::Test {
 protected:
  void put(std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_TRUE(db_.put(k, std::string(R"({"k":")") + k + "\"}").ok());
  }
  std::string path(const char* from, const char* to) {
    return describe(db_.bfs_shortest_path(seahash(from), seahash(to)));
  }

  CoreDB db_;
};

TEST_F(ShortestPathTest, StartEqualsTarget) {
  put({"a"});
  db_.link("a", "a", "self");
  auto p = db_.bfs_shortest_path(seahash("a"), seahash("a"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(describe(p), "a | | 0");
  EXPECT_EQ(p->nodes[0].id, seahash("a"));
  ASSERT_TRUE(p->nodes[0].payload.has_value());
  EXPECT_EQ((*p->nodes[0].payload)["k"], "a");
  EXPECT_EQ(path("ghost", "ghost"), "none");
}

TEST_F(ShortestPathTest, Cases) {
  put({"a", "b", "c", "d", "e"});
  db_.link("a", "b", "t");
  db_.link("b", "c", "t");
  db_.link("a", "c", "direct");  // shorter than a->b->c
  db_.link("b", "d", "via_b");   // a's edge to b came before its edge to c
  db_.link("c", "d", "via_c");
  db_.link("d", "a", "back");    // a cycle
  db_.link("ghost", "a", "t");
  db_.link("e", "e", "self");
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a", "c", "a c | a->c:direct | 1"},
      {"a", "d", "a b d | a->b:t b->d:via_b | 2"},
      {"d", "c", "d a c | d->a:back a->c:direct | 2"},
      {"c", "b", "c d a b | c->d:via_c d->a:back a->b:t | 3"},
      {"a", "e", "none"},      // unreachable, search ends despite the cycle
      {"ghost", "a", "none"},  // start not stored, though edges leave it
      {"e", "a", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.from, c.to), c.want) << c.from << "->" << c.to;
}

TEST_F(ShortestPathTest, DirectionCounts) {
  put({"a", "b"});
  db_.link("b", "a", "t");
  EXPECT_EQ(path("a", "b"), "none");
  EXPECT_EQ(path("b", "a"), "b a | b->a:t | 1");
}

TEST_F(ShortestPathTest, FirstAddedEdgeWins) {
  put({"a", "b", "c", "d"});
  db_.link("a", "c", "t");  // now c is tried first
  db_.link("a", "b", "t");
  db_.link("b", "d", "via_b");
  db_.link("c", "d", "via_c");
  EXPECT_EQ(path("a", "d"), "a c d | a->c:t c->d:via_c | 2");

  db_.link("b", "c", "first");
  ASSERT_TRUE(db_.link_meta("b", "c", "second", R"({"tag":"x"})").ok());
  auto p = db_.bfs_shortest_path(seahash("b"), seahash("c"));
  EXPECT_EQ(describe(p), "b c | b->c:first | 1");
  EXPECT_FALSE(p->edges[0].meta.has_value());
}

// Like a MATCH, the search passes only through stored nodes: a key that has
// edges but no node is neither crossed nor reached, until a node is stored
// for it (also after the flat copy of the lists was built).
TEST_F(ShortestPathTest, KeysWithoutNodesAreNotCrossed) {
  put({"a", "c"});
  db_.link("a", "x", "t");
  db_.link("x", "c", "u");
  db_.link("c", "y", "v");
  for (FlatUse use : {FlatUse::kNever, FlatUse::kAlways}) {
    db_.path_graph.set_use(use);
    EXPECT_EQ(path("a", "c"), "none");
    EXPECT_EQ(path("a", "y"), "none");
    EXPECT_EQ(path("a", "x"), "none");
  }
  put({"x"});
  for (FlatUse use : {FlatUse::kAlways, FlatUse::kNever}) {
    db_.path_graph.set_use(use);
    EXPECT_EQ(path("a", "c"), "a x c | a->x:t x->c:u | 2");
    EXPECT_EQ(path("a", "y"), "none");
  }
  db_.remove("x");
  EXPECT_EQ(path("a", "c"), "none");
}

TEST_F(ShortestPathTest, EdgeMetadata) {
  put({"a", "b", "c", "d"});
  ASSERT_TRUE(db_.link_meta("a", "b", "t", R"({"w":1,"ok":true})").ok());
  ASSERT_TRUE(db_.link_meta("b", "c", "t", R"({"w":1,"tag":"x"})").ok());
  ASSERT_TRUE(db_.link_meta("c", "d", "t", R"("whole")").ok());
  auto p = db_.bfs_shortest_path(seahash("a"), seahash("d"));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->edges.size(), 3u);
  // The whole metadata, typed attributes included.
  ASSERT_TRUE(p->edges[0].meta.has_value());
  EXPECT_EQ(json::to_string(*p->edges[0].meta), R"({"ok":true,"w":1})");
  EXPECT_EQ(json::to_string(*p->edges[1].meta), R"({"tag":"x","w":1})");
  EXPECT_EQ(json::to_string(*p->edges[2].meta), R"("whole")");
}


// The plain forward breadth-first search: the node ids of the path and the
// edge entries it took, or none.
struct RefPath {
  std::vector<NodeId> ids;
  std::vector<storage::AdjEntry> edges;
};

std::optional<RefPath> forward_search(const CoreDB& db, NodeId start, NodeId target) {
  if (db.node_data(start) == nullptr) return std::nullopt;
  if (start == target) return RefPath{{start}, {}};
  absl::flat_hash_map<NodeId, std::pair<NodeId, storage::AdjEntry>> parent;
  parent.emplace(start, std::make_pair(start, storage::AdjEntry{}));
  std::vector<NodeId> queue{start};
  bool reached = false;
  for (size_t head = 0; head < queue.size() && !reached; ++head) {
    for (const storage::AdjEntry& e : db.fwd_edges(queue[head])) {
      if (db.node_data(e.neighbour) == nullptr) continue;  // as a MATCH: stored nodes only
      if (!parent.emplace(e.neighbour, std::make_pair(queue[head], e)).second) continue;
      if (e.neighbour == target) {
        reached = true;
        break;
      }
      queue.push_back(e.neighbour);
    }
  }
  if (!reached) return std::nullopt;
  RefPath p;
  for (NodeId id = target; id != start; id = parent.at(id).first) {
    p.ids.push_back(id);
    p.edges.push_back(parent.at(id).second);
  }
  p.ids.push_back(start);
  std::reverse(p.ids.begin(), p.ids.end());
  std::reverse(p.edges.begin(), p.edges.end());
  return p;
}

// Both results in one text: node ids and keys, then per edge its ends,
// type and metadata.
std::string full_text(const std::optional<BfsPath>& p) {
  if (!p) return "none";
  std::string out;
  for (const Hit& h : p->nodes) out += std::to_string(h.id) + ":" + h.slug + " ";
  for (const EdgeHit& e : p->edges) {
    out += "| " + opt(e.from_slug) + "->" + opt(e.to_slug) + ":" + opt(e.edge_type) + " " +
           (e.meta ? json::to_string(*e.meta) : "-");
  }
  return out + " # " + std::to_string(p->length);
}

std::string full_text(const CoreDB& db, const std::optional<RefPath>& p,
                       const absl::flat_hash_map<uint64_t, std::string>& type_names) {
  if (!p) return "none";
  auto slug = [&](NodeId id) -> std::optional<std::string> {
    const NodeData* d = db.node_data(id);
    return d ? std::optional<std::string>(d->slug) : std::nullopt;
  };
  std::string out;
  for (NodeId id : p->ids) {
    if (auto s = slug(id)) out += std::to_string(id) + ":" + *s + " ";
  }
  for (size_t i = 0; i < p->edges.size(); ++i) {
    const auto meta = db.edge_value(p->edges[i]);
    out += "| " + opt(slug(p->ids[i])) + "->" + opt(slug(p->ids[i + 1])) + ":" +
           type_names.at(p->edges[i].type_id) + " " + (meta ? json::to_string(*meta) : "-");
  }
  return out + " # " + std::to_string(p->edges.size());
}

// A random graph in one of three shapes, each edge with its own metadata
// text (some without), so that the edge a search took can be told apart.
struct RandomGraph {
  std::vector<std::string> keys;
  std::vector<std::pair<NodeId, NodeId>> queries;
};

enum class Shape { kDense, kLayered, kPowerLaw };

RandomGraph build_random(CoreDB& db, Shape shape, uint64_t seed,
                         absl::flat_hash_map<uint64_t, std::string>& type_names) {
  std::mt19937_64 rng(seed);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> types = {"a", "b", "c"};
  for (const auto& t : types) type_names[seahash(t)] = t;
  RandomGraph g;
  std::vector<std::pair<size_t, size_t>> edges;
  size_t n = 0;
  switch (shape) {
    case Shape::kDense: {  // few nodes, cycles, self loops, edges both ways
      n = 2 + below(11);
      const size_t m = below(4 * n + 1);
      for (size_t i = 0; i < m; ++i) edges.emplace_back(below(n), below(n));
      break;
    }
    case Shape::kLayered: {  // many paths of equal length, plus some back and skip edges
      const size_t layers = 2 + below(5), width = 1 + below(5);
      n = layers * width;
      for (size_t l = 0; l + 1 < layers; ++l) {
        for (size_t i = 0; i < width; ++i) {
          for (size_t j = 0; j < width; ++j) {
            if (below(2)) edges.emplace_back(l * width + i, (l + 1) * width + j);
          }
        }
      }
      for (size_t i = below(n); i > 0; --i) edges.emplace_back(below(n), below(n));
      std::shuffle(edges.begin(), edges.end(), rng);
      break;
    }
    case Shape::kPowerLaw: {  // hubs: endpoints often copied from earlier edges
      n = 400;
      std::vector<size_t> ends;
      auto pick = [&] { return ends.empty() || below(2) ? below(n) : ends[below(ends.size())]; };
      for (size_t i = 0; i < 1200; ++i) {
        const size_t f = pick(), t = pick();
        ends.push_back(f);
        ends.push_back(t);
        edges.emplace_back(f, t);
      }
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    g.keys.push_back("k" + std::to_string(i));
    if (below(6) != 0) EXPECT_TRUE(db.put(g.keys[i], "{}").ok());  // some keys are never stored
  }
  size_t serial = 0;
  auto add = [&](size_t f, size_t t) {
    const std::string& type = types[below(types.size())];
    if (below(5) == 0) {
      db.link(g.keys[f], g.keys[t], type);
    } else {
      EXPECT_TRUE(db.link_meta(g.keys[f], g.keys[t], type, "\"e" + std::to_string(serial++) + "\"").ok());
    }
  };
  for (const auto& [f, t] : edges) {
    add(f, t);
    if (below(6) == 0) add(f, t);  // a parallel edge
  }
  for (size_t i = below(3); i > 0 && !edges.empty(); --i) {
    const auto& [f, t] = edges[below(edges.size())];
    db.unlink(g.keys[f], g.keys[t], types[below(types.size())]);
  }
  if (n <= 16) {
    for (size_t f = 0; f < n; ++f) {
      for (size_t t = 0; t < n; ++t) g.queries.emplace_back(seahash(g.keys[f]), seahash(g.keys[t]));
    }
  } else {
    for (size_t i = 0; i < 300; ++i) g.queries.emplace_back(seahash(g.keys[below(n)]), seahash(g.keys[below(n)]));
  }
  g.queries.emplace_back(seahash(g.keys[0]), seahash("never linked"));
  return g;
}

TEST(ShortestPathTies, SameAsForwardSearchOnRandomGraphs) {
  struct Run {
    Shape shape;
    int graphs;
  };
  for (const Run& run : {Run{Shape::kDense, 400}, Run{Shape::kLayered, 300}, Run{Shape::kPowerLaw, 20}}) {
    size_t found = 0, longest = 0;
    for (int i = 0; i < run.graphs; ++i) {
      const uint64_t seed = static_cast<uint64_t>(run.shape) * 1000003 + static_cast<uint64_t>(i);
      CoreDB db;
      absl::flat_hash_map<uint64_t, std::string> type_names;
      const RandomGraph g = build_random(db, run.shape, seed, type_names);
      for (const auto& [from, to] : g.queries) {
        const auto want = forward_search(db, from, to);
        const std::string want_text = full_text(db, want, type_names);
        // Over the store's lists and over the flat copy.
        for (FlatUse use : {FlatUse::kNever, FlatUse::kAlways}) {
          db.path_graph.set_use(use);
          ASSERT_EQ(full_text(db.bfs_shortest_path(from, to)), want_text)
              << "shape " << static_cast<int>(run.shape) << " seed " << seed << " " << from << "->" << to
              << " flat use " << static_cast<int>(use);
        }
        if (want) {
          ++found;
          longest = std::max(longest, want->edges.size());
        }
      }
    }
    // The graphs must hold paths worth comparing.
    EXPECT_GT(found, 100u);
    EXPECT_GE(longest, 3u);
  }
}

// Edge writes between searches: every search, over whichever adjacency the
// rule picks (or the flat copy, rebuilt each time it is stale), equals the
// forward search on the graph as it is then.
TEST(ShortestPathTies, SameAsForwardSearchAfterWrites) {
  for (FlatUse use : {FlatUse::kAlways, FlatUse::kAuto}) {
    for (uint64_t seed = 0; seed < 12; ++seed) {
      CoreDB db;
      db.path_graph.set_use(use);
      absl::flat_hash_map<uint64_t, std::string> type_names;
      const RandomGraph g = build_random(db, seed % 2 ? Shape::kLayered : Shape::kPowerLaw, seed + 77, type_names);
      std::mt19937_64 rng(seed);
      auto key = [&] { return g.keys[rng() % g.keys.size()]; };
      const std::vector<std::string> types = {"a", "b", "c"};
      for (int step = 0; step < 150; ++step) {
        std::string what;
        switch (rng() % 5) {
          case 0: {
            const std::string f = key(), t = key();
            db.link(f, t, types[rng() % 3]);
            what = "link " + f + " " + t;
            break;
          }
          case 1: {
            const std::string f = key(), t = key();
            ASSERT_TRUE(db.link_meta(f, t, types[rng() % 3], "\"w" + std::to_string(step) + "\"").ok());
            what = "link_meta " + f + " " + t;
            break;
          }
          case 2: {
            // An edge that exists, when the graph has any.
            const std::string f = key();
            const auto& out = db.fwd_edges(seahash(f));
            if (out.empty()) continue;
            const storage::AdjEntry e = out[rng() % out.size()];
            const NodeData* to = db.node_data(e.neighbour);
            if (to == nullptr) continue;
            db.unlink(f, to->slug, type_names.at(e.type_id));
            what = "unlink " + f + " " + to->slug;
            break;
          }
          case 3: {
            const std::string k = key();
            (void)db.remove(k);
            what = "remove " + k;
            break;
          }
          default: {
            // A key that had only edges may get its node.
            const std::string k = key();
            ASSERT_TRUE(db.put(k, "{}").ok());
            what = "put " + k;
            break;
          }
        }
        ASSERT_EQ(db.edge_store.edge_count(), db.edge_count()) << "seed " << seed << " after " << what;
        for (int q = 0; q < 8; ++q) {
          const NodeId from = seahash(key()), to = seahash(key());
          ASSERT_EQ(full_text(db.bfs_shortest_path(from, to)), full_text(db, forward_search(db, from, to), type_names))
              << "seed " << seed << " step " << step << " after " << what << " use " << static_cast<int>(use);
        }
      }
    }
  }
}

// Writes between searches never pay for a rebuild; searches on an unchanged
// graph do, once they have done as much work as it.
TEST(ShortestPathFlatCopy, RebuiltWhenPaidBack) {
  CoreDB db;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(db.put("p" + std::to_string(i), "{}").ok());
    db.link("p" + std::to_string(i), "p" + std::to_string((i + 1) % 40), "next");
  }
  for (int i = 0; i < 200; ++i) {
    db.link("p0", "p" + std::to_string(i % 40), "more");
    ASSERT_TRUE(db.bfs_shortest_path(seahash("p0"), seahash("p39")).has_value());
  }
  EXPECT_EQ(db.path_graph.builds(), 0u);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.bfs_shortest_path(seahash("p1"), seahash("p0")).has_value());
  EXPECT_EQ(db.path_graph.builds(), 1u);
  // The copy is stale after a write: the search sees the edge gone.
  EXPECT_EQ(describe(db.bfs_shortest_path(seahash("p4"), seahash("p7"))),
            "p4 p5 p6 p7 | p4->p5:next p5->p6:next p6->p7:next | 3");
  db.unlink("p5", "p6", "next");
  EXPECT_EQ(describe(db.bfs_shortest_path(seahash("p4"), seahash("p7"))), "none");
  EXPECT_EQ(db.path_graph.builds(), 1u);

  // Sizes of the copy.
  const auto flat = FlatAdjacency::build(db.edge_store, [&db](uint64_t id) { return db.node_data(id) != nullptr; });
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->node_count(), 40u);
  EXPECT_EQ(flat->out_end(flat->node_count() - 1), db.edge_store.edge_count());
  EXPECT_EQ(db.edge_store.edge_count(), db.edge_count());
}

// Readers share the database: searches on several threads, while one of
// them builds the copy, all return the forward search's paths.
TEST(ShortestPathFlatCopy, ConcurrentSearches) {
  CoreDB db;
  absl::flat_hash_map<uint64_t, std::string> type_names;
  const RandomGraph g = build_random(db, Shape::kPowerLaw, 4242, type_names);
  std::vector<std::string> want;
  for (const auto& [from, to] : g.queries) want.push_back(full_text(db, forward_search(db, from, to), type_names));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t q = 0; q < g.queries.size(); ++q) {
          const auto& [from, to] = g.queries[q];
          if (full_text(db.bfs_shortest_path(from, to)) != want[q]) ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_EQ(db.path_graph.builds(), 1u);
}

}  // namespace
}  // namespace velkora::core
