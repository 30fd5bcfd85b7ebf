// Score expressions (ORDER BY, score items) and the arithmetic of MATCH items.

#include <string>
#include <utility>

#include "sql/grammar.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::MathExpr;
using query::ScoreExpr;

// Recursive descent over a Parser's tokens, building ScoreExpr trees for scores and MathExpr trees
// for MATCH arithmetic. In both grammars the sum level calls the product level, which calls the
// operand level, and a parenthesis leads back to the sum level; call depth gives precedence and
// the loops give left association. Score operands also allow unary minus and function calls, whose
// arguments score_function reads. The Parser's position is the shared state: a level takes the
// tokens it understands and leaves the next one to its caller. A failed step returns its error at
// once without rewinding.
constexpr std::string_view kScoreAtomExpected =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
    "ST_DISTANCE_KM, or parentheses)";

// V is the tree node to build, named by the caller. The field has already been read, so this
// starts at the comma after it and leaves the ")" to score_function.
template <class V>
SqlResult<ScoreExpr> vector_score(Parser& p, std::string field) {
  VK_RETURN_IF_ERROR(p.expect_comma());
  VK_ASSIGN_OR_RETURN(std::vector<float> query, p.parse_f32_array_or_param());
  return ScoreExpr(V{std::move(field), std::move(query)});
}

// The arguments of score function `name` (upper case) up to its ")"; none
// when `name` is no score function.
std::optional<SqlResult<ScoreExpr>> score_function(Parser& p, std::string_view name) {
  enum class F { kBm25, kBm25Norm, kSearch, kCosine, kL2, kDot, kL1, kDistance };
  static constexpr std::pair<std::string_view, F> kFunctions[] = {
      {"BM25", F::kBm25},         {"BM25_NORM", F::kBm25Norm}, {"SEARCH_SCORE", F::kSearch},
      {"VECTOR_COSINE", F::kCosine}, {"VECTOR_L2", F::kL2},    {"VECTOR_DOT", F::kDot},
      {"VECTOR_L1", F::kL1},      {"ST_DISTANCE_KM", F::kDistance},
  };
  const F* f = nullptr;
  for (const auto& [n, id] : kFunctions) {
    // The pointer stays valid after the loop because the table is static and id refers into it.
    if (n == name) f = &id;
  }
  // No token has been read yet, so parse_score_atom can still take the name as a field.
  if (f == nullptr) return std::nullopt;

  // The lambda gives the error macros a SqlResult to return from. A bad argument then comes back
  // as a filled optional holding an error, distinct from the empty one that means no such
  // function.
  auto body = [&]() -> SqlResult<ScoreExpr> {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    ScoreExpr e;
    // SEARCH_SCORE is the one function here without a leading field argument.
    if (*f == F::kSearch) {
      VK_ASSIGN_OR_RETURN(std::string query, p.expect_str());
      e = ScoreExpr::SearchScore{std::move(query)};
    } else {
      VK_ASSIGN_OR_RETURN(std::string field, expect_score_field(p));
      switch (*f) {
        case F::kBm25:
        case F::kBm25Norm: {
          VK_RETURN_IF_ERROR(p.expect_comma());
          VK_ASSIGN_OR_RETURN(std::string query, p.expect_str());
          if (*f == F::kBm25) {
            e = ScoreExpr::Bm25{std::move(field), std::move(query)};
            break;
          }
          // The third argument is optional: BM25_NORM(title, 'x') gets 1.0, BM25_NORM(title, 'x',
          // 2.5) gets 2.5.
          double k = 1.0;
          if (p.eat(TokKind::Comma)) {
            VK_ASSIGN_OR_RETURN(k, p.expect_num());
          }
          e = ScoreExpr::Bm25Norm{std::move(field), std::move(query), k};
          break;
        }
        case F::kCosine: {
          VK_ASSIGN_OR_RETURN(e, vector_score<ScoreExpr::VectorCosine>(p, std::move(field)));
          break;
        }
        case F::kL2: {
          VK_ASSIGN_OR_RETURN(e, vector_score<ScoreExpr::VectorL2>(p, std::move(field)));
          break;
        }
        case F::kDot: {
          VK_ASSIGN_OR_RETURN(e, vector_score<ScoreExpr::VectorDot>(p, std::move(field)));
          break;
        }
        case F::kL1: {
          VK_ASSIGN_OR_RETURN(e, vector_score<ScoreExpr::VectorL1>(p, std::move(field)));
          break;
        }
        default: {  // ST_DISTANCE_KM
          VK_RETURN_IF_ERROR(p.expect_comma());
          VK_ASSIGN_OR_RETURN(auto point, p.parse_point_literal());
          // The node takes the pair's second value before its first; passing them in pair order
          // would exchange the coordinates.
          e = ScoreExpr::StDistance{std::move(field), point.second, point.first};
          break;
        }
      }
    }
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return e;
  };
  return body();
}

// Shared by both grammars: Node is named at the call, while Expr is deduced from the operands.
template <class Node, class Expr>
Expr binary(Expr left, Expr right) {
  return Expr(Node{std::move(left), std::move(right)});
}

}  // namespace

