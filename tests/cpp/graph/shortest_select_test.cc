// Shortest-path selects through the query entry: the binding row and path
// object, RETURN items, path predicates, ordering and limit, and the
// notices for missing end nodes.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/shortest_select.h"
#include "query/result_set.h"

namespace velkora::query {
namespace {

// p/a -knows-> p/b -likes{tag}-> p/c -knows-> p/d, and p/a -knows-> p/e
// -knows-> p/d as well (p/b was linked first, so a->b->... wins ties);
// p/z stands alone.
class ShortestSelectTest : public ::testing::Test {
 protected:
  // The edges give two routes from p/a to p/d of three edges each, a-b-c-d and a-e-c-d: they part
  // at p/a and meet again at p/c. No edge leaves p/d and none touches p/z, and the cases in NoRow
  // rest on both.
  void SetUp() override {
    // Each entry is a bare member list without braces, because the loop puts it behind the
    // _collection member: p/z becomes {"_collection":"p","name":"Z"}. p/z has no age.
    const std::vector<std::pair<const char*, const char*>> nodes = {
        {"p/a", R"("name":"A","age":30)"}, {"p/b", R"("name":"B","age":40)"}, {"p/c", R"("name":"C","age":30)"},
        {"p/d", R"("name":"D","age":30)"}, {"p/e", R"("name":"E","age":50)"}, {"p/z", R"("name":"Z")"}};
    for (const auto& [key, members] : nodes) {
      ASSERT_TRUE(db_.put(key, std::string(R"({"_collection":"p",)") + members + "}").ok());
    }
    db_.link("p/a", "p/b", "knows");
    // The one edge with metadata: its tag comes back under "attrs" in the path object, while the
    // plain edges show no "attrs" member at all.
    ASSERT_TRUE(db_.link_meta("p/b", "p/c", "likes", R"({"tag":"x"})").ok());
    db_.link("p/c", "p/d", "knows");
    db_.link("p/a", "p/e", "knows");
    db_.link("p/e", "p/c", "knows");
  }

  // The rows as JSON texts, or "error: " and the message; the notices
  // written meanwhile go to `*notices`.
  std::vector<std::string> shortest_rows(std::string_view sql, std::string* notices = nullptr) {
    ::testing::internal::CaptureStderr();
    auto set = db_.query(sql);
    // The capture ends before the early return below, since gtest allows one stderr capture at a
    // time and a second start would abort. It also ends before the rows are collected, so a notice
    // has to be written by query() itself to be seen.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (notices != nullptr) *notices = err;
    // An error becomes a row of its own, so a test that expects no rows fails on it and prints the
    // message.
    if (!set.ok()) return {"error: " + set.error().message()};
    std::vector<std::string> out;
    for (const core::Hit& h : std::move(set).value().collect()) {
      // A row of bindings carries no slug and id 0. The check sits here so that it runs for every
      // row the tests read.
      EXPECT_EQ(h.slug, "");
      EXPECT_EQ(h.id, 0u);
      out.push_back(json::to_string(*h.payload));
    }
    return out;
  }

