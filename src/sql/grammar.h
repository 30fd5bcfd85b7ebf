// Grammar rules of the plain SELECT, DELETE and UPDATE statements that other
// rules share: WHERE and HAVING conditions, score and arithmetic expressions,
// and select-list items. Each reads from the parser's current token and
// returns what it built or the first SqlError; none checks what follows.
//
// Every recursive rule (parentheses, NOT, unary minus, CASE) takes one level
// of the parser's nesting guard, so hostile input fails with InvalidValue
// "query nesting too deep (...)" instead of exhausting the stack.
//
// Hardening over the bare grammar, all InvalidValue:
//   - a function argument (literal, parameter text or field name) that would
//     not split back out of its projection string ("__" inside it, or a
//     trailing "_" before another argument);
//   - an alias containing U+0001;
//   - a range comparison (<, >, <=, >=, BETWEEN) whose literal is not a number.
#ifndef VELKORA_SQL_GRAMMAR_H_
#define VELKORA_SQL_GRAMMAR_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/expr.h"
#include "plan/sql_error.h"
#include "sql/cond_expr.h"
#include "sql/parser.h"

namespace velkora::sql {

// ---- Conditions ---------------------------------------------------------
//
// AND binds tighter than OR; the result holds at most one Or, at the top:
// a = 1 OR b = 2 AND c = 3 gives [Or([[a = 1], [b = 2, c = 3]])].
// Parentheses make any combination one condition; NOT applies to the next
// single condition.

// A range comparison must not silently compare with 0.0: InvalidValue for a
// literal that is not a number.
SqlStatus check_range_literal(const json::Value& v);

// The whole condition of a clause, as a conjunction.
SqlResult<std::vector<CondExpr>> parse_conditions(Parser& p);
// Conditions joined by AND.
SqlResult<std::vector<CondExpr>> parse_and_group(Parser& p);
// One condition: ( ... ), NOT c, name IS [NOT] NULL, an aggregate, date-part
// or DATE_TRUNC comparison, BM25(...) > n, SEARCH('t'), a spatial function,
// VECTOR_NEAR(...), or a field (with its JSON path) and an operator.
SqlResult<CondExpr> parse_condition(Parser& p);
// The operator part after `field`: = v, = ANY(...), != <> > < >= <= v,
// BETWEEN n AND n, [NOT] IN (...), LIKE, ILIKE, IS [NOT] NULL, @> list.
SqlResult<CondExpr> parse_field_compare(Parser& p, std::string field);
// (field, 'query') after BM25: a Bm25Func.
SqlResult<CondExpr> parse_bm25_function(Parser& p);
// The arguments after a spatial function name (upper case): ST_AREA,
// ST_LENGTH, ST_WITHIN, ST_INTERSECTS, ST_DWITHIN, ST_DISTANCE, ST_CONTAINS.
SqlResult<CondExpr> parse_spatial_function(Parser& p, std::string_view name);
// (field, vector, k) after VECTOR_NEAR; k at most 1,000,000.
SqlResult<CondExpr> parse_vector_near_function(Parser& p);

// ---- Score expressions ----------------------------------------------------
//
// Numbers, fields (with JSON paths), BM25, BM25_NORM, SEARCH_SCORE, the four
// vector scores and ST_DISTANCE_KM, with unary minus over * and / over + and
// -, each level left-associative.

SqlResult<query::ScoreExpr> parse_score_expr(Parser& p);
SqlResult<query::ScoreExpr> parse_score_mul(Parser& p);
SqlResult<query::ScoreExpr> parse_score_unary(Parser& p);
SqlResult<query::ScoreExpr> parse_score_atom(Parser& p);
// The field argument of a score function: a name, or qualifier.name giving
// the name alone.
SqlResult<std::string> expect_score_field(Parser& p);

// ---- Arithmetic expressions -----------------------------------------------
//
// * and / bind tighter than + and -, each level left-associative; primaries
// are numbers, var.field, var (field "*"), $n and parenthesised expressions.
// No unary minus.

SqlResult<query::MathExpr> parse_math_expr(Parser& p);
SqlResult<query::MathExpr> parse_math_term(Parser& p);
SqlResult<query::MathExpr> parse_math_primary(Parser& p);

// ---- Shared by the rules ------------------------------------------------------

// The projection string of a function call (query::func_form), or
// InvalidValue when an argument would not split back out of it.
SqlResult<std::string> function_form(std::string_view name, std::initializer_list<std::string_view> args);
// An argument in a member position of a function call, marked: a quoted
// literal is its own text (query::text_arg); a name or keyword that
// expect_ident reads names a member (query::member_arg).
SqlResult<std::string> parse_member_arg(Parser& p);

// ---- Select-list items ------------------------------------------------------

// One select item of a plain SELECT.
class FieldOrBm25 {
 public:
  // A plain field name or a projection string.
  struct Field {
    std::string text;
    bool operator==(const Field&) const = default;
  };
  // A lone BM25(field, 'query') without alias.
  struct Bm25 {
    std::string field;
    std::string query;
    bool operator==(const Bm25&) const = default;
  };
  // A score expression named with AS.
  struct Score {
    query::ScoreExpr expr;
    std::string alias;
    bool operator==(const Score&) const = default;
  };
  using Variant = std::variant<Field, Bm25, Score>;

  template <class T>
    requires query::internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  FieldOrBm25(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool operator==(const FieldOrBm25&) const = default;

 private:
  Variant v_;
};

// Reads one item: a CASE expression, a score expression (starting with a
// score function), a function call, or a field with its JSON path, with an
// optional AS alias where the item allows one. Stops right after the item.
SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p);

// Whether `upper` (upper-cased) names a function of the select list.
bool is_select_function(std::string_view upper);

// The refusal of a call to `name` where no function of that name is taken:
// "unknown function `name`", or, for a function of the plain select list,
// "function `name` is not supported in {where}".
SqlError refuse_call(std::string_view name, std::string_view where);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_GRAMMAR_H_
