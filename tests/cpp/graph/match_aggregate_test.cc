// Grouping and aggregation of MATCH paths: groups in first-seen order,
// aggregates accumulated from paths agreeing with those evaluated on rows,
// and where the limit, conditions and filters apply.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/match_aggregate.h"
#include "graph/match_pipeline.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using AggRows = std::vector<std::string>;

MatchAggStmt agg_parse(std::string_view sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql << ": " << (parsed.ok() ? "" : parsed.error().message());
  if (!parsed.ok()) return MatchAggStmt{};
  const auto* m = parsed->get_if<sql::MatchOrAgg::MatchAgg>();
  EXPECT_NE(m, nullptr) << sql;
  return m != nullptr ? m->stmt : MatchAggStmt{};
}

AggRows agg_texts(const sql::SqlResult<std::vector<core::Hit>>& hits) {
  if (!hits.ok()) return {"error: " + hits.error().message()};
  AggRows out;
  for (const core::Hit& h : *hits) {
    EXPECT_TRUE(h.slug.empty());
    EXPECT_EQ(h.id, 0u);
    // Rows come as values or as their text.
    EXPECT_NE(h.payload.has_value(), h.text().has_value());
    out.push_back(h.payload ? json::to_string(*h.payload) : std::string(h.text().value_or("")));
  }
  return out;
}

// p/a..p/g; "knows" edges with a weight w:
//   a->b 1, a->c 2, a->e 5, b->c 3, b->f 6, c->d 4, c->g 7.
// One-hop paths from p come as a->b, a->c, a->e, b->c, b->f, c->d, c->g;
// their destinations' cities: "y", "x", missing, "x", "1", null, 1.
class MatchAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<const char*, const char*>> nodes = {
        {"p/a", R"({"name":"a","age":30,"city":"x","tags":[1,2,"z",3]})"},
        {"p/b", R"({"name":"b","age":25,"city":"y"})"},
        {"p/c", R"({"name":"c","age":"40","city":"x"})"},
        {"p/d", R"({"name":"d","city":null,"geom":{"type":"Point","coordinates":[10.0,50.0]}})"},
        {"p/e", R"({"name":"e"})"},
        {"p/f", R"({"name":"f","age":1,"city":"1"})"},
        {"p/g", R"({"name":"g","age":2,"city":1,"geom":{"type":"Point","coordinates":[100.0,-20.0]}})"},
    };
    for (const auto& [key, doc] : nodes) {
      json::Value v = json::parse(doc).value();
      v["_collection"] = "p";
      ASSERT_TRUE(db_.put(key, json::to_string(v)).ok());
    }
    for (auto [from, to, w] : std::vector<std::tuple<const char*, const char*, int>>{
             {"p/a", "p/b", 1}, {"p/a", "p/c", 2}, {"p/a", "p/e", 5}, {"p/b", "p/c", 3},
             {"p/b", "p/f", 6}, {"p/c", "p/d", 4}, {"p/c", "p/g", 7}}) {
      ASSERT_TRUE(db_.link_meta(from, to, "knows", R"({"w":)" + std::to_string(w) + "}").ok());
    }
  }

  AggRows agg_run(std::string_view sql) { return agg_texts(execute_match_agg_inner(db_, agg_parse(sql))); }
  AggRows agg_run(const MatchAggStmt& stmt) { return agg_texts(execute_match_agg_inner(db_, stmt)); }

  // The statement's rows from its filtered paths, with path aggregation
  // switched as asked.
  AggRows agg_mode(std::string_view sql, bool path_aggregation) {
    const MatchAggStmt stmt = agg_parse(sql);
    MatchAggFacts facts = match_agg_facts(stmt, stmt_needs_edge_meta(stmt));
    EXPECT_TRUE(facts.path_aggregation) << sql;
    facts.path_aggregation = path_aggregation;
    const std::vector<uint64_t> starts = resolve_match_start(db_, stmt.start);
    auto paths = collect_filtered_paths(db_, stmt, starts, true);
    EXPECT_TRUE(paths.ok());
    return agg_texts(aggregate_match_paths(db_, stmt, std::move(*paths), facts));
  }

  core::CoreDB db_;
};

