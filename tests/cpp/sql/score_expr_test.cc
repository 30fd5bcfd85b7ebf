/*
 * Checks parse_score_expr and parse_math_expr by turning SQL fragments into text and comparing it
 * with expected results. The helpers tokenize a fragment, move the tokens and parameters into a
 * Parser and run one of the two functions on it. Score trees are shown in their own JSON form,
 * math trees in an infix form built here. A tokenizer failure is marked "lex error: " and a parser
 * failure "error: ", so a result also shows which stage refused the text. The statement driver is
 * not involved, so the nesting limit must hold in these parsers themselves.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/grammar.h"
#include "sql/lexer.h"

namespace velkora::sql {
namespace {

using json::Value;
using query::MathExpr;

struct Parsed {
  std::string text;  // the JSON form or the error message
  size_t stop = 0;   // the index of the token the expression stopped at
};

Parsed score(std::string_view sql, std::vector<Value> params = {}) {
  auto toks = tokenize(sql);
  // No Parser exists yet, so stop keeps its default of 0.
  if (!toks.ok()) return {"lex error: " + toks.error().message()};
  Parser p(std::move(toks).value(), std::move(params));
  auto r = parse_score_expr(p);
  // The position is filled in on failure too, but only StopsBeforeTheCallersTokens looks at it.
  return {r.ok() ? r->to_json() : "error: " + r.error().message(), p.pos()};
}

// Arithmetic trees in a bracketed infix form: ((n.age + 1.0) * 2.0).
std::string score_show(const MathExpr& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MathExpr::Num>) {
          return json::to_string(Value(v.value));
        } else if constexpr (std::is_same_v<T, MathExpr::VarField>) {
          return v.var + "." + v.field;
        } else {
          // Indexed by the numeric value of T::kOp, so the characters must stay in the order of
          // those values; otherwise trees would print with the wrong operators.
          constexpr char kOps[] = "+-*/";
          // Every binary node gets its own brackets, which makes the parser's grouping visible: 10
          // - 4 - 3 prints as ((10.0 - 4.0) - 3.0).
          return "(" + score_show(*v.left) + " " + kOps[static_cast<int>(T::kOp)] + " " + score_show(*v.right) + ")";
        }
      },
      e.variant());
}

std::string math(std::string_view sql, std::vector<Value> params = {}) {
  auto toks = tokenize(sql);
  if (!toks.ok()) return "lex error: " + toks.error().message();
  Parser p(std::move(toks).value(), std::move(params));
  auto r = parse_math_expr(p);
  return r.ok() ? score_show(*r) : "error: " + r.error().message();
}

const char* const kBm25Body = R"({"Bm25":{"field":"body","query":"x"}})";

TEST(ScoreExprTest, JsonExample) {
  EXPECT_EQ(score("BM25(title, 'new') + 0.5").text,
            R"({"Add":[{"Bm25":{"field":"title","query":"new"}},{"Lit":0.5}]})");
}

