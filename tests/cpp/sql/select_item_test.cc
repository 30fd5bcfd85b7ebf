/*
 * Checks how a single SELECT item is parsed into the text or score expression stored for it. The
 * helper item() tokenizes a fragment, runs parse_field_or_bm25 once and flattens the result, or
 * the error, into one string, so the tests are mostly tables of input and wanted text. Plain
 * fields, JSON paths, aggregates, functions and CASE end up encoded in one field string, with an
 * alias wrapped around it. Since that string is split apart again later, some tests cover input
 * that would not survive the round trip.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/projection.h"
#include "sql/grammar.h"
#include "sql/lexer.h"

namespace velkora::sql {
namespace {

using json::Value;

struct Item {
  std::string text;  // Field: its text; Bm25: "Bm25 field query"; Score: "Score alias json"; error message
  Tok next;          // the token after the item
};

// Parses one item and does not require the input to end there; next shows where the parser
// stopped. A tokenizer failure has its own prefix and leaves next at its default, because no
// parser exists yet.
Item item(std::string_view sql, std::vector<Value> params = {}) {
  auto toks = tokenize(sql);
  if (!toks.ok()) return {"lex error: " + toks.error().message(), {}};
  Parser p(std::move(toks).value(), std::move(params));
  auto r = parse_field_or_bm25(p);
  if (!r.ok()) return {"error: " + r.error().message(), p.peek()};
  std::string text = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // if constexpr discards the branches meant for other alternatives, which is needed because
        // the alternatives have different members.
        if constexpr (std::is_same_v<T, FieldOrBm25::Field>) return v.text;
        if constexpr (std::is_same_v<T, FieldOrBm25::Bm25>) return "Bm25 " + v.field + " " + v.query;
        if constexpr (std::is_same_v<T, FieldOrBm25::Score>) {
          return "Score " + v.alias + " " + v.expr.to_json();
        }
      },
      r->variant());
  return {std::move(text), p.peek()};
}

// Builds wanted aliases with the library's own encoder, so the tables need not spell out its
// separators. The alias comes first.
std::string as(std::string_view alias, std::string_view inner) { return query::alias_form(alias, inner); }

struct ItemCase {
  const char* sql;
  std::string want;
};

// For a JSON path the last arrow picks the prefix: ->> gives __JP_TEXT__ and -> gives __JP_OBJ__.
// Words such as order and bm25 are ordinary names when no parenthesis follows.
TEST(SelectItemTest, FieldsAndPaths) {
  const ItemCase cases[] = {
      {"name", "name"},
      {"data->a->>b", "__JP_TEXT__data__a__b"},
      {"data->'a'", "__JP_OBJ__data__a"},
      {"'quoted name'", "quoted name"},
      {"\"quoted\"", "quoted"},
      {"order", "order"},
      {"bm25", "bm25"},
      {"name AS n", as("n", "name")},
      {"data->a AS x", as("x", "__JP_OBJ__data__a")},
      {"a AS 'x y'", as("x y", "a")},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.sql).text, c.want) << c.sql;
  // A "(" after a name that is no function is refused by name.
  EXPECT_EQ(item("foo(x)").text, "error: invalid value: unknown function `foo`");
}

// A bare BM25 call keeps its own form; an alias or arithmetic makes it a Score, which must have an
// alias. The t. qualifier is dropped from the field. An item cannot begin with a number, so 0.5 *
// BM25(...) is refused where BM25(...) * 2 AS s is accepted.
TEST(SelectItemTest, ScoreItems) {
  const std::string bm25 = R"({"Bm25":{"field":"body","query":"fox"}})";
  const ItemCase cases[] = {
      {"BM25(body, 'fox')", "Bm25 body fox"},
      {"bm25(t.body, 'fox')", "Bm25 body fox"},
      {"BM25(body, 'fox') AS s", "Score s " + bm25},
      {"BM25(body, 'fox') * 2 AS s", "Score s {\"Mul\":[" + bm25 + ",{\"Lit\":2.0}]}"},
      {"VECTOR_COSINE(emb, $1) AS sim", R"(Score sim {"VectorCosine":{"field":"emb","query":[0.5]}})"},
      {"search_score('q') AS r", R"(Score r {"SearchScore":{"query":"q"}})"},
      {"BM25(body, 'fox') * 2", "error: invalid value: score expression in SELECT requires AS alias"},
      {"BM25_NORM(body, 'fox')", "error: invalid value: score expression in SELECT requires AS alias"},
      {"0.5 * BM25(body, 'x') AS s", "error: expected identifier, got `Num(0.5)`"},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.sql, {Value::parse("[0.5]")}).text, c.want) << c.sql;
}

// \x02 marks an argument that is a member name and \x03 one that is literal text, so lower(name)
// and UPPER('name') stay apart. The wanted strings are split after these escapes because a C++ hex
// escape takes every hex digit that follows: \x02created would swallow the c. SUBSTRING bounds are
// cut to whole numbers, so 2.9 and 3.2 are stored as 2_3.
TEST(SelectItemTest, Functions) {
  const ItemCase cases[] = {
      {"COUNT(*)", "__AGG__COUNT__*"},
      {"count(DISTINCT tag)", "__AGG__COUNTD__tag"},
      {"COUNT(tag)", "__AGG__COUNT__tag"},
      {"sum(price)", "__AGG__SUM__price"},
      {"SUM(price) AS total", as("total", "__AGG__SUM__price")},
      {"Avg(x)", "__AGG__AVG__x"},
      {"lower(name)", "__FUNC__LOWER__\x02" "name"},
      {"LEN(x)", "__FUNC__LEN__\x02" "x"},
      {"YEAR(created)", "__FUNC__YEAR__\x02" "created"},
      {"YEAR(created) AS y", as("y", "__FUNC__YEAR__\x02" "created")},
      {"json_array_length(tags) AS n", as("n", "__FUNC__JSON_ARRAY_LENGTH__\x02" "tags")},
      {"NOW()", "__FUNC__NOW__"},
      {"NOW() AS t", as("t", "__FUNC__NOW__")},
      {"UUIDV4()", "__FUNC__UUIDV4__"},
      {"UUIDV5('ns', 'name')", "__FUNC__UUIDV5__ns__name"},
      {"CONCAT(name, 'city')", "__FUNC__CONCAT__\x02" "name__city"},
      {"REPLACE(name, 'a', '')", "__FUNC__REPLACE__\x02" "name__a__"},
      {"SUBSTRING(title, 2.9, 3.2)", "__FUNC__SUBSTRING__\x02" "title__2_3"},
      {"SUBSTRING(title, 0, 100000000)", "__FUNC__SUBSTRING__\x02" "title__0_100000000"},
      {"DATE_TRUNC('month', created) AS m", as("m", "__FUNC__DATE_TRUNC__month__\x02" "created")},
      {"ST_CENTROID(geom)", "__ST_Centroid__geom"},
      {"ST_ASGEOJSON(geom) AS g", as("g", "__ST_AsGeoJSON__geom")},
      {"CONCAT(name, $1)", "__FUNC__CONCAT__\x02" "name__-x"},
      // A quoted literal where a member goes is marked as text; a keyword is a name.
      {"UPPER('name')", "__FUNC__UPPER__\x03" "name"},
      {"UPPER(count)", "__FUNC__UPPER__\x02" "count"},
      {"CONCAT(\"a b\", 'c')", "__FUNC__CONCAT__\x03" "a b__c"},
      {"SUBSTRING('abc', 1, 2)", "__FUNC__SUBSTRING__\x03" "abc__1_2"},
      {"DATE_TRUNC('day', '2024-01-02T03:04:05Z') AS d", as("d", "__FUNC__DATE_TRUNC__day__\x03" "2024-01-02T03:04:05Z")},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.sql, {Value("-x")}).text, c.want) << c.sql;
  // The parameter text is taken as written, whatever it holds.
  EXPECT_EQ(item("UUIDV5($1, $2)", {Value("a"), Value("b c")}).text, "__FUNC__UUIDV5__a__b c");
}

TEST(SelectItemTest, AliasOnlyWhereAllowed) {
  // These end at ")": the AS is left for the driver, which refuses it.
  const char* const kNoAlias[] = {"LOWER(name) AS n", "UUIDV4() AS id", "CONCAT(a, 'b') AS c",
                                  "ST_CENTROID(g) AS c", "SUBSTRING(t, 1, 2) AS s"};
  // Seeing AS as the next token proves that the item ended at its closing parenthesis without
  // reading the alias. NOW() below does read it and reaches the end of input.
  for (const char* sql : kNoAlias) EXPECT_EQ(item(sql).next, Tok::keyword(Kw::As)) << sql;
  EXPECT_EQ(item("NOW() AS t").next, Tok(TokKind::Eof));
}

TEST(SelectItemTest, SubstringBounds) {
  // The sign test comes before the fraction is cut: -0.5 is refused although it would truncate to
  // 0. Negative zero passes and is stored without a sign. A length of 100000001 is refused,
  // whereas a start of 1e300 is clamped to the largest unsigned 64-bit value.
  const std::string bad =
      "error: invalid value: SUBSTRING start/length must be finite, non-negative, and bounded";
  EXPECT_EQ(item("SUBSTRING(title, -1, 3)").text, bad);
  EXPECT_EQ(item("SUBSTRING(title, 1, -0.5)").text, bad);
  EXPECT_EQ(item("SUBSTRING(title, 1, 100000001)").text, bad);
  EXPECT_EQ(item("SUBSTRING(title, $1, 1)", {Value(-0.0)}).text, "__FUNC__SUBSTRING__\x02" "title__0_1");
  EXPECT_EQ(item("SUBSTRING(title, 1, $1)", {Value(-0.0)}).text, "__FUNC__SUBSTRING__\x02" "title__1_0");
  EXPECT_EQ(item("SUBSTRING(title, $1, 1)", {Value(1e300)}).text,
            "__FUNC__SUBSTRING__\x02" "title__18446744073709551615_1");
}

TEST(SelectItemTest, ItemErrors) {
  // COUNT takes DISTINCT but SUM does not: in SUM(DISTINCT x) the word is read as the argument
  // name, so the parser finds x where it wants the closing parenthesis.
  const ItemCase cases[] = {
      {"COUNT()", "error: expected identifier, got `RParen`"},
      {"SUM(DISTINCT x)", "error: expected ), got `Ident(\"x\")`"},
      {"UUIDV5('a')", "error: expected ,, got `RParen`"},
      {"CONCAT(name, 5)", "error: expected string literal, got `Num(5.0)`"},
      {"REPLACE(name, 'a')", "error: expected ,, got `RParen`"},
      {"LOWER(name", "error: unexpected end of input, expected )"},
      {"*", "error: expected identifier, got `Star`"},
      {"$1", "error: expected identifier, got `Param(1)`"},
      {"name AS", "error: unexpected end of input, expected identifier"},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.sql).text, c.want) << c.sql;
}

TEST(SelectItemTest, CaseExpressions) {
  // The value is stored as __CASE__ followed by JSON, with else_val null when there is no ELSE.
  // Literal numbers become doubles, while the parameter 7 keeps its integer form. ELSE may stand
  // before a WHEN, and the last one wins: ELSE 0 ELSE 2 stores 2.0.
  EXPECT_EQ(item("CASE WHEN age >= 18 THEN 'high' ELSE 'low' END").text,
            R"(__CASE__{"branches":[[{"var":"","field":"age","op":"Gte","val":18.0},"high"]],)"
            R"("else_val":"low"})");
  EXPECT_EQ(item("CASE WHEN status = 'a' THEN 1 ELSE 0 ELSE 2 END").text,
            R"(__CASE__{"branches":[[{"var":"","field":"status","op":"Eq","val":"a"},1.0]],"else_val":2.0})");
  EXPECT_EQ(item("CASE ELSE 0 WHEN a ILIKE 'x%' THEN $1 WHEN b <> NULL THEN TRUE END AS c", {Value(7)}).text,
            as("c", R"(__CASE__{"branches":[[{"var":"","field":"a","op":"ILike","val":"x%"},7],)"
                    R"([{"var":"","field":"b","op":"Neq","val":null},true]],"else_val":0.0})"));
  EXPECT_EQ(item("CASE WHEN a = 1 THEN 2 END").text,
            R"(__CASE__{"branches":[[{"var":"","field":"a","op":"Eq","val":1.0},2.0]],"else_val":null})");
  EXPECT_EQ(item("CASE ELSE 1 END").text, "error: invalid value: CASE requires at least one WHEN branch");
  EXPECT_EQ(item("CASE WHEN n.status = 'a' THEN 1 END").text,
            "error: expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Dot`");
  EXPECT_EQ(item("CASE WHEN a = 1 2 END").text, "error: expected THEN, got `Num(2.0)`");
  EXPECT_EQ(item("CASE WHEN a = 1 THEN 2").text, "error: unexpected end of input, expected END");
}

// A value nested so deep that its CASE text would not read back is refused
// rather than turning every row's value into null.
TEST(SelectItemTest, CaseThatDoesNotReadBackIsRefused) {
  Value deep = Value::array();
  // One array plus 125 wrappers makes 126 levels, and the CASE text adds three around it: the
  // object, the branch list and the branch pair.
  for (int i = 0; i < 125; ++i) deep = Value::array({deep});
  const std::string got = item("CASE WHEN a = 1 THEN $1 END", {deep}).text;
  // rfind with position 0 is a starts-with test; the reason after the prefix is left unchecked.
  EXPECT_EQ(got.rfind("error: invalid value: CASE encoding failed: ", 0), 0u) << got;
  const std::string shallow = item("CASE WHEN a = 1 THEN $1 END", {Value::array({Value::array()})}).text;
  EXPECT_EQ(shallow.rfind("__CASE__", 0), 0u) << shallow;
}

// Argument texts that would not split back out of the stored form, and
// aliases holding the alias terminator, are refused.
TEST(SelectItemTest, UnencodableTextsAreRefused) {
  // "__" separates arguments, so a__b would read back as two. A trailing "_" shifts the cut: 'ns_'
  // and 'n' would be stored as ns___n, which splits at the first "__" into ns and _n. The last
  // argument has no separator behind it, so '_x_' is accepted there.
  const ItemCase cases[] = {
      {"CONCAT(name, 'a__b')", "error: invalid value: function argument cannot contain \"__\": 'a__b'"},
      {"CONCAT(name, $1)", "error: invalid value: function argument cannot contain \"__\": '__x'"},
      {"REPLACE(name, 'x', 'y__')", "error: invalid value: function argument cannot contain \"__\": 'y__'"},
      {"UUIDV5('ns_', 'n')",
       "error: invalid value: function argument cannot end in \"_\" before another argument: 'ns_'"},
      {"LOWER(first__name)", "error: invalid value: function argument cannot contain \"__\": 'first__name'"},
      {"CONCAT(name_, 'x')",
       "error: invalid value: function argument cannot end in \"_\" before another argument: 'name_'"},
      {"SUBSTRING(t_, 1, 2)",
       "error: invalid value: function argument cannot end in \"_\" before another argument: 't_'"},
      {"name AS 'a\x01" "b'", "error: invalid value: alias cannot contain the character U+0001"},
      {"SUM(x) AS $1", "error: expected identifier, got `Param(1)`"},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.sql, {Value("__x")}).text, c.want) << c.sql;
  // Underscores that split back are fine.
  EXPECT_EQ(item("CONCAT(_name, '_x_')").text, "__FUNC__CONCAT__\x02" "_name___x_");
  // An aggregate takes one member, so "__" inside it is not mistaken for a separator.
  EXPECT_EQ(item("COUNT(DISTINCT a__b)").text, "__AGG__COUNTD__a__b");
}

}  // namespace
}  // namespace velkora::sql
