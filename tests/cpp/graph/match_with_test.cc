// WITH stages of MATCH statements and statements without hops: the
// projection of a stage, stage patterns (carried, fresh, reverse, ranged),
// their conditions, and the RETURN items over the last rows.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/match_with.h"
#include "graph/match_with_eval.h"
#include "query/result_set.h"
#include "sql/query_driver.h"

namespace velkora::query {
namespace {

using Texts = std::vector<std::string>;

MatchAggStmt with_parse(std::string_view sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql << ": " << (parsed.ok() ? "" : parsed.error().message());
  if (!parsed.ok()) return {};
  const auto* agg = parsed->get_if<sql::MatchOrAgg::MatchAgg>();
  EXPECT_NE(agg, nullptr) << sql;
  return agg != nullptr ? agg->stmt : MatchAggStmt{};
}

VarBindings with_row(std::string_view json_object) {
  const json::Value parsed = json::Value::parse(json_object);
  VarBindings row;
  for (const auto& [name, value] : parsed.items()) row[name] = value;
  return row;
}

std::string with_text(const json::Value& v) { return json::to_string(v); }

// The start node u/a bound to a.
const std::string kWithFromA = "FROM MATCH (a:u) WHERE a._key = 'a' ";

// People u/a (30, paris), u/b (25, rome), u/c (35, paris), u/d ("40", oslo);
// knows: a->b, a->c, b->c, c->d; likes: a->p/x, b->p/x, c->p/y.
class MatchWithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    with_put("u/a", R"({"_collection":"u","name":"a","age":30,"city":"paris"})");
    with_put("u/b", R"({"_collection":"u","name":"b","age":25,"city":"rome"})");
    with_put("u/c", R"({"_collection":"u","name":"c","age":35,"city":"paris"})");
    with_put("u/d", R"({"_collection":"u","name":"d","age":"40","city":"oslo"})");
    with_put("p/x", R"({"_collection":"p","name":"x","price":10})");
    with_put("p/y", R"({"_collection":"p","name":"y","price":20})");
    for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"u/a", "u/b"}, {"u/a", "u/c"}, {"u/b", "u/c"}, {"u/c", "u/d"}}) {
      db_.link(from, to, "knows");
    }
    for (auto [from, to] :
         std::vector<std::pair<const char*, const char*>>{{"u/a", "p/x"}, {"u/b", "p/x"}, {"u/c", "p/y"}}) {
      db_.link(from, to, "likes");
    }
  }

  void with_put(std::string_view key, std::string_view doc) { ASSERT_TRUE(db_.put(key, doc).ok()) << key; }

  // The rows as compact JSON texts, or "error: " and the message.
  Texts rows(std::string_view sql) {
    auto hits = execute_match_agg_with_stages(db_, with_parse(sql));
    if (!hits.ok()) return {"error: " + hits.error().message()};
    Texts out;
    for (const core::Hit& h : *hits) {
      EXPECT_TRUE(h.slug.empty());
      EXPECT_EQ(h.id, 0u);
      // Rows come as values or as their text.
      EXPECT_NE(h.payload.has_value(), h.text().has_value());
      out.push_back(h.payload ? with_text(*h.payload) : std::string(h.text().value_or("")));
    }
    return out;
  }

  // The same rows in sorted order, for starts whose order is the core's.
  Texts sorted_rows(std::string_view sql) {
    Texts out = rows(sql);
    std::sort(out.begin(), out.end());
    return out;
  }

  core::CoreDB db_;
};

