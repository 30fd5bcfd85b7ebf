/*
 * Checks how query conditions compare JSON values and how steps are evaluated with them. Four
 * relations are kept apart: values_equal for deep equality, cmp_values for a total order that also
 * places absent values, apply for the strict operator test and eval_cmp for the loose one. On top
 * of these, eval_step_on_payload judges a step against a payload, eval_cond does so for a database
 * node, and CondEval reuses one decoded condition over several payloads. MathExpr has separate
 * tests for arithmetic over bound variables.
 */
#include "query/compare.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using json::Value;
using std::weak_ordering;

Value v(const char* text) { return Value::parse(text); }

bool holds_value(const Step& s, const char* payload) { return eval_step_on_payload(s, *json::parse(payload)); }

TEST(ValuesEqualTest, NumbersEqualByValueAtAnyDepth) {
  EXPECT_TRUE(values_equal(v("1"), Value(int64_t{1})));  // unsigned and signed integers
  EXPECT_TRUE(values_equal(v("1"), v("1.0")));
  EXPECT_TRUE(values_equal(v("0.0"), v("-0.0")));
  // -1 and 18446744073709551615 have the same 64 bits; a cast between signed and unsigned would
  // call them equal.
  EXPECT_FALSE(values_equal(v("-1"), Value(uint64_t{18446744073709551615u})));
  EXPECT_TRUE(values_equal(v(R"({"a":[1,{"b":null}]})"), v(R"({"a":[1,{"b":null}]})")));
  EXPECT_TRUE(values_equal(v(R"({"a":[1]})"), v(R"({"a":[1.0]})")));
  EXPECT_TRUE(values_equal(v("[1,2]"), v("[1.0,2.0]")));
  EXPECT_TRUE(values_equal(v(R"([[-0],{"x":3}])"), v(R"([[0.0],{"x":3.0}])")));
  EXPECT_FALSE(values_equal(v("[1,2]"), v("[2,1]")));
  EXPECT_FALSE(values_equal(v(R"({"a":1})"), v(R"({"b":1})")));
  EXPECT_FALSE(values_equal(v("[1,2]"), v("[1]")));
  EXPECT_FALSE(values_equal(v("[1]"), v(R"(["1"])")));
  EXPECT_FALSE(values_equal(v("null"), v("false")));
  EXPECT_FALSE(values_equal(v("0"), v("false")));
  // NaN does not equal itself here, unlike in cmp_values, where two NaNs are equivalent so that
  // the order stays total.
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(values_equal(nan, nan));
}

// Integers beyond 64 bits (held as their digits) are numbers by their float
// value, inside arrays too, and to the comparisons.
TEST(ValuesEqualTest, IntegersBeyond64Bits) {
  auto p = [](const char* text) { return *json::parse(text); };
  // Near 1e29 neighbouring doubles lie 2^44, about 1.8e13, apart, so a last digit of 1 or 0 gives
  // the same float. 1e30 is a different float.
  const Value big = p("100000000000000000000000000001");
  // If the parser had already turned the digits into a double, the cases below would pass without
  // reaching the path for integers held as text, so this is asserted first.
  ASSERT_TRUE(json::is_integer_text(big));
  EXPECT_TRUE(values_equal(big, p("100000000000000000000000000001")));
  EXPECT_TRUE(values_equal(big, p("100000000000000000000000000000")));  // the same float
  EXPECT_TRUE(values_equal(big, p("1e29")));
  EXPECT_FALSE(values_equal(big, p("1e30")));
  EXPECT_TRUE(values_equal(p("-0"), p("0")));
  EXPECT_TRUE(values_equal(p("-0"), p("-0.0")));
  EXPECT_TRUE(values_equal(p("[18446744073709551616]"), p("[18446744073709551616]")));
  EXPECT_TRUE(values_equal(p("[18446744073709551616]"), p("[1.8446744073709552e19]")));
  EXPECT_FALSE(values_equal(p("[18446744073709551616]"), p("[\"18446744073709551616\"]")));
  // The comparisons: by float value, as for every number.
  EXPECT_TRUE(eval_cmp(big, CmpOp::Eq, p("1e29")));
  EXPECT_TRUE(apply(CmpOp::Gt, big, p("99999999999999991611392")));
  EXPECT_TRUE(apply(CmpOp::Lt, p("-10000000000000000000000"), Value(int64_t{-9223372036854775807})));
  // The integers are -(2^63 + 1) and -(2^63 - 1); both round to -2^63 as doubles, so neither is
  // less.
  EXPECT_FALSE(apply(CmpOp::Lt, p("-9223372036854775809"), Value(int64_t{-9223372036854775807})));  // one float
  const Value five = p("5");
  EXPECT_EQ(cmp_values(&big, &five), weak_ordering::greater);
  EXPECT_TRUE(holds_value(Step::WhereGt{"v", 1e28}, R"({"v":100000000000000000000000000001})"));
  EXPECT_TRUE(holds_value(Step::WhereIn{"v", {p("1e29")}}, R"({"v":100000000000000000000000000001})"));
  EXPECT_TRUE(holds_value(Step::WhereIn{"v", {p("[1e29]")}}, R"({"v":[100000000000000000000000000001]})"));
  EXPECT_TRUE(holds_value(Step::WhereEq{"v", p("-0")}, R"({"v":0})"));
}

