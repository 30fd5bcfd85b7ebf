// Grouped MATCH statements answered by counting paths per group: which
// statements the strategies take, and their rows.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "graph/match_grouped.h"
#include "graph/match_pipeline.h"
#include "graph/node_conditions.h"
#include "sql/query_driver.h"

namespace velkora::query {
namespace {

using GroupedRows = std::vector<std::string>;

MatchAggStmt grouped_parse(std::string_view sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql << ": " << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed->get_if<sql::MatchOrAgg::MatchAgg>()->stmt : MatchAggStmt{};
}

// People p/a..p/e over "knows" (p/a -> p/b twice), and where three of them
// live:
//   a {city x, age 40} -> b, b, c      b {city y, age 20} -> c
//   c {city x, age 35} -> d            d {city z}         -> a
//   e {}               -> a
//   a, b -lives-> t/1 {name one, size 5};  c -lives-> t/2 {name two, size 1}
class MatchGroupedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> docs[] = {
        {"p/a", R"({"_collection":"p","city":"x","age":40})"}, {"p/b", R"({"_collection":"p","city":"y","age":20})"},
        {"p/c", R"({"_collection":"p","city":"x","age":35})"}, {"p/d", R"({"_collection":"p","city":"z"})"},
        {"p/e", R"({"_collection":"p"})"},
        {"t/1", R"({"_collection":"t","name":"one","size":5})"},
        {"t/2", R"({"_collection":"t","name":"two","size":1})"}};
    for (const auto& [key, text] : docs) ASSERT_TRUE(db_.put(key, text).ok()) << key;
    for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"p/a", "p/b"}, {"p/a", "p/b"}, {"p/a", "p/c"}, {"p/b", "p/c"}, {"p/c", "p/d"}, {"p/d", "p/a"},
             {"p/e", "p/a"}}) {
      db_.link(from, to, "knows");
    }
    db_.link("p/a", "t/1", "lives");
    db_.link("p/b", "t/1", "lives");
    db_.link("p/c", "t/2", "lives");
  }

  // The strategies' rows as JSON texts (sorted unless `in_order`), or
  // {"declined"}; the conditions on single nodes are applied as the
  // pipeline applies them.
  GroupedRows grouped(std::string_view sql, bool in_order = false) {
    NarrowedPattern narrowed(db_, grouped_parse(sql));
    const MatchAggStmt& stmt = narrowed.stmt();
    auto rows = try_grouped_strategies(db_, stmt, narrowed.starts(), stmt_needs_edge_meta(stmt), narrowed.tests());
    if (!rows.ok()) return {"error: " + rows.error().message()};
    if (!rows->has_value()) return {"declined"};
    GroupedRows out;
    for (const core::Hit& h : **rows) {
      EXPECT_TRUE(h.slug.empty());
      EXPECT_EQ(h.id, 0u);
      // Rows come as text or as a payload.
      if (const std::optional<std::string_view> text = h.text()) {
        out.emplace_back(*text);
      } else {
        EXPECT_TRUE(h.payload.has_value());
        out.push_back(h.payload ? h.payload->dump() : "");
      }
    }
    if (!in_order) std::sort(out.begin(), out.end());
    return out;
  }

  core::CoreDB db_;
};

TEST_F(MatchGroupedTest, StartGroup) {
  EXPECT_EQ(grouped("SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.city"),
            (GroupedRows{R"({"city":"x","n":4})", R"({"city":"y","n":1})", R"({"city":"z","n":1})",
                         R"({"city":null,"n":1})"}));
  // A condition on the start variable filters the starts; one on the hop
  // destination the paths.
  EXPECT_EQ(grouped("SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE a.age > 30 "
                    "GROUP BY a.city"),
            (GroupedRows{R"({"city":"x","n":4})"}));
  EXPECT_EQ(grouped("SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:p {city: 'y'})-[:knows]->(b) "
                    "GROUP BY a.city"),
            (GroupedRows{R"({"city":"y","n":1})"}));
  EXPECT_EQ(grouped("SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b.age < 30 "
                    "GROUP BY a.city"),
            (GroupedRows{R"({"city":"x","n":2})"}));
  // The bare variable is the whole payload.
  const GroupedRows whole =
      grouped("SELECT a, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE a.age > 36 GROUP BY a.city");
  ASSERT_EQ(whole.size(), 1u);
  const json::Value row = json::Value::parse(whole[0]);
  EXPECT_EQ(row["n"], 3);
  EXPECT_EQ(row["a"]["_key"], "a");
  EXPECT_EQ(row["a"]["age"], 40);
  EXPECT_EQ(grouped("SELECT a.city FROM MATCH (a:p)-[:knows]->(b) WHERE a.age > 99 GROUP BY a.city"),
            GroupedRows{});
}

