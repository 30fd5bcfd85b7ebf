// MATCH statements end to end: the count strategy, the general path's
// filtered paths, and what this build still refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/match_pipeline.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

MatchAggStmt parse(std::string_view sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql << ": " << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed->get_if<sql::MatchOrAgg::MatchAgg>()->stmt : MatchAggStmt{};
}

// n/a->n/b->n/d, n/a->n/c->n/d, n/d->n/e over "f"; n/s->n/s; n/e is in
// collection m.
class MatchPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"n/a", "n/b", "n/c", "n/d", "n/s"}) {
      ASSERT_TRUE(db_.put(key, R"({"_collection":"n","k":")" + std::string(key) + "\"}").ok());
    }
    ASSERT_TRUE(db_.put("m/e", R"({"_collection":"m"})").ok());
    for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"n/a", "n/b"}, {"n/a", "n/c"}, {"n/b", "n/d"}, {"n/c", "n/d"}, {"n/d", "m/e"}, {"n/s", "n/s"}}) {
      db_.link(from, to, "f");
    }
  }

  // The rows of `sql` as JSON texts, or "error: " and the message.
  std::vector<std::string> rows(std::string_view sql) {
    auto set = db_.query(sql);
    if (!set.ok()) return {"error: " + set.error().message()};
    std::vector<std::string> out;
    for (const core::Hit& h : std::move(set).value().collect()) out.push_back(h.payload->dump());
    return out;
  }

  core::CoreDB db_;
};

TEST_F(MatchPipelineTest, CountsWithoutBuildingPaths) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[:f]->(b)"), V{R"({"count":6})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (n/a)-[:f*2..2]->(b)"), V{R"({"count":2})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS paths, COUNT(b) AS n FROM MATCH (n/a)-[:f*1..2]->(b)"),
            V{R"({"n":4,"paths":4})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (n/s)-[*1..3]->(b)"), V{R"({"count":3})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (n/a)-[:f*2..2]->()-[:f]->(c)"), V{R"({"count":2})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a)<-[:f]-(b) WHERE a._key = 'n/d'"), V{R"({"count":2})"});
  // A start that names no node, or no node at all, counts 0.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (n/zz)-[]->(b)"), V{R"({"count":0})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[]->(b) WHERE a._key = 'a' AND a._key = 'b'"),
            V{R"({"count":0})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[]->(b) LIMIT 0"), V{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[:g]->(b)"), V{R"({"count":0})"});
  // Conditions on hop destinations count the paths that pass them.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[:f]->(b) WHERE b.k = 'n/d'"), V{R"({"count":2})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (n/a)-[:f*1..3]->(b) WHERE b.k != 'n/d'"), V{R"({"count":2})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[:f]->(b) WHERE b.k = 'n/d' LIMIT 0"), V{});
  // Conditions on the start variable or an edge are tested on rows.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n {k: 'n/a'})-[:f]->(b)"), V{R"({"count":2})"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)-[r:f]->(b) WHERE r.w > 1"), V{R"({"count":0})"});
  // A pattern without hops goes to the stage executor.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MATCH (a:n)"), V{R"({"count":5})"});
}

TEST_F(MatchPipelineTest, FilteredPaths) {
  auto dests = [&](std::string_view sql) {
    const MatchAggStmt stmt = parse(sql);
    auto paths = collect_filtered_paths(db_, stmt, resolve_match_start(db_, stmt.start), true);
    EXPECT_TRUE(paths.ok());
    std::vector<std::string> out;
    for (const RawPath& p : *paths) out.push_back(db_.node_data(p.nodes.back())->slug);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(dests("SELECT b FROM MATCH (n/a)-[:f*1..2]->(b) WHERE b.k = 'n/d'"), (V{"n/d", "n/d"}));
  // The limit goes into expansion only when nothing can drop paths after it.
  EXPECT_EQ(dests("SELECT b FROM MATCH (n/a)-[:f*1..2]->(b) LIMIT 1"), V{"n/b"});
  EXPECT_EQ(dests("SELECT b FROM MATCH (n/a)-[:f*1..2]->(b) WHERE b.k = 'n/d' LIMIT 1"), (V{"n/d", "n/d"}));
  // The reverse anchor answers a pinned, labelled destination.
  EXPECT_EQ(dests("SELECT a FROM MATCH (a:n)-[:f]->(b:n {_key: 'd'})"), (V{"n/d", "n/d"}));
  EXPECT_EQ(dests("SELECT a FROM MATCH (a:n)-[:f]->(b:m) WHERE b._key = 'e'"), V{"m/e"});
}

TEST(MatchPipelineStmt, NeedsEdgeMeta) {
  EXPECT_FALSE(stmt_needs_edge_meta(parse("SELECT COUNT(*) FROM MATCH (a)-[r]->(b)")));
  EXPECT_FALSE(stmt_needs_edge_meta(
      parse("SELECT r._path_keys, r._depth, COUNT(DISTINCT r._depth) FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT COUNT(DISTINCT r.w) FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT r.* FROM MATCH (a)-[r]->(b)")));
  EXPECT_FALSE(stmt_needs_edge_meta(parse("SELECT b.w FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT r.w FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT PATH_SUM(r.w) FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT SUM(b.x + r.w * 2) FROM MATCH (a)-[r]->(b)")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT b FROM MATCH (a)-[r]->(b) WHERE r.w > 1")));
  EXPECT_TRUE(stmt_needs_edge_meta(parse("SELECT COUNT(*) FROM MATCH (a)-[r]->(b) GROUP BY r.w")));
}

}  // namespace
}  // namespace velkora::query
