// Pattern starts, hop expansion, the reverse anchor and path counts over
// small graphs. Paths render as "a>b>d [1,2] keys:n/a,n/b" so that each case
// reads as pattern -> paths.
#include <array>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

uint64_t id(std::string_view key) { return seahash(key); }

std::string name_of(const core::CoreDB& db, uint64_t node) {
  const core::NodeData* d = db.node_data(node);
  if (d == nullptr) return "?";
  return d->slug.substr(d->slug.find('/') + 1);
}

std::string show(const core::CoreDB& db, const RawPath& p) {
  std::string out = name_of(db, p.start);
  for (uint64_t n : p.nodes) out += ">" + name_of(db, n);
  out += " [";
  for (size_t i = 0; i < p.depths.size(); ++i) out += (i ? "," : "") + std::to_string(p.depths[i]);
  out += "]";
  if (!p.keys.empty()) {
    out += " keys:";
    for (size_t i = 0; i < p.keys.size(); ++i) out += (i ? "," : "") + p.keys[i];
  }
  return out;
}

std::vector<std::string> show_all(const core::CoreDB& db, const sql::SqlResult<std::vector<RawPath>>& paths) {
  if (!paths.ok()) return {"error: " + paths.error().message()};
  std::vector<std::string> out;
  for (const RawPath& p : *paths) out.push_back(show(db, p));
  return out;
}

HopSpec hop(uint32_t min, uint32_t max, std::string_view type = "", bool reverse = false) {
  HopSpec h;
  h.dest_var = "d";
  h.min_hops = min;
  h.max_hops = max;
  h.edge_type = type.empty() ? 0 : seahash(type);
  h.reverse = reverse;
  return h;
}

// a->b->d, a->c->d, d->e (type f); a->x (type g); s->s; chain x1->x2->x3->x4;
// b->gone, where gone is removed.
class GraphPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"n/a", "n/b", "n/c", "n/d", "n/e", "m/x", "n/s", "n/x1", "n/x2", "n/x3", "n/x4",
                            "n/gone", "n/h"}) {
      ASSERT_TRUE(db_.put(key, R"({"_collection":")" + std::string(key).substr(0, 1) + "\"}").ok());
    }
    for (auto [from, to, type] : std::vector<std::array<const char*, 3>>{
             {"n/a", "n/b", "f"}, {"n/a", "n/c", "f"}, {"n/b", "n/d", "f"}, {"n/c", "n/d", "f"}, {"n/d", "n/e", "f"},
             {"n/a", "m/x", "g"}, {"n/s", "n/s", "f"}, {"n/x1", "n/x2", "f"}, {"n/x2", "n/x3", "f"},
             {"n/x3", "n/x4", "f"}, {"n/b", "n/gone", "f"}}) {
      db_.link(from, to, type);
    }
    db_.remove("n/gone");
  }

  std::vector<std::string> expand(std::vector<std::string_view> starts, std::vector<HopSpec> hops,
                                  ExpandOptions opts = {}) {
    std::vector<uint64_t> ids;
    for (auto k : starts) ids.push_back(id(k));
    return show_all(db_, collect_raw_paths_opts(db_, ids, hops, opts));
  }

  core::CoreDB db_;
};

TEST_F(GraphPathsTest, StartSets) {
  EXPECT_EQ(resolve_match_start(db_, MatchStart::node(id("n/a"))), std::vector<uint64_t>{id("n/a")});
  EXPECT_TRUE(resolve_match_start(db_, MatchStart::node(id("n/gone"))).empty());
  EXPECT_EQ(resolve_match_start(db_, MatchStart::collection(id("m"))), std::vector<uint64_t>{id("m/x")});
  EXPECT_TRUE(resolve_match_start(db_, MatchStart::collection(id("nope"))).empty());
  EXPECT_EQ(resolve_match_start(db_, MatchStart::all()).size(), 12u);
  EXPECT_TRUE(resolve_match_start(db_, MatchStart::nothing()).empty());
}

