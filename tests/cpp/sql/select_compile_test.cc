// The plain SELECT compiler: statement text through the driver to the JSON
// form of the step list, and compile_cond on conditions the grammar never
// produces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/step.h"
#include "sql/query_driver.h"
#include "sql/select_compile.h"
#include "util/seahash.h"
#include "util/status.h"

namespace velkora::sql {
namespace {

using json::Value;
using query::Step;

// The plan of `sql` as JSON, or "error: " and the message.
std::string compile_plan(std::string_view sql, std::vector<Value> params = {}) {
  auto parsed = parse_match_or_agg_inner(sql, std::move(params));
  if (!parsed.ok()) return "error: " + parsed.error().message();
  // get_if gives null when the statement parsed into another alternative of MatchOrAgg. The fixed
  // text returned then equals no JSON plan, so the caller's comparison fails with a readable
  // value.
  const auto* pipeline = parsed.value().get_if<MatchOrAgg::Pipeline>();
  if (pipeline == nullptr) return "not a pipeline";
  return query::serialize_steps(pipeline->steps);
}

// A Collection step carries the seahash of the source name, so wanted plans need it as a decimal
// number. Cases using this helper follow the hash function; WorkedExample writes the number for
// users out in full and so notices when hash values change.
std::string h(std::string_view key) { return std::to_string(seahash(key)); }

TEST(SelectCompile, WorkedExample) {
  // The two ANDed conditions become two steps in written order. DESC shows as false, the ascending
  // flag. Select comes last because it keeps name alone, while the sort before it still needs age.
  EXPECT_EQ(compile_plan("SELECT name FROM users WHERE age > 30 AND NOT (status = 'active') ORDER BY age DESC LIMIT 10"),
            R"([{"Collection":566652594672454343},{"WhereGt":["age",30.0]},)"
            R"({"WhereNot":{"WhereEq":["status","active"]}},{"Sort":[["age",false]]},{"Take":10},)"
            R"({"Select":["name"]}])");
}

// Checks which step opens the plan. A named source starts with its Collection scan, followed
// directly by a top-level string equality on _key if there is one. Without such a key test a
// spatial condition opens the plan, and the source becomes an equality on _collection.
TEST(SelectCompile, Seeds) {
  const std::string users = R"({"Collection":)" + h("users") + "}";
  // The scan, and the key test right after it for the key look-up.
  const std::string key_u1 = users + R"(,{"WhereEq":["_key","u1"]})";
  // In age > 3 AND _key = 'u1' AND _key = 'u2' the u1 test moves in front of age > 3 and the u2
  // test stays last, so a row must still meet both. POINT(13.4 52.5) is written longitude first
  // while StDWithin stores latitude first, hence 52.5,13.4 in the wanted step.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM users", "[" + users + "]"},
      // FROM ALL: a _key equality is an ordinary filter.
      {"SELECT * FROM ALL WHERE _key = 'u1'", R"(["All",{"WhereEq":["_key","u1"]}])"},
      // The first _key equality moves right after the scan.
      {"SELECT * FROM users WHERE _key = 'u1' AND age > 3", "[" + key_u1 + R"(,{"WhereGt":["age",3.0]}])"},
      {"SELECT * FROM users WHERE age > 3 AND _key = 'u1' AND _key = 'u2'",
       "[" + key_u1 + R"(,{"WhereGt":["age",3.0]},{"WhereEq":["_key","u2"]}])"},
      // Not a string equality at the top level: no key seed.
      {"SELECT * FROM users WHERE _key = 5", "[" + users + R"(,{"WhereEq":["_key",5.0]}])"},
      {"SELECT * FROM users WHERE _key != 'u1'", "[" + users + R"(,{"WhereNeq":["_key","u1"]}])"},
      {"SELECT * FROM users WHERE NOT _key = 'u1'",
       "[" + users + R"(,{"WhereNot":{"WhereEq":["_key","u1"]}}])"},
      {"SELECT * FROM users WHERE _key = 'u1' OR age > 3",
       "[" + users + R"(,{"WhereOr":[[{"WhereEq":["_key","u1"]}],[{"WhereGt":["age",3.0]}]]}])"},
      // Spatial conditions go first, then the collection filter, then the rest.
      {"SELECT * FROM places WHERE a = 1 AND ST_DWITHIN(loc, POINT(13.4 52.5), 10) AND b = 2",
       R"([{"StDWithin":[52.5,13.4,10.0]},{"WhereEq":["_collection","places"]},)"
       R"({"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]}])"},
      // ... unless a key test seeds the scan; the spatial step keeps its place.
      {"SELECT * FROM places WHERE a = 1 AND ST_DWITHIN(loc, POINT(13.4 52.5), 10) AND _key = 'p'",
       R"([{"Collection":)" + h("places") +
           R"(},{"WhereEq":["_key","p"]},{"WhereEq":["a",1.0]},{"StDWithin":[52.5,13.4,10.0]}])"},
      {"SELECT * FROM ALL WHERE ST_DWITHIN(loc, POINT(1 2), 3)", R"(["All",{"StDWithin":[2.0,1.0,3.0]}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_plan(c.sql), c.want) << c.sql;
}

