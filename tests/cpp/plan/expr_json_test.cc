/*
 * Pins the JSON text of score expressions, of operator and metric names and of CASE tables, in
 * both directions. Values are written and compared with exact text, then read back and written
 * again, so a change in member order, number form or accepted shape shows up. Score texts go
 * through read_score, which also demands that the text ends after the value, and score_error turns
 * its outcome into a string for the refusal cases. The last test leaves JSON aside and checks that
 * copies of a math expression share no nodes.
 */
#include "plan/expr.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::query {
namespace {

using SE = ScoreExpr;

json::JResult<ScoreExpr> read_score(std::string_view text) {
  json::Cursor c(text);
  VK_ASSIGN_OR_RETURN(ScoreExpr e, ScoreExpr::deserialize(c));
  // Reached only when an expression was read; whatever finish() reports then becomes the result's
  // error.
  VK_RETURN_IF_ERROR(c.finish());
  return e;
}

std::string score_error(std::string_view text) {
  auto r = read_score(text);
  // The marker keeps acceptance apart from a refusal, whose message could otherwise be confused
  // with it.
  return r.ok() ? std::string("<accepted>") : r.error().message;
}

TEST(ScoreExprJson, EveryVariantRoundTrips) {
  struct Case {
    ScoreExpr expr;
    std::string text;
  };
  // The texts also fix the number forms: a whole double keeps ".0" (1 is written 1.0), 0.00001 is
  // written out, and 1e16 takes an exponent. Vector entries are floats and get the shortest text
  // for a float: 0.1f is written 0.1, where the same value as a double would need
  // 0.10000000149011612.
  const Case cases[] = {
      {SE::Lit{2.5}, R"({"Lit":2.5})"},
      {SE::Field{"__JP_OBJ__a"}, R"({"Field":"__JP_OBJ__a"})"},
      {SE::Bm25{"title", "new"}, R"({"Bm25":{"field":"title","query":"new"}})"},
      {SE::Bm25Norm{"body", "q", 1.2}, R"({"Bm25Norm":{"field":"body","query":"q","k":1.2}})"},
      {SE::SearchScore{"fuzzy"}, R"({"SearchScore":{"query":"fuzzy"}})"},
      {SE::VectorCosine{"v", {0.1f, 2.0f}}, R"({"VectorCosine":{"field":"v","query":[0.1,2.0]}})"},
      {SE::VectorL2{"v", {}}, R"({"VectorL2":{"field":"v","query":[]}})"},
      {SE::VectorDot{"v", {-1.5f}}, R"({"VectorDot":{"field":"v","query":[-1.5]}})"},
      {SE::VectorL1{"v", {1e13f}}, R"({"VectorL1":{"field":"v","query":[1e+13]}})"},
      {SE::StDistance{"geo", 52.52, 13.405}, R"({"StDistance":{"field":"geo","lat":52.52,"lon":13.405}})"},
      {SE::Add{SE::Bm25{"title", "new"}, SE::Lit{0.5}}, R"({"Add":[{"Bm25":{"field":"title","query":"new"}},{"Lit":0.5}]})"},
      {SE::Sub{SE::Lit{1}, SE::Field{"a"}}, R"({"Sub":[{"Lit":1.0},{"Field":"a"}]})"},
      {SE::Mul{SE::Lit{1.5}, SE::Bm25{"f", "q"}}, R"({"Mul":[{"Lit":1.5},{"Bm25":{"field":"f","query":"q"}}]})"},
      {SE::Div{SE::Field{"a"}, SE::Neg{SE::Lit{0.00001}}}, R"({"Div":[{"Field":"a"},{"Neg":{"Lit":0.00001}}]})"},
      // A nested Neg is wrapped: Neg{Neg{x}} would copy the inner Neg.
      {SE::Neg{ScoreExpr(SE::Neg{SE::Lit{1e16}})}, R"({"Neg":{"Neg":{"Lit":1e+16}}})"},
  };
  std::set<size_t> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the outermost variant is recorded, so the Neg inside the Div case does not count and
    // Neg needs a case of its own.
    covered.insert(c.expr.index());
    EXPECT_EQ(c.expr.to_json(), c.text);
    auto back = read_score(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back.value() == c.expr);
    EXPECT_EQ(back.value().to_json(), c.text);
  }
  // The cases have 15 different outermost variants. A name added to kNames fails this line until a
  // case for it is added above.
  EXPECT_EQ(covered.size(), SE::kNames.size());
}