TEST_F(MatchWithTest, NoHops) {
  EXPECT_EQ(sorted_rows("SELECT a.name FROM MATCH (a:u) WHERE a.age > 28"),
            (Texts{R"({"a.name":"a"})", R"({"a.name":"c"})"}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (a:u)"), Texts{R"({"n":4})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (a:u) WHERE a.city = 'paris'"), Texts{R"({"n":2})"});
  // No node: the aggregates' one row over nothing.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (a:nobody)"), Texts{R"({"n":0})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n, SUM(a.age) AS s, MAX(a.age) AS hi FROM MATCH (a:u) WHERE a.age > 99"),
            Texts{R"({"hi":null,"n":0,"s":0.0})"});
  EXPECT_EQ(rows("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u) WHERE a.age > 99 GROUP BY a.city"), Texts{});
  // A start node without a variable gives empty rows, which still count.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (:u)"), Texts{R"({"n":4})"});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (u/c)"), Texts{R"({"a.name":null})"});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u {_key: 'b'})"), Texts{R"({"a.name":"b"})"});
  EXPECT_EQ(rows("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u {city: 'paris'}) GROUP BY a.city"),
            Texts{R"({"a.city":"paris","n":2})"});
  // A condition on a variable the pattern does not bind is not passed.
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WHERE z.age > 1"), Texts{});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) LIMIT 0"), Texts{});
  EXPECT_EQ(sorted_rows("SELECT a.name FROM MATCH (a:u) WHERE a.city = 'paris' LIMIT 5").size(), 2u);
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) LIMIT 1").size(), 1u);
}

TEST_F(MatchWithTest, FunctionFiltersBeforeAggregation) {
  // Filters left in the statement (with GROUP BY) apply to the first
  // pattern's last node, before any grouping.
  EXPECT_EQ(rows("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u) WHERE BM25(a.city, 'rome') > 0 GROUP BY a.city"),
            Texts{});
  db_.build_bm25_index("city");
  EXPECT_EQ(rows("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u) WHERE BM25(a.city, 'rome') > 0 GROUP BY a.city"),
            Texts{R"({"a.city":"rome","n":1})"});
  EXPECT_EQ(rows("SELECT f.city, COUNT(*) AS n FROM MATCH (a:u)-[:knows]->(f) WHERE BM25(f.city, 'oslo') > 0 "
                 "WITH f MATCH (f) GROUP BY f.city"),
            Texts{R"({"f.city":"oslo","n":1})"});
}

TEST_F(MatchWithTest, CarriedStages) {
  // a is carried; each a continues along its likes.
  EXPECT_EQ(sorted_rows("SELECT a.name, n, p.name AS p FROM MATCH (a:u)-[:knows]->(f) "
                        "WITH a, COUNT(*) AS n MATCH (a)-[:likes]->(p)"),
            (Texts{R"({"a.name":"a","n":2,"p":"x"})", R"({"a.name":"b","n":1,"p":"x"})",
                   R"({"a.name":"c","n":1,"p":"y"})"}));
  // Three stages; the first grouping keeps the order of first rows.
  EXPECT_EQ(rows("SELECT g.name AS g, k FROM MATCH (u/a)-[:knows]->(f) "
                 "WITH f, f.age AS k MATCH (f)-[:knows]->(g) "
                 "WITH g, SUM(k) AS k MATCH (g)"),
            (Texts{R"({"g":"c","k":25.0})", R"({"g":"d","k":35.0})"}));
  // A carried column that holds no node gives nothing.
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (u/a)-[:knows]->(f) WITH f.name AS a MATCH (a)-[:likes]->(p)"),
            Texts{});
  // Stage aggregates over everything: one row.
  EXPECT_EQ(rows("SELECT n, s, m, lo, hi FROM MATCH (a:u)-[:knows]->(f) "
                 "WITH COUNT(*) AS n, SUM(f.age) AS s, AVG(f.age) AS m, MIN(f.age) AS lo, MAX(f.age) AS hi "
                 "MATCH ('p/x')"),
            Texts{R"({"hi":35.0,"lo":0.0,"m":23.75,"n":4,"s":95.0})"});
  // SUM over no number is 0.0.
  EXPECT_EQ(rows("SELECT s " + kWithFromA + "WITH SUM(a.nothing) AS s MATCH ('p/x')"), Texts{R"({"s":0.0})"});
}

