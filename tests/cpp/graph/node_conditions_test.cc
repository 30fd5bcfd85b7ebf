// Tests on single nodes of a pattern: the start set they narrow (by a field
// index, by value columns or by the records, all alike), the hop tests the
// walks meet, what the walk bound counts and names, and the counts from
// every node against the walked paths.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "graph/node_conditions.h"
#include "graph/whole_graph_count.h"
#include "query/compare.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

uint64_t node_id(std::string_view key) { return seahash(key); }

// A hop of min..max edges (of `type` when given) to "d".
HopSpec span_hop(uint32_t min, uint32_t max, std::string_view type = "", bool reverse = false) {
  return HopSpec{.dest_var = "d", .edge_type = type.empty() ? 0 : seahash(type), .min_hops = min, .max_hops = max,
                 .reverse = reverse};
}

const char* const kValues[] = {"1", "2", "2.5", "-1", "0", "null", "true", "false", "\"x\"", "\"y\"", "\"xa\"",
                               "\"X\"", "[1]", "{}"};

std::string random_doc(std::mt19937& rng, std::string_view coll) {
  std::string doc = "{\"_collection\":\"" + std::string(coll) + "\"";
  for (const char* field : {"w", "c"}) {
    if (rng() % 5 == 0) continue;  // missing
    doc += ",\"" + std::string(field) + "\":" + kValues[rng() % std::size(kValues)];
  }
  return doc + "}";
}

DestWhere random_cond(std::mt19937& rng, std::string var) {
  static const CmpOp kOps[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};
  const CmpOp op = kOps[rng() % std::size(kOps)];
  json::Value value = op == CmpOp::ILike ? json::Value("x") : json::parse(kValues[rng() % 12]).value();
  return DestWhere{std::move(var), rng() % 2 ? "w" : "c", std::move(value), op};
}

// Whether the node's payload satisfies every condition, read whole.
bool passes(const core::CoreDB& db, uint64_t node, std::span<const DestWhere> conds) {
  const std::optional<json::Value> payload = db.get_payload(node);
  return std::all_of(conds.begin(), conds.end(), [&](const DestWhere& c) {
    if (!payload || !payload->is_object()) return false;
    const auto m = payload->find(c.field);
    return m != payload->end() && apply(c.op, *m, std::get<json::Value>(c.value));
  });
}

// The start set narrowed through a field index, through the value columns
// and through the records is the members that pass, in member order.
TEST(NodeConditions, StartsPassAlikeOnEveryRoute) {
  std::mt19937 rng(3);
  for (int round = 0; round < 12; ++round) {
    core::CoreDB plain;
    core::CoreDB indexed;
    core::CoreDB uncached;
    uncached.value_cache.set_budget(0);
    for (int i = 0; i < 60; ++i) {
      const std::string doc = random_doc(rng, "u");
      for (core::CoreDB* db : {&plain, &indexed, &uncached}) {
        ASSERT_TRUE(db->put("u/n" + std::to_string(i), doc).ok());
      }
    }
    ASSERT_TRUE(indexed.execute("CREATE INDEX ON u USING btree (w)").ok());
    ASSERT_TRUE(indexed.execute("CREATE INDEX ON u USING btree (c)").ok());
    for (int q = 0; q < 30; ++q) {
      std::vector<DestWhere> conds;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 2); k < n; ++k) conds.push_back(random_cond(rng, "a"));
      const MatchStart start = MatchStart::collection(seahash("u"));
      std::vector<uint64_t> want;
      for (uint64_t m : resolve_match_start(plain, start)) {
        if (passes(plain, m, conds)) want.push_back(m);
      }
      EXPECT_EQ(starts_passing(plain, start, conds), want) << round << "/" << q;
      EXPECT_EQ(starts_passing(indexed, start, conds), want) << round << "/" << q;
      EXPECT_EQ(starts_passing(uncached, start, conds), want) << round << "/" << q;
      // Every node as the start, and a keyed one.
      std::vector<uint64_t> every;
      for (uint64_t m : resolve_match_start(plain, MatchStart::all())) {
        if (passes(plain, m, conds)) every.push_back(m);
      }
      EXPECT_EQ(starts_passing(indexed, MatchStart::all(), conds), every) << round << "/" << q;
      const MatchStart keyed = MatchStart::keyed(seahash("u"), "n7");
      std::vector<uint64_t> n7;
      if (passes(plain, node_id("u/n7"), conds)) n7.push_back(node_id("u/n7"));
      EXPECT_EQ(starts_passing(indexed, keyed, conds), n7);
    }
  }
}

