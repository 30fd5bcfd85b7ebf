#include "query/projection.h"

#include <string>

#include <gtest/gtest.h>

namespace velkora::query {
namespace {

using json::Value;

const std::string kA = std::string(1, kAliasEnd);

// The value as compact JSON, or "absent".
std::string show(const std::optional<Value>& v) { return v ? json::to_string(*v) : "absent"; }

const Value& row() {
  static const Value r = Value::parse(R"({
    "name": "ab", "city": "Berlin", "label": "city", "price": 5, "a.b": 1, "a": {"b": 2},
    "meta": {"n": 5, "s": "x", "nul": null, "o": {"b": 1, "a": [1]}, "deep": {"k": "v"}},
    "arr": [{"x": 1}], "geom": {"type": "Point", "coordinates": [1, 2]},
    "__AS__total": 7, "__CASE__x": 9, "__AS__": 6, "": "empty"
  })");
  return r;
}

TEST(ProjectionTest, OutputColumnNames) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"price", "price"},
      {"a.b", "a.b"},
      {alias_form("total", "__AGG__SUM__price"), "total"},
      {"__AGG__SUM__price", "sum"},
      {"__AGG__COUNT__*", "count"},
      {"__AGG__COUNTD__tag", "count"},
      {"__AGG__CountD__tag", "count"},
      {"__AGG__Avg__x", "avg"},
      {"__AGG__MAX", "max"},
      {"__AGG____x", "agg"},
      {"__FUNC__YEAR__created", "__FUNC__YEAR__created"},
      // Argument marks are left out of the name, in member positions only.
      {"__FUNC__YEAR__\x02" "created", "__FUNC__YEAR__created"},
      {"__FUNC__UPPER__\x03" "x", "__FUNC__UPPER__x"},
      {"__FUNC__CONCAT__\x02" "name__\x02" "x", "__FUNC__CONCAT__name__\x02" "x"},
      {"__FUNC__DATE_TRUNC__\x03" "day__\x03" "d", "__FUNC__DATE_TRUNC__\x03" "day__d"},
      {"__FUNC__NOW__", "__FUNC__NOW__"},
      {"__JP_OBJ__data__address__city", "city"},
      {"__JP_TEXT__data__address__city", "city"},
      {"__JP_OBJ__meta", "meta"},
      {"__CASE__{}", "case"},
      {"__ST_AsGeoJSON__geom", "geom"},
      {"__ST_Centroid__geom", "__ST_Centroid__geom"},
      {"__AS__total", "total"},  // no U+0001: everything after the prefix
      {"__AS__x" + kA + "__AS__y" + kA + "price", "x"},
      {"__AS__a" + kA + "b" + kA + "c", "a"},  // the alias ends at its first U+0001
  };
  for (const Case& c : cases) EXPECT_EQ(field_output_key(c.text), c.want) << c.text;
}

TEST(ProjectionTest, SimpleFields) {
  for (const char* simple : {"a.b", "", "a_b", "_id", "x y"}) EXPECT_TRUE(is_simple_field(simple)) << simple;
  for (const char* general : {"a->b", "f(x)", "*", "(", "a)", "x__y", "__FUNC__NOW__", "__AGG__COUNT__*"}) {
    EXPECT_FALSE(is_simple_field(general)) << general;
  }
}

TEST(ProjectionTest, AliasAndAggregateReaders) {
  const std::string sum = alias_form("total", "__AGG__SUM__price");
  EXPECT_EQ(agg_inner(sum), std::optional<std::string_view>("__AGG__SUM__price"));
  EXPECT_EQ(agg_inner("__AGG__COUNT__*"), std::optional<std::string_view>("__AGG__COUNT__*"));
  EXPECT_EQ(agg_inner("__AS__total"), std::nullopt);  // an alias without its end
  EXPECT_EQ(agg_inner("price"), std::nullopt);
  EXPECT_EQ(agg_inner(alias_form("t", "price")), std::nullopt);

  const AggParts parts = split_agg("__AGG__SUM__a__b");
  EXPECT_EQ(parts.name, "SUM");
  EXPECT_EQ(parts.field, "a__b");  // the first "__" only
  EXPECT_EQ(split_agg("__AGG__COUNT").field, "*");

  const std::string aliased = "__AS__x" + kA + "inner";
  auto split = split_alias(aliased);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->alias, "x");
  EXPECT_EQ(split->inner, "inner");
}

