#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/core_db.h"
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

TEST_F(ShortestPathTest, UnstoredNodesCountedNotListed) {
  put({"a", "c"});
  db_.link("a", "x", "t");
  db_.link("x", "c", "u");
  EXPECT_EQ(path("a", "c"), "a c | a->-:t -->c:u | 2");
  // An unstored target is searched for, too.
  db_.link("c", "y", "v");
  EXPECT_EQ(path("a", "y"), "a c | a->-:t -->c:u c->-:v | 3");
}

TEST_F(ShortestPathTest, EdgeMetadata) {
  put({"a", "b", "c", "d"});
  ASSERT_TRUE(db_.link_meta("a", "b", "t", R"({"w":1,"ok":true})").ok());
  ASSERT_TRUE(db_.link_meta("b", "c", "t", R"({"w":1,"tag":"x"})").ok());
  ASSERT_TRUE(db_.link_meta("c", "d", "t", R"("whole")").ok());
  auto p = db_.bfs_shortest_path(seahash("a"), seahash("d"));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->edges.size(), 3u);
  ASSERT_TRUE(p->edges[0].meta.has_value());
  EXPECT_TRUE(p->edges[0].meta->is_null());  // typed attributes are not included
  EXPECT_EQ(json::to_string(*p->edges[1].meta), R"({"tag":"x"})");
  EXPECT_EQ(json::to_string(*p->edges[2].meta), R"("whole")");
}

}  // namespace
}  // namespace velkora::core