// Number literals are read as doubles, so 1 prints as 1.0, while k of VECTOR_NEAR stays an
// integer. The flag in Like means case-insensitive, the one in WhereIsNull means negated. WhereOr
// holds one step list per alternative: in a = 1 OR b = 2 AND c = 3 the AND binds tighter, giving a
// group of one step and a group of two.
TEST(SelectCompile, ConditionsMapOneToOne) {
  // Left open after the comma; the loop adds one step and the closing bracket, so a condition that
  // produced an extra step would fail.
  const std::string seed = R"([{"Collection":)" + h("t") + "},";
  struct Case {
    const char* where;
    const char* step;
  } cases[] = {
      {"a = 'x'", R"({"WhereEq":["a","x"]})"},
      {"a <> 1", R"({"WhereNeq":["a",1.0]})"},
      {"a < 1", R"({"WhereLt":["a",1.0]})"},
      {"a >= 1", R"({"WhereGte":["a",1.0]})"},
      {"a <= -2.5", R"({"WhereLte":["a",-2.5]})"},
      {"a BETWEEN 1 AND 2", R"({"WhereBetween":["a",1.0,2.0]})"},
      {"a IN (1, 'b')", R"({"WhereIn":["a",[1.0,"b"]]})"},
      {"a LIKE 'x%'", R"({"Like":["a","x%",false]})"},
      {"a ILIKE 'x%'", R"({"Like":["a","x%",true]})"},
      {"a IS NULL", R"({"WhereIsNull":["a",false]})"},
      {"a IS NOT NULL", R"({"WhereIsNull":["a",true]})"},
      {"tags @> ['a', 'b']", R"({"ArrayContains":["tags",["a","b"]]})"},
      {"BM25(body, 'fox') > 0.5", R"({"Bm25Filter":["body","fox",0.5]})"},
      {"SEARCH('fox')", R"({"SearchFilter":"fox"})"},
      {"VECTOR_NEAR(emb, [1, 2], 3)", R"({"VectorNear":{"field":"emb","query":[1.0,2.0],"k":3}})"},
      {"NOT (a = 1 OR b = 2)", R"({"WhereNot":{"WhereOr":[[{"WhereEq":["a",1.0]}],[{"WhereEq":["b",2.0]}]]}})"},
      {"NOT NOT a = 1", R"({"WhereNot":{"WhereNot":{"WhereEq":["a",1.0]}}})"},
      {"a = 1 OR b = 2 AND c = 3",
       R"({"WhereOr":[[{"WhereEq":["a",1.0]}],[{"WhereEq":["b",2.0]},{"WhereEq":["c",3.0]}]]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile_plan(std::string("SELECT * FROM t WHERE ") + c.where), seed + c.step + "]") << c.where;
  }
}