TEST(ProjectionTest, FuncFormsSplitBack) {
  EXPECT_EQ(func_form("NOW", {""}), std::optional<std::string>("__FUNC__NOW__"));
  EXPECT_EQ(func_form("UUIDV4", {""}), std::optional<std::string>("__FUNC__UUIDV4__"));
  EXPECT_EQ(func_form("CONCAT", {"_a", "_b_"}), std::optional<std::string>("__FUNC__CONCAT___a___b_"));
  EXPECT_EQ(func_form("CONCAT", {"a__b", "c"}), std::nullopt);
  EXPECT_EQ(func_form("CONCAT", {"a_", "c"}), std::nullopt);
  EXPECT_EQ(func_form("CONCAT", {"a", "__"}), std::nullopt);
}

TEST(ProjectionTest, EvaluatesEveryForm) {
  const std::string case_text =
      R"(__CASE__{"branches":[[{"var":"","field":"price","op":"Gt","val":10},"high"],)"
      R"([{"var":"","field":"missing","op":"Eq","val":null},"no such member"]],"else_val":"low"})";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"name", "\"ab\""},
      {"a.b", "1"},  // the member named a.b, never a path
      {"missing", "absent"},
      {"", "\"empty\""},
      {"__AS__", "6"},
      {"__AS__total", "7"},  // no U+0001: a plain member of the whole name
      {"__AS__x" + kA + "__AS__y" + kA + "price", "5"},
      {alias_form("t", "__JP_OBJ__a__b"), "2"},
      {"__AGG__SUM__price", "absent"},
      {"__AGG__", "absent"},
      {"__JP_TEXT__meta__n", "\"5\""},
      {"__JP_TEXT__meta__s", "\"x\""},
      {"__JP_TEXT__meta__nul", "\"null\""},
      {"__JP_TEXT__meta__o", R"("{\"a\":[1],\"b\":1}")"},
      {"__JP_OBJ__meta__deep", R"({"k":"v"})"},
      {"__JP_OBJ__meta__deep__k", "\"v\""},
      {"__JP_OBJ__meta__missing", "absent"},
      {"__JP_OBJ__arr__0__x", "absent"},  // arrays are not indexed
      {"__JP_TEXT__name__x", "absent"},   // a step into a non-object
      {"__CASE__x", "null"},              // not PlainCase JSON: null, not the member
      {"__CASE__{\"branches\":[]}", "null"},
      {case_text, "\"no such member\""},
      {"__ST_AsGeoJSON__geom", R"("{\"coordinates\":[1,2],\"type\":\"Point\"}")"},
      {"__ST_AsGeoJSON__missing", "absent"},
      {"__FUNC__NOW", "absent"},  // no argument part
      {"__FUNC__", "absent"},
      {"__FUNC__NOSUCH__name", "null"},
      {"__UNKNOWN__name", "absent"},  // no such prefix: a plain member
  };
  for (const Case& c : cases) EXPECT_EQ(show(eval_field_expr(c.text, row())), c.want) << c.text;
  EXPECT_EQ(show(eval_field_expr(case_text, Value::parse(R"({"price":11,"missing":1})"))), "\"high\"");
  EXPECT_EQ(show(eval_field_expr(case_text, Value::parse(R"({"price":1,"missing":1})"))), "\"low\"");
}

// Literal argument positions are never read as member names, and member
// positions are resolved exactly once. These forms carry no argument marks,
// as earlier builds wrote them (logged UPDATEs hold such forms): a member
// position without the member is its own text.
TEST(ProjectionTest, FunctionArgumentsResolveOnce) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      // The row has a member city ("Berlin"): the literal stays the word.
      {"__FUNC__CONCAT__name__city", "\"abcity\""},
      // label holds "city": its value is used, not followed to Berlin.
      {"__FUNC__CONCAT__label__x", "\"cityx\""},
      // A member position without such a member is its own text.
      {"__FUNC__CONCAT__missing__x", "\"missingx\""},
      {"__FUNC__CONCAT__price__x", "\"x\""},  // a number is skipped
      {"__FUNC__concat__name__city", "\"abcity\""},
      {"__FUNC__CONCAT__name__a__city", "\"abacity\""},
      // The row has a member a (an object): the search text stays "a".
      {"__FUNC__REPLACE__name__a__city", "\"cityb\""},
      {"__FUNC__REPLACE__label__city__a", "\"a\""},
      {"__FUNC__REPLACE__name____-", "\"-a-b-\""},
      {"__FUNC__REPLACE__name__a", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(eval_field_expr(c.text, row())), c.want) << c.text;
  // Not an object: no value at all.
  EXPECT_EQ(show(eval_field_expr("__FUNC__CONCAT__a__b", Value::parse("[1]"))), "absent");
}

