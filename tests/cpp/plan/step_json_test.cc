/*
 * Fixes the JSON form of query plans: the exact text serialize_steps writes, the looser forms
 * deserialize_steps takes, and the plans check_steps_loggable turns down because their text would
 * not read back to the same plan. variant_cases is the shared table of steps with their texts; the
 * round-trip test checks it row by row and as one list, and the mutation test damages that list.
 * Nesting is measured in two ways, by steps_json_depth on the plan and by text_depth on the text,
 * and the two must agree.
 */
#include "plan/step.h"

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/seahash.h"

namespace velkora::query {
namespace {

using SE = ScoreExpr;

// Uses EXPECT since the ASSERT macros return without a value and cannot stand in a function that
// returns one. On bad text the test is marked failed and continues with a default Value.
json::Value parse_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// The deepest nesting of arrays and objects in a JSON text.
size_t text_depth(std::string_view text) {
  // The scan assumes well-formed JSON, as it counts brackets without matching their kinds.
  // [{"WhereEq":["x",1]}] goes list, object, array and gives 3, and an empty array still counts as
  // one level.
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string;
      // otherwise brackets later in that string would count as nesting.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

// Gives one string for both outcomes, so a test can print and search it. The marker <accepted>
// stands for a text that was read without error.
std::string read_error(std::string_view text) {
  auto r = deserialize_steps(text);
  return r.ok() ? std::string("<accepted>") : r.error().message;
}

TEST(StepJson, WorkedExample) {
  // SELECT name FROM users WHERE age > 30 AND NOT (status = 'active') ORDER BY age DESC LIMIT 10
  std::vector<Step> plan = {
      Step::Collection{seahash("users")},
      Step::WhereGt{"age", 30},
      Step::WhereNot{Step::WhereEq{"status", "active"}},
      Step::Sort{{{"age", false}}},
      Step::Take{10},
      Step::Select{{"name"}},
  };
  const std::string line =
      R"([{"Collection":566652594672454343},{"WhereGt":["age",30.0]},{"WhereNot":{"WhereEq":["status","active"]}},)"
      R"({"Sort":[["age",false]]},{"Take":10},{"Select":["name"]}])";
  EXPECT_EQ(serialize_steps(plan), line);

  auto back = deserialize_steps(line);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back.value() == plan);
  EXPECT_EQ(serialize_steps(back.value()), line);
  // Two parts of the plan reach 4: list, WhereNot object, WhereEq object and its array, and
  // likewise list, Sort object, array of keys and one key pair.
  EXPECT_EQ(steps_json_depth(plan), 4u);
}

struct VariantCase {
  Step step;
  std::string text;
};

// EveryVariantRoundTrips compares the distinct variants here with Step::kVariants, so a new
// variant needs a row. Texts must be in the writer's own form: the meta row has its object keys
// sorted, so a comes out before b. WhereNeq holds a JSON value and keeps 5, while WhereGt turns 30
// into 30.0. In the last row the literal is split after \x01 because a hex escape takes all
// following hex digits and would swallow the a of age.
std::vector<VariantCase> variant_cases() {
  return {
      {Step::One{1}, R"({"One":1})"},
      {Step::Many{{1, 2, 18446744073709551615ull}}, R"({"Many":[1,2,18446744073709551615]})"},
      {Step::Collection{seahash("users")}, R"({"Collection":566652594672454343})"},
      {Step::All{}, R"("All")"},
      {Step::Forward{7}, R"({"Forward":7})"},
      {Step::Backward{8}, R"({"Backward":8})"},
      {Step::Hops{4294967295u}, R"({"Hops":4294967295})"},
      {Step::HopsTyped{7, 1, 3}, R"({"HopsTyped":{"type_hash":7,"min_depth":1,"max_depth":3}})"},
      {Step::Leaves{}, R"("Leaves")"},
      {Step::Roots{}, R"("Roots")"},
      {Step::WhereEq{"status", "active"}, R"({"WhereEq":["status","active"]})"},
      {Step::WhereEq{"meta", parse_value(R"({"b":1,"a":[1.5,null,true,-3]})")},
       R"({"WhereEq":["meta",{"a":[1.5,null,true,-3],"b":1}]})"},
      {Step::WhereNeq{"n", 5}, R"({"WhereNeq":["n",5]})"},
      {Step::WhereGt{"age", 30}, R"({"WhereGt":["age",30.0]})"},
      {Step::WhereLt{"age", -2.5}, R"({"WhereLt":["age",-2.5]})"},
      {Step::WhereGte{"x", 0}, R"({"WhereGte":["x",0.0]})"},
      {Step::WhereLte{"x", 1e16}, R"({"WhereLte":["x",1e+16]})"},
      {Step::WhereBetween{"x", 1, 2.5}, R"({"WhereBetween":["x",1.0,2.5]})"},
      {Step::WhereIn{"c", {"a", 1, nullptr}}, R"({"WhereIn":["c",["a",1,null]]})"},
      {Step::ArrayContains{"tags", {"x", "y"}}, R"({"ArrayContains":["tags",["x","y"]]})"},
      {Step::Like{"name", "A%", true}, R"({"Like":["name","A%",true]})"},
      {Step::StDWithin{52.5, 13.4, 10}, R"({"StDWithin":[52.5,13.4,10.0]})"},
      {Step::StContainsPoint{1, 2}, R"({"StContainsPoint":[1.0,2.0]})"},
      {Step::StWithin{{{0, 0}, {0, 1}, {1, 1}}}, R"({"StWithin":[[0.0,0.0],[0.0,1.0],[1.0,1.0]]})"},
      {Step::StContains{{{1.5, 2.5}}}, R"({"StContains":[[1.5,2.5]]})"},
      {Step::StIntersects{}, R"({"StIntersects":[]})"},
      {Step::StDistance{"geo", 1, 2, 3}, R"({"StDistance":["geo",1.0,2.0,3.0]})"},
      {Step::StLength{"route", 12.5}, R"({"StLength":["route",12.5]})"},
      {Step::StArea{"area", 0.25}, R"({"StArea":["area",0.25]})"},
      {Step::VectorNear{"emb", {0.1f, -1.0f, 1e-7f}, 5},
       R"({"VectorNear":{"field":"emb","query":[0.1,-1.0,1e-7],"k":5}})"},
      {Step::SearchFilter{"new york"}, R"({"SearchFilter":"new york"})"},
      {Step::Bm25Filter{"title", "new", 0.5}, R"({"Bm25Filter":["title","new",0.5]})"},
      {Step::ScoreProject{{{SE::Add{SE::Bm25{"title", "new"}, SE::Lit{0.5}}, "s"}, {SE::Field{"rank"}, "r"}}},
       R"({"ScoreProject":[[{"Add":[{"Bm25":{"field":"title","query":"new"}},{"Lit":0.5}]},"s"],)"
       R"([{"Field":"rank"},"r"]]})"},
      {Step::WhereIsNull{"x", true}, R"({"WhereIsNull":["x",true]})"},
      {Step::WhereNot{Step::WhereEq{"status", "active"}}, R"({"WhereNot":{"WhereEq":["status","active"]}})"},
      {Step::WhereNot{Step::Leaves{}}, R"({"WhereNot":"Leaves"})"},
      {Step::WhereOr{{{Step::WhereEq{"a", 1}}, {Step::WhereGt{"b", 2}, Step::Leaves{}}}},
       R"({"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereGt":["b",2.0]},"Leaves"]]})"},
      {Step::Intersect{{Step::Collection{5}, Step::WhereGt{"a", 1}}},
       R"({"Intersect":[{"Collection":5},{"WhereGt":["a",1.0]}]})"},
      {Step::Union{{Step::All{}}}, R"({"Union":["All"]})"},
      {Step::Subtract{}, R"({"Subtract":[]})"},
      {Step::GroupBy{{"a", "b"}}, R"({"GroupBy":["a","b"]})"},
      {Step::Having{{Step::WhereGte{"cnt", 2}}}, R"({"Having":[{"WhereGte":["cnt",2.0]}]})"},
      {Step::Distinct{}, R"("Distinct")"},
      {Step::Sort{{{"age", false}, {"name", true}}}, R"({"Sort":[["age",false],["name",true]]})"},
      {Step::SortByVector{"emb", {1.0f, 0.5f}, VecMetric::L2},
       R"({"SortByVector":{"field":"emb","query":[1.0,0.5],"metric":"L2"}})"},
      {Step::SortByExpr{SE::Neg{SE::Field{"score"}}, false},
       R"({"SortByExpr":{"expr":{"Neg":{"Field":"score"}},"ascending":false}})"},
      {Step::Skip{20}, R"({"Skip":20})"},
      {Step::Take{10}, R"({"Take":10})"},
      {Step::Select{{"name", "__AS__n\x01" "age"}}, R"({"Select":["name","__AS__n\u0001age"]})"},
  };
}

TEST(StepJson, EveryVariantRoundTrips) {
  std::set<size_t> covered;
  for (const VariantCase& vc : variant_cases()) {
    SCOPED_TRACE(vc.text);
    // Several rows share a variant, such as the two WhereEq rows, so a set of indexes is kept
    // instead of counting rows.
    covered.insert(vc.step.index());
    EXPECT_EQ(vc.step.to_json(), vc.text);

    // The reader takes a whole plan, so the single step is wrapped in a list; this also adds the
    // one level that both depth counts include.
    std::string list = "[" + vc.text + "]";
    auto back = deserialize_steps(list);
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_EQ(back.value().size(), 1u);
    EXPECT_TRUE(back.value()[0] == vc.step);
    EXPECT_EQ(back.value()[0].name(), vc.step.name());
    EXPECT_EQ(serialize_steps(back.value()), list);

    // The depth computed from the plan is that of the written text.
    EXPECT_EQ(steps_json_depth(back.value()), text_depth(list));
  }
  EXPECT_EQ(covered.size(), Step::kVariants);

  // All variants in one list.
  std::vector<Step> all;
  for (const VariantCase& vc : variant_cases()) all.push_back(vc.step);
  std::string text = serialize_steps(all);
  auto back = deserialize_steps(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back.value() == all);
  EXPECT_TRUE(check_steps_loggable(all).ok());
}

TEST(StepJson, EmptyList) {
  EXPECT_EQ(serialize_steps(std::vector<Step>{}), "[]");
  auto back = deserialize_steps("[]");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value().empty());
}

// Nested steps and expressions sit behind pointers or vectors. If a copy shared them, an edit
// through the copy would change the original as well, so the edits below reach under the top-level
// step.
TEST(StepJson, CopyIsDeep) {
  std::vector<Step> plan = {
      Step::WhereNot{Step::WhereEq{"a", "x"}},
      Step::WhereOr{{{Step::WhereGt{"b", 1}}}},
      Step::SortByExpr{SE::Add{SE::Lit{1}, SE::Field{"f"}}, true},
  };
  std::vector<Step> copy = plan;
  ASSERT_TRUE(copy == plan);

  copy[0].get_if<Step::WhereNot>()->step->get_if<Step::WhereEq>()->value = "y";
  copy[1].get_if<Step::WhereOr>()->branches[0][0] = Step::Leaves{};
  *copy[2].get_if<Step::SortByExpr>()->expr.get_if<SE::Add>()->left = SE::Lit{2};
  EXPECT_FALSE(copy[0] == plan[0]);
  EXPECT_FALSE(copy[1] == plan[1]);
  EXPECT_FALSE(copy[2] == plan[2]);
  EXPECT_EQ(serialize_steps(plan),
            R"([{"WhereNot":{"WhereEq":["a","x"]}},{"WhereOr":[[{"WhereGt":["b",1.0]}]]},)"
            R"({"SortByExpr":{"expr":{"Add":[{"Lit":1.0},{"Field":"f"}]},"ascending":true}}])");
}

// Doubles are written with just enough digits to read back to the same value. The rows bracket the
// switch to exponent form: 1e15 is written out and 1e16 is not, 0.00001 is written out and 1e-6 is
// not.
TEST(StepJson, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1e16, "1e+16"},  {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},               {0.0, "0.0"},         {12.5, "12.5"},   {1e-6, "1e-6"},
      {123456789012345680.0, "1.2345678901234568e+17"},   {0.1, "0.1"},     {-30, "-30.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Step> plan = {Step::WhereGt{"x", c.value}};
    std::string text = serialize_steps(plan);
    EXPECT_EQ(text, std::string(R"([{"WhereGt":["x",)") + c.text + "]}]");
    auto back = deserialize_steps(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    double got = back.value()[0].get_if<Step::WhereGt>()->value;
    EXPECT_EQ(got, c.value);
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
  }

  // Vector components are written as 32-bit floats.
  struct F32Case {
    float value;
    const char* text;
  };
  // The switch points differ from those for doubles: 0.000001f is written out where 1e-6 is not,
  // and 1e13f takes an exponent where 1e15 does not. 0.1f comes out as 0.1; widened to a double
  // first it would show the digits 0.10000000149011612.
  const F32Case f32_cases[] = {{0.1f, "0.1"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1e13f, "1e+13"},
                               {3.0f, "3.0"}, {-0.0f, "-0.0"}};
  for (const F32Case& c : f32_cases) {
    SCOPED_TRACE(c.text);
    std::vector<Step> plan = {Step::VectorNear{"v", {c.value}, 1}};
    std::string text = serialize_steps(plan);
    EXPECT_EQ(text, std::string(R"([{"VectorNear":{"field":"v","query":[)") + c.text + R"(],"k":1}}])");
    auto back = deserialize_steps(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back.value() == plan);
  }
}

// canonical is what the writer gives for the plan read from text, so a row shows both that the
// form is taken and what it means. Variants without data may come as a name or as an object with
// null. Struct variants may come as objects with reordered or unknown keys, or as arrays in field
// order: [7,1,3] is type_hash 7, min_depth 1, max_depth 3. Integers are taken for floats, so 30
// reads as 30.0.
TEST(StepJson, ReaderAccepts) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {R"(["All",{"All":null},{"Distinct":null}])", R"(["All","All","Distinct"])"},
      {R"([{"HopsTyped":{"max_depth":3,"type_hash":7,"min_depth":1,"note":"x"}}])",
       R"([{"HopsTyped":{"type_hash":7,"min_depth":1,"max_depth":3}}])"},
      {R"([{"HopsTyped":[7,1,3]}])", R"([{"HopsTyped":{"type_hash":7,"min_depth":1,"max_depth":3}}])"},
      {R"([{"WhereGt":["age",30]}])", R"([{"WhereGt":["age",30.0]}])"},
      {R"([{"WhereBetween":["x",-1,1e2]}])", R"([{"WhereBetween":["x",-1.0,100.0]}])"},
      {R"([{"One":18446744073709551615}])", R"([{"One":18446744073709551615}])"},
      {" \t\n[ {\"Take\" : 10} , \"Roots\" ]\r\n ", R"([{"Take":10},"Roots"])"},
      {R"([{"VectorNear":["f",[0.1,2],3]}])", R"([{"VectorNear":{"field":"f","query":[0.1,2.0],"k":3}}])"},
      {R"([{"VectorNear":{"k":3,"query":[0.10000000000000001],"field":"f"}}])",
       R"([{"VectorNear":{"field":"f","query":[0.1],"k":3}}])"},
      {R"([{"SortByVector":{"metric":{"L2":null},"query":[],"field":"f"}}])",
       R"([{"SortByVector":{"field":"f","query":[],"metric":"L2"}}])"},
      {R"([{"SortByVector":["f",[1],"Dot"]}])", R"([{"SortByVector":{"field":"f","query":[1.0],"metric":"Dot"}}])"},
      {R"([{"SortByExpr":{"ascending":true,"expr":{"Bm25":["f","q"]}}}])",
       R"([{"SortByExpr":{"expr":{"Bm25":{"field":"f","query":"q"}},"ascending":true}}])"},
      {R"([{"WhereEq":["x",{"b":1,"a":2}]}])", R"([{"WhereEq":["x",{"a":2,"b":1}]}])"},
      {R"([{"WhereEq":["x",1.0]}])", R"([{"WhereEq":["x",1.0]}])"},
      {R"([{"WhereNeq":["x",-7]}])", R"([{"WhereNeq":["x",-7]}])"},
      {R"([{"Select":["caf\u00e9","a\/b"]}])", "[{\"Select\":[\"caf\xc3\xa9\",\"a/b\"]}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto back = deserialize_steps(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(serialize_steps(back.value()), c.canonical);
  }
}