TEST(CmpValuesTest, Ordering) {
  struct Case {
    const char* a;  // null: absent
    const char* b;
    weak_ordering want;
  };
  // The rows walk up the ranks: absent, null, booleans, numbers, strings, arrays, objects. Rank
  // decides first, so true comes before an empty string. Inside a rank numbers go by value,
  // strings by bytes, and arrays and objects by their compact text, which is why {"a":2} precedes
  // {"b":1}.
  const Case cases[] = {
      {nullptr, "null", weak_ordering::less},
      {"1", nullptr, weak_ordering::greater},
      {nullptr, nullptr, weak_ordering::equivalent},
      {"null", "5", weak_ordering::less},
      {"null", "false", weak_ordering::less},
      {"false", "-1e300", weak_ordering::less},
      {"true", "\"\"", weak_ordering::less},
      {"12", "\"\"", weak_ordering::less},
      {"\"~\"", "[]", weak_ordering::less},
      {"[{}]", "{}", weak_ordering::less},
      {"[1,2]", "[1,2]", weak_ordering::equivalent},
      {"{\"a\":2}", "{\"b\":1}", weak_ordering::less},  // by compact text
      {"{\"b\":1,\"a\":3}", "{\"a\":3,\"b\":1}", weak_ordering::equivalent},
      {"\"10\"", "\"9\"", weak_ordering::less},  // bytewise
      {"\"a\"", "\"ab\"", weak_ordering::less},
      {"\"\\u00e9\"", "\"z\"", weak_ordering::greater},  // bytes compare unsigned
      {"2", "10.5", weak_ordering::less},
      {"-1", "18446744073709551615", weak_ordering::less},
      {"1", "1.0", weak_ordering::equivalent},
      {"true", "false", weak_ordering::greater},
      {"[2]", "[1]", weak_ordering::greater},
      {"[10]", "[9]", weak_ordering::less},  // texts, not values
      {"\"1\"", "1", weak_ordering::greater},
  };
  for (const Case& c : cases) {
    std::optional<Value> a, b;
    if (c.a) a = v(c.a);
    if (c.b) b = v(c.b);
    EXPECT_EQ(cmp_values(a, b), c.want) << (c.a ? c.a : "absent") << " vs " << (c.b ? c.b : "absent");
  }
  // A computed NaN goes after every other number, before strings.
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  const Value one(1.0);
  const Value inf(std::numeric_limits<double>::infinity());
  const Value text("");
  EXPECT_EQ(cmp_values(&nan, &one), weak_ordering::greater);
  EXPECT_EQ(cmp_values(&inf, &nan), weak_ordering::less);
  EXPECT_EQ(cmp_values(&nan, &nan), weak_ordering::equivalent);
  EXPECT_EQ(cmp_values(&nan, &text), weak_ordering::less);
  // Given texts stand for arrays and objects.
  const Value arr = v("[1]");
  const std::string low = "[0]";
  // The left side has no given text and uses its own, [1]; the right side is compared as [0]
  // although both point to the same value. A text passed in therefore has to belong to its value.
  EXPECT_EQ(cmp_values(&arr, &arr, nullptr, &low), weak_ordering::greater);
}