TEST_F(MatchWithTest, StageConditions) {
  // Row reference on the start variable.
  EXPECT_EQ(sorted_rows("SELECT a.name FROM MATCH (a:u) WITH a, a.age AS lim MATCH (a) WHERE a.age = lim"),
            (Texts{R"({"a.name":"a"})", R"({"a.name":"b"})", R"({"a.name":"c"})", R"({"a.name":"d"})"}));
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WITH a, a.age AS lim MATCH (a) WHERE a.age = missing"), Texts{});
  // Conditions on a later variable of the stage pattern apply, literal or
  // row reference ("40" is a string: not greater than 35).
  EXPECT_EQ(sorted_rows("SELECT a.name, b.name FROM MATCH (a:u) WITH a, a.age AS lim "
                        "MATCH (a)-[:knows]->(b) WHERE b.age > lim"),
            (Texts{R"({"a.name":"a","b.name":"c"})", R"({"a.name":"b","b.name":"c"})"}));
  EXPECT_EQ(rows("SELECT b.name " + kWithFromA + "WITH a MATCH (a)-[:knows]->(b {city: 'paris'})"),
            Texts{R"({"b.name":"c"})"});
  EXPECT_EQ(rows("SELECT b.name " + kWithFromA + "WITH a MATCH (a)-[:knows]->(b) WHERE b.city = 'rome'"),
            Texts{R"({"b.name":"b"})"});
  // A condition on a carried column that is not the start variable.
  EXPECT_EQ(sorted_rows("SELECT a.name FROM MATCH (a:u)-[:knows]->(f) WITH a, f MATCH (a)-[:likes]->(p) "
                        "WHERE f.city = 'oslo'"),
            Texts{R"({"a.name":"c"})"});
  // A _key pin of a carried start admits only the pinned node.
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WITH a MATCH (a:u WHERE _key = 'b')"), Texts{R"({"a.name":"b"})"});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WITH a MATCH (a:u) WHERE a._key = 'c'"), Texts{R"({"a.name":"c"})"});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WITH a MATCH (a) WHERE a._key = 'u/d'"), Texts{R"({"a.name":"d"})"});
  EXPECT_EQ(rows("SELECT a.name FROM MATCH (a:u) WITH a MATCH (a:u WHERE _key = 'b') WHERE a._key = 'c'"), Texts{});
  // Inline conditions on the stage start.
  EXPECT_EQ(sorted_rows("SELECT a.name FROM MATCH (a:u) WITH a, 30 AS lim MATCH (a:u WHERE age >= lim)"),
            (Texts{R"({"a.name":"a"})", R"({"a.name":"c"})"}));
  // A stage without pattern variables still filters its rows.
  EXPECT_EQ(rows("SELECT n FROM MATCH (u/a)-[:knows]->(f) WITH f, f.age AS n MATCH ('x') WHERE f.age > 30"),
            Texts{R"({"n":35})"});
}

