// The query statement driver: shape selection, the nesting pre-pass, the
// clauses of a plain SELECT and what may follow it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/step.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::sql {
namespace {

using json::Value;

// The plan of `sql` as JSON, the name of another shape, or "error: " and the
// message.
std::string plan(std::string_view sql, std::vector<Value> params = {}) {
  auto parsed = parse_match_or_agg_inner(sql, std::move(params));
  if (!parsed.ok()) return "error: " + parsed.error().message();
  // The four shapes below come back as a name only, so a case that expects one checks the choice
  // of shape and nothing about its contents.
  if (parsed->is<MatchOrAgg::MatchAgg>()) return "MatchAgg";
  if (parsed->is<MatchOrAgg::MatchUnion>()) return "MatchUnion";
  if (parsed->is<MatchOrAgg::Shortest>()) return "Shortest";
  if (parsed->is<MatchOrAgg::MultiFrom>()) return "MultiFrom";
  // The pointer from get_if is dereferenced without a test, which relies on Pipeline being the one
  // alternative left after the four tests above. A new alternative of MatchOrAgg needs its own
  // line before this one.
  return query::serialize_steps(parsed.value().get_if<MatchOrAgg::Pipeline>()->steps);
}

// Returns the error itself, for tests that look at its kind or members. If the statement parses
// after all, EXPECT_FALSE records the failure and a default SqlError is returned, so error() is
// not called on a success. ASSERT_FALSE would not compile here, since it needs a function
// returning void.
SqlError error_of(std::string_view sql) {
  auto parsed = parse_match_or_agg_inner(sql, {});
  EXPECT_FALSE(parsed.ok()) << sql;
  return parsed.ok() ? SqlError() : parsed.error();
}

// The start of a plan, with the JSON array left open: a case appends either "]" or more steps and
// then "]". The collection appears as the hash of its name, so SELECT * FROM t is expected as this
// text plus a single "]".
const std::string kSeedT = R"([{"Collection":)" + std::to_string(seahash("t")) + "}";

// Text made only of semicolons gives the same error as empty text. In the bare MATCH case the got
// text is itself a hint that ends in a backquote, so the message ends in two. In the IN case the
// filter step comes before Select, and the integers are written as 1.0 and 2.0.
TEST(QueryDriver, Shapes) {
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"", "error: unexpected end of input, expected SELECT"},
      {" ;; ; ", "error: unexpected end of input, expected SELECT"},
      {"EXPLAIN SELECT * FROM t", "error: expected SELECT, got `Kw(Explain)`"},
      {"users", "error: expected SELECT, got `Ident(\"users\")`"},
      {"MATCH (a) RETURN a",
       "error: expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as "
       "`SELECT ... FROM MATCH (...)``"},
      {"SELECT x FROM t, u", "MultiFrom"},
      {"SELECT x FROM MATCH (a), MATCH (b)", "MultiFrom"},
      // Brackets do not hide a comma.
      {"SELECT x FROM t [1, 2]", "error: expected end of statement, got `LBracket`"},
      {"SELECT x FROM t WHERE y IN (1, 2)", kSeedT + R"(,{"WhereIn":["y",[1.0,2.0]]},{"Select":["x"]}])"},
      // A comma inside parentheses after FROM is no source separator; the
      // text then fails as a plain SELECT.
      {"SELECT x FROM t (a, b)", "error: expected end of statement, got `LParen`"},
      {"SELECT a.x FROM MATCH (a:users)-[:knows]->(b)", "MatchAgg"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b)", "MatchUnion"},
      {"SELECT a FROM MATCH shortest((a)-[*]->(b)) WHERE a._key = 'x' AND b._key = 'y'", "Shortest"},
      {"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y'", "Shortest"},
      {"SELECT a FROM MATCH shortests(a)", "error: expected (, got `Ident(\"shortests\")`"},
      // The comma scan ends at WITH, UNION and HAVING: the commas after them
      // belong to a WITH stage, a later branch or a condition list.
      {"SELECT b FROM MATCH (a)-[:x]->(b) WITH b.v AS v, COUNT(*) AS n MATCH (c:t)", "MatchAgg"},
      {"SELECT a FROM MATCH (a) UNION SELECT b, c FROM MATCH (b)-[]->(c)", "MatchUnion"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 1, x", "error: expected end of statement, got `Comma`"},
      // A call of an unknown function is refused by its name in every shape.
      {"SELECT FOO(x) FROM t", "error: invalid value: unknown function `FOO`"},
      {"SELECT x FROM t WHERE foo(x) = 1", "error: invalid value: unknown function `foo`"},
      {"SELECT x FROM t WHERE LOWER(x) = 'a'", "error: invalid value: function `LOWER` is not supported in WHERE"},
      {"SELECT FOO(a.x) FROM MATCH (a)-[:k]->(b)", "error: invalid value: unknown function `FOO`"},
      {"SELECT UPPER(a.x) FROM MATCH (a)-[:k]->(b)",
       "error: invalid value: function `UPPER` is not supported in a graph select"},
      {"SELECT a.x FROM MATCH (a)-[:k]->(b) WHERE FOO(a.x) = 1", "error: invalid value: unknown function `FOO`"},
      {"SELECT FOO(x) FROM t, u", "error: invalid value: unknown function `FOO`"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

TEST(QueryDriver, NestingIsCheckedBeforeParsing) {
  const std::string too_deep = "error: invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  EXPECT_EQ(plan("SELECT " + std::string(257, '(')), too_deep);
  // 129 parentheses and 128 brackets make 257, so both kinds share one counter; counted apart,
  // neither would pass 256.
  EXPECT_EQ(plan("SELECT " + std::string(129, '(') + std::string(128, '[')), too_deep);
  // 256 levels pass the pre-pass and fail in the grammar instead.
  EXPECT_EQ(plan("SELECT " + std::string(256, '(')), "error: expected identifier, got `LParen`");
  // Closers never take the depth below zero; braces do not count.
  EXPECT_EQ(plan("SELECT )))( FROM t"), "error: expected identifier, got `RParen`");
  EXPECT_EQ(plan("SELECT " + std::string(300, '{')), "error: expected identifier, got `LBrace`");
  // Unbalanced text: 257 openers in total, never more than one deep.
  std::string flat = "SELECT * FROM t WHERE a IN (1)";
  // With the one in the starting text this makes 301 openers, well over 256, while the depth
  // returns to zero after every list. A check that counted openers without subtracting closers
  // would refuse the text.
  for (int i = 0; i < 300; ++i) flat += " OR a IN (1)";
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // long list of alternatives unchecked.
  EXPECT_EQ(plan(flat).rfind(kSeedT + R"(,{"WhereOr":)", 0), 0u);
}

TEST(QueryDriver, SelectList) {
  const std::string bm25 = R"({"Bm25":{"field":"body","query":"fox"}})";
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM t", kSeedT + "]"},
      {"SELECT *, name FROM t",
       "error: invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
      {"SELECT *, BM25(body, 'fox') FROM t", kSeedT + R"(,{"ScoreProject":[[)" + bm25 + R"(,"_bm25_body_score"]]}])"},
      {"SELECT a, b->c, name AS n FROM t", kSeedT + R"(,{"Select":["a","__JP_OBJ__b__c","__AS__n\u0001name"]}])"},
      // The item parser leaves this AS unread; FROM is then missing.
      {"SELECT LOWER(name) AS n FROM t", "error: expected FROM, got `Kw(As)`"},
      {"SELECT YEAR(created) AS y FROM t", kSeedT + R"(,{"Select":["__AS__y\u0001__FUNC__YEAR__\u0002created"]}])"},
      {"SELECT name FROM", "error: unexpected end of input, expected collection name or ALL"},
      {"SELECT name", "error: unexpected end of input, expected FROM"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

// Items without AS that would write one column are refused by name; AS on
// either side, or distinct names, leave the list as it was.
TEST(QueryDriver, RepeatedOutputNames) {
  // Builds the full refusal for the output name that both items share. That name can differ from
  // the written text: COUNT(age) gives count, data->name gives name, and a CASE without AS gives
  // case.
  auto refused = [](std::string_view name) {
    return "error: invalid value: two items without AS are both named \"" + std::string(name) +
           "\"; name one of them with AS or leave one out";
  };
  // Aggregates are named by function alone, so COUNT(*) and COUNT(age) clash, while UPPER(name)
  // and UPPER(city) differ because the argument is part of the name. Items with AS stay out of the
  // comparison, which is why even two items both called n are accepted.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT COUNT(*), COUNT(age) FROM t", refused("count")},
      {"SELECT count(DISTINCT a), COUNT(b) FROM t", refused("count")},
      {"SELECT SUM(a), sum(b) FROM t", refused("sum")},
      {"SELECT UPPER(name), UPPER(name) FROM t", refused("__FUNC__UPPER__name")},
      {"SELECT name, data->name FROM t", refused("name")},
      {"SELECT a, CASE WHEN a = 1 THEN 2 END, CASE WHEN b = 1 THEN 2 END FROM t", refused("case")},
      {"SELECT *, BM25(body, 'fox'), BM25(body, 'dog') FROM t", refused("_bm25_body_score")},
      {"SELECT COUNT(*), COUNT(age) AS count FROM t",
       kSeedT + R"(,{"Select":["__AGG__COUNT__*","__AS__count\u0001__AGG__COUNT__age"]}])"},
      {"SELECT COUNT(*) AS n, COUNT(age) AS n FROM t",
       kSeedT + R"(,{"Select":["__AS__n\u0001__AGG__COUNT__*","__AS__n\u0001__AGG__COUNT__age"]}])"},
      {"SELECT UPPER(name), UPPER(city) FROM t",
       kSeedT + R"(,{"Select":["__FUNC__UPPER__\u0002name","__FUNC__UPPER__\u0002city"]}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

// A plain field in the select list must appear in GROUP BY. The error gives the source field and
// not the alias, as name AS n reports name, and it gives the first offender in select order, as
// zip before name. Grouping by an alias such as y is accepted too.
TEST(QueryDriver, GroupedItems) {
  struct Case {
    const char* sql;
    const char* not_grouped;  // null: accepted
  } cases[] = {
      {"SELECT name, COUNT(*) FROM t GROUP BY city", "name"},
      {"SELECT city, COUNT(*) FROM t GROUP BY city", nullptr},
      {"SELECT city, kind, SUM(n) AS s FROM t GROUP BY kind, city", nullptr},
      {"SELECT name AS n FROM t GROUP BY city", "name"},
      {"SELECT city AS c FROM t GROUP BY city", nullptr},
      {"SELECT COUNT(*), zip, name FROM t GROUP BY city", "zip"},
      {"SELECT * FROM t GROUP BY city", nullptr},
      {"SELECT YEAR(d) AS y, COUNT(*) FROM t GROUP BY y", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_match_or_agg_inner(c.sql, {});
    if (c.not_grouped == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.sql << ": " << parsed.error().message();
    } else {
      // Both ASSERT lines protect what follows: error() needs a failed parse, and the pointer from
      // as() is dereferenced next. A failure here ends the whole test, so later cases do not run.
      ASSERT_FALSE(parsed.ok()) << c.sql;
      ASSERT_NE(parsed.error().as<SqlError::NotGrouped>(), nullptr) << parsed.error().message();
      EXPECT_EQ(parsed.error().as<SqlError::NotGrouped>()->column, c.not_grouped);
    }
  }
}

// What counts is a GROUP BY or an aggregate in the select list; one that stands only in the
// condition does not make the query grouped. The condition may use an alias, as k does for
// COUNT(*).
TEST(QueryDriver, HavingNeedsGroupsOrAggregates) {
  constexpr const char* kRefused =
      "error: invalid value: HAVING needs GROUP BY or an aggregate in the select list";
  struct Case {
    const char* sql;
    bool refused;
  } cases[] = {
      {"SELECT n FROM t HAVING n > 0", true},
      {"SELECT * FROM t HAVING n IS NULL", true},
      {"SELECT n FROM t HAVING COUNT(*) > 1", true},  // an aggregate in HAVING only
      {"SELECT COUNT(*) AS k FROM t HAVING k > 5", false},
      {"SELECT n, MAX(a) FROM t HAVING n > 0", false},
      {"SELECT n FROM t GROUP BY n HAVING n > 0", false},
  };
  for (const Case& c : cases) {
    const std::string got = plan(c.sql);
    if (c.refused) {
      EXPECT_EQ(got, kRefused) << c.sql;
    } else {
      // Accepted cases check only that the first six characters are not "error:"; the plan itself
      // is not compared.
      EXPECT_NE(got.substr(0, 6), "error:") << c.sql << ": " << got;
    }
  }
  // A malformed condition is reported as such first.
  EXPECT_EQ(plan("SELECT n FROM t HAVING"), "error: unexpected end of input, expected identifier");
}

TEST(QueryDriver, Paging) {
  EXPECT_EQ(plan("SELECT * FROM t LIMIT -1"), "error: invalid value: expected non-negative integer, got -1");
  EXPECT_EQ(plan("SELECT * FROM t OFFSET $1", {Value("x")}), "error: parameter $1: expected number");
  // Negative zero compares equal to zero, so it passes the non-negative rule, and it must come out
  // as the integer 0 without a sign.
  EXPECT_EQ(plan("SELECT * FROM t LIMIT $1", {Value(-0.0)}), kSeedT + R"(,{"Take":0}])");
  EXPECT_EQ(plan("SELECT * FROM t LIMIT $1", {Value(7)}), kSeedT + R"(,{"Take":7}])");
  EXPECT_EQ(plan("SELECT * FROM t LIMIT"), "error: unexpected end of input, expected number");
}

// After the last clause, semicolons are accepted and then the text must end. So a trailing ; is
// fine, a second statement is refused at its first word, and a clause out of order, such as WHERE
// after LIMIT, is an error instead of being ignored.
TEST(QueryDriver, TheWholeStatementIsRead) {
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM t LIMIT 5;", kSeedT + R"(,{"Take":5}])"},
      {"SELECT * FROM t LIMIT 5 WHERE x = 1", "error: expected end of statement, got `Kw(Where)`"},
      {"SELECT a FROM t b", "error: expected end of statement, got `Ident(\"b\")`"},
      {"SELECT * FROM t; DELETE FROM t", "error: expected end of statement, got `Kw(Delete)`"},
      {"SELECT * FROM t ORDER BY a LIMIT 1 GROUP BY a", "error: expected end of statement, got `Kw(Group)`"},
      {"SELECT * FROM t WHERE a = 1)", "error: expected end of statement, got `RParen`"},
      // No direction is read after a vector ordering, so the rest is refused
      // rather than dropped with its LIMIT.
      {"SELECT * FROM t ORDER BY emb <-> [1] DESC LIMIT 3", "error: expected end of statement, got `Kw(Desc)`"},
      // ORDER BY an expression takes no further keys.
      {"SELECT * FROM t ORDER BY a * 2, b", "error: expected end of statement, got `Comma`"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

TEST(QueryDriver, PlainUnionIsRefusedWithItsOwnText) {
  SqlError e = error_of("SELECT a FROM t UNION SELECT b FROM u");
  ASSERT_NE(e.as<SqlError::Expected>(), nullptr);
  EXPECT_EQ(e.as<SqlError::Expected>()->expected, "end of query");
  const std::string& got = e.as<SqlError::Expected>()->got;
  // The size is in bytes: the text has 158 characters, of which the dash and the six ellipses take
  // three bytes each in UTF-8, so 151 + 7 * 3 = 172.
  EXPECT_EQ(got.size(), 172u);
  EXPECT_EQ(got,
            "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … UNION SELECT … "
            "FROM MATCH …`, or run the two SELECTs separately and merge");
}

TEST(QueryDriver, Parameters) {
  EXPECT_EQ(plan("SELECT * FROM t WHERE a = $1"), "error: parameter $1 out of range (only 0 parameter(s) provided)");
  // A surplus parameter is accepted, while a reference past the end is refused. Conditions joined
  // by AND become separate steps in the order written.
  EXPECT_EQ(plan("SELECT * FROM t WHERE a = $1 AND b > $2", {Value("x"), Value(2), Value("unused")}),
            kSeedT + R"(,{"WhereEq":["a","x"]},{"WhereGt":["b",2.0]}])");
  EXPECT_EQ(plan("SELECT * FROM t WHERE _key = $1", {Value("k1")}), kSeedT + R"(,{"WhereEq":["_key","k1"]}])");
}

TEST(QueryDriver, TokenizerErrorsPassThrough) {
  // The expected text comes from the driver too, so this checks that the message is the same
  // whatever surrounds the bad token, not how it is worded.
  EXPECT_EQ(plan("SELECT * FROM t WHERE a = $0"), "error: " + error_of("$0").message());
  EXPECT_EQ(error_of("SELECT # FROM t").kind(), SqlError::Kind::Expected);
}

}  // namespace
}  // namespace velkora::sql