// The order is total: on random values of every kind, it is transitive and
// agrees with sorting by (rank, key) written independently.
TEST(CmpValuesTest, TotalOrderOnRandomValues) {
  std::mt19937 rng(5);
  // The pool holds equal values in two spellings, such as 1 and 1.0 or 0 and -0.0, so that
  // equivalence can be drawn as well. It has no NaN, which the model could not order.
  const char* pool[] = {"null", "true", "false", "0", "-0.0", "1", "1.0", "2.5", "-3", "1e20", "\"\"", "\"a\"",
                        "\"ab\"", "\"b\"", "\"\\u00e9\"", "[]", "[1]", "[1,2]", "[\"a\"]", "{}", "{\"a\":1}",
                        "{\"a\":[]}", "{\"b\":0}"};
  std::vector<std::optional<Value>> values;
  values.emplace_back();  // absent
  for (const char* t : pool) values.emplace_back(v(t));
  // Ranks run from 0 for absent to 7 for objects, with false at 2 and true at 3. Parts that do not
  // matter for a rank are constant, so they cannot decide a comparison. Since tuples compare
  // lexicographically, agreement with the model gives transitivity without trying triples.
  auto model = [](const std::optional<Value>& x) {
    // (rank, number, text) compared lexicographically.
    if (!x) return std::tuple<int, double, std::string>(0, 0.0, "");
    if (x->is_null()) return std::tuple<int, double, std::string>(1, 0.0, "");
    if (x->is_boolean()) return std::tuple<int, double, std::string>(x->get<bool>() ? 3 : 2, 0.0, "");
    if (x->is_number()) return std::tuple<int, double, std::string>(4, x->get<double>(), "");
    if (x->is_string()) return std::tuple<int, double, std::string>(5, 0.0, x->get<std::string>());
    return std::tuple<int, double, std::string>(x->is_array() ? 6 : 7, 0.0, json::to_string(*x));
  };
  for (int i = 0; i < 2000; ++i) {
    const auto& a = values[rng() % values.size()];
    const auto& b = values[rng() % values.size()];
    // The double in the tuple makes this a partial_ordering, a type other than the weak_ordering
    // below, so the signs are compared. Checking both < and > also settles equivalence.
    const auto want = model(a) <=> model(b);
    const weak_ordering got = cmp_values(a, b);
    EXPECT_EQ(got < 0, want < 0) << (a ? json::to_string(*a) : "absent") << " vs " << (b ? json::to_string(*b) : "absent");
    EXPECT_EQ(got > 0, want > 0) << (a ? json::to_string(*a) : "absent") << " vs " << (b ? json::to_string(*b) : "absent");
  }
}