  // gtest builds a new fixture for each test, so every test starts from just the nodes and edges
  // of SetUp.
  core::CoreDB db_;
};

TEST_F(ShortestSelectTest, ItemsOverThePath) {
  // With (a:p) the key is given without its collection, 'a' for p/a. Members come out in name
  // order and not in SELECT order, which is why hops stands before to_name.
  EXPECT_EQ(shortest_rows("SELECT a.name AS from_name, b.name AS to_name, r.length AS hops "
                          "FROM MATCH shortest((a:p)-[r*]->(b:p)) WHERE a._key = 'a' AND b._key = 'd'"),
            std::vector<std::string>{R"({"from_name":"A","hops":3,"to_name":"D"})"});
  // Without a collection in the pattern the key is written in full. Both three-edge routes qualify
  // here, and the expected path is the one over p/b.
  EXPECT_EQ(shortest_rows("SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d'"),
            std::vector<std::string>{
                R"({"r":{"_path_keys":["p/a","p/b","p/c","p/d"],"edges":[)"
                R"({"from":"p/a","to":"p/b","type":"knows"},)"
                R"({"attrs":{"tag":"x"},"from":"p/b","to":"p/c","type":"likes"},)"
                R"({"from":"p/c","to":"p/d","type":"knows"}],)"
                R"("length":3,"nodes":["p/a","p/b","p/c","p/d"]}})"});
  // The two nodes are one edge apart, so -[r]-> without a star finds the path too.
  EXPECT_EQ(shortest_rows("SELECT r.nodes AS n, b.age AS age FROM MATCH shortest (a)-[r]->(b) "
                          "WHERE a._key = 'p/e' AND b._key = 'p/c'"),
            std::vector<std::string>{R"({"age":30,"n":["p/e","p/c"]})"});
  // One node, no edges; both variables bound to it.
  EXPECT_EQ(shortest_rows("SELECT r, a.name AS x, b.name AS y FROM MATCH shortest (a)-[r*]->(b) "
                          "WHERE a._key = 'p/z' AND b._key = 'p/z'"),
            std::vector<std::string>{
                R"({"r":{"_path_keys":["p/z"],"edges":[],"length":0,"nodes":["p/z"]},"x":"Z","y":"Z"})"});
  // Without a path variable only the ends are bound.
  EXPECT_EQ(shortest_rows("SELECT r, b.name AS y FROM MATCH shortest (a)-[*]->(b) "
                          "WHERE a._key = 'p/a' AND b._key = 'p/c'"),
            std::vector<std::string>{R"({"r":null,"y":"C"})"});
}

TEST_F(ShortestSelectTest, NoRow) {
  struct Case {
    const char* sql;
    const char* notice;
  };
  // In order: no edge leaves the start, the start has no edges, the key is not text, and LIMIT 0
  // drops a path that exists. These four stay silent; a notice is for a text key that names no
  // node. With (y:p) the notice shows the joined key, so 'q' is reported as 'p/q', and the hint
  // repeats the pattern's own variable.
  const Case cases[] = {
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/d' AND b._key = 'p/a'", ""},
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/z' AND b._key = 'p/a'", ""},
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 5 AND b._key = 'p/a'", ""},
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d' LIMIT 0", ""},
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'a' AND b._key = 'p/d'",
       "MATCH SHORTEST: start node 'a' not found \xE2\x80\x94 did you specify the collection? e.g. (a:collection)\n"},
      {"SELECT r FROM MATCH shortest (x)-[r*]->(y:p) WHERE x._key = 'p/a' AND y._key = 'q'",
       "MATCH SHORTEST: end node 'p/q' not found \xE2\x80\x94 did you specify the collection? e.g. (y:collection)\n"},
      // Both missing: only the start is reported.
      {"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'u' AND b._key = 'v'",
       "MATCH SHORTEST: start node 'u' not found \xE2\x80\x94 did you specify the collection? e.g. (a:collection)\n"},
  };
  for (const Case& c : cases) {
    std::string notices;
    EXPECT_EQ(shortest_rows(c.sql, &notices), std::vector<std::string>{}) << c.sql;
    // Compared whole, so an empty notice also means that nothing else reached stderr during the
    // query.
    EXPECT_EQ(notices, c.notice) << c.sql;
  }
}

TEST(ShortestNoticeTest, EscapesControlCharacters) {
  // Bytes C2 9B are the UTF-8 form of the control character U+009B and are escaped as a code
  // point; FF cannot occur in UTF-8 and is escaped as a byte; C3 A9 is a printable letter and
  // stays. The variable name is escaped like the key.
  EXPECT_EQ(shortest_not_found_notice("start", "p/\x1b[2J\n\r\t\\x\x7f\xC2\x9B\xFF\xC3\xA9", "a\x01"),
            "MATCH SHORTEST: start node 'p/\\u{1b}[2J\\n\\r\\t\\\\x\\u{7f}\\u{9b}\\x{ff}\xC3\xA9' not found "
            "\xE2\x80\x94 did you specify the collection? e.g. (a\\u{1}:collection)\n");
}

TEST_F(ShortestSelectTest, KeyFromParameterIsEscapedInTheNotice) {
  ::testing::internal::CaptureStderr();
  // The key arrives as a value and not as SQL text, with raw control bytes in it. The query still
  // succeeds without rows, and the notice holds only the escaped forms.
  auto set = db_.query_params("SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = $1",
                              {json::Value("p/\x1b]0;owned\x07\n")});
  const std::string notices = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_TRUE(std::move(set).value().collect().empty());
  EXPECT_EQ(notices, "MATCH SHORTEST: end node 'p/\\u{1b}]0;owned\\u{7}\\n' not found \xE2\x80\x94 did you specify "
                     "the collection? e.g. (b:collection)\n");
}

TEST_F(ShortestSelectTest, PathPredicates) {
  // The path p/a p/b p/c p/d has ages 30 40 30 30.
  struct Case {
    const char* where;
    bool kept;
  };
  // The predicate judges the path already found and does not steer the search: age = 50 would hold
  // on the equally short route over p/e, yet no row is expected. SINGLE with age = 30 fails
  // because three nodes match.
  const Case cases[] = {
      {"ALL(n IN nodes(r) WHERE n.age >= 30)", true},
      {"ALL(n IN nodes(r) WHERE n.age = 30)", false},
      {"ANY(n IN nodes(r) WHERE n.age = 40)", true},
      {"ANY(n IN nodes(r) WHERE n.age = 50)", false},  // p/e is not on the path
      {"NONE(n IN nodes(r) WHERE n.age > 40)", true},
      {"NONE(n IN nodes(r) WHERE n.name = 'C')", false},
      {"SINGLE(n IN nodes(r) WHERE n.age = 40)", true},
      {"SINGLE(n IN nodes(r) WHERE n.age = 30)", false},
      {"SINGLE(n IN nodes(r) WHERE n.age = 40.0)", true},  // numbers compare by value
      {"ANY(n IN nodes(r) WHERE n.missing = null)", true},  // an absent member is null
      {"ANY(n IN nodes(r) WHERE n.name ILIKE 'b')", true},
      // Every predicate must hold.
      {"ANY(n IN nodes(r) WHERE n.age = 40) AND NONE(n IN nodes(r) WHERE n.age = 40)", false},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT r.length AS l FROM MATCH shortest (a)-[r*]->(b) WHERE ") + c.where +
                            " AND a._key = 'p/a' AND b._key = 'p/d'";
    EXPECT_EQ(shortest_rows(sql), c.kept ? std::vector<std::string>{R"({"l":3})"} : std::vector<std::string>{})
        << c.where;
  }
}

TEST_F(ShortestSelectTest, PredicateOverAnotherVariableListsNoNodes) {
  VarBindings row;
  // This binding has no _path_keys, so a predicate over it has no nodes to test.
  row["a"] = json::Value::parse(R"({"name":"A"})");
  row["r"] = json::Value::parse(R"({"_path_keys":["p/a",7,"p/gone","p/b"]})");
  using Q = PathPredicate::Quantifier;
  struct Case {
    Q q;
    const char* var;
    bool want;
  };
  // Over no nodes NONE holds but ALL does not, unlike the usual rule for an empty set. For r the
  // ages are 30 and 40, both >= 30: two matches make ANY true and SINGLE and NONE false.
  const Case cases[] = {
      {Q::kAny, "a", false}, {Q::kAll, "a", false}, {Q::kSingle, "a", false}, {Q::kNone, "a", true},
      // Non-text keys are skipped; a key without a node fails, so ALL does.
      {Q::kAny, "r", true},  {Q::kAll, "r", false}, {Q::kSingle, "r", false}, {Q::kNone, "r", false},
  };
  for (const Case& c : cases) {
    PathPredicate pred;
    pred.quantifier = c.q;
    pred.path_var = c.var;
    pred.field = "age";
    pred.op = CmpOp::Gte;
    pred.value = 30;
    EXPECT_EQ(eval_path_predicate(db_, pred, row), c.want) << static_cast<int>(c.q) << " " << c.var;
  }
}

}  // namespace
}  // namespace velkora::query
