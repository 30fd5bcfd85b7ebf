// The rows of one MATCH statement after the pipeline: DISTINCT, score and
// column orderings, LIMIT and hidden columns; function filters on the paths
// of every kind of statement; UNION of statements.
#include "graph/match_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using Texts = std::vector<std::string>;

// Computed rows from JSON texts; "-" gives a row without payload.
std::vector<core::Hit> entry_rows(const Texts& texts) {
  std::vector<core::Hit> out;
  for (const std::string& t : texts) {
    core::Hit h;
    if (t != "-") h.payload = json::Value::parse(t);
    out.push_back(std::move(h));
  }
  return out;
}

Texts entry_texts(const std::vector<core::Hit>& rows) {
  Texts out;
  for (const core::Hit& h : rows) out.push_back(h.payload ? json::to_string(*h.payload) : "-");
  return out;
}

Texts entry_post(const core::CoreDB& db, const Texts& rows, const MatchRowPlan& plan) {
  return entry_texts(postprocess_match_rows(db, entry_rows(rows), plan));
}

// Stores "coll/name" in collection coll with the given JSON members.
void entry_put(core::CoreDB& db, std::string_view key, std::string_view members) {
  const std::string coll(key.substr(0, key.find('/')));
  ASSERT_TRUE(db.put(key, "{\"_collection\":\"" + coll + "\"," + std::string(members) + "}").ok()) << key;
}

MatchRowPlan entry_order_plan(std::string column, bool ascending) {
  MatchRowPlan plan;
  plan.order.emplace(std::move(column), ascending);
  return plan;
}

TEST(MatchEntryRowsTest, ColumnOrder) {
  core::CoreDB db;
  struct Case {
    const char* what;
    Texts rows;
    Texts ascending;
  };
  const Case cases[] = {
      {"ages: missing first, numbers before strings",
       {R"({"a":30})", R"({"n":1})", R"({"a":25})", R"({"a":"40"})"},
       {R"({"n":1})", R"({"a":25})", R"({"a":30})", R"({"a":"40"})"}},
      {"kinds: absent, booleans, numbers, strings",
       {R"({"a":10})", R"({"a":"x"})", R"({})", R"({"a":2})", R"({"a":true})"},
       {R"({})", R"({"a":true})", R"({"a":2})", R"({"a":10})", R"({"a":"x"})"}},
      {"strings bytewise, a prefix first; null after absent; objects after arrays",
       {R"({"a":[1]})", R"({"a":"ab"})", R"({"a":{"b":0}})", R"({"a":null})", R"({"a":"a"})", R"({"a":false})",
        R"({"n":0})", R"({"a":"a\"b"})", R"({"a":[0,5]})"},
       {R"({"n":0})", R"({"a":null})", R"({"a":false})", R"({"a":"a"})", R"({"a":"a\"b"})", R"({"a":"ab"})",
        R"({"a":[0,5]})", R"({"a":[1]})", R"({"a":{"b":0}})"}},
      {"rows that are not objects or have no payload count as absent", {R"({"a":1})", "[1]"}, {"[1]", R"({"a":1})"}},
      {"no payload", {R"({"a":"s"})", "-"}, {"-", R"({"a":"s"})"}},
      {"negative and float numbers", {R"({"a":-1.5})", R"({"a":-2})", R"({"a":0})"},
       {R"({"a":-2})", R"({"a":-1.5})", R"({"a":0})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_post(db, c.rows, entry_order_plan("a", true)), c.ascending) << c.what;
    const Texts descending(c.ascending.rbegin(), c.ascending.rend());
    EXPECT_EQ(entry_post(db, c.rows, entry_order_plan("a", false)), descending) << c.what;
  }
  // Equal keys keep their order both ways: 1 and 1.0 tie, as do two absent
  // members and two equal texts.
  const Texts ties = {R"({"a":1.0,"i":0})", R"({"a":1,"i":1})", R"({"i":2})", R"({"i":3})", R"({"a":"s","i":4})",
                      R"({"a":"s","i":5})"};
  EXPECT_EQ(entry_post(db, ties, entry_order_plan("a", true)),
            (Texts{ties[2], ties[3], ties[0], ties[1], ties[4], ties[5]}));
  EXPECT_EQ(entry_post(db, ties, entry_order_plan("a", false)),
            (Texts{ties[4], ties[5], ties[0], ties[1], ties[2], ties[3]}));
  // A column no row has leaves the order as it was.
  EXPECT_EQ(entry_post(db, ties, entry_order_plan("zz", false)), ties);
}