TEST_F(MatchGroupedTest, DestinationGroup) {
  const char* by_city = "SELECT b.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) ";
  EXPECT_EQ(grouped(std::string(by_city) + "GROUP BY b.city"),
            (GroupedRows{R"({"city":"x","n":4})", R"({"city":"y","n":2})", R"({"city":"z","n":1})"}));
  // A value condition on the destination drops it with all its paths.
  EXPECT_EQ(grouped(std::string(by_city) + "WHERE b.age > 30 GROUP BY b.city"), (GroupedRows{R"({"city":"x","n":4})"}));
  EXPECT_EQ(grouped(std::string(by_city) + "WHERE b.age > 99 GROUP BY b.city"), GroupedRows{});
  EXPECT_EQ(grouped(std::string(by_city) + "WHERE a.age > 30 GROUP BY b.city"),
            (GroupedRows{R"({"city":"x","n":1})", R"({"city":"y","n":2})", R"({"city":"z","n":1})"}));
  EXPECT_EQ(grouped(std::string(by_city) + "WHERE b._key = 'b' GROUP BY b.city"),
            (GroupedRows{R"({"city":"y","n":2})"}));
  // Pinned destination: the reverse anchor's paths are counted.
  EXPECT_EQ(grouped("SELECT b.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) WHERE b._key = 'c' "
                    "GROUP BY b.city"),
            (GroupedRows{R"({"city":"x","n":2})"}));
}

// Destinations are counted without paths, yet come in the order of their
// first path, with the number of paths ending there.
TEST_F(MatchGroupedTest, DestinationGroupsInPathOrder) {
  for (const char* pattern : {"(a:p)-[:knows]->(b)", "(a:p)-[:knows*1..3]->(b)", "(a:p)-[]->(x)-[:knows*0..2]->(b)",
                              "(a:p)<-[:knows*2..3]-(b)", "(p/e)-[:knows*2..4]->(b)"}) {
    const MatchAggStmt stmt = grouped_parse(std::string("SELECT COUNT(*) FROM MATCH ") + pattern);
    const std::vector<uint64_t> starts = resolve_match_start(db_, stmt.start);
    auto paths = collect_raw_paths_opts(db_, starts, stmt.hops, ExpandOptions{});
    ASSERT_TRUE(paths.ok());
    std::vector<std::string> keys;
    std::vector<uint64_t> counts;
    for (const RawPath& p : *paths) {
      const std::string& key = db_.node_data(p.nodes.back())->slug;
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        keys.push_back(key);
        counts.push_back(1);
      } else {
        ++counts[it - keys.begin()];
      }
    }
    GroupedRows want;
    for (size_t i = 0; i < keys.size(); ++i) {
      want.push_back(R"({"k":")" + keys[i].substr(2) + R"(","n":)" + std::to_string(counts[i]) + "}");
    }
    EXPECT_GT(want.size(), 1u) << pattern;
    EXPECT_EQ(grouped(std::string("SELECT b._key AS k, COUNT(*) AS n FROM MATCH ") + pattern + " GROUP BY b._key",
                      true),
              want)
        << pattern;
  }
}