// VECTOR_NEAR keeps the k nearest rows, so its place among the filters changes the result. Run
// first with k = 3, it could pick three rows that a = 1 then drops, although other rows satisfy a
// = 1.
TEST(SelectCompile, VectorNearComesAfterTheOtherConditions) {
  const std::string t = R"({"Collection":)" + h("t") + "}";
  const std::string near = R"({"VectorNear":{"field":"e","query":[1.0,0.0],"k":3}})";
  const std::string far = R"({"VectorNear":{"field":"e","query":[0.0,1.0],"k":2}})";
  // With two vector tests, chaining the second would choose 2 rows out of the 3 the first one
  // left. The wanted plan instead repeats the scan and the a = 1 filter inside Intersect, ends
  // that inner list with the second test, and keeps the rows found by both.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM t WHERE VECTOR_NEAR(e, [1, 0], 3) AND a = 1 AND b = 2",
       "[" + t + R"(,{"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]},)" + near + "]"},
      {"SELECT * FROM t WHERE a = 1 AND VECTOR_NEAR(e, [1, 0], 3) AND b = 2",
       "[" + t + R"(,{"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]},)" + near + "]"},
      // After the key seed, and after the spatial seed and its collection
      // filter.
      {"SELECT * FROM t WHERE VECTOR_NEAR(e, [1, 0], 3) AND _key = 'k'",
       "[" + t + R"(,{"WhereEq":["_key","k"]},)" + near + "]"},
      {"SELECT * FROM t WHERE VECTOR_NEAR(e, [1, 0], 3) AND ST_DWITHIN(loc, POINT(1 2), 3)",
       R"([{"StDWithin":[2.0,1.0,3.0]},{"WhereEq":["_collection","t"]},)" + near + "]"},
      {"SELECT * FROM ALL WHERE VECTOR_NEAR(e, [1, 0], 3) AND a = 1", R"(["All",{"WhereEq":["a",1.0]},)" + near + "]"},
      // A second vector test keeps its nearest of the same rows.
      {"SELECT * FROM t WHERE VECTOR_NEAR(e, [1, 0], 3) AND a = 1 AND VECTOR_NEAR(e, [0, 1], 2)",
       "[" + t + R"(,{"WhereEq":["a",1.0]},)" + near + R"(,{"Intersect":[)" + t + R"(,{"WhereEq":["a",1.0]},)" +
           far + "]}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_plan(c.sql), c.want) << c.sql;
  // UPDATE and DELETE lower their WHERE the same way.
  std::vector<CondExpr> conds;
  // The vector test is pushed first so that the equality has to overtake it. compile_where adds
  // the scan itself from the source name.
  conds.push_back(CondExpr::VectorNear{"e", {1.0f, 0.0f}, 3});
  conds.push_back(CondExpr::Compare{"a", CompareOp::Eq, Value(1.0)});
  EXPECT_EQ(query::serialize_steps(compile_where("t", std::move(conds))),
            "[" + t + R"(,{"WhereEq":["a",1.0]},)" + near + "]");
}

TEST(SelectCompile, RangeBoundOfANonNumberIsZero) {
  // The grammar refuses such literals; compile_cond still lowers them by the
  // fixed rule, since logged plans mean what this mapping says.
  for (const Value& v : {Value("m"), Value(true), Value(nullptr), Value::array()}) {
    // All four kinds of value give 0.0; true does not become 1.0, and the empty array raises no
    // error.
    Step s = compile_cond(CondExpr::Compare{"name", CompareOp::Gt, v});
    EXPECT_EQ(s, Step(Step::WhereGt{"name", 0.0})) << v.dump();
  }
  // 2^53 is 9007199254740992, which a double holds exactly, so the unsigned bound converts without
  // rounding.
  EXPECT_EQ(compile_cond(CondExpr::Compare{"n", CompareOp::Lte, Value(uint64_t{1} << 53)}),
            Step(Step::WhereLte{"n", 9007199254740992.0}));
  EXPECT_EQ(compile_cond(CondExpr::Compare{"n", CompareOp::Lt, Value(int64_t{-7})}), Step(Step::WhereLt{"n", -7.0}));
  // Equality keeps the value as written.
  EXPECT_EQ(compile_cond(CondExpr::Compare{"n", CompareOp::Eq, Value(int64_t{7})}),
            Step(Step::WhereEq{"n", Value(int64_t{7})}));
}

TEST(SelectCompile, Bm25FuncIsAnInternalError) {
  try {
    compile_cond(CondExpr::Bm25Func{"body", "fox"});
    // compile_cond reports this condition by throwing. Without this line a call that returned
    // normally would let the test pass.
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "internal error: entered unreachable code: Bm25Func should not reach compile_cond");
  }
}