TEST(StepJson, ReaderRefuses) {
  struct Case {
    const char* text;
    const char* fragment;  // part of the error message
  };
  // Numbers just past a limit are refused and not wrapped: 4294967296 is 2^32 and does not fit the
  // 32-bit depths, and 18446744073709551616 is 2^64. Tuple variants insist on an array, so WhereGt
  // refuses the object form that struct variants accept. Duplicate and missing fields, too few or
  // too many elements, and text after the list are errors as well.
  const Case cases[] = {
      {R"([{"All":0}])", "invalid type: integer `0`, expected unit"},
      {R"(["One"])", "invalid type: unit variant, expected newtype variant"},
      {R"(["WhereGt"])", "expected tuple variant"},
      {R"(["HopsTyped"])", "expected struct variant"},
      {R"(["all"])", "unknown variant `all`, expected one of `One`, `Many`"},
      {R"([{"Take":10,"Skip":2}])", ""},
      {R"([{"One":1,"Take":2}])", ""},
      {R"([{}])", ""},
      {R"([5])", "expected value"},
      {R"([{"HopsTyped":{"type_hash":7,"min_depth":1}}])", "missing field `max_depth`"},
      {R"([{"HopsTyped":{"type_hash":7,"min_depth":1,"min_depth":2,"max_depth":3}}])",
       "duplicate field `min_depth`"},
      {R"([{"HopsTyped":[7,1]}])", "invalid length 2, expected struct variant Step::HopsTyped with 3 elements"},
      {R"([{"HopsTyped":[7,1,3,4]}])", ""},
      {R"([{"HopsTyped":{"type_hash":7,"min_depth":1,"max_depth":4294967296}}])", "4294967296"},
      {R"([{"WhereGt":["age"]}])", "invalid length 1, expected tuple variant Step::WhereGt with 2 elements"},
      {R"([{"WhereGt":["age",30,1]}])", ""},
      {R"([{"WhereGt":["age",null]}])", "invalid type: null"},
      {R"([{"WhereGt":["age","30"]}])", "invalid type: string"},
      {R"([{"WhereGt":{"field":"age","value":30}}])", "tuple variant Step::WhereGt"},
      {R"([{"One":1.0}])", "invalid type: floating point"},
      {R"([{"One":-1}])", "-1"},
      {R"([{"One":18446744073709551616}])", ""},
      {R"([{"Hops":4294967296}])", "4294967296"},
      {R"([{"Many":[1,-2]}])", "-2"},
      {R"([{"Like":["f","p","yes"]}])", "invalid type: string"},
      {R"([{"Sort":[["age",false,1]]}])", ""},
      {R"([{"Sort":[["age"]]}])", "invalid length 1, expected a tuple of size 2"},
      {R"([{"StWithin":[[1.0]]}])", "invalid length 1, expected a tuple of size 2"},
      {R"([{"StWithin":[1.0,2.0]}])", "invalid type"},
      {R"([{"WhereNot":["All"]}])", ""},
      {R"([{"WhereOr":["All"]}])", "invalid type"},
      {R"([{"ScoreProject":[[{"Lit":null},"a"]]}])", "invalid type: null"},
      {R"([{"ScoreProject":[[{"Lit":1},"a","b"]]}])", ""},
      {R"([{"SortByVector":{"field":"f","query":[1],"metric":"l2"}}])", "unknown variant `l2`"},
      {R"([{"VectorNear":{"field":"f","query":[null],"k":1}}])", "invalid type: null"},
      {R"([{"Take":10}])" " x", "trailing characters"},
      {R"([{"Take":10},])", ""},
      {R"([{"Take":10})", ""},
      {R"({"Take":10})", "invalid type"},
      {"", ""},
      {R"([] [])", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err = read_error(c.text);
    // An empty fragment is found at position 0 of every string, even in the marker <accepted>, so
    // for those rows this check alone proves the refusal.
    EXPECT_NE(err, "<accepted>");
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
  }
}

// Every tuple and struct variant names itself when its payload has the wrong
// shape.
TEST(StepJson, ShapeErrorsNameTheVariant) {
  const char* tuples[] = {"WhereEq",   "WhereNeq",   "WhereGt",         "WhereLt",    "WhereGte",
                          "WhereLte",  "WhereBetween", "WhereIn",       "ArrayContains", "Like",
                          "StDWithin", "StContainsPoint", "StDistance", "StLength",   "StArea",
                          "Bm25Filter", "WhereIsNull"};
  for (const char* name : tuples) {
    // true is neither an array nor an object, so the payload fails before its fields are looked at
    // and the error has to name the expected shape.
    std::string err = read_error(std::string("[{\"") + name + "\":true}]");
    EXPECT_NE(err.find(std::string("expected tuple variant Step::") + name), std::string::npos) << err;
  }
  const char* structs[] = {"HopsTyped", "VectorNear", "SortByVector", "SortByExpr"};
  for (const char* name : structs) {
    std::string err = read_error(std::string("[{\"") + name + "\":true}]");
    EXPECT_NE(err.find(std::string("expected struct variant Step::") + name), std::string::npos) << err;
  }
}

TEST(StepJson, NestingLimit) {
  // [ {WhereNot: ... {WhereEq:[ ]} ... } ]: the list, n WhereNot objects,
  // the WhereEq object and its array.
  auto text_with = [](int nots) {
    // For nots = 1 this gives [{"WhereNot":{"WhereEq":["x",1]}}]; the depth is nots + 3.
    std::string t = "[";
    for (int i = 0; i < nots; ++i) t += R"({"WhereNot":)";
    t += R"({"WhereEq":["x",1]})";
    t += std::string(nots, '}');
    return t + "]";
  };
  auto plan_with = [](int nots) {
    Step s = Step::WhereEq{"x", 1};
    for (int i = 0; i < nots; ++i) s = Step::WhereNot{std::move(s)};
    return std::vector<Step>{std::move(s)};
  };

  // 124 + 3 = 127 levels is the deepest text the reader takes, and check_steps_loggable draws its
  // line at the same depth. If the two limits drifted apart, a plan could be logged that cannot be
  // read back.
  auto at_limit = deserialize_steps(text_with(124));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  EXPECT_EQ(steps_json_depth(at_limit.value()), 127u);
  EXPECT_TRUE(at_limit.value() == plan_with(124));
  EXPECT_TRUE(check_steps_loggable(plan_with(124)).ok());

  EXPECT_FALSE(deserialize_steps(text_with(125)).ok());
  // The writer does not apply the depth limit: at 128 levels it still gives the full text. Callers
  // that need to read the text again depend on check_steps_loggable for the refusal.
  std::vector<Step> too_deep = plan_with(125);
  EXPECT_EQ(steps_json_depth(too_deep), 128u);
  EXPECT_EQ(serialize_steps(too_deep), text_with(125));
  auto st = check_steps_loggable(too_deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), sql::SqlError::Kind::InvalidValue);

  // Far deeper input fails cleanly too.
  EXPECT_FALSE(deserialize_steps(text_with(100000)).ok());

  // Depth inside a JSON value counts as well.
  json::Value deep = json::Value::array();
  // The empty array is one level and the loop adds 125, which makes 126. List, step object and
  // WhereEq array bring the text to 129, past the limit without a single nested step.
  for (int i = 0; i < 125; ++i) deep = json::Value::array({deep});
  std::vector<Step> deep_value = {Step::WhereEq{"x", deep}};
  EXPECT_EQ(steps_json_depth(deep_value), text_depth(serialize_steps(deep_value)));
  EXPECT_GT(steps_json_depth(deep_value), 127u);
  EXPECT_FALSE(check_steps_loggable(deep_value).ok());
  EXPECT_FALSE(deserialize_steps(serialize_steps(deep_value)).ok());
}