TEST_F(MatchAggregateTest, GroupsInFirstSeenOrderByOneAndSeveralPairs) {
  const std::vector<std::pair<std::string, AggRows>> cases = {
      // Missing and null share a group whose value is the first path's; the
      // text "1" and the number 1 are two groups.
      {"SELECT b.city AS city, COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city",
       {R"({"city":"y","n":1,"s":25.0})", R"({"city":"x","n":2,"s":0.0})", R"({"city":null,"n":2,"s":0.0})",
        R"({"city":"1","n":1,"s":1.0})", R"({"city":1,"n":1,"s":2.0})"}},
      {"SELECT b.city AS city, b.name AS name, MAX(b.age) AS m FROM MATCH (a:p)-[:knows]->(b) "
       "GROUP BY b.city, b.name",
       {R"({"city":"y","m":25.0,"name":"b"})", R"({"city":"x","m":0.0,"name":"c"})",
        R"({"city":null,"m":0.0,"name":"e"})", R"({"city":"1","m":1.0,"name":"f"})",
        R"({"city":null,"m":0.0,"name":"d"})", R"({"city":1,"m":2.0,"name":"g"})"}},
      // Pairs over two hops.
      {"SELECT b.name AS b, c.city AS c, COUNT(*) AS n, AVG(b.age + c.age) AS avg FROM MATCH "
       "(a:p)-[:knows]->(b)-[:knows]->(c) GROUP BY b.name, c.city",
       {R"({"avg":25.0,"b":"b","c":"x","n":1})", R"({"avg":26.0,"b":"b","c":"1","n":1})",
        R"({"avg":0.0,"b":"c","c":null,"n":2})", R"({"avg":2.0,"b":"c","c":1,"n":2})"}},
  };
  for (const auto& [sql, want] : cases) {
    EXPECT_EQ(agg_run(sql), want) << sql;
    EXPECT_EQ(agg_mode(sql, true), want) << sql;
    EXPECT_EQ(agg_mode(sql, false), want) << sql;
  }
  // Pairs on the start variable and a hop variable group binding rows.
  EXPECT_EQ(agg_run("SELECT a.name AS a, b.city AS c, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) "
                    "WHERE b.name != 'e' GROUP BY a.name, b.city"),
            (AggRows{R"({"a":"a","c":"y","n":1})", R"({"a":"a","c":"x","n":1})", R"({"a":"b","c":"x","n":1})",
                     R"({"a":"b","c":"1","n":1})", R"({"a":"c","c":null,"n":1})", R"({"a":"c","c":1,"n":1})"}));
}

TEST_F(MatchAggregateTest, AggregatesWithoutGroupByGiveOneRow) {
  struct AggCase {
    std::string sql;
    AggRows want;
    AggRows from_rows;  // when binding rows give another text
  };
  const std::vector<AggCase> cases = {
      // MIN and MAX read a text or a missing member as 0.
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS avg, MIN(b.age) AS lo, MAX(b.age * 2) AS hi, "
       "COUNT(DISTINCT b.city) AS cities FROM MATCH (a:p)-[:knows]->(b)",
       {R"({"avg":4.0,"cities":5,"hi":50.0,"lo":0.0,"n":7,"s":28.0})"},
       {}},
      // Nothing matches: one row of initial aggregates; a SUM over no rows
      // is 0.0 in both modes.
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS avg, MIN(b.age) AS lo, MAX(b.age) AS hi, "
       "COUNT(DISTINCT b.city) AS cities FROM MATCH (a:p)-[:likes]->(b)",
       {R"({"avg":null,"cities":0,"hi":null,"lo":null,"n":0,"s":0.0})"},
       {}},
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) WHERE b.age > 100",
       {R"({"n":0,"s":0.0})"},
       {}},
      // A division by zero gives 0; the later of two equal aliases wins.
      {"SELECT SUM(b.age / 0) AS s, COUNT(*) AS s FROM MATCH (a:p)-[:knows]->(b)", {R"({"s":7})"}, {}},
  };
  for (const AggCase& c : cases) {
    EXPECT_EQ(agg_run(c.sql), c.want) << c.sql;
    EXPECT_EQ(agg_mode(c.sql, true), c.want) << c.sql;
    EXPECT_EQ(agg_mode(c.sql, false), c.from_rows.empty() ? c.want : c.from_rows) << c.sql;
  }
  // With GROUP BY, no path gives no group.
  EXPECT_EQ(agg_run("SELECT b.city, SUM(b.age) FROM MATCH (a:p)-[:likes]->(b) GROUP BY b.city"), AggRows{});
}