TEST_F(GraphPathsTest, Expansion) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1)}), (V{"a>b [1]", "a>c [1]", "a>x [1]"}));
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1, "f")}), (V{"a>b [1]", "a>c [1]"}));
  EXPECT_EQ(expand({"n/a"}, {hop(2, 2, "f")}), (V{"a>d [1]", "a>d [1]"}));
  // By length first; 0 counts as 1; 0..0 matches nothing.
  EXPECT_EQ(expand({"n/a"}, {hop(0, 2, "f")}), (V{"a>b [1]", "a>c [1]", "a>d [1]", "a>d [1]"}));
  EXPECT_EQ(expand({"n/a"}, {hop(0, 0, "f")}), V{});
  EXPECT_EQ(expand({"n/a", "n/b"}, {hop(1, 2, "f")}), (V{"a>b [1]", "a>c [1]", "b>d [1]", "a>d [1]", "a>d [1]",
                                                         "b>e [1]"}));
  // Walks: a self-loop is followed up to the maximum.
  EXPECT_EQ(expand({"n/s"}, {hop(1, 3)}), (V{"s>s [1]", "s>s [1]", "s>s [1]"}));
  // Depths and keys with and without trails.
  EXPECT_EQ(expand({"n/x1"}, {hop(2, 3)}, {.collect_keys = true}),
            (V{"x1>x3 [1] keys:n/x1,n/x3", "x1>x4 [1] keys:n/x1,n/x4"}));
  EXPECT_EQ(expand({"n/x1"}, {hop(2, 3)}, {.keep_trails = true, .collect_keys = true}),
            (V{"x1>x3 [2] keys:n/x1,n/x2,n/x3", "x1>x4 [3] keys:n/x1,n/x2,n/x3,n/x4"}));
  EXPECT_EQ(expand({"n/x1"}, {hop(1, 1), hop(1, 2)}, {.keep_trails = true, .collect_keys = true}),
            (V{"x1>x2>x3 [1,2] keys:n/x1,n/x2,n/x3", "x1>x2>x4 [1,3] keys:n/x1,n/x2,n/x3,n/x4"}));
  // Two hops; reverse hops follow incoming edges.
  EXPECT_EQ(expand({"n/a"}, {hop(2, 2), hop(1, 1)}), (V{"a>d>e [1,2]", "a>d>e [1,2]"}));
  EXPECT_EQ(expand({"n/d"}, {hop(1, 1, "f", true)}), (V{"d>b [1]", "d>c [1]"}));
  EXPECT_EQ(expand({"n/d"}, {hop(1, 2, "", true)}), (V{"d>b [1]", "d>c [1]", "d>a [1]", "d>a [1]"}));
  // Removed nodes start nothing and are never reached; empty inputs.
  EXPECT_EQ(expand({"n/gone", "n/b"}, {hop(1, 1)}), V{"b>d [1]"});
  EXPECT_EQ(expand({}, {hop(1, 1)}), V{});
  EXPECT_EQ(expand({"n/a"}, {}), V{});
}

// The limit cuts completed paths only: a first branch that dead-ends at the
// second hop does not use up the limit.
TEST_F(GraphPathsTest, LimitCountsCompletedPaths) {
  using V = std::vector<std::string>;
  db_.link("n/c", "m/x", "g");
  // The first hop gives a>b, a>c, a>x; only a>c goes on over a g edge.
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1), hop(1, 1, "g")}, {.limit = 1}), V{"a>c>x [1,2]"});
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1), hop(1, 1, "g")}, {.limit = 2}), V{"a>c>x [1,2]"});
  EXPECT_EQ(expand({"n/a"}, {hop(1, 2), hop(1, 1, "g")}, {.limit = 1}), V{"a>c>x [1,2]"});
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1)}, {.limit = 2}), (V{"a>b [1]", "a>c [1]"}));
  EXPECT_EQ(expand({"n/a"}, {hop(1, 3, "f")}, {.limit = 3}), (V{"a>b [1]", "a>c [1]", "a>d [1]"}));
  EXPECT_EQ(expand({"n/a"}, {hop(1, 1)}, {.limit = 0}), V{});
}

