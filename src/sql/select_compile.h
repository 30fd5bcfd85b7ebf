// The compiler of a plain SELECT: a parsed statement to the step list the
// executor runs front to back. The order of the steps is the plan:
//
//   seed, conditions, GroupBy, Having, Distinct, order, Skip, Take,
//   ScoreProject, Select
//
// each present only when its clause is. The seed is `All` for FROM ALL;
// for a `_key` equality with a string, `Collection` with that equality right
// after it (the executor answers the pair by key look-up); else the spatial
// conditions followed by a `_collection` filter when the statement has any;
// else `Collection`. The other conditions follow in written order, except
// VECTOR_NEAR, which comes after all of them: it keeps the k nearest of the
// rows they pass. A second VECTOR_NEAR keeps its own k nearest of those
// rows, as an `Intersect` whose plan repeats the seed and the conditions.
//
// compile_where and compile_cond are also the lowering of DELETE and UPDATE
// conditions, whose step lists are logged and replayed: their mapping is
// part of what stored logs mean. Nothing here consults a database or fails.
#ifndef VELKORA_SQL_SELECT_COMPILE_H_
#define VELKORA_SQL_SELECT_COMPILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/expr.h"
#include "plan/step.h"
#include "sql/cond_expr.h"

namespace velkora::sql {

// The ORDER BY clause of a plain SELECT.
class OrderKey {
 public:
  // A score expression; descending unless ASC was written.
  struct Expr {
    query::ScoreExpr expr;
    bool ascending = false;
    bool operator==(const Expr&) const = default;
  };
  // Field keys in written order; at least one.
  struct Fields {
    std::vector<query::SortKey> keys;
    bool operator==(const Fields&) const = default;
  };
  // Distance of the vector in `field` to `query`.
  struct Vector {
    std::string field;
    std::vector<float> query;
    query::VecMetric metric = query::VecMetric::Cosine;
    bool operator==(const Vector&) const = default;
  };
  using Variant = std::variant<Expr, Fields, Vector>;

  OrderKey() = default;  // an Expr
  template <class T>
    requires query::internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  OrderKey(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool operator==(const OrderKey&) const = default;

 private:
  Variant v_;
};

// A parsed plain SELECT.
struct SelectStmt {
  // Plain fields and projection strings in written order; empty for `*`.
  std::vector<std::string> items;
  // The collection after FROM; none for FROM ALL.
  std::optional<std::string> source;
  // WHERE, as a conjunction.
  std::vector<CondExpr> conditions;
  std::vector<std::string> group_by;
  std::vector<CondExpr> having;
  std::optional<OrderKey> order;
  // Score items of the select list, in written order.
  std::vector<query::ScoreItem> scores;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool distinct = false;
};

// The whole statement as a step list.
std::vector<query::Step> compile(SelectStmt stmt);

// The seed and the conditions of a WHERE over `source` (none: FROM ALL), as
// SELECT, UPDATE and DELETE run them, so one WHERE selects the same rows in
// each.
std::vector<query::Step> compile_where(std::optional<std::string> source, std::vector<CondExpr> conds);

// One condition as one step. A Bm25Func never gets here (the condition
// grammar turns it into a Bm25Filter or refuses it); one that does is a
// programming error and fatal.
query::Step compile_cond(CondExpr cond);

// Appends GroupBy (when `group_by` is not empty), Having (when `having` is
// not empty) and Distinct (when `distinct`).
void push_group_having_distinct(std::vector<query::Step>& steps, std::vector<std::string> group_by,
                                std::vector<CondExpr> having, bool distinct);

// Appends the order step, Skip, Take, ScoreProject and Select, each when its
// part is given.
void append_tail(std::vector<query::Step>& steps, std::optional<OrderKey> order, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<std::string> items,
                 std::vector<query::ScoreItem> scores);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_SELECT_COMPILE_H_