TEST_F(MatchAggregateTest, RowsOfPathsAndEdgeAttributes) {
  // Without aggregates each path is one row, in path order.
  EXPECT_EQ(agg_run("SELECT a.name AS a, b.name AS b, r.w AS w FROM MATCH (a:p)-[r:knows]->(b) WHERE b.city = 'x'"),
            (AggRows{R"({"a":"a","b":"c","w":2})", R"({"a":"b","b":"c","w":3})"}));
  // A start node that does not exist matches nothing.
  EXPECT_EQ(agg_run("SELECT b.name FROM MATCH (p/zz)-[:knows]->(b)"), AggRows{});
  EXPECT_EQ(agg_run("SELECT r.* FROM MATCH (p/c)-[r:knows]->(b) LIMIT 1"),
            AggRows{R"({"_depth":1,"_path_keys":["p/c","p/d"],"w":4})"});
  // Aggregates over edge attributes, grouped by the start variable.
  EXPECT_EQ(agg_run("SELECT a.name AS a, SUM(r.w) AS s, AVG(r.w) AS avg, MIN(r.w) AS lo, MAX(r.w + b.age) AS hi, "
                    "COUNT(DISTINCT r.w) AS ws FROM MATCH (a:p)-[r:knows]->(b) GROUP BY a.name"),
            (AggRows{R"({"a":"a","avg":2.6666666666666665,"hi":26.0,"lo":1.0,"s":8.0,"ws":3})",
                     R"({"a":"b","avg":4.5,"hi":7.0,"lo":3.0,"s":9.0,"ws":2})",
                     R"({"a":"c","avg":5.5,"hi":9.0,"lo":4.0,"s":11.0,"ws":2})"}));
  EXPECT_EQ(agg_run("SELECT COUNT(DISTINCT r.w) AS ws, SUM(r.w) AS s FROM MATCH (a:p)-[r:knows]->(b)"),
            AggRows{R"({"s":28.0,"ws":7})"});
}

TEST_F(MatchAggregateTest, PathFunctionsReadTrails) {
  EXPECT_EQ(agg_run("SELECT b.name AS b, r._path_keys AS keys, r._depth AS depth FROM MATCH "
                    "(p/a)-[r:knows*2..2]->(b)"),
            (AggRows{R"({"b":"c","depth":2,"keys":["p/a","p/b","p/c"]})",
                     R"({"b":"f","depth":2,"keys":["p/a","p/b","p/f"]})",
                     R"({"b":"d","depth":2,"keys":["p/a","p/c","p/d"]})",
                     R"({"b":"g","depth":2,"keys":["p/a","p/c","p/g"]})"}));
  EXPECT_EQ(agg_run("SELECT PATH_SUM(a.tags) AS s, PATH_MAX(a.tags) AS m, PATH_FIRST(r._path_keys) AS first FROM "
                    "MATCH (a:p {name: 'a'})-[r:knows*2..2]->(b) LIMIT 1"),
            AggRows{R"({"first":"p/a","m":3.0,"s":6.0})"});
}

