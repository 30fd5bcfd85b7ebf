// What a graph statement returns: RETURN items with their aliases, WITH
// outputs and their arithmetic, and ORDER BY.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/grammar.h"
#include "sql/match_grammar.h"
#include "sql/output_names.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::MatchAggReturn;
using query::WithExpr;
using query::WithOutExpr;

// Recursive descent over the parser's tokens turns the output side of a graph statement into query
// trees: RETURN items, WITH outputs and an ordering. A RETURN item is chosen by its first token,
// and its name comes from AS or is derived from the finished tree. WITH arithmetic goes down from
// sum to term to primary, and comes back to the sum level through parentheses. Both list parsers
// keep one OutputNames for the whole list, through which items that take default names are kept
// apart. The first error ends a parse, and the tokens read by then stay consumed.
constexpr std::string_view kReturnItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, "
    "JSON_ARRAY_LENGTH)";

// Spelled in upper case because parse_match_order upper-cases the word after BY before it searches
// here; a lower-case entry would never match.
constexpr std::string_view kScoreOrderFunctions[] = {"BM25",       "BM25_NORM",    "VECTOR_L2",     "VECTOR_L1",
                                                     "VECTOR_DOT", "SEARCH_SCORE", "VECTOR_COSINE", "ST_DISTANCE_KM"};

// Node is Add, Sub, Mul or Div of WithExpr and must be brace-constructible from two operands. Both
// are taken by value, so a caller can move in its running left side and assign the result back to
// it.
template <class Node>
WithExpr with_binary(WithExpr left, WithExpr right) {
  return WithExpr(Node{std::move(left), std::move(right)});
}

// A bare variable and var.* both take the variable's name, so `a` and `a.*` without AS clash in
// one list, while `a.age` becomes "a.age".
std::string default_alias(const MatchAggReturn& item) {
  if (const auto* f = item.get_if<MatchAggReturn::Field>()) return f->field == "*" ? f->var : f->var + "." + f->field;
  if (const auto* a = item.get_if<MatchAggReturn::AllFields>()) return a->var;
  if (item.is<MatchAggReturn::CountDistinct>()) return "count";
  // Every other alias is the item's name in snake case.
  std::string out;
  for (char c : item.name()) {
    if (c >= 'A' && c <= 'Z') {
      // The test on out keeps a leading capital from getting an underscore: PathAvg would become
      // path_avg, not _path_avg.
      if (!out.empty()) out.push_back('_');
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  return out;
}

// COUNT( [DISTINCT] * | var[.field] ), after COUNT.
SqlResult<MatchAggReturn> parse_count_item(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  const bool distinct = p.eat_kw(Kw::Distinct);
  MatchAggReturn item = MatchAggReturn::Count{};
  if (!p.eat(TokKind::Star)) {
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    std::string field = "*";
    if (p.eat(TokKind::Dot)) {
      VK_ASSIGN_OR_RETURN(field, p.expect_ident());
    }
    if (distinct) item = MatchAggReturn::CountDistinct{std::move(var), std::move(field)};
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return item;
}

// WHEN var.field op value THEN value ... [ELSE value] END, after CASE.
SqlResult<MatchAggReturn> parse_case_item(Parser& p) {
  query::PlainCase c;
  // Each turn reads one WHEN branch or an ELSE value. Any other token has to be END, which is the
  // way out on success, so a stray word is reported as a missing END.
  for (;;) {
    if (p.eat_kw(Kw::When)) {
      query::CaseBranch branch;
      VK_ASSIGN_OR_RETURN(branch.cond.var, p.expect_ident());
      VK_RETURN_IF_ERROR(p.expect_dot());
      VK_ASSIGN_OR_RETURN(branch.cond.field, p.expect_ident());
      VK_ASSIGN_OR_RETURN(branch.cond.op, p.parse_cmp_op());
      VK_ASSIGN_OR_RETURN(branch.cond.val, p.parse_condition_value());
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::Then, "THEN"));
      VK_ASSIGN_OR_RETURN(branch.value, p.parse_value());
      c.branches.push_back(std::move(branch));
    } else if (p.eat_kw(Kw::Else)) {
      VK_ASSIGN_OR_RETURN(c.else_val, p.parse_value());
    } else {
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::End, "END"));
      return MatchAggReturn(MatchAggReturn::Case{std::move(c)});
    }
  }
}