// Two edges between the same nodes give two paths, each with its own edge.
TEST_F(GraphPathsTest, ParallelEdgesKeepTheirOwnData) {
  ASSERT_TRUE(db_.link_meta("n/h", "n/e", "w", R"({"weight":1})").ok());
  ASSERT_TRUE(db_.link_meta("n/h", "n/e", "w", R"({"weight":2})").ok());
  auto paths = collect_raw_paths_opts(db_, std::vector<uint64_t>{id("n/h")}, std::vector<HopSpec>{hop(1, 1, "w")}, {});
  ASSERT_TRUE(paths.ok());
  ASSERT_EQ(paths->size(), 2u);
  std::vector<std::string> weights;
  for (const RawPath& p : *paths) {
    ASSERT_EQ(p.edges.size(), 1u);
    auto meta = db_.edge_all_attrs(p.edges[0]);
    ASSERT_TRUE(meta.has_value());
    weights.push_back(meta->dump());
  }
  EXPECT_EQ(weights, (std::vector<std::string>{R"({"weight":1})", R"({"weight":2})"}));
  // Through a reverse hop and a variable-length hop the same holds.
  auto back = collect_raw_paths_opts(db_, std::vector<uint64_t>{id("n/e")},
                                     std::vector<HopSpec>{hop(1, 2, "w", true)}, {});
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(db_.edge_all_attrs((*back)[1].edges[0])->dump(), R"({"weight":2})");
}

TEST_F(GraphPathsTest, ReverseAnchor) {
  DestWhere pin{"d", "_key", json::Value("d"), CmpOp::Eq};
  HopSpec labelled = hop(1, 1, "f");
  labelled.dest_label = "n";
  const std::vector<uint64_t> starts = {id("n/c"), id("n/b"), id("n/x1")};
  auto paths = try_reverse_anchor(db_, starts, std::vector<HopSpec>{labelled}, std::vector<DestWhere>{pin});
  ASSERT_TRUE(paths.has_value());
  // In the forward walk's order: by start.
  EXPECT_EQ(show_all(db_, std::move(*paths)),
            (std::vector<std::string>{"c>d [1] keys:n/c,n/d", "b>d [1] keys:n/b,n/d"}));
  // Only sources in the start set.
  paths = try_reverse_anchor(db_, std::vector<uint64_t>{id("n/c")}, std::vector<HopSpec>{labelled},
                             std::vector<DestWhere>{pin});
  EXPECT_EQ(paths->size(), 1u);
  // A key that names no node: it applies and finds nothing.
  DestWhere missing{"d", "_key", json::Value("zz"), CmpOp::Eq};
  paths = try_reverse_anchor(db_, starts, std::vector<HopSpec>{labelled}, std::vector<DestWhere>{missing});
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());

  // The label filters nothing: every node whose `_key` member is the text,
  // in any collection and under any key, parallel edges apart.
  ASSERT_TRUE(db_.put("m/d", R"({"_collection":"m"})").ok());
  ASSERT_TRUE(db_.put("m/own", R"({"_collection":"m","_key":"d"})").ok());
  db_.link("n/c", "m/own", "f");
  db_.link("n/c", "m/d", "f");
  db_.link("n/c", "m/own", "f");
  HopSpec other = labelled;
  other.dest_label = "m";
  for (const HopSpec& h : {labelled, other, hop(1, 1, "f")}) {
    paths = try_reverse_anchor(db_, starts, std::vector<HopSpec>{h}, std::vector<DestWhere>{pin});
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(show_all(db_, std::move(*paths)),
              (std::vector<std::string>{"c>d [1] keys:n/c,n/d", "c>own [1] keys:n/c,m/own", "c>d [1] keys:n/c,m/d",
                                        "c>own [1] keys:n/c,m/own", "b>d [1] keys:n/b,n/d"}));
  }

  // It declines for two hops, a reverse or variable-length hop, a
  // non-string key and another operator, and while some node belongs to no
  // collection (its `_key` is listed nowhere).
  auto declines = [&](std::vector<HopSpec> hops, DestWhere cond) {
    return !try_reverse_anchor(db_, starts, hops, std::vector<DestWhere>{cond}).has_value();
  };
  EXPECT_FALSE(declines({labelled}, pin));
  EXPECT_TRUE(declines({labelled, labelled}, pin));
  HopSpec reverse = labelled;
  reverse.reverse = true;
  EXPECT_TRUE(declines({reverse}, pin));
  HopSpec ranged = labelled;
  ranged.max_hops = 2;
  EXPECT_TRUE(declines({ranged}, pin));
  EXPECT_TRUE(declines({labelled}, DestWhere{"d", "_key", json::Value(4), CmpOp::Eq}));
  EXPECT_TRUE(declines({labelled}, DestWhere{"d", "_key", json::Value("d"), CmpOp::Neq}));
  EXPECT_TRUE(declines({labelled}, DestWhere{"other", "_key", json::Value("d"), CmpOp::Eq}));
  ASSERT_TRUE(db_.put("loose/d", R"({"name":"no collection"})").ok());
  EXPECT_TRUE(declines({labelled}, pin));
  db_.remove("loose/d");
  EXPECT_FALSE(declines({labelled}, pin));
}