// LIMIT of an aggregate statement counts its output rows, never
// the paths it aggregates.
TEST_F(MatchAggregateTest, LimitCutsOutputRowsNotAggregatedPaths) {
  const std::vector<std::pair<std::string, AggRows>> cases = {
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) LIMIT 1",
       {R"({"n":7,"s":28.0})"}},
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) LIMIT 3",
       {R"({"n":7,"s":28.0})"}},
      {"SELECT SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) LIMIT 0", {}},
      {"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b.age >= 1 LIMIT 1", {R"({"n":3})"}},
      {"SELECT COUNT(*) AS n FROM MATCH (a:p {city: 'x'})-[:knows]->(b) LIMIT 1", {R"({"n":5})"}},
      {"SELECT b.city AS c, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city LIMIT 2",
       {R"({"c":"y","n":1})", R"({"c":"x","n":2})"}},
      // Plain rows: the limit may cut the paths.
      {"SELECT b.name AS b FROM MATCH (a:p)-[:knows]->(b) LIMIT 2", {R"({"b":"b"})", R"({"b":"c"})"}},
      {"SELECT b.name AS b FROM MATCH (a:p {city: 'x'})-[:knows]->(b) LIMIT 4",
       {R"({"b":"b"})", R"({"b":"c"})", R"({"b":"e"})", R"({"b":"d"})"}},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(agg_run(sql), want) << sql;
}

// Conditions on other variables than hop destinations are
// evaluated on rows; those comparing with a column are refused.
TEST_F(MatchAggregateTest, ConditionsOnOtherVariablesAreEvaluated) {
  // The start variable is bound for its condition even when nothing returns it.
  EXPECT_EQ(agg_run("SELECT b.name AS b FROM MATCH (a:p)-[:knows]->(b) WHERE a.age >= 30"),
            (AggRows{R"({"b":"b"})", R"({"b":"c"})", R"({"b":"e"})"}));
  EXPECT_EQ(agg_run("SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p {name: 'b'})-[:knows]->(b)"),
            AggRows{R"({"n":2,"s":1.0})"});
  EXPECT_EQ(agg_run("SELECT b.name AS b FROM MATCH (a:p)-[r:knows]->(b) WHERE r.w > 4"),
            (AggRows{R"({"b":"e"})", R"({"b":"f"})", R"({"b":"g"})"}));
  EXPECT_EQ(agg_run("SELECT b.name AS b FROM MATCH (a:p)-[:knows]->(b) WHERE zz.age = 1"), AggRows{});

  // A comparison with a column this statement does not have is refused.
  MatchAggStmt stmt = agg_parse("SELECT a.name AS a, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c)");
  stmt.dest_wheres.push_back(DestWhere{"b", "city", RowRef{"c"}, CmpOp::Neq});
  const AggRows refused = {"error: invalid value: MATCH condition b.city compares with `c`, which is not a column "
                           "of this statement"};
  EXPECT_EQ(agg_run(stmt), refused);
  stmt.returns.resize(1);
  EXPECT_EQ(agg_run(stmt), refused);
}

// COUNT(DISTINCT v) counts distinct bindings of v.
TEST_F(MatchAggregateTest, CountDistinctVariableCountsBindings) {
  const std::string sql =
      "SELECT COUNT(DISTINCT c) AS nodes, COUNT(DISTINCT c.city) AS cities, COUNT(*) AS paths FROM MATCH "
      "(a:p)-[:knows]->(b)-[:knows]->(c)";
  const AggRows want = {R"({"cities":4,"nodes":4,"paths":6})"};
  EXPECT_EQ(agg_run(sql), want);
  EXPECT_EQ(agg_mode(sql, true), want);
  EXPECT_EQ(agg_mode(sql, false), want);
  EXPECT_EQ(agg_run("SELECT a.name AS a, COUNT(DISTINCT b) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.name"),
            (AggRows{R"({"a":"a","n":3})", R"({"a":"b","n":2})", R"({"a":"c","n":2})"}));
}

