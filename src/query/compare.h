// Value comparisons of the query engine and the evaluators of condition
// steps. Three comparisons exist side by side and differ at the edges:
//   - cmp_values: the ordering of ORDER BY sorts;
//   - apply (CmpOp::apply): strict and type-matched (graph filters, WITH
//     stages, multi-source conditions);
//   - eval_cmp: JSON equality with a numeric fallback (CASE branches, MATCH
//     items, shortest-path predicates).
// Nothing here fails: a mismatch is false, unordered or equal.
//
// Value equality (values_equal) is deep equality in which two numbers are
// equal when their 64-bit float values are, at any depth: 1 equals 1.0, and
// [1, 2] equals [1.0, 2.0] (0.0 equals -0.0; a NaN equals nothing). The
// numeric view of a number is its 64-bit float value. DISTINCT, GROUP BY
// and COUNT(DISTINCT) compare compact JSON texts instead, elsewhere.
#ifndef VELKORA_QUERY_COMPARE_H_
#define VELKORA_QUERY_COMPARE_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/expr.h"
#include "plan/step.h"
#include "query/in_values.h"
#include "query/projection.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

bool values_equal(const json::Value& a, const json::Value& b);

// The 64-bit float value of a number (an integer converted to the nearest
// float); meaningful only when json::is_number(v).
inline double as_f64(const json::Value& v) { return json::as_f64(v); }

// The one order of values that every ordering route uses (ORDER BY sorts
// and their top-k cuts, the B-tree order, MATCH and multi-source ORDER BY,
// grouped rows). Optional values (null pointer: absent), kinds in this
// order: absent, null, false, true, numbers, strings, arrays, objects.
// Within a kind: numbers by their float values (a NaN after the others),
// strings bytewise (a proper prefix first), arrays and objects bytewise by
// their compact JSON texts. A total order in which values of different
// representations can tie (1 and 1.0): sorts are stable.
std::weak_ordering cmp_values(const json::Value* a, const json::Value* b);
// The same with the compact texts of array and object operands given (null:
// written here), for sorts that compare one value many times.
std::weak_ordering cmp_values(const json::Value* a, const json::Value* b, const std::string* a_text,
                              const std::string* b_text);
// The place of a value's kind in that order (absent 0 ... object 7).
uint8_t kind_rank(const json::Value* v);
inline std::weak_ordering cmp_values(const std::optional<json::Value>& a,
                                     const std::optional<json::Value>& b) {
  return cmp_values(a ? &*a : nullptr, b ? &*b : nullptr);
}

// CmpOp::apply: `left` (the row's value) against `right` (the literal).
// Null against null is Eq; anything against null is Neq; booleans compare for
// Eq and Neq; numbers as floats for the six orderings; strings bytewise, and
// ILike by ilike_matches(left, right). Every other pair is false, Neq
// included (two equal arrays are not Eq either).
bool apply(CmpOp op, const json::Value& left, const json::Value& right);

// The six orderings of two floats as apply compares numbers: false with a
// NaN, except Neq; ILike false.
bool compare_f64(CmpOp op, double l, double r);

// Eq: values_equal (1 = 1.0, [1] = [1.0]); Neq: its negation. The
// orderings: numbers as floats, strings bytewise, anything else false.
// ILike as apply.
bool eval_cmp(const json::Value& left, CmpOp op, const json::Value& right);

// ---- Condition steps ----------------------------------------------------
//
// The understood steps are WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte,
// WhereLte, WhereBetween, WhereIn, ArrayContains, Like, WhereIsNull, WhereNot
// and WhereOr; every other step holds here (the step executor answers it).
// A field operand beginning with "__FUNC__" is computed (eval_field_expr);
// any other is read with json_path_get. A missing field or a value of the
// wrong kind makes a test false, except WhereNeq (true when absent) and
// WhereIsNull (null means absent or JSON null). WhereNot inverts, WhereOr
// holds when some group has all its steps true (no groups: false; an empty
// group: true).

// A condition step decoded once (its field operands included) and tested
// against many payloads. Keeps a pointer to `step`, which must outlive it.
class CondEval {
 public:
  explicit CondEval(const Step& step);

  // Whether the payload satisfies the step. `payload` null means the node
  // has no readable payload: every test is false then, except WhereNeq and
  // IS NULL (true), all under the inversions of enclosing WhereNots.
  bool eval(const json::Value* payload) const;
  // As eval, reading the payload through `load` (called at most once, and
  // only when a test needs it): a callable returning const json::Value*.
  template <class Load>
  bool eval_lazy(Load&& load) const {
    bool loaded = false;
    const json::Value* payload = nullptr;
    auto once = [&]() {
      if (!loaded) {
        payload = load();
        loaded = true;
      }
      return payload;
    };
    return eval_with(once);
  }

 private:
  enum class Kind : uint8_t { kTrue, kOr, kTest };
  template <class Load>
  bool eval_with(Load& load) const;
  bool eval_leaf(const json::Value* payload) const;

  const Step* step_ = nullptr;  // the innermost step under the WhereNots
  bool invert_ = false;         // an odd number of WhereNots
  Kind kind_ = Kind::kTrue;
  FieldExpr field_;                          // kTest
  std::shared_ptr<const InValues> in_;         // kTest of a WhereIn
  std::vector<std::vector<CondEval>> groups_;  // kOr
};

// Whether node `id` satisfies `step`, its payload read from the database
// (once per call).
bool eval_cond(const core::CoreDB& db, uint64_t id, const Step& step);

// Whether `payload` (a group row of HAVING, say) satisfies `step`.
// WhereBetween, WhereIn and Like are tested as eval_cond tests them.
bool eval_step_on_payload(const Step& step, const json::Value& payload);

// ---- Implementation -----------------------------------------------------

template <class Load>
bool CondEval::eval_with(Load& load) const {
  bool result;
  switch (kind_) {
    case Kind::kTrue:
      result = true;
      break;
    case Kind::kOr:
      result = false;
      for (const std::vector<CondEval>& group : groups_) {
        bool all = true;
        for (const CondEval& c : group) {
          if (!c.eval_with(load)) {
            all = false;
            break;
          }
        }
        if (all) {
          result = true;
          break;
        }
      }
      break;
    default:
      result = eval_leaf(load());
      break;
  }
  return result != invert_;
}

}  // namespace velkora::query

#endif  // VELKORA_QUERY_COMPARE_H_