TEST_F(MatchWithTest, StageHopDirectionAndRange) {
  EXPECT_EQ(rows("SELECT b.name FROM MATCH (c:u) WHERE c._key = 'c' WITH c MATCH (c)<-[:knows]-(b)"),
            (Texts{R"({"b.name":"a"})", R"({"b.name":"b"})"}));
  EXPECT_EQ(rows("SELECT b.name " + kWithFromA + "WITH a MATCH (a)-[:knows*2..2]->(b)"),
            (Texts{R"({"b.name":"c"})", R"({"b.name":"d"})"}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n " + kWithFromA + "WITH a MATCH (a)-[:knows*1..3]->(b)"), Texts{R"({"n":5})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (d:u) WHERE d._key = 'd' WITH d MATCH (d)<-[*1..3]-(b)"),
            Texts{R"({"n":4})"});
  // An edge variable of a ranged stage hop lists the keys it passed.
  EXPECT_EQ(rows("SELECT r._path_keys AS k FROM MATCH (b:u) WHERE b._key = 'b' WITH b MATCH (b)-[r:knows*2]->(x)"),
            Texts{R"({"k":["u/b","u/c","u/d"]})"});
  // So does one of the first pattern that only a WITH item reads.
  EXPECT_EQ(rows("SELECT k FROM MATCH (b:u)-[r:knows*1..2]->(x) WHERE b._key = 'b' "
                 "WITH r._path_keys AS k MATCH ('x')"),
            (Texts{R"({"k":["u/b","u/c"]})", R"({"k":["u/b","u/c","u/d"]})"}));
}

TEST_F(MatchWithTest, FreshStagePatterns) {
  // A stage start the rows do not carry is matched on its own and crossed
  // with every row.
  EXPECT_EQ(sorted_rows("SELECT nm, p.name AS p FROM MATCH (a:u) WHERE a.city = 'paris' WITH a.name AS nm "
                        "MATCH (p:p)"),
            (Texts{R"({"nm":"a","p":"x"})", R"({"nm":"a","p":"y"})", R"({"nm":"c","p":"x"})",
                   R"({"nm":"c","p":"y"})"}));
  EXPECT_EQ(rows("SELECT n, q.name AS q FROM MATCH (a:u) WITH COUNT(*) AS n MATCH ('u/c')-[:knows]->(q)"),
            Texts{R"({"n":4,"q":"d"})"});
  EXPECT_EQ(rows("SELECT n, q.name AS q FROM MATCH (a:u) WITH COUNT(*) AS n "
                 "MATCH (s:u WHERE _key = 'c')-[:knows]->(q)"),
            Texts{R"({"n":4,"q":"d"})"});
  EXPECT_EQ(rows("SELECT n FROM MATCH (a:u) WITH COUNT(*) AS n MATCH (s:u)-[:nothing]->(q)"), Texts{});
}

TEST_F(MatchWithTest, ReturnOverWithRows) {
  // v.f falls back to the whole value only when v is not an object.
  EXPECT_EQ(rows("SELECT total.f, a.nothing, a.name " + kWithFromA + "WITH a, a.age AS total MATCH (a)"),
            Texts{R"({"a.name":"a","a.nothing":null,"total.f":30})"});
  EXPECT_EQ(rows("SELECT total " + kWithFromA + "WITH a.age + 1 AS total MATCH ('x')"), Texts{R"({"total":31.0})"});
  // Arithmetic reads members, then plain numbers.
  EXPECT_EQ(rows("SELECT SUM(t * 2 + a.age) AS s, MAX(t / 0) AS z " + kWithFromA + "WITH a, a.age AS t MATCH (a)"),
            Texts{R"({"s":90.0,"z":0.0})"});
  // COUNT(DISTINCT v) counts distinct bindings; of v.f distinct values.
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT f) AS nf, COUNT(DISTINCT f.city) AS nc, COUNT(*) AS n "
                 "FROM MATCH (a:u)-[:knows]->(f) WITH f MATCH (f)"),
            Texts{R"({"n":4,"nc":3,"nf":3})"});
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT c) AS n FROM MATCH (a:u) WITH a.city AS c MATCH ('x')"), Texts{R"({"n":3})"});
  // GROUP BY over WITH rows keeps the order of first rows.
  EXPECT_EQ(rows("SELECT f.city, COUNT(*) AS n, SUM(f.age) AS s FROM MATCH (u/a)-[:knows*1..3]->(f) "
                 "WITH f MATCH (f) GROUP BY f.city"),
            (Texts{R"({"f.city":"rome","n":1,"s":25.0})", R"({"f.city":"paris","n":2,"s":70.0})",
                   R"({"f.city":"oslo","n":2,"s":0.0})"}));
  // NOW() is an integer count of seconds; time items read the first row.
  const Texts now = rows("SELECT NOW() AS t " + kWithFromA + "WITH a MATCH (a)");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(json::Value::parse(now[0])["t"].get<uint64_t>(), 1'700'000'000u);
  EXPECT_TRUE(json::Value::parse(now[0])["t"].is_number_unsigned());
  // The later of two items with one alias wins.
  EXPECT_EQ(rows("SELECT a.name AS x, a.city AS x " + kWithFromA + "WITH a MATCH (a)"), Texts{R"({"x":"paris"})"});
}