TEST(MatchEntryRowsTest, DistinctLimitAndHiddenColumns) {
  core::CoreDB db;
  MatchRowPlan distinct;
  distinct.distinct = true;
  // Members starting "__" do not tell rows apart; rows without payload are
  // one row; a non-object payload is its own text.
  EXPECT_EQ(entry_post(db,
                       {R"({"a":1,"__pp_key__":"x"})", R"({"a":1,"__pp_key__":"y"})", R"({"a":1,"__x":2})", "-",
                        "-", "[1]", "[1]", R"({"a":1.0})", R"({"b":1})", R"({})"},
                       distinct),
            (Texts{R"({"__pp_key__":"x","a":1})", "-", "[1]", R"({"a":1.0})", R"({"b":1})", "{}"}));

  // The limit applies after ordering; hidden members go after the limit,
  // from objects only.
  MatchRowPlan plan = entry_order_plan("__order_key__", false);
  plan.limit = 2;
  plan.hidden = {"__pp_key__", "__order_key__"};
  EXPECT_EQ(entry_post(db, {R"({"n":"a","__order_key__":1,"__pp_key__":"k"})", R"({"n":"b","__order_key__":3})",
                            R"({"n":"c","__order_key__":2})"},
                       plan),
            (Texts{R"({"n":"b"})", R"({"n":"c"})"}));
  plan.order.reset();
  plan.limit = 3;
  EXPECT_EQ(entry_post(db, {"[1]", R"({"__pp_key__":1,"m":2})", "-", R"({"__order_key__":3})"}, plan),
            (Texts{"[1]", R"({"m":2})", "-"}));
  plan.limit = 0;
  EXPECT_EQ(entry_post(db, {R"({"a":1})"}, plan), Texts{});
}

// d/1..d/4 with texts and places: d/1 and d/2 in Berlin, d/3 in Paris, d/4
// without geometry. The rows hold each node's full key under "k".
class MatchEntryNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* docs[][2] = {
        {"d/1", R"("text":"graph graph graph database","loc":{"type":"Point","coordinates":[13.40,52.52]})"},
        {"d/2", R"("text":"graph of cities","loc":{"type":"Point","coordinates":[13.45,52.50]})"},
        {"d/3", R"("text":"paris","loc":{"type":"Point","coordinates":[2.35,48.86]})"},
        {"d/4", R"("text":"graph")"},
    };
    for (const auto& [key, members] : docs) entry_put(db_, key, members);
    db_.build_bm25_index("text");
  }

  // One row per key, in order; "k" holds the key (a number: no key).
  static Texts keyed(const Texts& keys) {
    Texts out;
    for (const std::string& k : keys) out.push_back(k == "0" ? R"({"k":0})" : R"({"k":")" + k + "\"}");
    return out;
  }

  core::CoreDB db_;
};

// Paths s -> d over the d nodes (and one id with no node), each starting at
// d/3 (in Paris): which pass each filter, by their ends.
TEST_F(MatchEntryNodeTest, FunctionFiltersTestTheNamedNode) {
  using F = MatchFuncFilter;
  MatchAggStmt stmt;
  stmt.start_var = "s";
  stmt.hops = {HopSpec{.dest_var = "d"}};
  std::vector<RawPath> paths;
  for (const char* key : {"d/1", "d/2", "d/3", "d/4", "d/9"}) {
    RawPath p;
    p.start = seahash("d/3");
    p.nodes = {seahash(key)};
    paths.push_back(std::move(p));
  }
  auto ends = [&](std::vector<F> filters) {
    Texts out;
    for (const RawPath& p : filter_paths_by_func_filters(db_, stmt, paths, filters)) {
      for (const char* key : {"d/1", "d/2", "d/3", "d/4", "d/9"}) {
        if (p.nodes.back() == seahash(key)) out.push_back(key);
      }
    }
    return out;
  };
  const Texts all = {"d/1", "d/2", "d/3", "d/4", "d/9"};
  struct Case {
    const char* what;
    std::vector<F> filters;
    Texts want;
  };
  const Case cases[] = {
      {"within 10 km of Berlin", {F(F::StDWithin{52.52, 13.40, 10.0}, "d")}, {"d/1", "d/2"}},
      {"zero km: only the coinciding centroid", {F(F::StDWithin{52.52, 13.40, 0.0}, "d")}, {"d/1"}},
      {"no variable: the last node", {F::StDWithin{52.52, 13.40, 2000.0}}, {"d/1", "d/2", "d/3"}},
      {"score above 0", {F(F::Bm25{"text", "graph", 0.0, CmpOp::Gt}, "d")}, {"d/1", "d/2", "d/4"}},
      {"score 0 outside the matches", {F(F::Bm25{"text", "graph", 0.0, CmpOp::Lte}, "d")}, {"d/3", "d/9"}},
      {"no index: every score is 0", {F(F::Bm25{"loc", "graph", 0.0, CmpOp::Eq}, "d")}, all},
      {"ILIKE never accepts", {F(F::Bm25{"text", "graph", 0.0, CmpOp::ILike}, "d")}, {}},
      {"every filter must pass",
       {F(F::StDWithin{52.52, 13.40, 10.0}, "d"), F(F::Bm25{"text", "graph", 0.0, CmpOp::Gt}, "d")},
       {"d/1", "d/2"}},
      {"two BM25 pairs",
       {F(F::Bm25{"text", "graph", 0.0, CmpOp::Gt}, "d"), F(F::Bm25{"text", "cities", 0.0, CmpOp::Neq}, "d")},
       {"d/2"}},
      // The start of every path is d/3, in Paris, matching "paris".
      {"the start variable", {F(F::StDWithin{48.86, 2.35, 1.0}, "s")}, all},
      {"the start variable, refused", {F(F::Bm25{"text", "graph", 0.0, CmpOp::Gt}, "s")}, {}},
      {"an unknown variable tests node 0", {F(F::Bm25{"text", "graph", 0.0, CmpOp::Eq}, "zz")}, all},
  };
  for (const Case& c : cases) EXPECT_EQ(ends(c.filters), c.want) << c.what;
}

