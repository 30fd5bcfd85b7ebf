/*
 * Checks how WHERE text is parsed into a list of CondExpr, where the list stands for AND. The
 * helpers run tokenize, Parser and parse_conditions, then show() turns the resulting tree into
 * short text, so most tests are tables of input and wanted text; errors come back in the same
 * string with a prefix. The tables go from boolean structure and operators through parameters,
 * computed fields and function conditions to the errors. The last tests cover limits: list size,
 * number-only range bounds, function arguments that must split back, and nesting depth.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/grammar.h"
#include "sql/lexer.h"

namespace velkora::sql {
namespace {

using json::Value;

// Declared ahead because show_list and show call each other: Or and Not hold further conditions.
std::string show(const CondExpr& c);

std::string show_list(const std::vector<CondExpr>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += show(list[i]);
  }
  return out;
}

std::string show_values(const std::vector<Value>& values) { return json::to_string(Value(values)); }

std::string num(double d) { return json::to_string(Value(d)); }

std::string show_polygon(const std::vector<query::LatLon>& poly) {
  std::string out = "[";
  // Latitude is printed first although POLYGON text has longitude first: the corner 0 1 shows as
  // (1.0,0.0).
  for (const auto& p : poly) out += "(" + num(p.lat) + "," + num(p.lon) + ")";
  return out + "]";
}

// A compact rendering of a condition for the tables below.
std::string show(const CondExpr& c) {
  // Indexed by the number behind CompareOp, so these texts must stay in the order of that enum.
  static const char* const kOps[] = {"=", "!=", ">", "<", ">=", "<="};
  // The last branch has no type test and serves the search condition by reading e.text. A new
  // alternative without a text member fails to compile here until it gets its own branch.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CondExpr::Compare>) {
          return e.field + " " + kOps[static_cast<int>(e.op)] + " " + json::to_string(e.value);
        } else if constexpr (std::is_same_v<T, CondExpr::Between>) {
          return e.field + " BETWEEN " + num(e.low) + " AND " + num(e.high);
        } else if constexpr (std::is_same_v<T, CondExpr::In>) {
          return e.field + " IN " + show_values(e.values);
        } else if constexpr (std::is_same_v<T, CondExpr::Like>) {
          return e.field + (e.case_insensitive ? " ILIKE " : " LIKE ") + e.pattern;
        } else if constexpr (std::is_same_v<T, CondExpr::StDWithin>) {
          return "StDWithin(" + num(e.lat) + "," + num(e.lon) + "," + num(e.km) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::StContainsPoint>) {
          return "StContainsPoint(" + num(e.lat) + "," + num(e.lon) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::StWithin>) {
          return "StWithin" + show_polygon(e.polygon);
        } else if constexpr (std::is_same_v<T, CondExpr::StContains>) {
          return "StContains" + show_polygon(e.polygon);
        } else if constexpr (std::is_same_v<T, CondExpr::StIntersects>) {
          return "StIntersects" + show_polygon(e.polygon);
        } else if constexpr (std::is_same_v<T, CondExpr::StDistance>) {
          return "StDistance(" + e.field + "," + num(e.lat) + "," + num(e.lon) + "," + num(e.km) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::StLength>) {
          return "StLength(" + e.field + "," + num(e.value) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::StArea>) {
          return "StArea(" + e.field + "," + num(e.value) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::Bm25Func>) {
          return "Bm25Func";
        } else if constexpr (std::is_same_v<T, CondExpr::Bm25Filter>) {
          return "Bm25Filter(" + e.field + "," + e.query + "," + num(e.min_score) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::VectorNear>) {
          // The query is stored as float and widens to double for printing, which is why 0.1 shows
          // up as 0.10000000149011612 in a table below.
          std::vector<Value> q(e.query.begin(), e.query.end());
          return "VectorNear(" + e.field + "," + show_values(q) + "," + std::to_string(e.k) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::IsNull>) {
          return e.field + (e.negated ? " IS NOT NULL" : " IS NULL");
        } else if constexpr (std::is_same_v<T, CondExpr::ArrayContains>) {
          return e.field + " @> " + show_values(e.values);
        } else if constexpr (std::is_same_v<T, CondExpr::Not>) {
          return "NOT(" + show(*e.cond) + ")";
        } else if constexpr (std::is_same_v<T, CondExpr::Or>) {
          // Groups are alternatives, and the conditions inside one group are ANDed. The brackets
          // keep one group of two apart from two groups of one.
          std::string out = "OR(";
          for (size_t i = 0; i < e.groups.size(); ++i) {
            out += (i ? " | [" : "[") + show_list(e.groups[i], ", ") + "]";
          }
          return out + ")";
        } else {
          return "Search(" + e.text + ")";
        }
      },
      c.variant());
}

// Parses the leading conditions and does not look at what follows them. A tokenizer error is
// returned in the same way as a parser error.
SqlResult<std::vector<CondExpr>> conditions(std::string_view text, std::vector<Value> params = {}) {
  auto toks = tokenize(text);
  if (!toks.ok()) return toks.error();
  Parser p(std::move(toks).value(), std::move(params));
  return parse_conditions(p);
}

std::string where_parsed(std::string_view text, std::vector<Value> params = {}) {
  auto r = conditions(text, std::move(params));
  return r.ok() ? show_list(*r, " AND ") : "error: " + r.error().message();
}

struct WhereCase {
  const char* sql;
  const char* want;
};

TEST(WhereTest, AndOrNotAndParentheses) {
  // A parenthesised AND must fit in one CondExpr, so (a = 1 AND b = 2) becomes an Or with a single
  // group of two, while a lone condition in parentheses is unwrapped. NOT takes just the next
  // condition: in NOT a = 1 AND b = 2 the second test stays outside.
  const WhereCase cases[] = {
      {"a = 1 AND b = 2", "a = 1.0 AND b = 2.0"},
      {"a = 1 OR b = 2", "OR([a = 1.0] | [b = 2.0])"},
      {"a = 1 OR b = 2 AND c = 3", "OR([a = 1.0] | [b = 2.0, c = 3.0])"},
      {"a = 1 AND b = 2 OR c = 3 OR d = 4", "OR([a = 1.0, b = 2.0] | [c = 3.0] | [d = 4.0])"},
      {"(a = 1 AND b = 2) OR c = 3", "OR([OR([a = 1.0, b = 2.0])] | [c = 3.0])"},
      {"(a = 1)", "a = 1.0"},
      {"((a = 1))", "a = 1.0"},
      {"NOT (a = 1 OR b = 2)", "NOT(OR([a = 1.0] | [b = 2.0]))"},
      {"NOT a = 1 AND b = 2", "NOT(a = 1.0) AND b = 2.0"},
      {"NOT NOT a = 1", "NOT(NOT(a = 1.0))"},
      // Tokens after the last condition are the caller's.
      {"a = 1 ORDER BY a", "a = 1.0"},
  };
  for (const WhereCase& c : cases) EXPECT_EQ(where_parsed(c.sql), c.want) << c.sql;
}

TEST(WhereTest, FieldOperators) {
  // ANY turns into IN, but a list of one becomes a plain equality, and a value without brackets
  // counts as a list of one. Commas in array literals are optional, so [1 2, 3] gives three values
  // and [,] none. NOT IN has no form of its own and wraps IN in NOT.
  const WhereCase cases[] = {
      {"a = 'x'", "a = \"x\""},
      {"a != 1", "a != 1.0"},
      {"a <> 1", "a != 1.0"},
      {"a > 1", "a > 1.0"},
      {"a < -1", "a < -1.0"},
      {"a >= 1.5", "a >= 1.5"},
      {"a <= 0", "a <= 0.0"},
      {"a = NULL", "a = null"},
      {"a = TRUE", "a = true"},
      {"a BETWEEN 1 AND 2", "a BETWEEN 1.0 AND 2.0"},
      {"x IN (1, 'a', NULL)", "x IN [1.0,\"a\",null]"},
      {"x NOT IN (1)", "NOT(x IN [1.0])"},
      {"name LIKE 'a%'", "name LIKE a%"},
      {"name ILIKE 'A%'", "name ILIKE A%"},
      {"a IS NULL", "a IS NULL"},
      {"a IS NOT NULL", "a IS NOT NULL"},
      {"count IS NULL", "count IS NULL"},  // a field, not an aggregate
      {"search IS NOT NULL", "search IS NOT NULL"},
      {"count = 5", "count = 5.0"},
      {"COUNT = 5", "count = 5.0"},
      {"'age' > 5", "age > 5.0"},
      {"\"my field\" = 1", "my field = 1.0"},
      {"data->'a'->>'b' = 'x'", "__JP_TEXT__data__a__b = \"x\""},
      {"data->'a' IS NULL", "__JP_OBJ__data__a IS NULL"},
      {"data->a->b IN (1)", "__JP_OBJ__data__a__b IN [1.0]"},
      {"x = ANY([])", "x IN []"},
      {"x = ANY([1 2, 3])", "x IN [1.0,2.0,3.0]"},
      {"x = ANY(['a'])", "x = \"a\""},
      {"x = ANY(5)", "x = 5.0"},
      {"tags @> ['a', 'b']", "tags @> [\"a\",\"b\"]"},
      {"tags @> 'a'", "tags @> [\"a\"]"},
      {"tags @> [,]", "tags @> []"},
  };
  for (const WhereCase& c : cases) EXPECT_EQ(where_parsed(c.sql), c.want) << c.sql;
}

TEST(WhereTest, Parameters) {
  // Parameters are numbered from 1. Under ANY or @> an array parameter spreads into its elements,
  // and one element under ANY again gives an equality. A comparison keeps the integer 100 as it
  // is, while BETWEEN stores doubles, so the bound 1 prints as 1.0.
  const Value three = Value::parse(R"(["a","b","c"])");
  EXPECT_EQ(where_parsed("tags = ANY($1)", {three}), "tags IN [\"a\",\"b\",\"c\"]");
  EXPECT_EQ(where_parsed("tags = ANY($1)", {Value::parse(R"(["a"])")}), "tags = \"a\"");
  EXPECT_EQ(where_parsed("tags @> $1", {three}), "tags @> [\"a\",\"b\",\"c\"]");
  EXPECT_EQ(where_parsed("tags @> $1", {Value("x")}), "tags @> [\"x\"]");
  // A parameter in an IN list is one value, even an array.
  EXPECT_EQ(where_parsed("x IN ($1, 2)", {three}), "x IN [[\"a\",\"b\",\"c\"],2.0]");
  EXPECT_EQ(where_parsed("name ILIKE $1", {Value("Ab%")}), "name ILIKE Ab%");
  EXPECT_EQ(where_parsed("price > $1", {Value(100)}), "price > 100");
  EXPECT_EQ(where_parsed("x BETWEEN $1 AND $2", {Value(1), Value(2.5)}), "x BETWEEN 1.0 AND 2.5");
  EXPECT_EQ(where_parsed("x = $2", {Value(1)}),
            "error: parameter $2 out of range (only 1 parameter(s) provided)");
  EXPECT_EQ(where_parsed("name LIKE $1", {Value(1)}), "error: parameter $1: expected string");
}

TEST(WhereTest, ComputedFields) {
  // Aggregates and date functions on the left side are encoded into the field name, in the form a
  // select item uses, so COUNT(*) in HAVING names the same column as COUNT(*) in SELECT.
  const WhereCase cases[] = {
      {"COUNT(*) > 5", "__AGG__COUNT__* > 5.0"},
      {"COUNT(DISTINCT city) = 3", "__AGG__COUNTD__city = 3.0"},
      {"count(tag) != 0", "__AGG__COUNT__tag != 0.0"},
      {"sum(price) >= 10", "__AGG__SUM__price >= 10.0"},
      {"Avg(x) < 1", "__AGG__AVG__x < 1.0"},
      {"MIN(x) <= 1", "__AGG__MIN__x <= 1.0"},
      {"max(a__b) = 1", "__AGG__MAX__a__b = 1.0"},  // aggregates split at the first "__" only
      {"year(created) = 2024", "__FUNC__YEAR__\x02" "created = 2024.0"},
      {"YEAR(d) BETWEEN 2020 AND 2024", "__FUNC__YEAR__\x02" "d BETWEEN 2020.0 AND 2024.0"},
      {"quarter(d) IN (1, 2)", "__FUNC__QUARTER__\x02" "d IN [1.0,2.0]"},
      {"dow(d) IS NULL", "__FUNC__DOW__\x02" "d IS NULL"},
      {"DATE_TRUNC('month', created) = '2024-01-01T00:00:00Z'",
       "__FUNC__DATE_TRUNC__month__\x02" "created = \"2024-01-01T00:00:00Z\""},
      {"year('2024-05-01T00:00:00Z') = 2024", "__FUNC__YEAR__\x03" "2024-05-01T00:00:00Z = 2024.0"},  // a literal
      {"year = 2024", "year = 2024.0"},  // no parenthesis: a field
  };
  for (const WhereCase& c : cases) EXPECT_EQ(where_parsed(c.sql), c.want) << c.sql;
}

TEST(WhereTest, FunctionConditions) {
  // > and >= after BM25 give the same filter, since it stores just a minimum score. Points are
  // written longitude first and shown latitude first. ST_CONTAINS picks its condition by shape:
  // StContainsPoint for POINT, StContains for POLYGON. The bound of 1000000 for k is inclusive,
  // and 0 is accepted.
  const WhereCase cases[] = {
      {"BM25(body, 'fast car') > 0.5", "Bm25Filter(body,fast car,0.5)"},
      {"bm25(body, 'fast car') >= 0.5", "Bm25Filter(body,fast car,0.5)"},
      {"SEARCH('blue shoes')", "Search(blue shoes)"},
      {"VECTOR_NEAR(emb, [0.1, 0.2], 10)", "VectorNear(emb,[0.10000000149011612,0.20000000298023224],10)"},
      {"vector_near(emb, [1], 1000000)", "VectorNear(emb,[1.0],1000000)"},
      {"VECTOR_NEAR(emb, [1], 0)", "VectorNear(emb,[1.0],0)"},
      {"ST_DWITHIN(loc, POINT(13.4 52.5), 10)", "StDWithin(52.5,13.4,10.0)"},
      {"ST_DISTANCE(loc, point(1 2), 5)", "StDistance(loc,2.0,1.0,5.0)"},
      {"ST_CONTAINS(area, POINT(1 2))", "StContainsPoint(2.0,1.0)"},
      {"ST_CONTAINS(area, polygon((0 1, 2 3)))", "StContains[(1.0,0.0)(3.0,2.0)]"},
      {"ST_WITHIN(g, POLYGON((0 1, 2 3)))", "StWithin[(1.0,0.0)(3.0,2.0)]"},
      {"st_intersects(g, POLYGON((5 6)))", "StIntersects[(6.0,5.0)]"},
      {"ST_AREA(g, 3)", "StArea(g,3.0)"},
      {"ST_LENGTH(g, 4)", "StLength(g,4.0)"},
  };
  for (const WhereCase& c : cases) EXPECT_EQ(where_parsed(c.sql), c.want) << c.sql;
  EXPECT_EQ(where_parsed("VECTOR_NEAR(emb, $1, 3)", {Value::parse("[1, 2]")}), "VectorNear(emb,[1.0,2.0],3)");
}

TEST(WhereTest, Errors) {
  // The wanted texts leave out the "error: " prefix, which the loop adds. COUNT(x) BETWEEN is
  // refused although YEAR(d) BETWEEN is accepted, because an aggregate must be followed by a
  // comparison operator. bm25 = 1 and search = 1 expect a parenthesis, unlike count = 5, which
  // reads count as a field.
  const WhereCase cases[] = {
      {"SUM(*) > 1", "expected identifier, got `Star`"},
      {"COUNT() > 1", "expected identifier, got `RParen`"},
      {"COUNT(x) BETWEEN 1 AND 2",
       "expected comparison operator after aggregate function, got `Kw(Between)`"},
      {"COUNT(x)", "expected comparison operator after aggregate function, got `Eof`"},
      {"BM25(body, 'x') = 1", "expected > or >= after BM25(...), got `Eq`"},
      {"BM25(body, 'x')", "expected > or >= after BM25(...), got `Eof`"},
      {"bm25 = 1", "expected (, got `Eq`"},
      {"search = 1", "expected (, got `Eq`"},
      {"VECTOR_NEAR(emb, [0.1], 1000001)", "invalid value: VECTOR_NEAR k too large (> 1000000)"},
      {"ST_CONTAINS(area, CIRCLE(1))", "expected POINT or POLYGON, got `CIRCLE`"},
      {"x IN ()", "expected value, got `RParen`"},
      {"a = b", "expected value, got `Ident(\"b\")`"},
      {"x NOT LIKE 'a%'", "expected IN, got `Kw(Like)`"},
      {"name LIKE 5", "expected string literal, got `Num(5.0)`"},
      {"a IS 5", "expected NULL, got `Num(5.0)`"},
      {"a BETWEEN 1 OR 2", "expected AND, got `Kw(Or)`"},
      {"a", "unexpected end of input, expected comparison operator"},
      {"a ,",
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), "
       "got `Comma`"},
      {"(a = 1", "unexpected end of input, expected )"},
      {"", "unexpected end of input, expected identifier"},
      {"x = ANY([1", "unexpected end of input, expected value"},
  };
  for (const WhereCase& c : cases) EXPECT_EQ(where_parsed(c.sql), std::string("error: ") + c.want) << c.sql;
}

TEST(WhereTest, InListLimit) {
  // One value here and 999999 more from the loop make exactly 1000000. The closing parenthesis is
  // left off so the same text can be closed at the limit or extended by one value.
  std::string sql = "x IN (1";
  for (int i = 1; i < 1000000; ++i) sql += ",1";
  // Calls conditions directly so the values can be counted without printing a million of them.
  auto ok = conditions(sql + ")");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->front().get_if<CondExpr::In>()->values.size(), 1000000u);
  EXPECT_EQ(where_parsed(sql + ",1)"), "error: invalid value: IN list too large (> 1000000)");
  EXPECT_EQ(where_parsed("NOT " + sql + ",1)"), "error: invalid value: IN list too large (> 1000000)");
}

// A range comparison against a literal that is not a number is refused, not
// read as 0.0.
TEST(WhereTest, RangeComparisonsNeedNumbers) {
  // Covers the four range operators and both bounds of BETWEEN with strings, null, a boolean and
  // an array. Aggregate and function fields are held to the same rule.
  const char* const kRefused[] = {
      "price > '100'",        "price < 'a'",           "price >= NULL",         "price <= TRUE",
      "price > [1, 2]",       "price BETWEEN '1' AND 5", "price BETWEEN 1 AND '5'", "COUNT(*) > '5'",
      "year(d) >= '2020'",
  };
  for (const char* sql : kRefused) {
    const std::string got = where_parsed(sql);
    const std::string refused =
        "error: invalid value: range comparison (<, >, <=, >=, BETWEEN) requires a number, got ";
    EXPECT_EQ(got.rfind(refused, 0), 0u) << sql << ": " << got;
  }
  EXPECT_EQ(where_parsed("price > '100'"),
            "error: invalid value: range comparison (<, >, <=, >=, BETWEEN) requires a number, got \"100\"");
  EXPECT_EQ(where_parsed("price >= $1", {Value("100")}),
            "error: invalid value: range comparison (<, >, <=, >=, BETWEEN) requires a number, got \"100\"");
  // Equality keeps any literal.
  EXPECT_EQ(where_parsed("price = '100' AND price != '1'"), "price = \"100\" AND price != \"1\"");
  // The value of NOW() changes from run to run, so just the start is compared. Four characters are
  // enough, as a refusal would begin with "error".
  EXPECT_EQ(where_parsed("d < NOW()").substr(0, 4), "d < ");
}

// Texts that would not split back out of a function form are refused.
TEST(WhereTest, FunctionArgumentsMustSplitBack) {
  EXPECT_EQ(where_parsed("DATE_TRUNC('mo__nth', d) = 1"),
            "error: invalid value: function argument cannot contain \"__\": 'mo__nth'");
  EXPECT_EQ(where_parsed("DATE_TRUNC($1, d) = 1", {Value("a__b")}),
            "error: invalid value: function argument cannot contain \"__\": 'a__b'");
  EXPECT_EQ(where_parsed("year(first__name) = 1"),
            "error: invalid value: function argument cannot contain \"__\": 'first__name'");
  // month_ followed by the separator would be stored as month___, and a cut at the first "__"
  // would take the underscore off the argument.
  EXPECT_EQ(where_parsed("DATE_TRUNC('month_', d) = 1"),
            "error: invalid value: function argument cannot end in \"_\" before another argument: 'month_'");
  // A trailing "_" on the last argument, or a leading one anywhere, splits back.
  EXPECT_EQ(where_parsed("DATE_TRUNC('_m', d_) = 1"), "__FUNC__DATE_TRUNC___m__\x02" "d_ = 1.0");
}

TEST(WhereTest, NestingIsBounded) {
  // Each open parenthesis and each NOT counts as one level: 256 pass and 257 are refused. NOT (
  // counts twice, so 129 repeats make 258 levels, where 128 would make 256.
  const std::string too_deep =
      "error: invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  auto nested = [](const std::string& open, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    return s;
  };
  EXPECT_EQ(where_parsed(nested("(", 256) + "a = 1" + std::string(256, ')')), "a = 1.0");
  EXPECT_EQ(where_parsed(nested("(", 257) + "a = 1" + std::string(257, ')')), too_deep);
  EXPECT_EQ(where_parsed(nested("NOT ", 257) + "a = 1"), too_deep);
  EXPECT_EQ(where_parsed(nested("NOT (", 129) + "a = 1" + std::string(129, ')')), too_deep);
  // Far beyond the limit: refused, not a stack overflow.
  EXPECT_EQ(where_parsed(nested("(", 200000)), too_deep);
  // No operand ever follows, yet the error is about depth: the parser gives up at the limit,
  // before it could miss the operand.
  EXPECT_EQ(where_parsed(nested("NOT ", 200000)), too_deep);
}

}  // namespace
}  // namespace velkora::sql