TEST_F(MatchWithTest, EmptyRowsEndTheStatement) {
  // An aggregate over no path or row gives its initial row, with or without
  // hops; a stage of aggregates alone makes its one row over no rows, which
  // its pattern then continues from.
  EXPECT_EQ(rows("SELECT n FROM MATCH (u/d)-[:knows]->(f) WITH COUNT(*) AS n MATCH ('x')"), Texts{R"({"n":0})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (u/d)-[:knows]->(f) WITH COUNT(*) AS n MATCH ('x')"),
            Texts{R"({"n":1})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n " + kWithFromA + "WITH a MATCH (a)-[:nothing]->(b)"), Texts{R"({"n":0})"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n " + kWithFromA + "WITH a MATCH (a) WHERE a.age > 99"), Texts{R"({"n":0})"});
  EXPECT_EQ(rows("SELECT b.name AS b " + kWithFromA + "WITH a MATCH (a)-[:nothing]->(b)"), Texts{});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (u/d)-[:knows]->(f) WITH f MATCH (f) GROUP BY f.city"), Texts{});
}

TEST_F(MatchWithTest, ThroughTheQueryEntry) {
  auto set = db_.query("SELECT b.name AS b " + kWithFromA + "WITH a MATCH (a)-[:knows]->(b)");
  ASSERT_TRUE(set.ok()) << set.error().message();
  Texts out;
  for (const core::Hit& h : std::move(set).value().collect()) out.push_back(with_text(*h.payload));
  EXPECT_EQ(out, (Texts{R"({"b":"b"})", R"({"b":"c"})"}));
}

TEST(MatchWithEval, Expressions) {
  const VarBindings row = with_row(R"({"a":{"x":4,"s":"t"},"n":3,"s":"text"})");
  struct Case {
    WithExpr expr;
    double num;
    std::string value;
  };
  const Case cases[] = {
      {WithExpr::Field{"a", "x"}, 4, "4"},
      {WithExpr::Field{"a", "s"}, 0, R"("t")"},
      {WithExpr::Field{"a", "none"}, 0, "null"},
      {WithExpr::Field{"n", "x"}, 0, "null"},
      {WithExpr::Column{"n"}, 3, "3"},
      {WithExpr::Column{"a"}, 0, R"({"s":"t","x":4})"},
      {WithExpr::Column{"none"}, 0, "null"},
      {WithExpr::Num{1.5}, 1.5, "1.5"},
      {WithExpr::Sub{WithExpr::Column{"n"}, WithExpr::Field{"a", "x"}}, -1, "-1.0"},
      {WithExpr::Div{WithExpr::Column{"n"}, WithExpr::Num{0}}, 0, "0.0"},
      {WithExpr::Mul{WithExpr::Num{1e308}, WithExpr::Num{10}}, INFINITY, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.expr, row), c.num) << c.value;
    EXPECT_EQ(with_text(eval_as_value(c.expr, row)), c.value);
  }
}

TEST(MatchWithEval, ProjectWithStage) {
  const WithRows input = {with_row(R"({"a":{"k":1,"v":2}})"), with_row(R"({"a":{"k":2,"v":5}})"),
                          with_row(R"({"a":{"k":1,"v":"z"}})"), with_row(R"({"a":{"k":1,"v":2}})")};
  auto project = [&](std::vector<WithOutput> outputs) {
    Texts out;
    for (const VarBindings& row : project_with_stage(input, outputs)) {
      json::Value obj = json::Value::object();
      for (const auto& [k, v] : row) obj[k] = v;
      out.push_back(with_text(obj));
    }
    return out;
  };
  const WithExpr k = WithExpr::Field{"a", "k"};
  const WithExpr v = WithExpr::Field{"a", "v"};
  // Plain items: one row per row, equal rows kept, other columns dropped.
  EXPECT_EQ(project({{WithOutExpr::Expr{v}, "v"}}), (Texts{R"({"v":2})", R"({"v":5})", R"({"v":"z"})", R"({"v":2})"}));
  // Groups in the order of their first row.
  EXPECT_EQ(project({{WithOutExpr::Expr{k}, "k"}, {WithOutExpr::Count{}, "n"}, {WithOutExpr::Sum{v}, "s"}}),
            (Texts{R"({"k":1,"n":3,"s":4.0})", R"({"k":2,"n":1,"s":5.0})"}));
  EXPECT_EQ(project({{WithOutExpr::Min{v}, "lo"}, {WithOutExpr::Max{v}, "hi"}, {WithOutExpr::Avg{v}, "m"}}),
            Texts{R"({"hi":5.0,"lo":0.0,"m":2.25})"});
  // A later item replaces an earlier one of the same alias.
  EXPECT_EQ(project({{WithOutExpr::Expr{k}, "x"}, {WithOutExpr::Count{}, "x"}}), (Texts{R"({"x":3})", R"({"x":1})"}));
  // Over no rows: aggregates alone make one row, grouped ones none.
  const WithRows none = project_with_stage({}, std::vector<WithOutput>{{WithOutExpr::Count{}, "n"},
                                                                       {WithOutExpr::Sum{v}, "s"},
                                                                       {WithOutExpr::Min{v}, "lo"}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(json::to_string(none[0].at("n")), "0");
  EXPECT_EQ(json::to_string(none[0].at("s")), "0.0");
  EXPECT_TRUE(none[0].at("lo").is_null());
  EXPECT_TRUE(project_with_stage({}, std::vector<WithOutput>{{WithOutExpr::Expr{k}, "k"}, {WithOutExpr::Count{}, "n"}})
                  .empty());
}

// Nodes travel with the columns that copy them: renamed, grouped (two nodes
// with equal payloads are two groups), dropped by an output that is no copy.
TEST(MatchWithEval, ProjectWithStageCarriesNodes) {
  const std::string a = "a";
  const WithRows input = {with_row(R"({"a":{"k":1},"e":{"w":1}})"), with_row(R"({"a":{"k":1},"e":{"w":2}})"),
                          with_row(R"({"a":{"k":1},"e":{"w":3}})")};
  // Rows 0 and 2 are bound to node 10, row 1 to node 20 (equal payloads);
  // the edge column `e` stands for no node.
  std::vector<RowNodes> nodes(3);
  set_node(&nodes[0], &a, 10);
  set_node(&nodes[1], &a, 20);
  set_node(&nodes[2], &a, 10);
  auto project = [&](std::vector<WithOutput> outputs) {
    std::vector<RowNodes> out;
    const WithRows rows = project_with_stage(input, outputs, nodes, &out);
    EXPECT_EQ(out.size(), rows.size());
    std::vector<std::string> got;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string text;
      for (const auto& [name, id] : out[i]) text += *name + "=" + std::to_string(id) + " ";
      if (auto n = rows[i].find("n"); n != rows[i].end()) text += "n=" + with_text(n->second);
      got.push_back(text);
    }
    return got;
  };
  const WithExpr col_a = WithExpr::Column{"a"};
  using V = std::vector<std::string>;
  EXPECT_EQ(project({{WithOutExpr::Expr{col_a}, "b"}}), (V{"b=10 ", "b=20 ", "b=10 "}));
  EXPECT_EQ(project({{WithOutExpr::Expr{col_a}, "a"}, {WithOutExpr::Count{}, "n"}}), (V{"a=10 n=2", "a=20 n=1"}));
  EXPECT_EQ(project({{WithOutExpr::Expr{WithExpr::Field{"a", "k"}}, "k"}, {WithOutExpr::Count{}, "n"}}), (V{"n=3"}));
  EXPECT_EQ(project({{WithOutExpr::Expr{WithExpr::Column{"e"}}, "e"}}), (V{"", "", ""}));
  EXPECT_EQ(project({{WithOutExpr::Expr{col_a}, "x"}, {WithOutExpr::Count{}, "x"}}), (V{"", ""}));
  EXPECT_EQ(node_of(nodes[1], "a"), std::optional<uint64_t>(20));
  set_node(&nodes[1], &a, std::nullopt);
  EXPECT_EQ(node_of(nodes[1], "a"), std::nullopt);
}

TEST(MatchWithEval, GroupOverNoRows) {
  const std::vector<VarBindings> none;
  EXPECT_EQ(with_text(eval_with_out_over_group(WithOutExpr::Count{}, none)), "0");
  EXPECT_EQ(with_text(eval_with_out_over_group(WithOutExpr::Sum{WithExpr::Num{1}}, none)), "0.0");
  EXPECT_EQ(with_text(eval_with_out_over_group(WithOutExpr::Avg{WithExpr::Num{1}}, none)), "null");
  EXPECT_EQ(with_text(eval_with_out_over_group(WithOutExpr::Min{WithExpr::Num{1}}, none)), "null");
  EXPECT_EQ(with_text(eval_with_out_over_group(WithOutExpr::Expr{WithExpr::Num{1}}, none)), "null");
  EXPECT_EQ(with_text(eval_return_over_with_rows(MatchAggReturn::Field{"a", "b"}, none)), "null");
  EXPECT_EQ(with_text(eval_return_over_with_rows(MatchAggReturn::Max{MathExpr::Num{1}}, none)), "null");
}

TEST(MatchWithEval, ReturnRows) {
  WithRows rows = {with_row(R"({"a":{"c":"x"},"n":1})"), with_row(R"({"a":{"c":"y"},"n":2})"),
                   with_row(R"({"a":{"c":"x"},"n":3})"), with_row(R"({"a":{},"n":4})"), with_row(R"({"n":5})")};
  auto run = [&](std::vector<ReturnItem> returns, std::optional<std::vector<std::pair<std::string, std::string>>> by) {
    Texts out;
    for (const json::Value& v : return_over_with_rows(rows, returns, by)) out.push_back(with_text(v));
    return out;
  };
  const std::vector<ReturnItem> items = {{MatchAggReturn::Field{"a", "c"}, "c"},
                                         {MatchAggReturn::Sum{MathExpr::VarField{"n", "*"}}, "s"}};
  // A missing member and a missing variable group as null.
  EXPECT_EQ(run(items, std::vector<std::pair<std::string, std::string>>{{"a", "c"}}),
            (Texts{R"({"c":"x","s":4.0})", R"({"c":"y","s":2.0})", R"({"c":null,"s":9.0})"}));
  EXPECT_EQ(run(items, std::nullopt), Texts{R"({"c":"x","s":15.0})"});
  EXPECT_EQ(run({{MatchAggReturn::Field{"n", "*"}, "n"}}, std::nullopt),
            (Texts{R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", R"({"n":5})"}));
  // Over no rows: the initial aggregate row, no group, no plain row.
  std::vector<json::Value> none = return_over_with_rows({}, items, std::nullopt);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(with_text(none[0]), R"({"c":null,"s":0.0})");
  EXPECT_TRUE(return_over_with_rows({}, items, std::vector<std::pair<std::string, std::string>>{{"a", "c"}}).empty());
  const std::vector<ReturnItem> plain = {{MatchAggReturn::Field{"n", "*"}, "n"}};
  EXPECT_TRUE(return_over_with_rows({}, plain, std::nullopt).empty());
}

}  // namespace
}  // namespace velkora::query
