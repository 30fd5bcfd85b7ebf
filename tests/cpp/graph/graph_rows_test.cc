// Destination filters over matched paths and the binding rows of paths.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_path_rows.h"
#include "graph/match_entry.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using json::Value;

uint64_t rows_id(std::string_view key) { return seahash(key); }

HopSpec hop(std::string var, uint32_t min = 1, uint32_t max = 1, std::optional<std::string> edge_var = {}) {
  HopSpec h;
  h.dest_var = std::move(var);
  h.edge_var = std::move(edge_var);
  h.min_hops = min;
  h.max_hops = max;
  return h;
}

// u/a follows u/b (age 30), u/c (age "old"), p/d (age 45, another
// collection), u/e (no age), u/f (age null); u/b follows u/c.
class GraphRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> nodes[] = {
        {"u/a", R"({"_collection":"u","age":20})"},    {"u/b", R"({"_collection":"u","age":30,"n":"b"})"},
        {"u/c", R"({"_collection":"u","age":"old"})"}, {"p/d", R"({"_collection":"p","age":45})"},
        {"u/e", R"({"_collection":"u"})"},             {"u/f", R"({"_collection":"u","age":null})"}};
    for (auto [key, text] : nodes) ASSERT_TRUE(db_.put(key, text).ok());
    for (const char* to : {"u/b", "u/c", "p/d", "u/e", "u/f"}) db_.link("u/a", to, "follows");
    db_.link("u/b", "u/c", "follows");
  }

  // The destinations of the paths from u/a over `hops` that pass `conds`.
  std::vector<std::string> pass(std::vector<HopSpec> hops, std::vector<DestWhere> conds) {
    auto paths = collect_raw_paths_opts(db_, std::vector<uint64_t>{rows_id("u/a")}, hops, {});
    EXPECT_TRUE(paths.ok());
    std::vector<std::string> out;
    for (const RawPath& p : filter_raw_by_dest_where(db_, std::move(paths).value(), conds, var_positions(hops))) {
      std::string s;
      for (uint64_t n : p.nodes) s += (s.empty() ? "" : ">") + db_.node_data(n)->slug;
      out.push_back(s);
    }
    return out;
  }

  core::CoreDB db_;
};

TEST_F(GraphRowsTest, DestinationConditionsOnPayloads) {
  using V = std::vector<std::string>;
  auto cond = [](std::string var, std::string field, Value v, CmpOp op) {
    return DestWhere{std::move(var), std::move(field), std::move(v), op};
  };
  const std::vector<HopSpec> one = {hop("b")};
  EXPECT_EQ(pass(one, {cond("b", "age", Value(30), CmpOp::Gte)}), (V{"u/b", "p/d"}));
  EXPECT_EQ(pass(one, {cond("b", "age", Value(30), CmpOp::Lt)}), V{});
  EXPECT_EQ(pass(one, {cond("b", "age", Value("OL%"), CmpOp::ILike)}), V{"u/c"});
  EXPECT_EQ(pass(one, {cond("b", "age", Value(nullptr), CmpOp::Eq)}), V{"u/f"});
  // A missing member fails whatever the operator; null is a value; values of
  // different types are neither equal nor unequal.
  EXPECT_EQ(pass(one, {cond("b", "age", Value(30), CmpOp::Neq)}), (V{"p/d", "u/f"}));
  EXPECT_EQ(pass(one, {cond("b", "age", Value(30), CmpOp::Gte), cond("b", "_collection", Value("u"), CmpOp::Eq)}),
            V{"u/b"});
  // Conditions on the start variable, on unknown variables and on row
  // references are left to the caller.
  EXPECT_EQ(pass(one, {cond("a", "age", Value(99), CmpOp::Eq), cond("zz", "x", Value(1), CmpOp::Eq),
                       DestWhere{"b", "age", RowRef{"col"}, CmpOp::Eq}}),
            (V{"u/b", "u/c", "p/d", "u/e", "u/f"}));
  // Two hops: each condition tests its own hop's node.
  const std::vector<HopSpec> two = {hop("b"), hop("c")};
  EXPECT_EQ(pass(two, {cond("b", "n", Value("b"), CmpOp::Eq), cond("c", "age", Value("old"), CmpOp::Eq)}),
            V{"u/b>u/c"});
  EXPECT_EQ(pass(two, {cond("c", "age", Value(1), CmpOp::Eq)}), V{});
}