// An item starting with a name: a path or time function, NOW(), or a
// reference var, var.field, var.*.
SqlResult<MatchAggReturn> parse_named_item(Parser& p) {
  VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  const std::string upper = ascii_upper(name);
  // The PATH_ prefix alone commits to a call: PATH_FOO(e.w) is read to its `)` and refused only by
  // path_func_variant. The three names without the prefix must be listed both here and there, and
  // so must a new one.
  if (upper.starts_with("PATH_") || upper == "AGE_DAYS" || upper == "AGE_HOURS" || upper == "JSON_ARRAY_LENGTH") {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_dot());
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return path_func_variant(upper, std::move(var), std::move(field));
  }
  if (upper == "NOW") {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return MatchAggReturn(MatchAggReturn::Now{});
  }
  // This has to come before the bare reference below. Otherwise FOO(x) would be returned as a
  // variable FOO, with the `(` left over for the caller to stumble on.
  if (p.at(TokKind::LParen)) return refuse_call(name, "a graph select");
  if (!p.eat(TokKind::Dot)) return MatchAggReturn(MatchAggReturn::Field{std::move(name), "*"});
  if (p.eat(TokKind::Star)) return MatchAggReturn(MatchAggReturn::AllFields{std::move(name)});
  VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
  return MatchAggReturn(MatchAggReturn::Field{std::move(name), std::move(field)});
}

template <class Agg>
SqlResult<MatchAggReturn> parse_math_agg(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(query::MathExpr expr, parse_math_expr(p));
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return MatchAggReturn(Agg{std::move(expr)});
}

SqlResult<MatchAggReturn> parse_return_expr(Parser& p) {
  const Tok& t = p.peek();
  // A keyword followed by `.` names a variable, as in patterns.
  if (t.is(TokKind::Ident) || (t.is(TokKind::Kw) && p.peek_at(1).is(TokKind::Dot))) return parse_named_item(p);
  if (!t.is(TokKind::Kw)) return p.error_here(kReturnItemExpected);
  switch (t.kw) {
    case Kw::Count: p.advance(); return parse_count_item(p);
    case Kw::Sum: p.advance(); return parse_math_agg<MatchAggReturn::Sum>(p);
    case Kw::Avg: p.advance(); return parse_math_agg<MatchAggReturn::Avg>(p);
    case Kw::Min: p.advance(); return parse_math_agg<MatchAggReturn::Min>(p);
    case Kw::Max: p.advance(); return parse_math_agg<MatchAggReturn::Max>(p);
    case Kw::Case: p.advance(); return parse_case_item(p);
    default: return p.error_here(kReturnItemExpected);
  }
}

SqlResult<WithExpr> parse_with_paren_math_expr(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  // Parentheses are the only way this grammar calls itself, so one guard here covers every level.
  // It is a local and lives until the inner expression and its `)` are read; a failed nest() ends
  // the parse before it goes deeper.
  VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
  VK_ASSIGN_OR_RETURN(WithExpr inner, parse_with_math_expr(p));
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return inner;
}

SqlResult<WithExpr> parse_with_math_primary(Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Kw: {
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      if (!p.eat(TokKind::Dot)) return WithExpr(WithExpr::Column{std::move(name)});
      VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
      return WithExpr(WithExpr::Field{std::move(name), std::move(field)});
    }
    case TokKind::Num:
    case TokKind::Param: {
      VK_ASSIGN_OR_RETURN(double value, p.expect_num());
      return WithExpr(WithExpr::Num{value});
    }
    case TokKind::LParen:
      return parse_with_paren_math_expr(p);
    default:
      return p.error_here("number, identifier, or ( in WITH expression");
  }
}

// Grows the tree to the left, so operators of equal rank group in the order written: a / b * c
// becomes Mul(Div(a, b), c), where the other grouping would divide by b * c.
SqlResult<WithExpr> parse_with_math_term(Parser& p) {
  VK_ASSIGN_OR_RETURN(WithExpr left, parse_with_math_primary(p));
  for (;;) {
    const bool mul = p.at(TokKind::Star);
    if (!mul && !p.at(TokKind::Slash)) return left;
    p.advance();
    VK_ASSIGN_OR_RETURN(WithExpr right, parse_with_math_primary(p));
    left = mul ? with_binary<WithExpr::Mul>(std::move(left), std::move(right))
               : with_binary<WithExpr::Div>(std::move(left), std::move(right));
  }
}