// The same pairs under the strict operator test and the loose comparison.
TEST(CmpOpTest, ApplyAndEvalCmp) {
  struct Case {
    const char* left;
    CmpOp op;
    const char* right;
    bool apply;
    bool eval_cmp;
  };
  // The two results can part where the types differ or the operands are containers: 5 Neq "5" is
  // false for apply and true for eval_cmp, and so is [1] Eq [1.0]. They agree on null: it equals
  // null and differs from the other operands here, yet null Gte null is false. Text is not
  // converted to a number, so "5" Lt 6 is false.
  const Case cases[] = {
      {"null", CmpOp::Eq, "null", true, true},
      {"null", CmpOp::Neq, "null", false, false},
      {"null", CmpOp::Gte, "null", false, false},
      {"null", CmpOp::Neq, "1", true, true},
      {"1", CmpOp::Neq, "null", true, true},
      {"[1]", CmpOp::Neq, "null", true, true},
      {"true", CmpOp::Eq, "true", true, true},
      {"true", CmpOp::Neq, "false", true, true},
      {"true", CmpOp::Gt, "false", false, false},
      {"5", CmpOp::Neq, "\"5\"", false, true},
      {"5", CmpOp::Eq, "\"5\"", false, false},
      {"1", CmpOp::Eq, "1.0", true, true},
      {"[1]", CmpOp::Eq, "[1.0]", false, true},
      {"[1]", CmpOp::Neq, "[1.0]", false, false},
      {"[1]", CmpOp::Eq, "[\"1\"]", false, false},
      {"[1,2]", CmpOp::Eq, "[1,2]", false, true},
      {"[1,2]", CmpOp::Neq, "[1,2]", false, false},
      {"{\"a\":1}", CmpOp::Neq, "{\"a\":2}", false, true},
      {"2", CmpOp::Lt, "10", true, true},
      {"2", CmpOp::Gte, "2.0", true, true},
      {"\"10\"", CmpOp::Lt, "\"9\"", true, true},
      {"\"b\"", CmpOp::Lte, "\"a\"", false, false},
      {"\"5\"", CmpOp::Lt, "6", false, false},
      {"\"Hello\"", CmpOp::ILike, "\"%ell%\"", true, true},
      {"\"Hello\"", CmpOp::ILike, "\"xyz\"", false, false},
      {"5", CmpOp::ILike, "\"5\"", false, false},
      {"\"5\"", CmpOp::ILike, "5", false, false},
  };
  for (const Case& c : cases) {
    const Value l = v(c.left);
    const Value r = v(c.right);
    EXPECT_EQ(apply(c.op, l, r), c.apply) << c.left << " " << cmp_op_name(c.op) << " " << c.right;
    EXPECT_EQ(eval_cmp(l, c.op, r), c.eval_cmp) << c.left << " " << cmp_op_name(c.op) << " " << c.right;
  }
}

bool holds(const Step& s, const char* payload) { return eval_step_on_payload(s, v(payload)); }

// The trailing underscore is needed because not is an operator keyword in C++.
Step not_(Step s) { return Step::WhereNot{std::move(s)}; }