TEST_F(MatchEntryNodeTest, ScoreOrder) {
  const Texts rows = keyed({"d/3", "d/2", "0", "d/1", "d/4"});
  MatchRowPlan plan;
  plan.score = ScoreOrder{ScoreExpr::Bm25{"text", "graph"}, true, ""};
  plan.score_key_column = "k";
  // Ascending: lowest scores first; rows scoring 0 keep their order.
  const Texts up = entry_post(db_, rows, plan);
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ((Texts{up[0], up[1]}), keyed({"d/3", "0"}));
  EXPECT_EQ(up[4], keyed({"d/1"})[0]);  // three times "graph" in four words
  plan.score->ascending = false;
  const Texts down = entry_post(db_, rows, plan);
  EXPECT_EQ((Texts{down[0], down[1], down[2]}), (Texts{up[4], up[3], up[2]}));
  EXPECT_EQ((Texts{down[3], down[4]}), keyed({"d/3", "0"}));

  // A distance scored on each row's own node payload.
  plan.score = ScoreOrder{ScoreExpr::StDistance{"loc", 48.86, 2.35}, true, ""};
  const Texts near_paris = entry_post(db_, keyed({"d/1", "d/2", "d/3"}), plan);
  EXPECT_EQ(near_paris, keyed({"d/3", "d/1", "d/2"}));

  // Without a key column every row is node 0: equal scores, order kept.
  plan.score_key_column.clear();
  EXPECT_EQ(entry_post(db_, rows, plan), rows);
}

TEST_F(MatchEntryNodeTest, StatementsFilterPathsBeforeAggregating) {
  // p/x (in Berlin) has d/1..d/4, p/y (in Paris) has d/3 and d/1.
  entry_put(db_, "p/x", R"("name":"x","loc":{"type":"Point","coordinates":[13.40,52.52]})");
  entry_put(db_, "p/y", R"("name":"y","loc":{"type":"Point","coordinates":[2.35,48.86]})");
  for (const char* d : {"d/1", "d/2", "d/3", "d/4"}) db_.link("p/x", d, "has");
  db_.link("p/y", "d/3", "has");
  db_.link("p/y", "d/1", "has");
  // d/1 -> d/3 -> d/2 -> d/4.
  db_.link("d/1", "d/3", "cites");
  db_.link("d/3", "d/2", "cites");
  db_.link("d/2", "d/4", "cites");
  auto run = [&](std::string_view sql) -> std::string {
    auto set = db_.query(sql);
    if (!set.ok()) return "error: " + set.error().message();
    Texts rows = entry_texts(std::move(set).value().collect());
    return rows.size() == 1 ? rows[0] : std::to_string(rows.size()) + " rows";
  };
  const std::string graph = "BM25(d.text, 'graph') > 0";
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      // The last hop's node, labelled or not.
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE " + graph, R"({"c":4})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d:d) WHERE " + graph, R"({"c":4})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE ST_DWITHIN(d.loc, POINT(13.40 52.52), 10)",
       R"({"c":3})"},
      // The start node, named by its variable.
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE ST_DWITHIN(p.loc, POINT(13.40 52.52), 10)",
       R"({"c":4})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE ST_DWITHIN(p.loc, POINT(2.35 48.86), 10) AND " +
           graph,
       R"({"c":1})"},
      // A variable in the middle of the pattern, or the last one, named.
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d)-[:cites]->(e) WHERE BM25(d.text, 'cities') > 0",
       R"({"c":1})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d)-[:cites]->(e) WHERE BM25(e.text, 'cities') > 0",
       R"({"c":2})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d)-[:cites]->(e) WHERE BM25(text, 'cities') > 0",
       R"({"c":2})"},
      // With GROUP BY too, before grouping.
      {"SELECT p.name AS p, COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d)-[:cites]->(e) "
       "WHERE BM25(d.text, 'cities') > 0 GROUP BY p.name",
       R"({"c":1,"p":"x"})"},
      {"SELECT d._key AS k, COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) "
       "WHERE ST_DWITHIN(p.loc, POINT(2.35 48.86), 10) AND " + graph + " GROUP BY d._key",
       R"({"c":1,"k":"1"})"},
      // Aggregates other than COUNT, and conditions on the start's payload.
      {"SELECT COUNT(DISTINCT d) AS n, COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE " + graph,
       R"({"c":4,"n":3})"},
      {"SELECT COUNT(*) AS c, p.name AS first FROM MATCH (p:p)-[:has]->(d) WHERE p.name = 'y' AND " + graph,
       R"({"c":1,"first":"y"})"},
      // Nothing passes: the row of empty aggregates; LIMIT 0: no row.
      {"SELECT COUNT(*) AS c, MAX(d.n) AS m FROM MATCH (p:p)-[:has]->(d) WHERE BM25(d.text, 'nothing') > 0",
       R"({"c":0,"m":null})"},
      {"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE " + graph + " LIMIT 0", "0 rows"},
      // A pattern without hops tests its start nodes.
      {"SELECT COUNT(*) AS c FROM MATCH (d:d) WHERE " + graph, R"({"c":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

// Statements through the query entry; this build's pipeline answers COUNT
// items.
class MatchEntryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"n/a", "n/b", "n/c"}) {
      ASSERT_TRUE(db_.put(key, R"({"_collection":"n"})").ok());
    }
    db_.link("n/a", "n/b", "f");
    db_.link("n/a", "n/c", "f");
    db_.link("n/b", "n/c", "g");
  }

  Texts run(std::string_view sql) {
    auto set = db_.query(sql);
    if (!set.ok()) return {"error: " + set.error().message()};
    return entry_texts(std::move(set).value().collect());
  }

  core::CoreDB db_;
};