template <class Agg>
SqlResult<WithOutExpr> parse_with_agg(Parser& p) {
  VK_ASSIGN_OR_RETURN(WithExpr expr, parse_with_paren_math_expr(p));
  return WithOutExpr(Agg{std::move(expr)});
}

SqlResult<WithOutExpr> parse_with_out_expr(Parser& p) {
  // An aggregate's keyword not followed by `(` names a column (`WITH count`).
  const bool call = p.peek_at(1).is(TokKind::LParen);
  // The test of call stands first so that eat_kw runs only when a `(` follows; on its own it would
  // swallow a column named count.
  if (call && p.eat_kw(Kw::Count)) {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    // The star is optional, so COUNT() and COUNT(*) give the same tree; a column or DISTINCT
    // inside is refused by the check for `)`.
    p.eat(TokKind::Star);
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return WithOutExpr(WithOutExpr::Count{});
  }
  // An aggregate has to be the whole output. In SUM(a.x) / 2 the `/` stays unread after the
  // return, and parse_with_output_item then refuses it for want of AS.
  if (call && p.eat_kw(Kw::Sum)) return parse_with_agg<WithOutExpr::Sum>(p);
  if (call && p.eat_kw(Kw::Avg)) return parse_with_agg<WithOutExpr::Avg>(p);
  if (call && p.eat_kw(Kw::Min)) return parse_with_agg<WithOutExpr::Min>(p);
  if (call && p.eat_kw(Kw::Max)) return parse_with_agg<WithOutExpr::Max>(p);
  VK_ASSIGN_OR_RETURN(WithExpr expr, parse_with_math_expr(p));
  return WithOutExpr(WithOutExpr::Expr{std::move(expr)});
}

SqlResult<query::WithOutput> parse_with_output_item(Parser& p, OutputNames& names) {
  VK_ASSIGN_OR_RETURN(WithOutExpr expr, parse_with_out_expr(p));
  if (p.eat_kw(Kw::As)) {
    VK_ASSIGN_OR_RETURN(std::string alias, p.expect_ident());
    return query::WithOutput{std::move(expr), std::move(alias)};
  }
  if (const auto* e = expr.get_if<WithOutExpr::Expr>()) {
    if (const auto* f = e->expr.get_if<WithExpr::Field>()) {
      // The alias is a copy, as f points into expr, which the return moves away.
      std::string alias = f->field;
      VK_RETURN_IF_ERROR(names.add_unaliased(alias));
      return query::WithOutput{std::move(expr), std::move(alias)};
    }
    if (const auto* c = e->expr.get_if<WithExpr::Column>()) {
      std::string alias = c->name;
      VK_RETURN_IF_ERROR(names.add_unaliased(alias));
      return query::WithOutput{std::move(expr), std::move(alias)};
    }
  }
  return p.error_here("AS alias (required for aggregate/complex expressions)");
}

// One RETURN item; an item without AS takes its default name, which no
// earlier item without AS of the list may have.
SqlResult<query::ReturnItem> parse_named_return_item(Parser& p, OutputNames& names) {
  VK_ASSIGN_OR_RETURN(MatchAggReturn item, parse_return_expr(p));
  std::string alias;
  if (p.eat_kw(Kw::As)) {
    VK_ASSIGN_OR_RETURN(alias, p.expect_ident());
  } else {
    alias = default_alias(item);
    VK_RETURN_IF_ERROR(names.add_unaliased(alias));
  }
  return query::ReturnItem{std::move(item), std::move(alias)};
}

}  // namespace

// Expects the name already in upper case. The lambda moves var and field out, which works because
// each test returns, so it runs at most once per call.
SqlResult<MatchAggReturn> path_func_variant(std::string_view upper, std::string var, std::string field) {
  auto make = [&]<class T>() { return MatchAggReturn(T{std::move(var), std::move(field)}); };
  if (upper == "PATH_AVG") return make.operator()<MatchAggReturn::PathAvg>();
  if (upper == "PATH_SUM") return make.operator()<MatchAggReturn::PathSum>();
  if (upper == "PATH_MIN") return make.operator()<MatchAggReturn::PathMin>();
  if (upper == "PATH_MAX") return make.operator()<MatchAggReturn::PathMax>();
  if (upper == "PATH_PRODUCT") return make.operator()<MatchAggReturn::PathProduct>();
  if (upper == "PATH_FIRST") return make.operator()<MatchAggReturn::PathFirst>();
  if (upper == "PATH_LAST") return make.operator()<MatchAggReturn::PathLast>();
  if (upper == "AGE_DAYS") return make.operator()<MatchAggReturn::AgeDays>();
  if (upper == "AGE_HOURS") return make.operator()<MatchAggReturn::AgeHours>();
  if (upper == "JSON_ARRAY_LENGTH") return make.operator()<MatchAggReturn::JsonArrayLength>();
  return SqlError::expected(std::string(upper), "known PATH_* or time function");
}

