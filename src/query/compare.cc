/*
 * Compares JSON values and tests payloads against condition steps. values_equal gives deep
 * equality, cmp_values orders values of all kinds, and apply and eval_cmp carry out comparison
 * operators with different rules for mixed kinds. A CondEval does the work that depends only on
 * the step once, in its constructor: it strips NOTs, splits an OR into nested evaluators and
 * decodes the field. eval_leaf then makes a single test on a payload with the same equality and
 * number helpers. eval_cond and eval_step_on_payload build an evaluator for one use.
 */
#include "query/compare.h"

#include <cmath>
#include <string>

#include "core/core_db.h"
#include "text_index/like.h"

namespace velkora::query {
namespace {

using std::weak_ordering;

const std::string& str(const json::Value& v) { return v.get_ref<const std::string&>(); }

bool both_numbers(const json::Value& a, const json::Value& b) { return json::is_number(a) && json::is_number(b); }

// Uses only <, so an unordered pair such as a NaN and a number would come out equivalent.
// cmp_values deals with NaN before it calls this on doubles.
template <class T>
weak_ordering order_of(const T& a, const T& b) {
  if (a < b) return weak_ordering::less;
  if (b < a) return weak_ordering::greater;
  return weak_ordering::equivalent;
}

bool ordering_holds(CmpOp op, weak_ordering o) {
  switch (op) {
    case CmpOp::Lt: return o < 0;
    case CmpOp::Gt: return o > 0;
    case CmpOp::Lte: return o <= 0;
    case CmpOp::Gte: return o >= 0;
    default: return false;
  }
}


// Treats an absent value and a stored null alike, a distinction that equality keeps.
bool is_null(const json::Value* v) { return v == nullptr || v->is_null(); }

// The outcome of a test on a node without a readable payload.
bool outcome_without_payload(const Step& s) {
  // Without a payload the field is absent: it differs from any literal and counts as null, so Neq
  // and IS NULL hold while the other tests fail.
  if (s.is<Step::WhereNeq>()) return true;
  if (const auto* n = s.get_if<Step::WhereIsNull>()) return !n->negated;
  return false;
}

// The field operand of a condition step this evaluator tests, or null.
const std::string* tested_field(const Step& s) {
  // The pointer leads into the step itself, so it is valid only as long as the step is.
  return std::visit(
      [](const auto& v) -> const std::string* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                      std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                      std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                      std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn> ||
                      std::is_same_v<T, Step::ArrayContains> || std::is_same_v<T, Step::Like> ||
                      std::is_same_v<T, Step::WhereIsNull>) {
          return &v.field;
        } else {
          return nullptr;
        }
      },
      s.variant());
}

// An absent value or one that is no number fails every operator, so a range test never converts a
// value to a number.
bool number_test(const json::Value* v, CmpOp op, double x) {
  return v != nullptr && json::is_number(*v) && compare_f64(op, as_f64(*v), x);
}

}  // namespace

// Follows the floating-point rules for NaN: with one on either side only Neq holds.
bool compare_f64(CmpOp op, double l, double r) {
  switch (op) {
    case CmpOp::Eq: return l == r;
    case CmpOp::Neq: return l != r;
    case CmpOp::Lt: return l < r;
    case CmpOp::Gt: return l > r;
    case CmpOp::Lte: return l <= r;
    case CmpOp::Gte: return l >= r;
    case CmpOp::ILike: return false;
  }
  return false;
}