// Fixes the order of the steps behind the filters: GroupBy, Having, Distinct, sort, Skip, Take,
// ScoreProject, Select. LIMIT 5 OFFSET 10 gives rows 11 to 15 whichever clause is written first;
// taking 5 before skipping 10 would leave nothing.
TEST(SelectCompile, TailOrder) {
  const std::string seed = R"([{"Collection":)" + h("t") + "},";
  const std::string bm25 = R"({"Bm25":{"field":"body","query":"fox"}})";
  // A repeated LIMIT replaces the earlier one, 2.9 is cut to 2, and a number beyond 64 bits
  // becomes the largest unsigned 64-bit value. Plain columns sort ascending by default, but price
  // * 2 without a direction sorts descending. In ORDER BY s, t the score alias stays a column
  // name, unlike s alone. A * item adds no Select step.
  struct Case {
    const char* tail;
    std::string want;
  } cases[] = {
      {"SELECT * FROM t LIMIT 0", seed + R"({"Take":0}])"},
      {"SELECT * FROM t OFFSET 5", seed + R"({"Skip":5}])"},
      {"SELECT * FROM t LIMIT 5 OFFSET 10", seed + R"({"Skip":10},{"Take":5}])"},
      {"SELECT * FROM t OFFSET 10 LIMIT 5", seed + R"({"Skip":10},{"Take":5}])"},
      {"SELECT * FROM t LIMIT 5 LIMIT 3", seed + R"({"Take":3}])"},
      {"SELECT * FROM t LIMIT 2.9", seed + R"({"Take":2}])"},
      {"SELECT * FROM t LIMIT 123456789012345678901", seed + R"({"Take":18446744073709551615}])"},
      {"SELECT DISTINCT * FROM t WHERE a = 1 ORDER BY a", seed + R"({"WhereEq":["a",1.0]},"Distinct",)"
                                                                 R"({"Sort":[["a",true]]}])"},
      {"SELECT COUNT(*) FROM t HAVING a > 1",
       seed + R"({"Having":[{"WhereGt":["a",1.0]}]},{"Select":["__AGG__COUNT__*"]}])"},
      // Every part, in plan order.
      {"SELECT DISTINCT city, COUNT(*), BM25(body, 'fox') FROM t WHERE a = 1 GROUP BY city "
       "HAVING COUNT(*) > 2 ORDER BY city DESC LIMIT 3 OFFSET 4",
       seed + R"({"WhereEq":["a",1.0]},{"GroupBy":["city"]},{"Having":[{"WhereGt":["__AGG__COUNT__*",2.0]}]},)"
              R"("Distinct",{"Sort":[["city",false]]},{"Skip":4},{"Take":3},)"
              R"({"ScoreProject":[[)" + bm25 + R"(,"_bm25_body_score"]]},)"
              R"({"Select":["city","__AGG__COUNT__*"]}])"},
      // ORDER BY the alias of a score item orders by its expression; the
      // item stays.
      {"SELECT *, BM25(body, 'fox') AS s FROM t ORDER BY s DESC",
       seed + R"({"SortByExpr":{"expr":)" + bm25 + R"(,"ascending":false}},)"
              R"({"ScoreProject":[[)" + bm25 + R"(,"s"]]}])"},
      {"SELECT *, BM25(body, 'fox') AS s FROM t ORDER BY s, t",
       seed + R"({"Sort":[["s",true],["t",true]]},{"ScoreProject":[[)" + bm25 + R"(,"s"]]}])"},
      {"SELECT * FROM t ORDER BY price", seed + R"({"Sort":[["price",true]]}])"},
      {"SELECT * FROM t ORDER BY a, b DESC, c ASC, d->x",
       seed + R"({"Sort":[["a",true],["b",false],["c",true],["__JP_OBJ__d__x",true]]}])"},
      {"SELECT * FROM t ORDER BY price * 2",
       seed + R"({"SortByExpr":{"expr":{"Mul":[{"Field":"price"},{"Lit":2.0}]},"ascending":false}}])"},
      {"SELECT * FROM t ORDER BY BM25(body, 'fox') ASC",
       seed + R"({"SortByExpr":{"expr":)" + bm25 + R"(,"ascending":true}}])"},
      {"SELECT * FROM t ORDER BY emb <=> [1, 2] LIMIT 1",
       seed + R"({"SortByVector":{"field":"emb","query":[1.0,2.0],"metric":"Cosine"}},{"Take":1}])"},
      {"SELECT * FROM t ORDER BY emb <#> $1", seed + R"({"SortByVector":{"field":"emb","query":[0.5],"metric":"Dot"}}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_plan(c.tail, {Value::parse("[0.5]")}), c.want) << c.tail;
}

TEST(SelectCompile, CompileTakesAStatementDirectly) {
  // Built by hand to check compile without the parser. Fields not set here keep their defaults and
  // add no steps: with no limit, Skip has no Take behind it.
  SelectStmt stmt;
  stmt.source = "users";
  stmt.items = {"name"};
  stmt.order = OrderKey::Vector{"emb", {1.0f}, query::VecMetric::L1};
  stmt.offset = 1;
  std::vector<Step> want = {Step::Collection{seahash("users")},
                            Step::SortByVector{"emb", {1.0f}, query::VecMetric::L1}, Step::Skip{1},
                            Step::Select{{"name"}}};
  EXPECT_EQ(compile(stmt), want);
}

}  // namespace
}  // namespace velkora::sql