TEST(CondTest, FieldTests) {
  EXPECT_TRUE(holds(Step::WhereEq{"age", v("30")}, R"({"age":30.0})"));  // numeric fallback
  EXPECT_FALSE(holds(Step::WhereEq{"age", v("30")}, R"({"age":"30"})"));
  EXPECT_FALSE(holds(Step::WhereEq{"age", v("30")}, R"({})"));
  EXPECT_TRUE(holds(Step::WhereEq{"tags", v("[1]")}, R"({"tags":[1]})"));
  EXPECT_TRUE(holds(Step::WhereEq{"tags", v("[1]")}, R"({"tags":[1.0]})"));
  EXPECT_FALSE(holds(Step::WhereNeq{"tags", v("[1.0, 2.0]")}, R"({"tags":[1,2]})"));
  EXPECT_TRUE(holds(Step::WhereIn{"tags", {v("[1.0, 2.0]")}}, R"({"tags":[1,2]})"));
  EXPECT_TRUE(holds(Step::ArrayContains{"tags", {v("2.0")}}, R"({"tags":[1,2]})"));
  EXPECT_TRUE(holds(Step::ArrayContains{"tags", {v("[1.0]")}}, R"({"tags":[[1],2]})"));
  EXPECT_FALSE(holds(Step::ArrayContains{"tags", {v("3.0")}}, R"({"tags":[1,2]})"));

  // A missing field counts as different from the value, so WhereNeq holds for it, and NOT WhereEq
  // agrees. NOT inverts the plain result; there is no third, unknown state as in SQL.
  EXPECT_TRUE(holds(Step::WhereNeq{"age", v("1")}, R"({})"));
  EXPECT_TRUE(holds(not_(Step::WhereEq{"age", v("1")}), R"({})"));
  EXPECT_FALSE(holds(not_(Step::WhereNeq{"age", v("1")}), R"({})"));
  EXPECT_FALSE(holds(Step::WhereNeq{"age", v("1")}, R"({"age":1.0})"));
  EXPECT_TRUE(holds(Step::WhereNeq{"age", v("1")}, R"({"age":"1"})"));

  EXPECT_TRUE(holds(Step::WhereGt{"p", 100}, R"({"p":101})"));
  EXPECT_FALSE(holds(Step::WhereGt{"p", 100}, R"({"p":"101"})"));
  EXPECT_FALSE(holds(Step::WhereLt{"p", 100}, R"({})"));
  EXPECT_TRUE(holds(Step::WhereGte{"p", 1}, R"({"p":1})"));
  EXPECT_TRUE(holds(Step::WhereLte{"p", 1}, R"({"p":1})"));
  // Both bounds are included, so the range 1 to 1 still takes 1.
  EXPECT_TRUE(holds(Step::WhereBetween{"x", 1, 1}, R"({"x":1})"));
  EXPECT_FALSE(holds(Step::WhereBetween{"x", 1, 2}, R"({"x":2.5})"));
  EXPECT_FALSE(holds(Step::WhereBetween{"x", 1, 2}, R"({"x":null})"));

  const Step in = Step::WhereIn{"n", {v("1"), v("\"a\"")}};
  EXPECT_TRUE(holds(in, R"({"n":1.0})"));
  EXPECT_TRUE(holds(in, R"({"n":"a"})"));
  EXPECT_FALSE(holds(in, R"({"n":"1"})"));
  EXPECT_FALSE(holds(in, R"({})"));
  EXPECT_FALSE(holds(Step::WhereIn{"n", {}}, R"({"n":1})"));

  // The field must contain every listed element, in any order. An empty list therefore holds for
  // an array, even an empty one, but not for a missing field.
  const Step contains = Step::ArrayContains{"tags", {v("\"a\""), v("\"b\"")}};
  EXPECT_TRUE(holds(contains, R"({"tags":["b","c","a"]})"));
  EXPECT_FALSE(holds(contains, R"({"tags":["b","c"]})"));
  EXPECT_FALSE(holds(contains, R"({"tags":"ab"})"));
  EXPECT_TRUE(holds(Step::ArrayContains{"tags", {}}, R"({"tags":[]})"));
  EXPECT_FALSE(holds(Step::ArrayContains{"tags", {}}, R"({})"));

  // The pattern need not cover the whole text: a%c is found inside xxabyyczz. The last member set
  // to true ignores case.
  EXPECT_TRUE(holds(Step::Like{"s", "a%c", false}, R"({"s":"xxabyyczz"})"));
  EXPECT_FALSE(holds(Step::Like{"s", "A%", false}, R"({"s":"abc"})"));
  EXPECT_TRUE(holds(Step::Like{"s", "A%", true}, R"({"s":"abc"})"));
  EXPECT_FALSE(holds(Step::Like{"s", "1", false}, R"({"s":1})"));

  // The flag chooses the form: false asks for null and true for not null. A missing field counts
  // as null.
  EXPECT_TRUE(holds(Step::WhereIsNull{"x", false}, R"({})"));
  EXPECT_TRUE(holds(Step::WhereIsNull{"x", false}, R"({"x":null})"));
  EXPECT_FALSE(holds(Step::WhereIsNull{"x", true}, R"({"x":null})"));
  EXPECT_TRUE(holds(Step::WhereIsNull{"x", true}, R"({"x":0})"));
}