// Expansion past its work bound is refused; counting the same pattern
// merges walks and marks a count past 64 bits instead.
TEST_F(GraphPathsTest, ExpansionIsBoundedAndCountsMarkOverflow) {
  for (int i = 0; i < 1000; ++i) db_.link("n/h", "n/h", "t" + std::to_string(i));
  const std::vector<uint64_t> starts = {id("n/h")};
  auto paths = collect_raw_paths_opts(db_, starts, std::vector<HopSpec>{hop(1, 3)}, {.max_walks = 100000});
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().message(),
            "invalid value: graph pattern expansion exceeds 100000 walks; narrow the hop ranges or the start set, or "
            "add LIMIT");
  // The limit ends a hop once it has enough paths, not the levels below its
  // minimum.
  paths = collect_raw_paths_opts(db_, starts, std::vector<HopSpec>{hop(1, 3)}, {.limit = 5, .max_walks = 100000});
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->size(), 5u);
  paths = collect_raw_paths_opts(db_, starts, std::vector<HopSpec>{hop(3, 3)}, {.limit = 5, .max_walks = 100000});
  EXPECT_FALSE(paths.ok());
  paths = collect_raw_paths_opts(db_, starts, std::vector<HopSpec>{hop(1, 1), hop(1, 1)}, {.limit = 5});
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->size(), 5u);

  // Without a limit the pattern is refused before expanding; the bound is
  // the one expansion itself reaches (a limit no hop reaches charges the
  // same work, expanding), for every kind of hop and repeated starts.
  db_.link("n/d", "n/a", "f");
  db_.link("n/e", "n/e", "g");
  const std::vector<uint64_t> mixed = {id("n/a"), id("n/s"), id("n/a"), id("n/x1"), id("n/gone")};
  const std::vector<std::vector<HopSpec>> patterns = {
      {hop(1, 1)}, {hop(1, 1), hop(1, 1, "f")}, {hop(0, 3, "f")}, {hop(2, 4)}, {hop(1, 1), hop(2, 3), hop(1, 1)},
      {hop(1, 2, "", true), hop(1, 1, "f", true)}, {hop(3, 3), hop(0, 0)}};
  for (size_t k = 0; k < patterns.size(); ++k) {
    for (size_t max = 0; max <= 200; ++max) {
      const bool counted = collect_raw_paths_opts(db_, mixed, patterns[k], {.max_walks = max}).ok();
      const bool expanded =
          collect_raw_paths_opts(db_, mixed, patterns[k], {.limit = 1'000'000, .max_walks = max}).ok();
      ASSERT_EQ(counted, expanded) << "pattern " << k << ", bound " << max;
    }
    EXPECT_FALSE(collect_raw_paths_opts(db_, mixed, patterns[k], {.max_walks = 0}).ok()) << "pattern " << k;
    EXPECT_TRUE(collect_raw_paths_opts(db_, mixed, patterns[k], {.max_walks = 200}).ok()) << "pattern " << k;
  }

  auto counts = collect_final_dest_counts(db_, starts, std::vector<HopSpec>{hop(2, 2)});
  EXPECT_TRUE(counts[id("n/h")] == 1000000u);
  counts = collect_final_dest_counts(db_, starts, std::vector<HopSpec>{hop(7, 7)});
  EXPECT_TRUE(counts[id("n/h")] == kTooManyPaths);
  EXPECT_EQ(path_count_value(counts[id("n/h")]).error().message(),
            "invalid value: count exceeds 18446744073709551615");
  // 1000^6 fits; a count that passes 64 bits on the way to a dead end
  // adds nothing.
  EXPECT_EQ(*path_count_value(
                collect_final_dest_counts(db_, starts, std::vector<HopSpec>{hop(6, 6)})[id("n/h")]),
            uint64_t{1000000000000000000});
  EXPECT_TRUE(collect_final_dest_counts(db_, starts, std::vector<HopSpec>{hop(7, 7), hop(1, 1, "none")}).empty());
  EXPECT_TRUE(path_count_value(std::numeric_limits<uint64_t>::max()).ok());
}