TEST(StepJson, NonFiniteFloatsDoNotReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Step step;
    const char* text;
  };
  // JSON has no NaN or infinity, so the writer puts null in their place. For a float field the
  // reader refuses null, which means such a plan would be written without complaint and then lost
  // on reading; check_steps_loggable has to catch it beforehand. The last rows show that the
  // search for such floats reaches vectors, expressions and nested steps.
  const Case cases[] = {
      {Step::WhereGt{"x", nan}, R"([{"WhereGt":["x",null]}])"},
      {Step::WhereBetween{"x", -inf, 1}, R"([{"WhereBetween":["x",null,1.0]}])"},
      {Step::VectorNear{"v", {std::numeric_limits<float>::infinity()}, 1},
       R"([{"VectorNear":{"field":"v","query":[null],"k":1}}])"},
      {Step::SortByExpr{SE::Lit{inf}, true}, R"([{"SortByExpr":{"expr":{"Lit":null},"ascending":true}}])"},
      {Step::WhereNot{Step::StLength{"r", nan}}, R"([{"WhereNot":{"StLength":["r",null]}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Step> plan = {c.step};
    EXPECT_EQ(serialize_steps(plan), c.text);
    EXPECT_FALSE(deserialize_steps(c.text).ok());
    auto st = check_steps_loggable(plan);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), sql::SqlError::Kind::InvalidValue);
  }
  // A NaN inside a JSON value reads back as null, a different condition.
  std::vector<Step> plan = {Step::WhereEq{"x", json::Value(nan)}};
  // Here the text itself would be accepted, since null is a valid operand of WhereEq, so the
  // refusal has to come from the check on the plan.
  EXPECT_EQ(serialize_steps(plan), R"([{"WhereEq":["x",null]}])");
  EXPECT_FALSE(check_steps_loggable(plan).ok());
}

