/*
 * Computes arithmetic expression trees over JSON objects bound to variables, and tells which
 * variables and fields a tree reads. Its three walks share one shape: number and field leaves end
 * the recursion, and operator nodes pass the call on to both operands.
 */
#include <string>
#include <utility>
#include <vector>

#include "plan/expr.h"

namespace velkora::query {

double MathExpr::eval(const VarBindings& vars) const {
  return std::visit(
      [&](const auto& e) -> double {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Num>) {
          return e.value;
        } else if constexpr (std::is_same_v<T, VarField>) {
          // An unbound variable, a binding that is no object, a missing field and a non-numeric
          // value all count as 0, so a.x + 2 gives 2 when a.x is text.
          auto it = vars.find(e.var);
          if (it == vars.end() || !it->second.is_object()) return 0.0;
          const auto& obj = it->second.template get_ref<const json::Value::object_t&>();
          auto m = obj.find(e.field);
          return m != obj.end() && json::is_number(m->second) ? json::as_f64(m->second) : 0.0;
        } else if constexpr (T::kOp == Op::kDiv) {
          // The divisor first: a zero divisor leaves the dividend unevaluated.
          const double divisor = e.right->eval(vars);
          // Division by zero yields 0 instead of infinity or NaN; a missing field as divisor ends
          // here too.
          if (divisor == 0.0) return 0.0;
          return e.left->eval(vars) / divisor;
        } else {
          const double l = e.left->eval(vars);
          const double r = e.right->eval(vars);
          if constexpr (T::kOp == Op::kAdd) return l + r;
          if constexpr (T::kOp == Op::kSub) return l - r;
          // Any operator without a branch above is multiplied, so a new one needs its own case.
          return l * r;
        }
      },
      v_);
}

// Appends left to right without clearing the output or dropping repeats: a.x + a.x adds the pair
// twice.
void MathExpr::collect_fields(std::vector<std::pair<std::string, std::string>>* out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, VarField>) {
          out->emplace_back(e.var, e.field);
        } else if constexpr (!std::is_same_v<T, Num>) {
          e.left->collect_fields(out);
          e.right->collect_fields(out);
        }
      },
      v_);
}

bool MathExpr::references_var(std::string_view var) const {
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, VarField>) {
          return e.var == var;
        } else if constexpr (std::is_same_v<T, Num>) {
          return false;
        } else {
          // The right side is searched only when the left has no match.
          return e.left->references_var(var) || e.right->references_var(var);
        }
      },
      v_);
}

}  // namespace velkora::query