// Filter functions that name no variable test each path's last node.
TEST_F(GraphRowsTest, FunctionFilters) {
  ASSERT_TRUE(
      db_.put("g/berlin", R"({"_collection":"g","geometry":{"type":"Point","coordinates":[13.4,52.52]}})").ok());
  ASSERT_TRUE(db_.put("g/paris", R"({"_collection":"g","geometry":{"type":"Point","coordinates":[2.35,48.86]}})").ok());
  db_.link("u/b", "g/berlin", "in");
  db_.link("u/b", "g/paris", "in");
  const std::vector<HopSpec> hops = {hop("b"), hop("place")};
  auto paths = collect_raw_paths_opts(db_, std::vector<uint64_t>{rows_id("u/a")}, hops, {});
  ASSERT_TRUE(paths.ok());
  MatchAggStmt stmt;
  stmt.hops = hops;
  auto last_keys = [&](std::vector<MatchFuncFilter> filters, const Bm25ScoreMaps& scores) {
    std::vector<std::string> out;
    for (const RawPath& p : filter_paths_by_func_filters(db_, stmt, *paths, filters, scores)) {
      out.push_back(db_.node_data(p.nodes.back())->slug);
    }
    return out;
  };
  using V = std::vector<std::string>;
  const MatchFuncFilter near_berlin = MatchFuncFilter::StDWithin{52.5, 13.4, 5.0};
  // u/c (the end of u/a>u/b>u/c) has no geometry.
  EXPECT_EQ(last_keys({near_berlin}, {}), V{"g/berlin"});
  EXPECT_EQ(last_keys({MatchFuncFilter::StDWithin{52.5, 13.4, 1000.0}}, {}), (V{"g/berlin", "g/paris"}));
  Bm25ScoreMaps scores;
  scores[{"body", "x"}] = {{rows_id("g/paris"), 2.0}, {rows_id("u/c"), 0.5}};
  EXPECT_EQ(last_keys({MatchFuncFilter::Bm25{"body", "x", 1.0, CmpOp::Gt}}, scores), V{"g/paris"});
  // A node without a score scores 0.
  EXPECT_EQ(last_keys({MatchFuncFilter::Bm25{"body", "x", 1.0, CmpOp::Lt}}, scores), (V{"u/c", "g/berlin"}));
  EXPECT_EQ(last_keys({MatchFuncFilter::Bm25{"body", "y", 0.0, CmpOp::Eq}, near_berlin}, scores), V{"g/berlin"});
  EXPECT_EQ(last_keys({MatchFuncFilter::Bm25{"body", "x", 0.0, CmpOp::ILike}}, scores), V{});
}

TEST_F(GraphRowsTest, PathRows) {
  ASSERT_TRUE(db_.link_meta("u/b", "u/e", "w", R"({"weight":1,"note":"x","_depth":9})").ok());
  ASSERT_TRUE(db_.link_meta("u/b", "u/e", "w", R"({"weight":2.5})").ok());
  HopSpec first = hop("b");
  first.edge_type = rows_id("follows");
  HopSpec second = hop("e", 1, 1, "r");
  second.edge_type = rows_id("w");
  const std::vector<HopSpec> hops = {first, second};
  auto paths = collect_raw_paths_opts(db_, std::vector<uint64_t>{rows_id("u/a")}, hops, {.collect_keys = true});
  ASSERT_TRUE(paths.ok());
  auto rows = build_path_rows_from_raw(db_, *paths, hops, "a", true);
  ASSERT_EQ(rows.size(), 2u);
  // Each parallel edge gives its own row with its own attributes; computed
  // members replace stored ones.
  EXPECT_EQ(rows[0]["r"].dump(), R"({"_depth":2,"_path_keys":["u/a","u/b","u/e"],"note":"x","weight":1})");
  EXPECT_EQ(rows[1]["r"].dump(), R"({"_depth":2,"_path_keys":["u/a","u/b","u/e"],"weight":2.5})");
  EXPECT_EQ(rows[0]["a"]["age"], Value(20));
  EXPECT_EQ(rows[0]["b"]["n"], Value("b"));
  EXPECT_TRUE(rows[0]["e"].is_object());

  // Without edge attributes only the path members; a restriction leaves the
  // other hop variables out.
  const absl::flat_hash_set<std::string> only_e = {"e"};
  rows = build_path_rows_from_raw(db_, *paths, hops, std::nullopt, false, &only_e);
  EXPECT_EQ(rows[0]["r"].dump(), R"({"_depth":2,"_path_keys":["u/a","u/b","u/e"]})");
  EXPECT_FALSE(rows[0].contains("b"));
  EXPECT_FALSE(rows[0].contains("a"));
  EXPECT_TRUE(rows[0].contains("e"));
}

TEST_F(GraphRowsTest, VariableLengthEdgeObjects) {
  const std::vector<HopSpec> hops = {hop("c", 2, 2, "r")};
  const std::vector<uint64_t> starts = {rows_id("u/a")};
  auto with_trails = collect_paths(db_, starts, hops, "a", std::nullopt, true);
  ASSERT_TRUE(with_trails.ok());
  ASSERT_EQ(with_trails->size(), 1u);
  EXPECT_EQ((*with_trails)[0]["r"].dump(), R"({"_depth":2,"_path_keys":["u/a","u/b","u/c"]})");
  auto without = collect_paths(db_, starts, hops, "a", std::nullopt, false);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ((*without)[0]["r"].dump(), R"({"_depth":1,"_path_keys":["u/a","u/c"]})");
  EXPECT_EQ((*without)[0]["c"]["age"], Value("old"));
  // Keys not collected: an empty key list.
  auto paths = collect_raw_paths_opts(db_, starts, hops, {});
  ASSERT_TRUE(paths.ok());
  auto rows = build_path_rows_from_raw(db_, *paths, hops, std::nullopt, false);
  EXPECT_EQ(rows[0]["r"].dump(), R"({"_depth":1,"_path_keys":[]})");
  EXPECT_TRUE(collect_paths(db_, {}, hops, "a", std::nullopt, false)->empty());
}

}  // namespace
}  // namespace velkora::query