SqlResult<query::ReturnItem> parse_agg_return_item(Parser& p) {
  OutputNames names;
  return parse_named_return_item(p, names);
}

SqlResult<std::vector<query::ReturnItem>> parse_agg_return_list(Parser& p) {
  std::vector<query::ReturnItem> out;
  OutputNames names;
  do {
    VK_ASSIGN_OR_RETURN(query::ReturnItem item, parse_named_return_item(p, names));
    out.push_back(std::move(item));
  } while (p.eat(TokKind::Comma));
  return out;
}

// The operands are whole terms, which makes * and / bind tighter: a + b * 2 becomes Add(a, Mul(b,
// 2)). Equal ranks group to the left, so 9 - 4 - 2 is (9 - 4) - 2 = 3.
SqlResult<WithExpr> parse_with_math_expr(Parser& p) {
  VK_ASSIGN_OR_RETURN(WithExpr left, parse_with_math_term(p));
  for (;;) {
    const bool add = p.at(TokKind::Plus);
    if (!add && !p.at(TokKind::Dash)) return left;
    p.advance();
    VK_ASSIGN_OR_RETURN(WithExpr right, parse_with_math_term(p));
    left = add ? with_binary<WithExpr::Add>(std::move(left), std::move(right))
               : with_binary<WithExpr::Sub>(std::move(left), std::move(right));
  }
}

SqlResult<std::vector<query::WithOutput>> parse_with_output_list(Parser& p) {
  std::vector<query::WithOutput> out;
  OutputNames names;
  do {
    VK_ASSIGN_OR_RETURN(query::WithOutput item, parse_with_output_item(p, names));
    out.push_back(std::move(item));
  } while (p.eat(TokKind::Comma));
  return out;
}

SqlResult<std::optional<query::MatchOrder>> parse_key_order(Parser& p) {
  if (!p.eat_kw(Kw::Order)) return std::optional<query::MatchOrder>();
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::By, "BY"));
  VK_ASSIGN_OR_RETURN(std::string key, p.expect_ident());
  if (p.eat(TokKind::Dot)) {
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    // The joined key has the form default_alias gives a field, so ORDER BY a.age spells the
    // default name of the RETURN item a.age.
    key += "." + field;
  }
  const bool ascending = p.parse_sort_dir();
  return std::optional<query::MatchOrder>(query::MatchOrder{std::move(key), ascending});
}

SqlResult<MatchOrdering> parse_match_order(Parser& p) {
  MatchOrdering out;
  // Everything is decided by peeking. If the word after BY is no score function, nothing has been
  // consumed and parse_key_order can read the clause from ORDER on.
  if (p.at_kw(Kw::Order) && p.peek_at(1).is_kw(Kw::By) && p.peek_at(2).is(TokKind::Ident) &&
      std::ranges::find(kScoreOrderFunctions, ascii_upper(p.peek_at(2).text)) != std::end(kScoreOrderFunctions)) {
    // The node scored is the one bound to the variable of FN(var.field ...).
    std::string var;
    // Counted from ORDER as token 0, in ORDER BY BM25(n.body ...) the `(` is token 3, n is token 4
    // and the dot is token 5. This must run before the two advances shift the positions. With any
    // other shape var stays empty.
    if (p.peek_at(3).is(TokKind::LParen) && p.peek_at(4).is(TokKind::Ident) && p.peek_at(5).is(TokKind::Dot)) {
      var = p.peek_at(4).text;
    }
    p.advance();
    p.advance();
    VK_ASSIGN_OR_RETURN(query::ScoreExpr expr, parse_score_expr(p));
    const bool ascending = p.parse_sort_dir();
    out.score_order = query::ScoreOrder{std::move(expr), ascending, std::move(var)};
    return out;
  }
  VK_ASSIGN_OR_RETURN(out.order_by, parse_key_order(p));
  return out;
}

}  // namespace velkora::sql