TEST_F(GraphPathsTest, CountsPerFinalDestination) {
  auto counts = [&](std::vector<std::string_view> starts, std::vector<HopSpec> hops) {
    std::vector<uint64_t> ids;
    for (auto k : starts) ids.push_back(id(k));
    std::map<std::string, uint64_t> out;
    for (auto [node, n] : collect_final_dest_counts(db_, ids, hops)) out[name_of(db_, node)] = *path_count_value(n);
    return out;
  };
  using M = std::map<std::string, uint64_t>;
  EXPECT_EQ(counts({"n/a"}, {hop(2, 2, "f")}), (M{{"d", 2}}));
  EXPECT_EQ(counts({"n/a"}, {hop(1, 2, "f")}), (M{{"b", 1}, {"c", 1}, {"d", 2}}));
  EXPECT_EQ(counts({"n/s"}, {hop(1, 3)}), (M{{"s", 3}}));
  EXPECT_EQ(counts({"n/a"}, {hop(2, 2, "f"), hop(1, 1)}), (M{{"e", 2}}));
  EXPECT_EQ(counts({"n/a", "n/a", "n/gone"}, {hop(1, 1, "f")}), (M{{"b", 1}, {"c", 1}}));
  EXPECT_EQ(counts({"n/a"}, {hop(0, 0), hop(1, 1)}), M{});
}

// Counts agree with the paths on random graphs with cycles and repeats.
TEST(GraphPathsRandom, CountsMatchPaths) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    core::CoreDB db;
    const int n = 3 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put("v/" + std::to_string(i), R"({"_collection":"v"})").ok());
    for (int e = 0, m = static_cast<int>(rng() % 15); e < m; ++e) {
      db.link("v/" + std::to_string(rng() % n), "v/" + std::to_string(rng() % n), rng() % 2 ? "p" : "q");
    }
    std::vector<HopSpec> hops;
    for (int h = 0, k = 1 + static_cast<int>(rng() % 2); h < k; ++h) {
      const uint32_t lo = rng() % 3;
      hops.push_back(hop(lo, lo + rng() % 3, rng() % 3 ? "" : "p", rng() % 4 == 0));
    }
    const std::vector<uint64_t> starts = {id("v/0"), id("v/1")};
    auto paths = collect_raw_paths_opts(db, starts, hops, {});
    ASSERT_TRUE(paths.ok());
    absl::flat_hash_map<uint64_t, PathCount> from_paths;
    for (const RawPath& p : *paths) ++from_paths[p.nodes.back()];
    EXPECT_TRUE(collect_final_dest_counts(db, starts, hops) == from_paths) << round;
  }
}

