// Multi-source selects through the query entry: join order, conditions,
// RETURN items, ordering and limit, each kind of source, and the refusals
// (work bound of the join, row references).
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "graph/multi_from.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using MultiRows = std::vector<std::string>;

// Collections u (u/1 Ann 30, u/2 Bob 25) and t (t/1..t/3 with a rank); u/1
// -owns-> t/1, u/1 -owns-> t/2, u/2 -owns-> t/3, t/1 -next-> t/2 -next-> t/3.
class MultiFromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<const char*, const char*>> nodes = {
        {"u/1", R"("_collection":"u","name":"Ann","age":30)"},
        {"u/2", R"("_collection":"u","name":"Bob","age":25,"tags":"x")"},
        {"t/1", R"("_collection":"t","title":"one","rank":10)"},
        {"t/2", R"("_collection":"t","title":"two","rank":9)"},
        {"t/3", R"("_collection":"t","title":"three","rank":100)"}};
    for (const auto& [key, members] : nodes) ASSERT_TRUE(db_.put(key, std::string("{") + members + "}").ok());
    db_.link("u/1", "t/1", "owns");
    db_.link("u/1", "t/2", "owns");
    db_.link("u/2", "t/3", "owns");
    db_.link("t/1", "t/2", "next");
    db_.link("t/2", "t/3", "next");
  }

  MultiRows multi_rows(std::string_view sql) {
    auto set = db_.query(sql);
    if (!set.ok()) return {"error: " + set.error().message()};
    MultiRows out;
    for (const core::Hit& h : std::move(set).value().collect()) {
      EXPECT_EQ(h.slug, "");
      out.push_back(json::to_string(*h.payload));
    }
    return out;
  }

  core::CoreDB db_;
};

TEST_F(MultiFromTest, JoinOrderAndBindings) {
  EXPECT_EQ(multi_rows("SELECT x.name AS u, y.title AS t FROM u AS x, t AS y"),
            (MultiRows{R"({"t":"one","u":"Ann"})", R"({"t":"two","u":"Ann"})", R"({"t":"three","u":"Ann"})",
                       R"({"t":"one","u":"Bob"})", R"({"t":"two","u":"Bob"})", R"({"t":"three","u":"Bob"})"}));
  // Two sources binding one name are refused; a later item with the same
  // alias wins.
  EXPECT_EQ(multi_rows("SELECT x.title AS v FROM u AS x, t AS x"),
            MultiRows{"error: invalid value: variable `x` is bound twice"});
  EXPECT_EQ(multi_rows("SELECT x.title AS v, x.name AS v FROM u AS x, t AS y LIMIT 2"),
            (MultiRows{R"({"v":"Ann"})", R"({"v":"Ann"})"}));
  // A source without rows empties the join.
  EXPECT_EQ(multi_rows("SELECT x.name FROM u AS x, nothing"), MultiRows{});
  EXPECT_EQ(multi_rows("SELECT x.name FROM u AS x, MATCH (q:u)-[:none]->(r)"), MultiRows{});
}