// Hop tests decide each node once, alike node by node and in one pass.
TEST(NodeConditions, HopTestsDecideAsThePayloadsSay) {
  std::mt19937 rng(5);
  core::CoreDB db;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(db.put("v/n" + std::to_string(i), random_doc(rng, "v")).ok());
  ASSERT_TRUE(db.execute("CREATE INDEX ON v USING btree (c)").ok());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(node_id("v/n" + std::to_string(i)));
  for (int q = 0; q < 40; ++q) {
    std::vector<DestWhere> conds = {random_cond(rng, "d"), random_cond(rng, "d")};
    HopTests lazy(db, {{}, conds});
    HopTests batched(db, {{}, conds});
    batched.decide(1, ids);
    EXPECT_FALSE(lazy.tests(0));
    for (uint64_t node : ids) {
      EXPECT_TRUE(lazy.holds(0, node));
      EXPECT_EQ(lazy.holds(1, node), passes(db, node, conds)) << q;
      EXPECT_EQ(batched.holds(1, node), passes(db, node, conds)) << q;
    }
  }
}

// A graph of `n` nodes, random typed edges (parallel ones and loops), some
// to an end without a node, random documents.
void random_graph(core::CoreDB* db, std::mt19937& rng, int n, int edges) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db->put("v/" + std::to_string(i), random_doc(rng, "v")).ok());
  for (int e = 0; e < edges; ++e) {
    const auto end = [&] { return rng() % 12 == 0 ? std::string("v/ghost") : "v/" + std::to_string(rng() % n); };
    db->link(end(), end(), rng() % 2 ? "p" : "q");
  }
}

// Walks of fixed-length hops, the paths of expansion, the counts per
// destination and from every node agree under hop tests; the walk bound
// refuses both ways alike.
TEST(NodeConditions, TestedWalksAndCountsMatchPaths) {
  std::mt19937 rng(17);
  for (int round = 0; round < 60; ++round) {
    core::CoreDB db;
    const int n = 3 + static_cast<int>(rng() % 7);
    random_graph(&db, rng, n, static_cast<int>(rng() % 30));
    std::vector<HopSpec> hops;
    std::vector<std::vector<DestWhere>> per_hop;
    bool fixed = true;
    for (int h = 0, k = 1 + static_cast<int>(rng() % 3); h < k; ++h) {
      const uint32_t lo = rng() % 3;
      const uint32_t hi = rng() % 2 ? std::max<uint32_t>(lo, 1) : lo + rng() % 3;
      hops.push_back(span_hop(lo, hi, rng() % 3 ? "" : "p", rng() % 4 == 0));
      fixed = fixed && (hi == 1 || (hi > 1 && std::max<uint32_t>(lo, 1) == hi));
      per_hop.emplace_back();
      if (rng() % 2) per_hop.back().push_back(random_cond(rng, "d"));
    }
    const HopTests tests(db, per_hop);
    const std::vector<uint64_t> all = db.all_hashes();
    auto paths = collect_raw_paths_opts(db, all, hops, {.tests = &tests});
    ASSERT_TRUE(paths.ok());
    absl::flat_hash_map<uint64_t, PathCount> per_dest;
    for (const RawPath& p : *paths) ++per_dest[p.nodes.back()];
    EXPECT_TRUE(collect_final_dest_counts(db, all, hops, &tests) == per_dest) << round;
    EXPECT_TRUE(count_from_every_node(db, hops, &tests) == paths->size()) << round;
    EXPECT_TRUE(count_from_every_node(db, hops, nullptr) ==
                collect_raw_paths_opts(db, all, hops, {})->size()) << round;
    for (size_t max = 0; max <= 120; max += 3) {
      const bool counted = collect_raw_paths_opts(db, all, hops, {.max_walks = max, .tests = &tests}).ok();
      const bool expanded =
          collect_raw_paths_opts(db, all, hops, {.limit = 1'000'000, .max_walks = max, .tests = &tests}).ok();
      ASSERT_EQ(counted, expanded) << round << ", bound " << max;
    }
    EXPECT_EQ(fixed, fixed_length_hops(hops)) << round;
    if (!fixed) continue;
    std::vector<RawPath> walked;
    walk_one_edge_paths(
        db, all, hops,
        [&](const PathView& v) {
          RawPath& p = walked.emplace_back();
          p.start = v.start;
          p.nodes.assign(v.nodes.begin(), v.nodes.end());
          p.edges.assign(v.edges.begin(), v.edges.end());
        },
        &tests);
    ASSERT_EQ(walked.size(), paths->size()) << round;
    for (size_t i = 0; i < walked.size(); ++i) {
      EXPECT_EQ(walked[i].start, (*paths)[i].start) << round;
      EXPECT_EQ(walked[i].nodes, (*paths)[i].nodes) << round;
      EXPECT_EQ(walked[i].edges, (*paths)[i].edges) << round;
    }
  }
}