// A marked name in a member position is the row's member, and null when the
// row lacks it, as a member of the wrong kind gives; a marked literal is its
// text, whatever members the row has.
TEST(ProjectionTest, MarkedFunctionArguments) {
  const std::string m(1, kMemberArg);
  const std::string t(1, kTextArg);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"__FUNC__UPPER__" + m + "name", "\"AB\""},
      {"__FUNC__UPPER__" + m + "missing", "null"},
      {"__FUNC__UPPER__" + m + "price", "null"},
      {"__FUNC__LENGTH__" + m + "missing", "null"},
      {"__FUNC__CONCAT__" + m + "missing__!", "\"!\""},  // as for a number: skipped
      {"__FUNC__CONCAT__" + m + "price__!", "\"!\""},
      {"__FUNC__REPLACE__" + m + "missing__a__b", "null"},
      {"__FUNC__SUBSTRING__" + m + "missing__1_2", "null"},
      {"__FUNC__SUBSTRING__" + m + "city__2_3", "\"erl\""},
      {"__FUNC__YEAR__" + m + "missing", "null"},
      {"__FUNC__YEAR__" + m + "city", "0"},  // a text that is no time
      {"__FUNC__DATE_TRUNC__day__" + m + "missing", "null"},
      {"__FUNC__JSON_ARRAY_LENGTH__" + m + "missing", "null"},
      // Literals: the row's members of those names are not read.
      {"__FUNC__UPPER__" + t + "city", "\"CITY\""},
      {"__FUNC__LENGTH__" + t + "missing", "7"},
      {"__FUNC__CONCAT__" + t + "label__!", "\"label!\""},
      {"__FUNC__YEAR__" + t + "2024-05-01T00:00:00Z", "2024"},
      {"__FUNC__DATE_TRUNC__year__" + t + "2024-05-01T00:00:00Z", "\"2024-01-01T00:00:00+00:00\""},
      {"__FUNC__UPPER__" + t, "\"\""},
      // A mark in a literal position is part of the text.
      {"__FUNC__CONCAT__" + m + "name__" + m + "x", "\"ab\\u0002x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(eval_field_expr(c.text, row())), c.want) << c.text;
}

TEST(ProjectionTest, DecodedOnceEvaluatedPerRow) {
  const FieldExpr plain = FieldExpr::decode(alias_form("n", "name"));
  json::Value scratch;
  EXPECT_EQ(plain.lookup(row(), &scratch), &row()["name"]);  // no copy of the member
  const FieldExpr concat = FieldExpr::decode("__FUNC__CONCAT__name__!");
  for (const char* name : {"x", "y", "z"}) {
    Value r = {{"name", name}};
    EXPECT_EQ(show(concat.eval(r)), "\"" + std::string(name) + "!\"");
  }
}

TEST(ProjectionTest, ConditionFieldsOnlyComputeFunctions) {
  // Condition operands read every non-function text as a member or a path.
  EXPECT_EQ(FieldExpr::decode_condition("__CASE__x").eval(row()), Value(9));
  EXPECT_EQ(FieldExpr::decode_condition("__AS__total").eval(row()), Value(7));
  EXPECT_EQ(FieldExpr::decode_condition("__JP_TEXT__meta__n").eval(row()), Value("5"));
  EXPECT_EQ(FieldExpr::decode_condition("__FUNC__CONCAT__name__x").eval(row()), Value("abx"));

  EXPECT_EQ(show(json_path_get("a.b", row())), "1");
  EXPECT_EQ(show(json_path_get("__JP_OBJ__a__b", row())), "2");
  EXPECT_EQ(show(json_path_get("__JP_TEXT__a__b", row())), "\"2\"");
  EXPECT_EQ(show(json_path_get("__CASE__x", row())), "9");
  EXPECT_EQ(show(json_path_get("name", Value::parse("[1]"))), "absent");
}

}  // namespace
}  // namespace velkora::query