// Folding into left after each operand makes 10 - 4 - 3 become Sub(Sub(10, 4), 3), which is 3;
// recursing on the right would give 9.
SqlResult<ScoreExpr> parse_score_expr(Parser& p) {
  VK_ASSIGN_OR_RETURN(ScoreExpr left, parse_score_mul(p));
  while (p.at(TokKind::Plus) || p.at(TokKind::Dash)) {
    const bool add = p.advance().is(TokKind::Plus);
    VK_ASSIGN_OR_RETURN(ScoreExpr right, parse_score_mul(p));
    left = add ? binary<ScoreExpr::Add>(std::move(left), std::move(right))
               : binary<ScoreExpr::Sub>(std::move(left), std::move(right));
  }
  return left;
}

// Binds tighter than the sum level: in a - b * c the whole product is read as the right operand of
// Sub.
SqlResult<ScoreExpr> parse_score_mul(Parser& p) {
  VK_ASSIGN_OR_RETURN(ScoreExpr left, parse_score_unary(p));
  while (p.at(TokKind::Star) || p.at(TokKind::Slash)) {
    const bool mul = p.advance().is(TokKind::Star);
    VK_ASSIGN_OR_RETURN(ScoreExpr right, parse_score_unary(p));
    left = mul ? binary<ScoreExpr::Mul>(std::move(left), std::move(right))
               : binary<ScoreExpr::Div>(std::move(left), std::move(right));
  }
  return left;
}

// Minus binds tighter than the product, so -x * y is Mul(Neg(x), y), and --x is Neg(Neg(x)). Each
// minus recurses once and so takes a nesting level, held until its operand is read; without it a
// long run of minuses could exhaust the stack.
SqlResult<ScoreExpr> parse_score_unary(Parser& p) {
  if (!p.eat(TokKind::Dash)) return parse_score_atom(p);
  VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
  VK_ASSIGN_OR_RETURN(ScoreExpr operand, parse_score_unary(p));
  return ScoreExpr(ScoreExpr::Neg{std::move(operand)});
}

SqlResult<ScoreExpr> parse_score_atom(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Num:
    case TokKind::Param: {
      VK_ASSIGN_OR_RETURN(double value, p.expect_num());
      return ScoreExpr(ScoreExpr::Lit{value});
    }
    case TokKind::LParen: {
      p.advance();
      // Held while the inner expression is parsed, so the recursion through parse_score_expr
      // counts towards the nesting limit.
      VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
      VK_ASSIGN_OR_RETURN(ScoreExpr inner, parse_score_expr(p));
      VK_RETURN_IF_ERROR(p.expect_rparen());
      return inner;
    }
    case TokKind::Ident: {
      std::string name = p.advance().text;
      // Upper case serves only the lookup; a field keeps its spelling. A function name is never
      // retried as a field: bm25 without "(" returns the error from expect_lparen.
      if (auto f = score_function(p, ascii_upper(name))) return std::move(*f);
      return ScoreExpr(ScoreExpr::Field{p.parse_json_path_tail(std::move(name))});
    }
    default:
      return SqlError::expected(t.debug(), std::string(kScoreAtomExpected));
  }
}

// Drops a qualifier: both title and d.title give "title". One dot is read at most, so a further
// one is left for the caller, which expects a comma.
SqlResult<std::string> expect_score_field(Parser& p) {
  VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  if (!p.eat(TokKind::Dot)) return name;
  return p.expect_ident();
}

// Same left folding as parse_score_expr, but without a unary level: a Dash token where an operand
// should start ends in the error of parse_math_primary.
SqlResult<MathExpr> parse_math_expr(Parser& p) {
  VK_ASSIGN_OR_RETURN(MathExpr left, parse_math_term(p));
  for (;;) {
    const bool add = p.at(TokKind::Plus);
    if (!add && !p.at(TokKind::Dash)) return left;
    p.advance();
    VK_ASSIGN_OR_RETURN(MathExpr right, parse_math_term(p));
    left = add ? binary<MathExpr::Add>(std::move(left), std::move(right))
               : binary<MathExpr::Sub>(std::move(left), std::move(right));
  }
}

SqlResult<MathExpr> parse_math_term(Parser& p) {
  VK_ASSIGN_OR_RETURN(MathExpr left, parse_math_primary(p));
  for (;;) {
    const bool mul = p.at(TokKind::Star);
    if (!mul && !p.at(TokKind::Slash)) return left;
    p.advance();
    VK_ASSIGN_OR_RETURN(MathExpr right, parse_math_primary(p));
    left = mul ? binary<MathExpr::Mul>(std::move(left), std::move(right))
               : binary<MathExpr::Div>(std::move(left), std::move(right));
  }
}

SqlResult<MathExpr> parse_math_primary(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Ident:
    // Keywords are let through because expect_ident reads them as names too, so a variable may be
    // spelled like one.
    case TokKind::Kw: {
      VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
      // A variable without a field is stored with the field "*", so n alone becomes VarField{n,
      // "*"}.
      if (!p.eat(TokKind::Dot)) return MathExpr(MathExpr::VarField{std::move(var), "*"});
      VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
      return MathExpr(MathExpr::VarField{std::move(var), std::move(field)});
    }
    case TokKind::Num:
    case TokKind::Param: {
      VK_ASSIGN_OR_RETURN(double value, p.expect_num());
      return MathExpr(MathExpr::Num{value});
    }
    case TokKind::LParen: {
      p.advance();
      VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
      VK_ASSIGN_OR_RETURN(MathExpr inner, parse_math_expr(p));
      VK_RETURN_IF_ERROR(p.expect_rparen());
      return inner;
    }
    default:
      return SqlError::expected(t.debug(), "number, var.field, or (expr)");
  }
}

}  // namespace velkora::sql