// Function filters apply to the paths before any aggregation,
// whether or not the last hop has a label.
TEST_F(MatchAggregateTest, FunctionFiltersApplyBeforeAggregation) {
  ASSERT_TRUE(db_.node_data(seahash("p/d"))->spatial_meta != nullptr);
  for (const char* pattern : {"(a:p)-[:knows]->(b)", "(a:p)-[:knows]->(b:p)"}) {
    MatchAggStmt stmt = agg_parse(std::string("SELECT COUNT(*) AS n, MAX(b.age) AS m, COUNT(DISTINCT b) AS d FROM "
                                              "MATCH ") + pattern + " LIMIT 1");
    stmt.func_filters.push_back(MatchFuncFilter::StDWithin{50.0, 10.0, 1.0});
    EXPECT_EQ(agg_run(stmt), AggRows{R"({"d":1,"m":0.0,"n":1})"}) << pattern;
    stmt.func_filters.back() = MatchFuncFilter::StDWithin{0.0, 0.0, 1.0};
    EXPECT_EQ(agg_run(stmt), AggRows{R"({"d":0,"m":null,"n":0})"}) << pattern;
  }
  MatchAggStmt count = agg_parse("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)");
  count.func_filters.push_back(MatchFuncFilter::StDWithin{50.0, 10.0, 1.0});
  EXPECT_EQ(agg_run(count), AggRows{R"({"n":1})"});
  MatchAggStmt grouped =
      agg_parse("SELECT b.city AS c, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city");
  grouped.func_filters.push_back(MatchFuncFilter::StDWithin{-20.0, 100.0, 1.0});
  EXPECT_EQ(agg_run(grouped), AggRows{R"({"c":1,"s":2.0})"});
}

TEST(MatchAggregateUnit, GroupKeysAndPathAggregationTest) {
  const json::Value one_text("1");
  const json::Value one(1);
  const json::Value none(nullptr);
  std::string a;
  std::string b;
  match_group_key(std::vector<const json::Value*>{&one_text, &none}, &a);
  match_group_key(std::vector<const json::Value*>{&one, nullptr}, &b);
  EXPECT_EQ(a, std::string("\"1\"") + '\0' + "null");
  EXPECT_EQ(b, std::string("1") + '\0' + "null");
  match_group_key({}, &a);
  EXPECT_EQ(a, "");

  auto facts = [](std::string_view sql) {
    const MatchAggStmt stmt = agg_parse(sql);
    return match_agg_facts(stmt, stmt_needs_edge_meta(stmt));
  };
  EXPECT_TRUE(facts("SELECT COUNT(*), SUM(b.x * c.y), NOW() FROM MATCH (a)-[]->(b)-[]->(c)").path_aggregation);
  EXPECT_TRUE(facts("SELECT b.k, COUNT(DISTINCT b) FROM MATCH (a)-[]->(b) GROUP BY b.k").path_aggregation);
  // The start variable binds the path's start and a one-edge hop's edge
  // variable its attributes; an edge's path fields or whole binding, a plain
  // field or no aggregate need rows.
  EXPECT_TRUE(facts("SELECT a.k, COUNT(*), SUM(a.x + b.y) FROM MATCH (a)-[]->(b) GROUP BY a.k").path_aggregation);
  EXPECT_TRUE(facts("SELECT r.k, SUM(r.w), COUNT(DISTINCT r.v) FROM MATCH (a)-[r]->(b) GROUP BY r.k").path_aggregation);
  EXPECT_FALSE(facts("SELECT SUM(r._depth) FROM MATCH (a)-[r]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT COUNT(DISTINCT r) FROM MATCH (a)-[r]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT SUM(r.w) FROM MATCH (a)-[r*1..2]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT b.k, COUNT(*) FROM MATCH (a)-[]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT b.k FROM MATCH (a)-[]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT COUNT(*) FROM MATCH (a {k: 1})-[]->(b)").path_aggregation);
  EXPECT_FALSE(facts("SELECT COUNT(*) FROM MATCH (a)-[]->(b) WHERE a.k = 1").conditions_applied);
  EXPECT_TRUE(facts("SELECT COUNT(*) FROM MATCH (a)-[]->(b) WHERE b.k = 1").conditions_applied);
  EXPECT_TRUE(facts("SELECT SUM(b.k) FROM MATCH (a)-[]->(b)").aggregate_only);
  EXPECT_FALSE(facts("SELECT b.k, SUM(b.k) FROM MATCH (a)-[]->(b) GROUP BY b.k").aggregate_only);
  EXPECT_EQ(facts("SELECT a.k FROM MATCH (a)-[]->(b)").start_binding, "a");
  EXPECT_EQ(facts("SELECT b.k FROM MATCH (a)-[]->(b) WHERE a.k = 1").start_binding, std::nullopt);
}

}  // namespace
}  // namespace velkora::query