// A minus directly before a digit belongs to the number, so -3 is a literal, while a minus
// followed by a space is an operator: - - 3 gives two Neg nodes. Unary minus binds tighter than *,
// so - x * 2 multiplies the negated field by 2.
TEST(ScoreExprTest, PrecedenceAndAssociativity) {
  struct Case {
    const char* sql;
    std::string want;
  };
  const Case cases[] = {
      {"BM25(body, 'x') * 0.5 + VECTOR_COSINE(emb, [0.5, 0.25])",
       std::string(R"({"Add":[{"Mul":[)") + kBm25Body +
           R"(,{"Lit":0.5}]},{"VectorCosine":{"field":"emb","query":[0.5,0.25]}}]})"},
      {"10 - 4 - 3", R"({"Sub":[{"Sub":[{"Lit":10.0},{"Lit":4.0}]},{"Lit":3.0}]})"},
      {"12 / 3 / 2", R"({"Div":[{"Div":[{"Lit":12.0},{"Lit":3.0}]},{"Lit":2.0}]})"},
      {"1 + 2 * 3", R"({"Add":[{"Lit":1.0},{"Mul":[{"Lit":2.0},{"Lit":3.0}]}]})"},
      {"(1 + 2) * 3", R"({"Mul":[{"Add":[{"Lit":1.0},{"Lit":2.0}]},{"Lit":3.0}]})"},
      {"- - 3", R"({"Neg":{"Neg":{"Lit":3.0}}})"},
      {"-3", R"({"Lit":-3.0})"},
      {"- x * 2", R"({"Mul":[{"Neg":{"Field":"x"}},{"Lit":2.0}]})"},
      {"a - 1", R"({"Sub":[{"Field":"a"},{"Lit":1.0}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.sql).text, c.want) << c.sql;
}

// Function names match in any case, and a table prefix such as t. is dropped from the field.
// BM25_NORM uses k = 1.0 when the third argument is missing. POINT takes the longitude first, so
// POINT(13.4 52.5) becomes lat 52.5 and lon 13.4.
TEST(ScoreExprTest, Functions) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"BM25_NORM(body, 'x')", R"({"Bm25Norm":{"field":"body","query":"x","k":1.0}})"},
      {"bm25_norm(body, 'x', 2)", R"({"Bm25Norm":{"field":"body","query":"x","k":2.0}})"},
      {"Search_Score('q')", R"({"SearchScore":{"query":"q"}})"},
      {"VECTOR_L2(t.emb, [1 2])", R"({"VectorL2":{"field":"emb","query":[1.0,2.0]}})"},
      {"VECTOR_DOT(emb, [1])", R"({"VectorDot":{"field":"emb","query":[1.0]}})"},
      {"VECTOR_L1(emb, [-1])", R"({"VectorL1":{"field":"emb","query":[-1.0]}})"},
      {"ST_DISTANCE_KM(loc, POINT(13.4 52.5))", R"({"StDistance":{"field":"loc","lat":52.5,"lon":13.4}})"},
      {"BM25(t.body, 'x')", kBm25Body},
      {"BM25(count, 'x')", R"({"Bm25":{"field":"count","query":"x"}})"},  // a keyword is a name here
      {"BM25('body', 'x')", kBm25Body},
      {"data->score->>value", R"({"Field":"__JP_TEXT__data__score__value"})"},
      {"data->'a'", R"({"Field":"__JP_OBJ__data__a"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.sql).text, c.want) << c.sql;
}

TEST(ScoreExprTest, Parameters) {
  EXPECT_EQ(score("$1 * $2", {Value(2), Value(0.5)}).text, R"({"Mul":[{"Lit":2.0},{"Lit":0.5}]})");
  EXPECT_EQ(score("VECTOR_COSINE(emb, $1)", {Value::parse("[1, 2]")}).text,
            R"({"VectorCosine":{"field":"emb","query":[1.0,2.0]}})");
  EXPECT_EQ(score("BM25(body, $1)", {Value("q")}).text, R"({"Bm25":{"field":"body","query":"q"}})");
  EXPECT_EQ(score("$1", {Value("x")}).text, "error: parameter $1: expected number");
  EXPECT_EQ(score("$3", {Value(1)}).text, "error: parameter $3 out of range (only 1 parameter(s) provided)");
}

TEST(ScoreExprTest, Errors) {
  // Reported where an operand should start. At the end of the input it closes with got `Eof`,
  // while a missing fixed token, such as the ) after (1, gives the "unexpected end of input" form
  // instead.
  const std::string atom =
      "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
      "ST_DISTANCE_KM, or parentheses)";
  struct Case {
    const char* sql;
    std::string want;
  };
  const Case cases[] = {
      {"bm25", "unexpected end of input, expected ("},
      {"Search_Score + 1", "expected (, got `Plus`"},
      {"count", "expected " + atom + ", got `Kw(Count)`"},
      {"order + 1", "expected " + atom + ", got `Kw(Order)`"},
      {"'body'", "expected " + atom + ", got `Str(\"body\")`"},
      {"", "expected " + atom + ", got `Eof`"},
      {"1 +", "expected " + atom + ", got `Eof`"},
      {"(1", "unexpected end of input, expected )"},
      {"BM25(body, 5)", "expected string literal, got `Num(5.0)`"},
      {"BM25(body 'x')", "expected ,, got `Str(\"x\")`"},
      {"BM25_NORM(body, 'x', 'k')", "expected number, got `Str(\"k\")`"},
      {"VECTOR_COSINE(emb, 1)", "expected [, got `Num(1.0)`"},
      {"ST_DISTANCE_KM(loc, CIRCLE(1 2))", "expected POINT, got `CIRCLE`"},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.sql).text, "error: " + c.want) << c.sql;
}

