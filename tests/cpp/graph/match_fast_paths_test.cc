// One-row MATCH answers: the total path count and aggregates over the
// attributes of a single hop's edges.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "graph/match_fast_paths.h"
#include "graph/match_return.h"
#include "sql/query_driver.h"

namespace velkora::query {
namespace {

MatchAggStmt fast_parse(std::string_view sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql << ": " << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed->get_if<sql::MatchOrAgg::MatchAgg>()->stmt : MatchAggStmt{};
}

// u/a -f-> u/b twice (w 2 and w 3.5 with a text member), u/a -f-> u/c
// without metadata, u/a -f-> u/d with w true, u/a -g-> u/b with w 10,
// u/b -f-> u/a with w 7, u/a -h-> u/b with ok true, u/a -f-> u/gone (a node
// that is removed).
class MatchFastPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"u/a", "u/b", "u/c", "u/d", "u/gone"}) {
      ASSERT_TRUE(db_.put(key, R"({"_collection":"u"})").ok());
    }
    ASSERT_TRUE(db_.link_meta("u/a", "u/b", "f", R"({"w":2})").ok());
    ASSERT_TRUE(db_.link_meta("u/a", "u/b", "f", R"({"w":3.5,"tag":"x"})").ok());
    db_.link("u/a", "u/c", "f");
    ASSERT_TRUE(db_.link_meta("u/a", "u/d", "f", R"({"w":true})").ok());
    ASSERT_TRUE(db_.link_meta("u/a", "u/b", "g", R"({"w":10})").ok());
    ASSERT_TRUE(db_.link_meta("u/b", "u/a", "f", R"({"w":7})").ok());
    ASSERT_TRUE(db_.link_meta("u/a", "u/b", "h", R"({"ok":true})").ok());
    ASSERT_TRUE(db_.link_meta("u/a", "u/gone", "f", R"({"w":100})").ok());
    db_.remove("u/gone");
  }

  // The edge-column aggregate's row for `sql`, or "declined".
  std::string edge_agg(std::string_view sql) {
    const MatchAggStmt stmt = fast_parse(sql);
    const std::vector<uint64_t> starts = resolve_match_start(db_, stmt.start);
    std::optional<core::Hit> hit = try_edge_column_aggregate(db_, stmt, starts);
    return hit ? hit->payload->dump() : "declined";
  }

  core::CoreDB db_;
};

TEST_F(MatchFastPathsTest, EdgeColumnAggregates) {
  // An edge without the attribute adds 0 and still counts; true under a
  // name whose column holds numbers stays a boolean (kept in the edge's
  // metadata, not the column) and reads 0.
  EXPECT_EQ(edge_agg("SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS lo, MAX(e.w) AS hi "
                     "FROM MATCH (u/a)-[e:f]->(b)"),
            R"({"a":1.375,"hi":3.5,"lo":0.0,"n":4,"s":5.5})");
  EXPECT_EQ(edge_agg("SELECT SUM(e.w * 2 + 1) AS s FROM MATCH (u/a)-[e:f]->(b)"), R"({"s":15.0})");
  // A boolean column reads 0.
  EXPECT_EQ(edge_agg("SELECT SUM(e.ok) AS s, MAX(e.ok) AS m FROM MATCH (u/a)-[e:h]->(b)"), R"({"m":0.0,"s":0.0})");
  // A hop of any type reads each edge's attributes from its own type.
  EXPECT_EQ(edge_agg("SELECT SUM(e.w) AS s, COUNT(*) AS n FROM MATCH (u/a)-[e]->(b)"), R"({"n":6,"s":15.5})");
  // Incoming edges; the destination label does not restrict the edges.
  EXPECT_EQ(edge_agg("SELECT SUM(e.w) AS s, COUNT(*) AS n FROM MATCH (u/b)<-[e:f]-(x:other)"), R"({"n":2,"s":5.5})");
  EXPECT_EQ(edge_agg("SELECT SUM(e.w) AS s FROM MATCH (a:u)-[e:f]->(b)"), R"({"s":12.5})");
  // No edge: count 0, sum 0.0, the others null.
  EXPECT_EQ(edge_agg("SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS lo, MAX(e.w) AS hi "
                     "FROM MATCH (u/c)-[e:f]->(b)"),
            R"({"a":null,"hi":null,"lo":null,"n":0,"s":0.0})");
  EXPECT_EQ(edge_agg("SELECT SUM(e.w) AS s FROM MATCH (u/none)-[e:f]->(b)"), R"({"s":0.0})");
  // The later of two items with one alias wins.
  EXPECT_EQ(edge_agg("SELECT COUNT(*) AS x, MAX(e.w) AS x FROM MATCH (u/a)-[e:f]->(b)"), R"({"x":3.5})");
}

TEST_F(MatchFastPathsTest, EdgeColumnAggregateDeclines) {
  for (const char* sql : {
           "SELECT SUM(e._ts) FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT SUM(b.x) FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT SUM(e.w + b.x) FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT COUNT(DISTINCT e.w) FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT e.w FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT AGE_DAYS(e.t) FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT SUM(e.w), CASE WHEN b.x = 1 THEN 1 END FROM MATCH (u/a)-[e:f]->(b)",
           "SELECT SUM(e.w) FROM MATCH (u/a)-[e:f*1..2]->(b)",
           "SELECT SUM(e.w) FROM MATCH (u/a)-[e:f]->(b)-[:f]->(c)",
           "SELECT SUM(e.w) FROM MATCH (u/a)-[:f]->(b)",
       }) {
    EXPECT_EQ(edge_agg(sql), "declined") << sql;
  }
}

TEST_F(MatchFastPathsTest, NowIsTheWallClock) {
  const MatchAggStmt stmt = fast_parse("SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (u/a)-[e:f]->(b)");
  const std::vector<uint64_t> starts = resolve_match_start(db_, stmt.start);
  const uint64_t before = now_seconds();
  std::optional<core::Hit> hit = try_edge_column_aggregate(db_, stmt, starts);
  const uint64_t after = now_seconds();
  ASSERT_TRUE(hit);
  const json::Value& t = (*hit->payload)["t"];
  ASSERT_TRUE(t.is_number_unsigned());
  EXPECT_GE(t.get<uint64_t>(), before);
  EXPECT_LE(t.get<uint64_t>(), after);
}

TEST_F(MatchFastPathsTest, TotalCount) {
  auto total = [&](std::string_view sql) {
    const MatchAggStmt stmt = fast_parse(sql);
    return match_total_count(db_, stmt, resolve_match_start(db_, stmt.start))->payload->dump();
  };
  // An empty collection counts 0 with a hop.
  EXPECT_EQ(total("SELECT count(*) AS n FROM MATCH (a:users)-[:follows]->(b)"), R"({"n":0})");
  EXPECT_EQ(total("SELECT COUNT(*) AS n, COUNT(b) AS m FROM MATCH (a:u)-[:f]->(b)"), R"({"m":5,"n":5})");
  EXPECT_EQ(total("SELECT COUNT(*) AS n FROM MATCH (u/a)-[*1..2]->(b)"), R"({"n":10})");
}

}  // namespace
}  // namespace velkora::query