TEST(CondTest, ComputedAndPathFields) {
  // The OBJ form gives the JSON value 2, the TEXT form the string "2", for the same path from a to
  // b.
  EXPECT_TRUE(holds(Step::WhereEq{"__JP_OBJ__a__b", v("2")}, R"({"a":{"b":2}})"));
  EXPECT_TRUE(holds(Step::WhereEq{"__JP_TEXT__a__b", v("\"2\"")}, R"({"a":{"b":2}})"));
  // name is read from the payload and gives ab, x is no member and stands for itself, so the
  // computed value is abx.
  EXPECT_TRUE(holds(Step::Like{"__FUNC__CONCAT__name__x", "abx", false}, R"({"name":"ab"})"));
  // An aggregate text is a member of a HAVING row.
  EXPECT_TRUE(holds(Step::WhereGt{"__AGG__COUNT__*", 5}, R"({"__AGG__COUNT__*":6})"));
  // A member named exactly a.b wins over the path from a to b, so the value is 1 and not 2.
  EXPECT_TRUE(holds(Step::WhereEq{"a.b", v("1")}, R"({"a.b":1,"a":{"b":2}})"));
}

TEST(CondTest, BooleanStructure) {
  const Step a1 = Step::WhereEq{"a", v("1")};
  const Step b2 = Step::WhereEq{"b", v("2")};
  // Branches are joined by OR and the steps inside one branch by AND. With no branch nothing
  // holds, while a single empty branch has nothing to fail and holds.
  EXPECT_FALSE(holds(Step::WhereOr{{}}, R"({})"));
  EXPECT_TRUE(holds(Step::WhereOr{{{}}}, R"({})"));
  EXPECT_TRUE(holds(not_(Step::WhereOr{{}}), R"({})"));
  const Step either = Step::WhereOr{{{a1, b2}, {b2}}};
  EXPECT_TRUE(holds(either, R"({"a":1,"b":2})"));
  EXPECT_TRUE(holds(either, R"({"b":2})"));
  EXPECT_FALSE(holds(either, R"({"a":1})"));
  EXPECT_TRUE(holds(not_(not_(a1)), R"({"a":1})"));
  EXPECT_FALSE(holds(not_(not_(not_(a1))), R"({"a":1})"));
  // Steps that are no conditions hold here, and are inverted under NOT.
  EXPECT_TRUE(holds(Step::Take{1}, R"({})"));
  EXPECT_FALSE(holds(not_(Step::Take{1}), R"({})"));
}

TEST(CondTest, DatabaseNodes) {
  core::CoreDB db;
  ASSERT_TRUE(db.put("p/1", R"({"age":30,"name":"ann"})").ok());
  const uint64_t id = seahash("p/1");
  // A node whose stored record does not parse.
  const uint64_t bad = seahash("p/bad");
  // The bytes go straight to the payload store and the node entry is made by hand, so the entry
  // points to text that is not JSON; offset and length have to come from the same append.
  const storage::PayloadLoc loc = db.payload_store.append("{not json");
  core::NodeData d;
  d.slug = "p/bad";
  d.payload_offset = loc.offset;
  d.payload_len = loc.length;
  db.nodes.insert_or_assign(bad, std::move(d));
  const uint64_t missing = 12345;

  const Step age = Step::WhereEq{"age", v("30")};
  EXPECT_TRUE(eval_cond(db, id, age));
  const Step either = Step::WhereOr{{{Step::WhereGt{"age", 40}}, {age, Step::Like{"name", "AN%", true}}}};
  EXPECT_TRUE(eval_cond(db, id, either));
  // A record that does not parse and an unknown id act like a payload without fields: equality
  // fails, WhereNeq and the null test hold, and NOT inverts those results.
  for (uint64_t node : {bad, missing}) {
    SCOPED_TRACE(node);
    EXPECT_FALSE(eval_cond(db, node, age));
    EXPECT_TRUE(eval_cond(db, node, not_(age)));
    EXPECT_TRUE(eval_cond(db, node, Step::WhereNeq{"age", v("1")}));
    EXPECT_FALSE(eval_cond(db, node, not_(Step::WhereNeq{"age", v("1")})));
    EXPECT_TRUE(eval_cond(db, node, Step::WhereIsNull{"age", false}));
    EXPECT_FALSE(eval_cond(db, node, Step::WhereIsNull{"age", true}));
    EXPECT_FALSE(eval_cond(db, node, not_(Step::WhereIsNull{"age", false})));
    EXPECT_TRUE(eval_cond(db, node, Step::All{}));
  }

  // One decoded condition over many payloads.
  const Step year = Step::WhereEq{"__FUNC__CONCAT__name__!", v("\"ann!\"")};
  const CondEval cond(year);
  // eval_lazy gets its payload from a callback; the count shows that the callback is run once.
  int loads = 0;
  EXPECT_TRUE(cond.eval_lazy([&]() -> const Value* {
    ++loads;
    // Static, because the returned pointer must stay valid after the lambda returns.
    static const Value p = v(R"({"name":"ann"})");
    return &p;
  }));
  EXPECT_EQ(loads, 1);
  const Value bob = v(R"({"name":"bob"})");
  EXPECT_FALSE(cond.eval(&bob));
  EXPECT_FALSE(cond.eval(nullptr));
}

