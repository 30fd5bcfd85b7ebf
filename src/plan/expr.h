// The expression types that plan steps and parsed statements carry:
// comparison operators, vector metrics, score expressions, CASE expressions
// and arithmetic over pattern variables.
//
// ScoreExpr, VecMetric, CmpOp, CaseCond and PlainCase have a JSON form that
// is stored (inside logged step lists and "__CASE__" projection strings), so
// variant names, payload order and key names are fixed:
//   - a variant without payload is its name as a string ("L2");
//   - one payload value: {"Name":value};
//   - positional payloads: {"Name":[a,b]};
//   - named fields: {"Name":{"field":..,"query":..}}, keys in field order.
// Records (CaseCond, PlainCase) are objects with keys in field order.
// Output is compact, numbers in the pinned form of json::write_f64 (vectors:
// json::write_f32); a non-finite float is written as null. The readers take
// keys in any order, skip unknown keys, refuse repeated and missing ones, and
// also take records as arrays of their fields in order.
//
// Every type owns its payload; copying copies deeply.
#ifndef VELKORA_PLAN_EXPR_H_
#define VELKORA_PLAN_EXPR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "plan/box.h"
#include "util/json.h"
#include "util/json_cursor.h"

namespace velkora::query {

namespace internal {
template <class T, class V>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace internal

// ---- VecMetric --------------------------------------------------------------

// How a stored vector is compared with a query vector.
enum class VecMetric : uint8_t { Cosine, L2, Dot, L1 };

inline constexpr std::array<std::string_view, 4> kVecMetricNames = {"Cosine", "L2", "Dot", "L1"};

std::string_view vec_metric_name(VecMetric m);
// "Cosine", "L2", "Dot" or "L1".
void write_vec_metric(VecMetric m, std::string* out);
// The bare name, or {"Name":null}.
json::JResult<VecMetric> read_vec_metric(json::Cursor& c);

// ---- CmpOp ----------------------------------------------------------------

// A comparison operator. Note the order: Lt before Gt, Lte before Gte.
enum class CmpOp : uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };

inline constexpr std::array<std::string_view, 7> kCmpOpNames = {"Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};

std::string_view cmp_op_name(CmpOp op);
void write_cmp_op(CmpOp op, std::string* out);
json::JResult<CmpOp> read_cmp_op(json::Cursor& c);

// ---- ScoreExpr -------------------------------------------------------------

// A numeric score expression over one node: scores of the text, vector and
// spatial indexes, literals, fields, and arithmetic over them.
class ScoreExpr {
 public:
  // The first alternatives (Lit here, Num and Step::One) carry no member
  // initializers: a variant of nested types must see them as default
  // constructible while the enclosing class is still incomplete. Variants
  // value-initialize them, so they start at zero.
  struct Lit {
    double value;
    bool operator==(const Lit&) const = default;
  };
  // A plain field or a JSON path projection string.
  struct Field {
    std::string field;
    bool operator==(const Field&) const = default;
  };
  struct Bm25 {
    std::string field;
    std::string query;
    bool operator==(const Bm25&) const = default;
  };
  // The BM25 score s mapped to s / (s + k).
  struct Bm25Norm {
    std::string field;
    std::string query;
    double k = 0.0;
    bool operator==(const Bm25Norm&) const = default;
  };
  struct SearchScore {
    std::string query;
    bool operator==(const SearchScore&) const = default;
  };
  // The vector score of the node's vector in `field` against `query`.
  template <VecMetric M>
  struct Vector {
    static constexpr VecMetric kMetric = M;
    std::string field;
    std::vector<float> query;
    bool operator==(const Vector&) const = default;
  };
  using VectorCosine = Vector<VecMetric::Cosine>;
  using VectorL2 = Vector<VecMetric::L2>;
  using VectorDot = Vector<VecMetric::Dot>;
  using VectorL1 = Vector<VecMetric::L1>;
  // Distance in km from the geometry in `field` to the point.
  struct StDistance {
    std::string field;
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  enum class Op : uint8_t { kAdd, kSub, kMul, kDiv };
  template <Op O>
  struct Binary {
    static constexpr Op kOp = O;
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    bool operator==(const Binary&) const = default;
  };
  using Add = Binary<Op::kAdd>;
  using Sub = Binary<Op::kSub>;
  using Mul = Binary<Op::kMul>;
  using Div = Binary<Op::kDiv>;
  // Nest a Neg in a Neg through ScoreExpr: Neg{Neg{x}} is a copy of the
  // inner Neg (brace initialization from one object of the same type).
  struct Neg {
    Box<ScoreExpr> operand;
    bool operator==(const Neg&) const = default;
  };

  // In declaration order; the index is the variant's number.
  using Variant = std::variant<Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine, VectorL2, VectorDot,
                               VectorL1, StDistance, Add, Sub, Mul, Div, Neg>;
  static constexpr std::array<std::string_view, 15> kNames = {
      "Lit",       "Field",    "Bm25",      "Bm25Norm", "SearchScore", "VectorCosine", "VectorL2", "VectorDot",
      "VectorL1",  "StDistance", "Add",     "Sub",      "Mul",         "Div",          "Neg"};

  ScoreExpr() = default;  // Lit 0.0
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  ScoreExpr(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  std::string_view name() const { return kNames[v_.index()]; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool operator==(const ScoreExpr&) const = default;

  // Appends the JSON form.
  void serialize(std::string* out) const;
  std::string to_json() const;
  // Reads one JSON form from the cursor.
  static json::JResult<ScoreExpr> deserialize(json::Cursor& c);

  // Nesting depth of arrays and objects in the JSON form.
  size_t json_depth() const;
  // Whether every float in the expression is finite (else its form is null
  // and does not read back).
  bool is_finite() const;

 private:
  Variant v_;
};

// ---- CASE ------------------------------------------------------------------

// One WHEN condition: `field` of the row (or, in a MATCH item, of the node
// bound to `var`; empty in a plain SELECT) compared with `val` under `op`.
struct CaseCond {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  json::Value val;

  bool operator==(const CaseCond&) const = default;

  // {"var":..,"field":..,"op":..,"val":..}
  void serialize(std::string* out) const;
  static json::JResult<CaseCond> deserialize(json::Cursor& c);
};

struct CaseBranch {
  CaseCond cond;
  json::Value value;  // THEN
  bool operator==(const CaseBranch&) const = default;
};

// A CASE expression: the value of the first branch whose condition holds,
// else `else_val` (null when the expression has no ELSE).
struct PlainCase {
  std::vector<CaseBranch> branches;
  json::Value else_val;

  bool operator==(const PlainCase&) const = default;

  // {"branches":[[cond,value],...],"else_val":value}
  void serialize(std::string* out) const;
  std::string serialize() const;
  // Reads a whole text holding one PlainCase (white space may follow).
  static json::JResult<PlainCase> deserialize(std::string_view text);
  static json::JResult<PlainCase> deserialize(json::Cursor& c);
};

// ---- MathExpr --------------------------------------------------------------

// The values bound to pattern variables, by variable name.
using VarBindings = absl::flat_hash_map<std::string, json::Value>;

// Arithmetic over the fields of pattern variables (MATCH RETURN items). It
// has no stored form.
class MathExpr {
 public:
  struct Num {
    double value;
    bool operator==(const Num&) const = default;
  };
  // var.field; `field` is "*" when the variable is named alone.
  struct VarField {
    std::string var;
    std::string field;
    bool operator==(const VarField&) const = default;
  };
  enum class Op : uint8_t { kAdd, kSub, kMul, kDiv };
  template <Op O>
  struct Binary {
    static constexpr Op kOp = O;
    Box<MathExpr> left;
    Box<MathExpr> right;
    bool operator==(const Binary&) const = default;
  };
  using Add = Binary<Op::kAdd>;
  using Sub = Binary<Op::kSub>;
  using Mul = Binary<Op::kMul>;
  using Div = Binary<Op::kDiv>;

  using Variant = std::variant<Num, VarField, Add, Sub, Mul, Div>;

  MathExpr() = default;  // Num 0.0
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  MathExpr(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool operator==(const MathExpr&) const = default;

  // Evaluation (query/math_expr.cc). A VarField reads member `field` of the
  // object bound to `var` as a number, 0.0 when unbound, missing or not a
  // number; a division by 0.0 gives 0.0.
  double eval(const VarBindings& vars) const;
  // Appends (var, field) of every VarField, left operand first.
  void collect_fields(std::vector<std::pair<std::string, std::string>>* out) const;
  bool references_var(std::string_view var) const;

 private:
  Variant v_;
};

}  // namespace velkora::query

#endif  // VELKORA_PLAN_EXPR_H_