TEST_F(MatchEntryQueryTest, AggregateOnlyLimitCutsTheRow) {
  EXPECT_EQ(run("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:f]->(b) LIMIT 1"), Texts{R"({"c":2})"});
  EXPECT_EQ(run("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:f]->(b) WHERE b._key = 'c' LIMIT 1"),
            Texts{R"({"c":1})"});
  EXPECT_EQ(run("SELECT COUNT(*) AS c FROM MATCH (a:n)-[]->(b) LIMIT 0"), Texts{});
  EXPECT_EQ(run("SELECT DISTINCT COUNT(*) AS c FROM MATCH (a:n)-[]->(b) ORDER BY c DESC LIMIT 5"),
            Texts{R"({"c":3})"});
}

TEST_F(MatchEntryQueryTest, UnionRemovesRepeatedRows) {
  // The same row from two branches once, at its first place; a row that
  // differs in a column name or a value stays.
  EXPECT_EQ(run("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:f]->(b) "
                "UNION SELECT COUNT(*) AS c FROM MATCH (a:n)-[:g]->(b) "
                "UNION SELECT COUNT(*) AS c FROM MATCH (a:n)-[]->(b) WHERE b._key = 'c' "
                "UNION SELECT COUNT(*) AS d FROM MATCH (a:n)-[:f]->(b) "
                "UNION SELECT COUNT(*) AS c FROM MATCH (a:n)-[:f]->(b)"),
            (Texts{R"({"c":2})", R"({"c":1})", R"({"d":2})"}));
  // A branch's LIMIT limits that branch only.
  EXPECT_EQ(run("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:f]->(b) LIMIT 0 "
                "UNION SELECT COUNT(*) AS c FROM MATCH (a:n)-[]->(b)"),
            Texts{R"({"c":3})"});
}

TEST(MatchEntryParseTest, FiltersAndScoresNameTheirVariable) {
  auto parsed = sql::parse_match_or_agg_inner(
      "SELECT COUNT(*) FROM MATCH (a)-[]->(d:docs) WHERE BM25(a.text, 'x') > 1 AND ST_DWITHIN(loc, POINT(1 2), 3) "
      "ORDER BY VECTOR_COSINE(a.v, [1.0]) DESC",
      {});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const MatchAggStmt& stmt = parsed->get_if<sql::MatchOrAgg::MatchAgg>()->stmt;
  ASSERT_EQ(stmt.func_filters.size(), 2u);
  EXPECT_EQ(stmt.func_filters[0].var(), "a");
  EXPECT_EQ(stmt.func_filters[0].get_if<MatchFuncFilter::Bm25>()->field, "text");
  EXPECT_EQ(stmt.func_filters[1].var(), "");
  ASSERT_TRUE(stmt.score_order.has_value());
  EXPECT_EQ(stmt.score_order->var, "a");
  EXPECT_FALSE(stmt.score_order->ascending);
}

}  // namespace
}  // namespace velkora::query