TEST(ScoreExprJson, ReaderAccepts) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The reader is wider than the writer: whole numbers for doubles, members in any order, unknown
  // members skipped, records given as arrays by position, and blanks between tokens. Each is
  // written back in the one canonical form.
  const Case cases[] = {
      {R"({"Lit":7})", R"({"Lit":7.0})"},
      {R"({"Bm25":{"query":"q","field":"f"}})", R"({"Bm25":{"field":"f","query":"q"}})"},
      {R"({"Bm25":["f","q"]})", R"({"Bm25":{"field":"f","query":"q"}})"},
      {R"({"Bm25Norm":{"k":1,"query":"q","extra":[1,{}],"field":"f"}})",
       R"({"Bm25Norm":{"field":"f","query":"q","k":1.0}})"},
      {R"({"StDistance":["g",1,-2]})", R"({"StDistance":{"field":"g","lat":1.0,"lon":-2.0}})"},
      {R"( {"Add" : [ {"Lit":1} , {"Lit":2} ] } )", R"({"Add":[{"Lit":1.0},{"Lit":2.0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto back = read_score(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value().to_json(), c.canonical);
  }
}

TEST(ScoreExprJson, ReaderRefuses) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // An empty fragment asks only for a refusal and leaves the wording open.
  const Case cases[] = {
      {R"({"Lit":null})", "invalid type: null"},
      {R"("Lit")", "invalid type: unit variant, expected newtype variant"},
      {R"("Bm25")", "expected struct variant"},
      {R"("Add")", "expected tuple variant"},
      {R"({"Lit":[7]})", "invalid type: sequence"},
      {R"({"Bm25":{"field":"f"}})", "missing field `query`"},
      {R"({"Bm25":"q"})", "expected struct variant ScoreExpr::Bm25"},
      {R"({"Add":[{"Lit":1}]})", "invalid length 1, expected tuple variant ScoreExpr::Add with 2 elements"},
      {R"({"Add":[{"Lit":1},{"Lit":2},{"Lit":3}]})", ""},
      {R"({"Neg":[{"Lit":1}]})", ""},
      {R"({"lit":1})", "unknown variant `lit`"},
      {R"({"Lit":1,"Field":"a"})", ""},
      {R"({"VectorCosine":{"field":"v","query":[1,"x"]}})", "invalid type: string"},
      {R"(3)", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err = score_error(c.text);
    // Needed beside the search below, because an empty fragment is found in any string,
    // "<accepted>" included.
    EXPECT_NE(err, "<accepted>");
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
  }

  // Every record-like and arithmetic variant names itself on a wrong shape.
  for (size_t i = 2; i < SE::kNames.size() - 1; ++i) {
    std::string name(SE::kNames[i]);
    std::string err = score_error("{\"" + name + "\":true}");
    // The loop leaves out the first two names and the last. From index 10 on the variants take two
    // operands as an array, before that named fields. The bounds follow the order of kNames, so a
    // variant inserted there shifts them.
    std::string shape = i >= 10 ? "tuple variant ScoreExpr::" : "struct variant ScoreExpr::";
    EXPECT_NE(err.find("expected " + shape + name), std::string::npos) << err;
  }
}

TEST(ScoreExprJson, NonFiniteIsWrittenNull) {
  const double inf = std::numeric_limits<double>::infinity();
  ScoreExpr e = SE::Add{SE::Lit{inf}, SE::StDistance{"g", std::numeric_limits<double>::quiet_NaN(), 1}};
  // JSON has no text for infinity or NaN, so each becomes null while the finite lon beside them is
  // still written.
  EXPECT_EQ(e.to_json(), R"({"Add":[{"Lit":null},{"StDistance":{"field":"g","lat":null,"lon":1.0}}]})");
  EXPECT_FALSE(e.is_finite());
  // The reader refuses null for a number, so an expression that is not finite does not survive a
  // round trip.
  EXPECT_FALSE(read_score(e.to_json()).ok());
  EXPECT_TRUE(ScoreExpr(SE::Lit{1}).is_finite());
}