bool values_equal(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const bool a_number = json::is_number(a);
  // Numbers come before the type check, so an integer 1 equals a float 1.0 although their types
  // differ. A number never equals a value of another kind.
  if (a_number || json::is_number(b)) return a_number && json::is_number(b) && as_f64(a) == as_f64(b);
  const T ta = a.type();
  if (ta != b.type()) return false;
  switch (ta) {
    case T::null: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    case T::string: return str(a) == str(b);
    case T::array: {
      const auto& x = a.get_ref<const json::Value::array_t&>();
      const auto& y = b.get_ref<const json::Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const json::Value::object_t&>();
      const auto& y = b.get_ref<const json::Value::object_t&>();
      // The loop below tests only i against its end, so equal sizes are what keep j in range.
      if (x.size() != y.size()) return false;
      // Both maps are sorted by key.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !values_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Gives the order of kinds for cmp_values: absent, null, false, true, numbers, strings, arrays,
// then objects. false and true have ranks of their own, so two values of equal rank below 4 need
// no further comparison.
uint8_t kind_rank(const json::Value* v) {
  if (v == nullptr) return 0;
  // Tested before type(), so an integer kept as text ranks with the numbers whatever type it
  // reports.
  if (json::is_integer_text(*v)) return 4;
  switch (v->type()) {
    case json::Value::value_t::null: return 1;
    case json::Value::value_t::boolean: return v->get<bool>() ? 3 : 2;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return 4;
    case json::Value::value_t::string: return 5;
    case json::Value::value_t::array: return 6;
    default: return 7;
  }
}

weak_ordering cmp_values(const json::Value* a, const json::Value* b) { return cmp_values(a, b, nullptr, nullptr); }

// Kinds that differ are ordered by rank alone, so any number sorts before any string. a_text and
// b_text are optional serialized forms of a and b that spare a conversion when the same value is
// compared often; they are read only for ranks 6 and 7 and must match their values.
weak_ordering cmp_values(const json::Value* a, const json::Value* b, const std::string* a_text,
                         const std::string* b_text) {
  const uint8_t ra = kind_rank(a);
  const uint8_t rb = kind_rank(b);
  if (ra != rb) return order_of(ra, rb);
  auto bytewise = [](const std::string& x, const std::string& y) {
    const int c = x.compare(y);
    return c < 0 ? weak_ordering::less : c > 0 ? weak_ordering::greater : weak_ordering::equivalent;
  };
  switch (ra) {
    case 4: {
      // A NaN (never stored, but computable) after every other number.
      const double x = as_f64(*a);
      const double y = as_f64(*b);
      // Compares the two flags: NaN against 5 is true against false, hence greater, and two NaN
      // are equivalent. Without this step a NaN would tie with each number and break the ordering
      // a sort relies on.
      if (std::isnan(x) || std::isnan(y)) return order_of(std::isnan(x), std::isnan(y));
      return order_of(x, y);
    }
    case 5: return bytewise(str(*a), str(*b));
    case 6:
    case 7: {
      std::string own_a;
      std::string own_b;
      // Arrays and objects are ordered by their text, not element by element: [10] sorts before
      // [9] because the character 1 precedes 9.
      if (a_text == nullptr) a_text = &(own_a = json::to_string(*a));
      if (b_text == nullptr) b_text = &(own_b = json::to_string(*b));
      return bytewise(*a_text, *b_text);
    }
    default: return weak_ordering::equivalent;  // absent, null, false, true
  }
}

// Applies an operator only to two values of the same basic kind. Null supports Eq and Neq alone,
// and so do booleans.
bool apply(CmpOp op, const json::Value& left, const json::Value& right) {
  if (left.is_null() || right.is_null()) {
    const bool both = left.is_null() && right.is_null();
    if (op == CmpOp::Eq) return both;
    if (op == CmpOp::Neq) return !both;
    return false;
  }
  if (left.is_boolean() && right.is_boolean()) {
    if (op == CmpOp::Eq) return left.get<bool>() == right.get<bool>();
    if (op == CmpOp::Neq) return left.get<bool>() != right.get<bool>();
    return false;
  }
  if (both_numbers(left, right)) return compare_f64(op, as_f64(left), as_f64(right));
  if (left.is_string() && right.is_string()) {
    if (op == CmpOp::ILike) return text_index::ilike_matches(str(left), str(right));
    if (op == CmpOp::Eq) return str(left) == str(right);
    if (op == CmpOp::Neq) return str(left) != str(right);
    return ordering_holds(op, cmp_values(&left, &right));
  }
  // Mixed kinds, arrays and objects fail every operator, Neq included: 1 Neq true is false here
  // but true in eval_cmp.
  return false;
}

// Eq and Neq are exact opposites through values_equal, whatever the kinds, and compare arrays and
// objects in depth. The ordering operators need two numbers or two strings.
bool eval_cmp(const json::Value& left, CmpOp op, const json::Value& right) {
  switch (op) {
    case CmpOp::Eq:
      return values_equal(left, right);
    case CmpOp::Neq:
      return !values_equal(left, right);
    case CmpOp::ILike:
      return apply(op, left, right);
    default:
      if (both_numbers(left, right)) return compare_f64(op, as_f64(left), as_f64(right));
      if (left.is_string() && right.is_string()) return ordering_holds(op, cmp_values(&left, &right));
      return false;
  }
}

// ---- CondEval ----------------------------------------------------------------

CondEval::CondEval(const Step& step) {
  const Step* s = &step;
  while (const auto* n = s->get_if<Step::WhereNot>()) {
    s = &n->step.get();
    invert_ = !invert_;
  }
  // Points into the caller's step without copying it, so the step must outlive this evaluator.
  step_ = s;
  if (const auto* o = s->get_if<Step::WhereOr>()) {
    kind_ = Kind::kOr;
    groups_.reserve(o->branches.size());
    for (const std::vector<Step>& group : o->branches) {
      std::vector<CondEval>& g = groups_.emplace_back();
      g.reserve(group.size());
      // Each inner evaluator strips its own NOTs, so its negation stays separate from the one
      // around the OR.
      for (const Step& inner : group) g.emplace_back(inner);
    }
  } else if (const std::string* field = tested_field(*s)) {
    kind_ = Kind::kTest;
    field_ = FieldExpr::decode_condition(*field);
    // Prepared once here, so eval_leaf does not walk the IN list anew for each payload; copies of
    // the evaluator share it.
    if (const auto* in = s->get_if<Step::WhereIn>()) in_ = std::make_shared<const InValues>(in->values);
  }
}

bool CondEval::eval(const json::Value* payload) const {
  auto load = [payload] { return payload; };
  return eval_with(load);
}

// Returns the plain outcome of the test and does not apply invert_.
bool CondEval::eval_leaf(const json::Value* payload) const {
  const Step& s = *step_;
  if (payload == nullptr) return outcome_without_payload(s);
  // Declared outside the visit so that v can point into it as well as into the payload.
  json::Value scratch;
  const json::Value* v = field_.lookup(*payload, &scratch);
  return std::visit(
      [&](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Step::WhereEq>) {
          // An absent field does not equal a null literal, although IS NULL holds for it.
          return v != nullptr && values_equal(*v, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereNeq>) {
          return v == nullptr || !values_equal(*v, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereGt>) {
          return number_test(v, CmpOp::Gt, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereLt>) {
          return number_test(v, CmpOp::Lt, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereGte>) {
          return number_test(v, CmpOp::Gte, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereLte>) {
          return number_test(v, CmpOp::Lte, t.value);
        } else if constexpr (std::is_same_v<T, Step::WhereBetween>) {
          // Both ends are included, and a low end above the high end matches nothing.
          return number_test(v, CmpOp::Gte, t.low) && number_test(v, CmpOp::Lte, t.high);
        } else if constexpr (std::is_same_v<T, Step::WhereIn>) {
          return v != nullptr && in_->contains(*v);
        } else if constexpr (std::is_same_v<T, Step::ArrayContains>) {
          if (v == nullptr || !v->is_array()) return false;
          // Each wanted value starts a fresh search, so a repeated one needs only a single match:
          // [1, 1] is contained in [1]. An empty list passes for any array.
          for (const json::Value& want : t.values) {
            bool found = false;
            for (const json::Value& have : *v) {
              if (values_equal(want, have)) {
                found = true;
                break;
              }
            }
            if (!found) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Step::Like>) {
          if (v == nullptr || !v->is_string()) return false;
          return t.case_insensitive ? text_index::ilike_matches(str(*v), t.pattern)
                                    : text_index::like_matches(str(*v), t.pattern);
        } else if constexpr (std::is_same_v<T, Step::WhereIsNull>) {
          return is_null(v) != t.negated;
        } else {
          return true;
        }
      },
      s.variant());
}

bool eval_cond(const core::CoreDB& db, uint64_t id, const Step& step) {
  // Lives outside the lambda because the lambda returns a pointer into it, which has to stay valid
  // while the test runs.
  std::optional<json::Value> payload;
  return CondEval(step).eval_lazy([&]() -> const json::Value* {
    payload = db.get_payload(id);
    return payload ? &*payload : nullptr;
  });
}

bool eval_step_on_payload(const Step& step, const json::Value& payload) {
  return CondEval(step).eval(&payload);
}

}  // namespace velkora::query