TEST(MathExprTest, Evaluation) {
  using M = MathExpr;
  const M ax = M::VarField{"a", "x"};
  const M by = M::VarField{"b", "y"};
  VarBindings vars;
  vars["a"] = v(R"({"x":6})");
  vars["b"] = v(R"({"y":0})");
  // A divisor of 0, or of -0.0 below, gives 0.0 and not infinity or NaN.
  EXPECT_EQ(M(M::Div{ax, by}).eval(vars), 0.0);
  vars["b"] = v(R"({"y":-0.0})");
  EXPECT_EQ(M(M::Div{ax, by}).eval(vars), 0.0);
  vars["b"] = v(R"({"y":4})");
  EXPECT_EQ(M(M::Div{ax, by}).eval(vars), 1.5);
  EXPECT_EQ(M(M::Sub{ax, by}).eval(vars), 2.0);
  EXPECT_EQ(M(M::Mul{M::Add{ax, M::Num{1}}, by}).eval(vars), 28.0);
  // A string is not converted to a number: "3" counts as 0, as do a variable bound to an array and
  // one that is not bound.
  vars["a"] = v(R"({"x":"3"})");
  EXPECT_EQ(ax.eval(vars), 0.0);
  vars["a"] = v(R"([1])");
  EXPECT_EQ(ax.eval(vars), 0.0);
  EXPECT_EQ(M(M::VarField{"c", "x"}).eval(vars), 0.0);
  EXPECT_EQ(ax.eval({}), 0.0);
  vars["n"] = Value::parse("{\"z\":1e308}");
  const M big = M::VarField{"n", "z"};
  // Overflow is passed on, unlike division by zero: 1e308 * 1e308 is beyond the range of a double
  // and stays infinity.
  EXPECT_TRUE(std::isinf(M(M::Mul{big, big}).eval(vars)));
}

TEST(MathExprTest, FieldsAndReferences) {
  using M = MathExpr;
  const M ax = M::VarField{"a", "x"};
  const M e = M::Mul{M::Add{ax, M::VarField{"b", "y"}}, ax};
  std::vector<std::pair<std::string, std::string>> fields;
  // Fields are appended from left to right and repeats are kept, so a.x shows up twice; a caller
  // that wants distinct fields has to remove them.
  e.collect_fields(&fields);
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "x"}, {"b", "y"}, {"a", "x"}};
  EXPECT_EQ(fields, want);
  EXPECT_TRUE(e.references_var("b"));
  EXPECT_FALSE(e.references_var("B"));
  EXPECT_FALSE(M(M::Num{1}).references_var("a"));
}

}  // namespace
}  // namespace velkora::query