TEST(ScoreExprJson, DepthMatchesText) {
  ScoreExpr e = SE::Lit{1};
  // Even i wraps in Mul and odd i in Neg, so i = 9 leaves a Neg outermost. The explicit ScoreExpr
  // gives both arms of the conditional one type, which Neg and Mul alone do not have.
  for (int i = 0; i < 10; ++i) e = (i % 2) ? ScoreExpr(SE::Neg{e}) : ScoreExpr(SE::Mul{e, SE::VectorDot{"v", {1}}});
  // Mul over a VectorDot: 2 + 3; then each Neg adds 1 and each Mul 2.
  EXPECT_EQ(e.json_depth(), 5u + 1u + 2u + 1u + 2u + 1u + 2u + 1u + 2u + 1u);
  EXPECT_EQ(e.to_json().substr(0, 40), R"({"Neg":{"Mul":[{"Neg":{"Mul":[{"Neg":{"M)");
  ScoreExpr copy = e;
  EXPECT_TRUE(copy == e);
  EXPECT_EQ(copy.to_json(), e.to_json());
}

TEST(EnumJson, NamesAndForms) {
  for (size_t i = 0; i < kCmpOpNames.size(); ++i) {
    // The cast relies on the name table following the enum's order from 0 without gaps.
    CmpOp op = static_cast<CmpOp>(i);
    std::string text;
    write_cmp_op(op, &text);
    EXPECT_EQ(text, "\"" + std::string(kCmpOpNames[i]) + "\"");
    // The reader takes the bare name and also an object with the name as its single member and
    // null as the value; the writer gives only the bare name.
    for (const std::string& form : {text, "{" + text + ":null}"}) {
      json::Cursor c(form);
      auto back = read_cmp_op(c);
      ASSERT_TRUE(back.ok()) << form;
      EXPECT_EQ(back.value(), op);
    }
  }
  for (size_t i = 0; i < kVecMetricNames.size(); ++i) {
    VecMetric m = static_cast<VecMetric>(i);
    std::string text;
    write_vec_metric(m, &text);
    EXPECT_EQ(text, "\"" + std::string(kVecMetricNames[i]) + "\"");
    const std::string form = "{" + text + ":null}";
    json::Cursor c(form);
    auto back = read_vec_metric(c);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), m);
  }
  // The order differs from the comparison tokens': Lt before Gt.
  EXPECT_EQ(cmp_op_name(CmpOp::Lt), "Lt");
  EXPECT_EQ(static_cast<int>(CmpOp::Lt), 2);
  EXPECT_EQ(cmp_op_name(CmpOp::ILike), "ILike");

  // Each text must fail in both readers. Letter case counts: "Ilike" is refused although ILike is
  // a name.
  for (const char* bad : {R"("l2")", R"("Ilike")", R"({"L2":1})", R"({"L2":null,"L1":null})", R"(2)"}) {
    json::Cursor c1(bad);
    EXPECT_FALSE(read_vec_metric(c1).ok()) << bad;
    // A second cursor, so that this reader starts at the beginning of the text too.
    json::Cursor c2(bad);
    EXPECT_FALSE(read_cmp_op(c2).ok()) << bad;
  }
}

TEST(PlainCaseJson, WorkedExample) {
  // CASE WHEN age >= 18 THEN 'high' ELSE 'low' END
  PlainCase pc{{{CaseCond{"", "age", CmpOp::Gte, 18.0}, "high"}}, "low"};
  // A branch is written as an array of two, the condition and then its result, and 18.0 keeps its
  // fraction so that it reads back as a double.
  const std::string text =
      R"({"branches":[[{"var":"","field":"age","op":"Gte","val":18.0},"high"]],"else_val":"low"})";
  EXPECT_EQ(pc.serialize(), text);
  auto back = PlainCase::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back.value() == pc);
  EXPECT_EQ(back.value().branches[0].cond.var, "");
  EXPECT_EQ(back.value().serialize(), text);
}

TEST(PlainCaseJson, RoundTrips) {
  // The first case is the smallest table, with no branches and a null else. The second has z
  // before a in an object, which is written with a first.
  const PlainCase cases[] = {
      {{}, nullptr},
      {{{CaseCond{"p", "name", CmpOp::ILike, "a%"}, json::Value::array({1, "x"})},
        {CaseCond{"p", "n", CmpOp::Neq, nullptr}, json::Value::object({{"z", 1}, {"a", true}})}},
       -0.0},
  };
  for (const PlainCase& pc : cases) {
    std::string text = pc.serialize();
    SCOPED_TRACE(text);
    auto back = PlainCase::deserialize(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back.value() == pc);
    // Equality cannot tell -0.0 from 0.0, so only the text shows that the sign was kept.
    EXPECT_EQ(back.value().serialize(), text);
  }
  EXPECT_EQ(cases[0].serialize(), R"({"branches":[],"else_val":null})");
  EXPECT_EQ(cases[1].serialize(),
            R"({"branches":[[{"var":"p","field":"name","op":"ILike","val":"a%"},[1,"x"]],)"
            R"([{"var":"p","field":"n","op":"Neq","val":null},{"a":true,"z":1}]],"else_val":-0.0})");
}