// The bound counts each walk it keeps once: a walk of every length up to
// the hop's max, and not one that ends the hop on a node failing its tests.
TEST(NodeConditions, TheWalkBoundCountsEachKeptWalkOnce) {
  core::CoreDB complete;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(complete.put("k/" + std::to_string(i), R"({"_collection":"k"})").ok());
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      if (i != j) complete.link("k/" + std::to_string(i), "k/" + std::to_string(j), "e");
    }
  }
  const std::vector<uint64_t> k = complete.all_hashes();
  // *2..2: 20 * 19 walks of one edge, then 20 * 19 * 19 of two.
  EXPECT_TRUE(collect_raw_paths_opts(complete, k, std::vector<HopSpec>{span_hop(2, 2)}, {.max_walks = 7600}).ok());
  EXPECT_FALSE(collect_raw_paths_opts(complete, k, std::vector<HopSpec>{span_hop(2, 2)}, {.max_walks = 7599}).ok());
  EXPECT_TRUE(check_expansion_work(complete, k, std::vector<HopSpec>{span_hop(2, 2)}).ok());

  core::CoreDB ring;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ring.put("r/" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}").ok());
  for (int i = 0; i < 50; ++i) ring.link("r/" + std::to_string(i), "r/" + std::to_string((i + 1) % 50), "e");
  const std::vector<uint64_t> r = ring.all_hashes();
  auto walks_within = [&](std::vector<HopSpec> hops, size_t max, const HopTests* tests = nullptr) {
    return collect_raw_paths_opts(ring, r, hops, {.max_walks = max, .tests = tests}).ok();
  };
  EXPECT_TRUE(walks_within({span_hop(1, 20)}, 1000));
  EXPECT_FALSE(walks_within({span_hop(1, 20)}, 999));
  EXPECT_TRUE(walks_within({span_hop(1, 21)}, 1050));
  EXPECT_FALSE(walks_within({span_hop(1, 21)}, 1049));
  // A test that one node passes: the 50 walks of depth 20 but one end on a
  // failing node and are not kept.
  const HopTests one(ring, {{DestWhere{"d", "i", json::Value(7), CmpOp::Eq}}});
  EXPECT_TRUE(walks_within({span_hop(1, 20)}, 50 * 19 + 1, &one));
  EXPECT_FALSE(walks_within({span_hop(1, 20)}, 50 * 19, &one));
  // On the first of two hops: one walk goes on; on the second: 50 walks
  // take the first hop and one ends the second.
  EXPECT_TRUE(walks_within({span_hop(1, 1), span_hop(1, 1)}, 2, &one));
  EXPECT_FALSE(walks_within({span_hop(1, 1), span_hop(1, 1)}, 1, &one));
  const HopTests second(ring, {{}, {DestWhere{"d", "i", json::Value(7), CmpOp::Eq}}});
  EXPECT_TRUE(walks_within({span_hop(1, 1), span_hop(1, 1)}, 51, &second));
  EXPECT_FALSE(walks_within({span_hop(1, 1), span_hop(1, 1)}, 50, &second));
}

// The refusal names the remedies in force.
TEST(NodeConditions, TheRefusalNamesTheRemediesThatApply) {
  const std::string head = "invalid value: graph pattern expansion exceeds 10 walks; ";
  EXPECT_EQ(walk_bound_error(10).message(), head + "narrow the hop ranges or the start set, or add LIMIT");
  const struct {
    WalkRemedies r;
    std::string text;
  } cases[] = {
      {{true, true, false}, "narrow the hop ranges or the start set"},
      {{false, true, true}, "narrow the start set, or add LIMIT"},
      {{true, false, false}, "narrow the hop ranges"},
      {{false, false, true}, "add LIMIT or conditions on the pattern's nodes"},
      {{false, false, false}, "add conditions on the pattern's nodes"},
  };
  for (const auto& c : cases) {
    const WalkAdvice advice(c.r);
    EXPECT_EQ(walk_bound_error(10).message(), head + c.text);
    {
      const WalkAdvice inner(WalkRemedies{});
      EXPECT_EQ(walk_bound_error(10).message(), head + "narrow the hop ranges or the start set, or add LIMIT");
    }
    EXPECT_EQ(walk_bound_error(10).message(), head + c.text);
  }
}

}  // namespace
}  // namespace velkora::query