// Walked paths of one-edge hops are the expanded paths in their order, and
// the per-start counts count them, on random graphs with parallel edges,
// loops, repeated and missing starts; both refuse where expansion does.
TEST(GraphPathsRandom, WalksAndStartCountsMatchPaths) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    core::CoreDB db;
    const int n = 3 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put("v/" + std::to_string(i), R"({"_collection":"v"})").ok());
    for (int e = 0, m = static_cast<int>(rng() % 20); e < m; ++e) {
      db.link("v/" + std::to_string(rng() % n), "v/" + std::to_string(rng() % n), rng() % 2 ? "p" : "q");
    }
    db.remove("v/" + std::to_string(n - 1));
    std::vector<HopSpec> hops;
    for (int h = 0, k = 1 + static_cast<int>(rng() % 3); h < k; ++h) {
      hops.push_back(hop(rng() % 2, 1, rng() % 3 ? "" : "p", rng() % 4 == 0));
    }
    ASSERT_TRUE(one_edge_hops(hops));
    const std::vector<uint64_t> starts = {id("v/1"), id("v/0"), id("v/1"), id("v/" + std::to_string(n - 1))};
    auto paths = collect_raw_paths_opts(db, starts, hops, {});
    ASSERT_TRUE(paths.ok());
    ASSERT_TRUE(check_expansion_work(db, starts, hops).ok());
    std::vector<RawPath> walked;
    walk_one_edge_paths(db, starts, hops, [&](const PathView& v) {
      RawPath& p = walked.emplace_back();
      p.start = v.start;
      p.nodes.assign(v.nodes.begin(), v.nodes.end());
      p.edges.assign(v.edges.begin(), v.edges.end());
    });
    ASSERT_EQ(walked.size(), paths->size()) << round;
    std::vector<PathCount> per_start(starts.size(), 0);
    for (size_t i = 0; i < walked.size(); ++i) {
      EXPECT_EQ(walked[i].start, (*paths)[i].start) << round;
      EXPECT_EQ(walked[i].nodes, (*paths)[i].nodes) << round;
      EXPECT_EQ(walked[i].edges, (*paths)[i].edges) << round;
    }
    // Repeated starts give their paths again, each time.
    for (const RawPath& p : *paths) {
      for (size_t s = 0; s < starts.size(); ++s) per_start[s] += starts[s] == p.start ? 1 : 0;
    }
    per_start[2] = per_start[0] /= 2;
    auto counts = count_one_edge_paths(db, starts, hops);
    ASSERT_TRUE(counts.ok());
    EXPECT_TRUE(*counts == per_start) << round;
  }
  // Past the bound: refused as expansion refuses.
  core::CoreDB dense;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(dense.put("k/" + std::to_string(i), R"({"_collection":"k"})").ok());
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 30; ++j) dense.link("k/" + std::to_string(i), "k/" + std::to_string(j), "e");
  }
  const std::vector<uint64_t> all = resolve_match_start(dense, MatchStart::collection(seahash("k")));
  const std::vector<HopSpec> five(5, hop(1, 1));
  const std::vector<HopSpec> three(3, hop(1, 1));
  auto expanded = collect_raw_paths_opts(dense, all, five, {});
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(check_expansion_work(dense, all, five).error().message(), expanded.error().message());
  EXPECT_EQ(count_one_edge_paths(dense, all, five).error().message(), expanded.error().message());
  EXPECT_TRUE(check_expansion_work(dense, all, three).ok());
  EXPECT_TRUE((*count_one_edge_paths(dense, all, three))[0] == 30u * 30 * 30);
}

TEST(GraphPathsStmt, NeedsVariablePaths) {
  auto needs = [](std::string_view sql) {
    auto parsed = sql::parse_match_or_agg_inner(sql, {});
    EXPECT_TRUE(parsed.ok()) << sql;
    return parsed.ok() && stmt_needs_var_path(parsed->get_if<sql::MatchOrAgg::MatchAgg>()->stmt);
  };
  EXPECT_FALSE(needs("SELECT b FROM MATCH (a)-[r*1..3]->(b)"));
  EXPECT_FALSE(needs("SELECT r._path_keys FROM MATCH (a)-[r]->(b)"));
  EXPECT_TRUE(needs("SELECT r._path_keys FROM MATCH (a)-[r*1..3]->(b)"));
  EXPECT_TRUE(needs("SELECT b FROM MATCH (a)-[r*1..3]->(b) WHERE r._depth = 2"));
  EXPECT_TRUE(needs("SELECT SUM(r.w + 1) FROM MATCH (a)-[r*2]->(b)"));
  EXPECT_TRUE(needs("SELECT COUNT(*) FROM MATCH (a)-[r*2]->(b) GROUP BY r.x"));
  EXPECT_TRUE(needs("SELECT b FROM MATCH (a)-[r*2]->(b) ORDER BY r._depth"));
  EXPECT_FALSE(needs("SELECT COUNT(*), NOW() FROM MATCH (a)-[r*2]->(b) ORDER BY r"));
}

}  // namespace
}  // namespace velkora::query