TEST(PlainCaseJson, Reader) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical_or_fragment;
  };
  // The all-array case reads from the outside in as [branches, else_val], the list of branches,
  // [condition, result] and [var, field, op, val]. A null val is accepted but an absent one is
  // refused, and a repeated member is an error while an unknown one is skipped.
  const Case cases[] = {
      {R"({"else_val":null,"branches":[]})", true, R"({"branches":[],"else_val":null})"},
      {R"({"branches":[],"else_val":1}   )", true, R"({"branches":[],"else_val":1})"},
      {"\t{\"branches\":[],\"else_val\":1}\r\n", true, R"({"branches":[],"else_val":1})"},
      {R"([[[["v","f","Gt",10],2]],3])", true,
       R"({"branches":[[{"var":"v","field":"f","op":"Gt","val":10},2]],"else_val":3})"},
      {R"({"branches":[[{"val":null,"op":{"Eq":null},"field":"f","var":"","x":0},1]],"else_val":0,"y":[]})", true,
       R"({"branches":[[{"var":"","field":"f","op":"Eq","val":null},1]],"else_val":0})"},
      {R"({"branches":[]})", false, "missing field `else_val`"},
      {R"({"branches":[[{"var":"","field":"f","op":"Eq"},1]],"else_val":0})", false, "missing field `val`"},
      {R"({"branches":[],"else_val":1,"else_val":2})", false, "duplicate field `else_val`"},
      {R"({"branches":[],"else_val":1} x)", false, "trailing characters"},
      {R"({"branches":[[{"var":"","field":"f","op":"Eq","val":1}]],"else_val":0})", false,
       "invalid length 1, expected a tuple of size 2"},
      {R"({"branches":[[{"var":"","field":"f","op":"eq","val":1},1]],"else_val":0})", false, "unknown variant `eq`"},
      {R"("x")", false, "expected struct PlainCase"},
      {R"({"branches":[["c",1]],"else_val":0})", false, "expected struct CaseCond"},
      {R"({"branches":[[{"var":1,"field":"f","op":"Eq","val":1},1]],"else_val":0})", false, "invalid type: integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = PlainCase::deserialize(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value().serialize() : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r.value().serialize(), c.canonical_or_fragment);
    } else {
      EXPECT_NE(r.error().message.find(c.canonical_or_fragment), std::string::npos) << r.error().message;
    }
  }

  // Nesting: at most 127 levels of arrays and objects.
  auto with_else = [](int levels) {
    // {"branches":[],"else_val": [[...]]}: the object plus `levels` arrays.
    return R"({"branches":[],"else_val":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The outer object counts as a level: 126 arrays make 127 and pass, 127 arrays make 128 and are
  // refused.
  EXPECT_TRUE(PlainCase::deserialize(with_else(126)).ok());
  EXPECT_FALSE(PlainCase::deserialize(with_else(127)).ok());
}

TEST(MathExprTest, CopyAndEquality) {
  MathExpr e = MathExpr::Add{MathExpr::VarField{"a", "*"}, MathExpr::Mul{MathExpr::Num{2}, MathExpr::VarField{"b", "x"}}};
  MathExpr copy = e;
  ASSERT_TRUE(copy == e);
  // Changes a leaf two levels down in the copy. The original must still hold 2 there, which it
  // would not if the copy shared its child nodes.
  copy.get_if<MathExpr::Add>()->right->get_if<MathExpr::Mul>()->left = MathExpr::Num{3};
  EXPECT_FALSE(copy == e);
  EXPECT_EQ(e.get_if<MathExpr::Add>()->right->get_if<MathExpr::Mul>()->left->get_if<MathExpr::Num>()->value, 2.0);
  EXPECT_EQ(e.get_if<MathExpr::Add>()->left->get_if<MathExpr::VarField>()->field, "*");
}

}  // namespace
}  // namespace velkora::query