TEST_F(MultiFromTest, Conditions) {
  struct Case {
    const char* where;
    MultiRows want;
  };
  const Case cases[] = {
      {"x.age > 26", {R"({"n":"Ann"})"}},
      {"x.name ILIKE 'b%'", {R"({"n":"Bob"})"}},
      {"x.age >= 25 AND x.name <> 'Ann'", {R"({"n":"Bob"})"}},
      {"x.tags = 'x'", {R"({"n":"Bob"})"}},       // Ann has no tags: dropped
      {"x.tags <> 'y'", {R"({"n":"Bob"})"}},      // even for <>
      {"nobody.age > 0", {}},                     // a variable no source binds
      {"x.age = '30'", {}},                       // strict: a text is no number
      {"x.age = 30.0", {R"({"n":"Ann"})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multi_rows(std::string("SELECT x.name AS n FROM u AS x, t AS y WHERE y.rank = 9 AND ") + c.where), c.want) << c.where;
  }
}

TEST_F(MultiFromTest, OrderAndLimit) {
  EXPECT_EQ(multi_rows("SELECT y.rank AS r FROM t AS y, u AS z WHERE z.age = 30 ORDER BY r"),
            (MultiRows{R"({"r":9})", R"({"r":10})", R"({"r":100})"}));
  EXPECT_EQ(multi_rows("SELECT y.rank AS r FROM t AS y, u AS z WHERE z.age = 30 ORDER BY r DESC LIMIT 2"),
            (MultiRows{R"({"r":100})", R"({"r":10})"}));
  EXPECT_EQ(multi_rows("SELECT y.rank AS r FROM t AS y, u AS z LIMIT 0"), MultiRows{});
}

TEST_F(MultiFromTest, PatternSources) {
  // Path rows of the pattern, joined with a collection.
  EXPECT_EQ(multi_rows("SELECT a.name AS who, b.title AS what, z.name AS z "
                       "FROM MATCH (a:u)-[:owns]->(b), u AS z WHERE z.age < 26"),
            (MultiRows{R"({"what":"one","who":"Ann","z":"Bob"})", R"({"what":"two","who":"Ann","z":"Bob"})",
                       R"({"what":"three","who":"Bob","z":"Bob"})"}));
  // The pattern's own WHERE (written last: it takes every condition after
  // it) pins the start and filters both ends.
  EXPECT_EQ(multi_rows("SELECT b.title AS what, z.name AS z FROM u AS z, MATCH (a:u)-[:owns]->(b) "
                       "WHERE a._key = '1' AND b.rank = 9"),
            (MultiRows{R"({"what":"two","z":"Ann"})", R"({"what":"two","z":"Bob"})"}));
  EXPECT_EQ(multi_rows("SELECT b.title AS what FROM t AS z, MATCH (a:u)-[:owns]->(b) WHERE a.name = 'Bob' LIMIT 1"),
            (MultiRows{R"({"what":"three"})"}));
  // A variable-length edge variable lists the nodes it passed.
  EXPECT_EQ(multi_rows("SELECT e._path_keys AS k FROM u AS z, MATCH (a:t)-[e:next*2..2]->(b) WHERE a._key = '1' "
                       "LIMIT 1"),
            (MultiRows{R"({"k":["t/1","t/2","t/3"]})"}));
  // A shortest path joins as one row; without a path there is none.
  EXPECT_EQ(multi_rows("SELECT p.length AS l, z.name AS n FROM u AS z, MATCH shortest (a)-[p*]->(b) "
                       "WHERE a._key = 'u/1' AND b._key = 't/3' ORDER BY n DESC"),
            (MultiRows{R"({"l":2,"n":"Bob"})", R"({"l":2,"n":"Ann"})"}));
  EXPECT_EQ(multi_rows("SELECT z.name FROM u AS z, MATCH shortest (a)-[p*]->(b) WHERE a._key = 't/3' AND "
                       "b._key = 'u/1'"),
            MultiRows{});
}

TEST_F(MultiFromTest, AggregatesGiveOneRow) {
  const std::string items =
      "SELECT COUNT(*) AS n, SUM(y.rank) AS s, MIN(y.rank) AS lo, MAX(y.rank) AS hi, AVG(y.rank) AS a, "
      "COUNT(DISTINCT x.name) AS d, x.name AS first FROM u AS x, t AS y";
  EXPECT_EQ(multi_rows(items + " WHERE y.rank < 50"),
            MultiRows{R"({"a":9.5,"d":2,"first":"Ann","hi":10.0,"lo":9.0,"n":4,"s":38.0})"});
  // Over no combination, as over no path: COUNT 0, SUM 0.0, the rest null.
  const MultiRows initial{R"({"a":null,"d":0,"first":null,"hi":null,"lo":null,"n":0,"s":0.0})"};
  EXPECT_EQ(multi_rows(items + " WHERE y.rank > 1000"), initial);
  EXPECT_EQ(multi_rows(items + ", nothing AS z"), initial);
  EXPECT_EQ(multi_rows(items + " LIMIT 0"), MultiRows{});
  // COUNT(DISTINCT v) counts distinct whole bindings.
  EXPECT_EQ(multi_rows("SELECT SUM(x.age) AS s, COUNT(DISTINCT y) AS d FROM u AS x, t AS y WHERE x.age = 25"),
            MultiRows{R"({"d":3,"s":75.0})"});
}

TEST_F(MultiFromTest, ResultRowsPastTheByteBoundAreRefused) {
  auto run = [&](std::string_view sql, size_t max_bytes) -> MultiRows {
    auto parsed = sql::parse_match_or_agg_inner(sql, {});
    EXPECT_TRUE(parsed.ok());
    const auto* mf = std::get_if<sql::MatchOrAgg::MultiFrom>(&parsed->variant());
    EXPECT_NE(mf, nullptr);
    auto rows = execute_multi_from(db_, mf->stmt, max_bytes);
    if (!rows.ok()) return {"error: " + rows.error().message()};
    MultiRows out;
    for (const core::Hit& h : *rows) out.push_back(json::to_string(*h.payload));
    return out;
  };
  // Six rows, each carrying a whole payload object.
  const std::string whole = "SELECT x AS whole FROM u AS x, t AS y";
  EXPECT_EQ(run(whole, kMaxJoinResultBytes).size(), 6u);
  EXPECT_EQ(run(whole, 2000), MultiRows{"error: invalid value: multi-source select needs more than 2000 bytes for "
                                        "its rows; narrow the sources or pin their patterns with WHERE"});
  // Without an ordering a limit stops the walk; an aggregate holds one row.
  EXPECT_EQ(run(whole + " LIMIT 1", 2000).size(), 1u);
  EXPECT_EQ(run(whole + " ORDER BY whole LIMIT 1", 2000).size(), 1u);
  EXPECT_EQ(run("SELECT COUNT(*) AS n FROM u AS x, t AS y", 200), MultiRows{R"({"n":6})"});
}

TEST_F(MultiFromTest, JoinPastTheWorkBoundIsRefused) {
  // 216^3 combinations pass the bound before any is built.
  for (int i = 0; i < 216; ++i) {
    ASSERT_TRUE(db_.put("big/" + std::to_string(i), R"({"_collection":"big"})").ok());
  }
  EXPECT_EQ(multi_rows("SELECT a._key FROM big AS a, big AS b, big AS c"),
            MultiRows{"error: invalid value: multi-source join exceeds " + std::to_string(kMaxWalks) +
                      " rows; narrow the sources or pin their patterns with WHERE"});
  EXPECT_EQ(multi_rows("SELECT a._key FROM big AS a, big AS b, big AS c WHERE a._key = 'none'").size(), 1u);
  EXPECT_EQ(multi_rows("SELECT COUNT(*) AS n FROM big AS a, big AS b LIMIT 1"), MultiRows{R"({"n":46656})"});
}

// Each combination as "a,b" (",b" when b is bound), read by name and from
// the lent row, which must agree.
std::vector<std::string> walk_joined(JoinedRows& joined) {
  auto text = [](auto lookup) {
    std::string t = json::to_string(*lookup("a"));
    if (const json::Value* b = lookup("b")) t += "," + json::to_string(*b);
    return t;
  };
  std::vector<std::string> seen;
  while (joined.next()) {
    const std::string found = text([&](const char* name) { return joined.find(name); });
    const VarBindings& row = joined.lend();
    const std::string lent = text([&](const char* name) -> const json::Value* {
      auto it = row.find(name);
      return it == row.end() ? nullptr : &it->second;
    });
    joined.give_back();
    EXPECT_EQ(found, lent);
    seen.push_back(found);
  }
  return seen;
}

TEST(MultiFromJoinedRowsTest, OrderBoundAndEmptyLists) {
  auto row = [](const char* name, int v) {
    VarBindings b;
    b[name] = v;
    return b;
  };
  // A later list hides an earlier binding; b=1, lent in the first
  // combination, is back in its list for the third.
  const std::vector<std::vector<VarBindings>> lists = {{row("a", 1), row("a", 2)},
                                                       {row("b", 1), row("a", 9)}};
  auto joined = JoinedRows::make(lists, 4);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 4u);
  EXPECT_EQ(walk_joined(*joined), (std::vector<std::string>{"1,1", "9", "2,1", "9"}));
  EXPECT_FALSE(joined->next());

  EXPECT_FALSE(JoinedRows::make(lists, 3).ok());
  const std::vector<std::vector<VarBindings>> with_empty = {{row("a", 1)}, {}};
  auto none = JoinedRows::make(with_empty, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  EXPECT_FALSE(none->next());
}

TEST(MultiFromRefusalTest, RowReferenceIsNotPassedOver) {
  core::CoreDB db;
  ASSERT_TRUE(db.put("u/1", R"({"_collection":"u","a":1})").ok());
  MultiFromStmt stmt;
  stmt.sources.push_back(FromSource::Table{"x", seahash("u")});
  stmt.conditions.push_back(DestWhere{"x", "a", RowRef{"y"}, CmpOp::Eq});
  auto rows = execute_multi_from(db, stmt);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(),
            "invalid value: condition on x.a compares with y, which a multi-source select cannot evaluate");
}

}  // namespace
}  // namespace velkora::query