TEST(ScoreExprTest, StopsBeforeTheCallersTokens) {
  const char* const kTails[] = {"ASC", "DESC", "AS s", ", b", "LIMIT 1", ")"};
  for (const char* tail : kTails) {
    Parsed p = score(std::string("BM25(body, 'x') * 2 ") + tail);
    EXPECT_EQ(p.text, std::string(R"({"Mul":[)") + kBm25Body + R"(,{"Lit":2.0}]})") << tail;
    // The expression is eight tokens, BM25 ( body , 'x' ) * 2, at indexes 0 to 7, so 8 is the
    // first token of the tail. Reading further would swallow a token the caller needs.
    EXPECT_EQ(p.stop, 8u) << tail;
  }
}

TEST(ScoreExprTest, NestingIsBounded) {
  const std::string too_deep =
      "error: invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  EXPECT_EQ(score(std::string(256, '(') + "1" + std::string(256, ')')).text, R"({"Lit":1.0})");
  EXPECT_EQ(score(std::string(257, '(') + "1" + std::string(257, ')')).text, too_deep);
  std::string minus;
  // The space keeps the minus signs apart as separate tokens. They fall under the same limit as
  // parentheses, since an unbounded chain would nest one level per sign.
  for (int i = 0; i < 100000; ++i) minus += "- ";
  EXPECT_EQ(score(minus + "1").text, too_deep);
  // None of these parentheses is closed, yet the depth error must come first, on the way down and
  // before any missing ) is noticed.
  EXPECT_EQ(score(std::string(100000, '(')).text, too_deep);
  EXPECT_EQ(math(std::string(257, '(') + "1" + std::string(257, ')')), too_deep);
  EXPECT_EQ(math(std::string(100000, '(')), too_deep);
}

// A bare name is read as a variable with * as its field, so x prints as x.*. Unlike the score
// grammar, this one takes no unary minus before a name: - n.a is refused at the dash.
TEST(MathExprTest, UsualPrecedenceLeftToRight) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"n.age + 1 * 2", "(n.age + (1.0 * 2.0))"},
      {"2 * 3 + 4", "((2.0 * 3.0) + 4.0)"},
      {"1 - 2 / 4 * 3 + 5", "((1.0 - ((2.0 / 4.0) * 3.0)) + 5.0)"},
      {"10 - 4 - 3", "((10.0 - 4.0) - 3.0)"},
      {"a.x / (b.y - 1)", "(a.x / (b.y - 1.0))"},
      {"x", "x.*"},
      {"count", "count.*"},
      {"n.'quoted name'", "n.quoted name"},
      {"n.order", "n.order"},
      {"$1 - 1", "(5.0 - 1.0)"},
      {"n.a -1", "n.a"},  // -1 is a number token: the expression ends before it
  };
  // The single parameter 5 is passed to all cases, though only the $1 case refers to it.
  for (const Case& c : cases) EXPECT_EQ(math(c.sql, {Value(5)}), c.want) << c.sql;
  const std::string expected = "error: expected number, var.field, or (expr), got ";
  EXPECT_EQ(math("- n.a"), expected + "`Dash`");
  EXPECT_EQ(math("1 - (x"), "error: unexpected end of input, expected )");
  EXPECT_EQ(math("'name'"), expected + "`Str(\"name\")`");
  EXPECT_EQ(math("1 +"), expected + "`Eof`");
  EXPECT_EQ(math("$1", {Value("a")}), "error: parameter $1: expected number");
}

}  // namespace
}  // namespace velkora::sql