TEST(StepJson, TextsWithEscapesReadBackByteForByte) {
  const std::string case_item =
      R"(__CASE__{"branches":[[{"var":"","field":"age","op":"Gte","val":18.0},"high"]],"else_val":"low"})";
  // The zero byte is appended as a char because a string built from one literal would end at it.
  // Getting end back after it shows that the zero byte does not cut the string short.
  const std::string odd = std::string("tab\there\nnl \\ \"q\" \x01\x1f caf\xc3\xa9 ") + '\0' + "end";
  std::vector<Step> plan = {Step::Select{{case_item, odd}}, Step::Like{odd, "%\\%", false}};
  std::string text = serialize_steps(plan);
  EXPECT_NE(text.find(R"(tab\there\nnl \\ \"q\" \u0001\u001f caf)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u0000end)"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = deserialize_steps(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value()[0].get_if<Step::Select>()->items[0], case_item);
  EXPECT_EQ(back.value()[0].get_if<Step::Select>()->items[1], odd);
  EXPECT_TRUE(back.value() == plan);
}

// Damaged texts (as from a damaged log) never crash the reader, and whatever
// it accepts writes and reads back unchanged.
TEST(StepJson, MutatedTextsAreReadSafely) {
  std::vector<Step> all;
  for (const VariantCase& vc : variant_cases()) all.push_back(vc.step);
  const std::string base = serialize_steps(all);
  // Characters with a meaning in JSON, the letters of its literals and a control byte tend to keep
  // a damaged text close to valid, so it gets past the first checks.
  const std::string alphabet = "[]{}\",:0123456789.-+eEnulltruefalse \\u\x01";
  // The fixed seed makes a failure repeatable, and mt19937 gives the same sequence on each
  // platform.
  std::mt19937 rng(301);
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // A resize to 0 can empty the text, and the modulo by text.size() would then divide by zero,
    // so the loop ends early.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t pos = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          text.erase(pos, 1 + rng() % 8);
          break;
        default:
          text.resize(pos);
          break;
      }
    }
    auto r = deserialize_steps(text);
    if (!r.ok()) continue;
    ++accepted;
    // The mutated text may hold spaces or other accepted forms, so the comparison starts from the
    // rewritten text: one write must reach the stable form, and a second must repeat it.
    std::string again = serialize_steps(r.value());
    auto r2 = deserialize_steps(again);
    ASSERT_TRUE(r2.ok()) << text;
    EXPECT_TRUE(r2.value() == r.value()) << text;
    EXPECT_EQ(serialize_steps(r2.value()), again);
  }
  // Without an accepted text the checks above would not have run, and the test would pass without
  // proving the second half of its claim.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace velkora::query