TEST_F(MatchGroupedTest, HopGroup) {
  // Parallel edges give one node sequence with count 2.
  EXPECT_EQ(grouped("SELECT b.city AS bc, c.name AS t, COUNT(*) AS n "
                    "FROM MATCH (a:p)-[:knows]->(b)-[:lives]->(c) GROUP BY b.city, c.name"),
            (GroupedRows{R"({"bc":"x","n":2,"t":"one"})", R"({"bc":"x","n":2,"t":"two"})",
                         R"({"bc":"y","n":2,"t":"one"})"}));
  EXPECT_EQ(grouped("SELECT b.city AS bc, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)-[:lives]->(c) "
                    "WHERE c.size > 2 AND a.age > 30 GROUP BY b.city"),
            (GroupedRows{R"({"bc":"y","n":2})"}));
  // Groups come in the order of their first path; a limit keeps the first.
  EXPECT_EQ(grouped("SELECT b.city AS bc, c.name AS t, COUNT(*) AS n FROM MATCH (p/a)-[:knows]->(b)-[:lives]->(c) "
                    "GROUP BY b.city, c.name LIMIT 1",
                    true),
            (GroupedRows{R"({"bc":"y","n":2,"t":"one"})"}));
  // Items other than fields read the representative path's nodes, whole.
  EXPECT_EQ(grouped("SELECT c.name AS t, CASE WHEN c.size > 2 THEN 'big' ELSE 'small' END AS k, "
                    "JSON_ARRAY_LENGTH(c.name) AS len, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(c) GROUP BY c.name"),
            (GroupedRows{R"({"k":"big","len":null,"n":2,"t":"one"})", R"({"k":"small","len":null,"n":1,"t":"two"})"}));
  const GroupedRows spread = grouped("SELECT c.*, COUNT(*) AS n FROM MATCH (p/c)-[:lives]->(c) GROUP BY c.name");
  ASSERT_EQ(spread.size(), 1u);
  const json::Value row = json::Value::parse(spread[0]);
  EXPECT_EQ(row["_key"], "2");
  EXPECT_EQ(row["size"], 1);
  EXPECT_EQ(row["n"], 1);
}

TEST_F(MatchGroupedTest, FieldIndexesGiveTheSameRows) {
  const std::vector<std::string> sqls = {
      "SELECT c.name AS t, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(c:t) GROUP BY c.name",
      "SELECT c.name AS t, CASE WHEN c.size > 2 THEN 'big' ELSE 'small' END AS k, COUNT(*) AS n "
      "FROM MATCH (a:p)-[:lives]->(c:t) GROUP BY c.name",
      "SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.city",
      "SELECT b.city AS city, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY b.city",
      "SELECT b.city AS city, c.name AS t, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)-[:lives]->(c:t) "
      "GROUP BY b.city, c.name",
  };
  std::vector<GroupedRows> before;
  for (const std::string& sql : sqls) before.push_back(grouped(sql));
  db_.build_field_index("t", "name");
  db_.build_field_index("p", "city");
  for (size_t i = 0; i < sqls.size(); ++i) EXPECT_EQ(grouped(sqls[i]), before[i]) << sqls[i];
}

TEST_F(MatchGroupedTest, LeftToTheGeneralPath) {
  for (const char* sql : {
           "SELECT COUNT(*) FROM MATCH (a:p)-[:knows]->(b)",
           "SELECT b.city, SUM(b.age) FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city",
           "SELECT b.city, COUNT(DISTINCT a) FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city",
           "SELECT a.city, b.city, COUNT(*) FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.city, b.city",
           "SELECT a.city, PATH_FIRST(b.x) FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.city",
           "SELECT b.city FROM MATCH (a:p)-[e:knows]->(b) WHERE e.w > 1 GROUP BY b.city",
           "SELECT b.city FROM MATCH (a:p)-[:knows]->(b) WHERE BM25(b.text, 'x') > 0 GROUP BY b.city",
           // A condition on a variable the pattern does not bind.
           "SELECT b.city FROM MATCH (a:p)-[:knows]->(b) WHERE z.age > 1 GROUP BY b.city",
           // Rows of the hop-group strategy bind hop destinations only.
           "SELECT b.city, CASE WHEN a.age > 1 THEN 1 END AS k FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city",
           "SELECT b.city, PATH_FIRST(e._path_keys) FROM MATCH (a:p)-[e:knows*1..2]->(b) GROUP BY b.city",
           "SELECT COUNT(*) FROM MATCH (a:p)-[:knows]->(b) GROUP BY z.city",
       }) {
    EXPECT_EQ(grouped(sql), GroupedRows{"declined"}) << sql;
  }
}

}  // namespace
}  // namespace velkora::query
