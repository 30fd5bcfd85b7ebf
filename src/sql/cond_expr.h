// One condition of a WHERE or HAVING clause as the parser reads it; the
// compiler lowers each to exactly one query step. A list of conditions is a
// conjunction. Computed operands (aggregates, date parts, JSON paths) are
// already encoded into the field text as projection strings, so every
// comparison reads: field text, operator, literal.
#ifndef VELKORA_SQL_COND_EXPR_H_
#define VELKORA_SQL_COND_EXPR_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/expr.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::sql {

// The operators of Compare, in the order of the comparison tokens (not the
// order of query::CmpOp).
enum class CompareOp : uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

class CondExpr {
 public:
  // No member initializers here: see query::ScoreExpr::Lit (`op` starts at
  // Eq all the same).
  struct Compare {
    std::string field;
    CompareOp op;
    json::Value value;
    bool operator==(const Compare&) const = default;
  };
  struct Between {
    std::string field;
    double low = 0.0;
    double high = 0.0;
    bool operator==(const Between&) const = default;
  };
  struct In {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const In&) const = default;
  };
  struct Like {
    std::string field;
    std::string pattern;
    bool case_insensitive = false;
    bool operator==(const Like&) const = default;
  };
  // Spatial conditions; points and polygons latitude first.
  struct StDWithin {
    double lat = 0.0;
    double lon = 0.0;
    double km = 0.0;
    bool operator==(const StDWithin&) const = default;
  };
  struct StContainsPoint {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const StContainsPoint&) const = default;
  };
  struct StWithin {
    std::vector<query::LatLon> polygon;
    bool operator==(const StWithin&) const = default;
  };
  struct StContains {
    std::vector<query::LatLon> polygon;
    bool operator==(const StContains&) const = default;
  };
  struct StIntersects {
    std::vector<query::LatLon> polygon;
    bool operator==(const StIntersects&) const = default;
  };
  struct StDistance {
    std::string field;
    double lat = 0.0;
    double lon = 0.0;
    double km = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  struct StLength {
    std::string field;
    double value = 0.0;
    bool operator==(const StLength&) const = default;
  };
  struct StArea {
    std::string field;
    double value = 0.0;
    bool operator==(const StArea&) const = default;
  };
  // BM25(field, 'query') before its threshold is read; never leaves the
  // condition grammar.
  struct Bm25Func {
    std::string field;
    std::string query;
    bool operator==(const Bm25Func&) const = default;
  };
  struct Bm25Filter {
    std::string field;
    std::string query;
    double min_score = 0.0;
    bool operator==(const Bm25Filter&) const = default;
  };
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    uint64_t k = 0;
    bool operator==(const VectorNear&) const = default;
  };
  // IS NULL, or IS NOT NULL when `negated`.
  struct IsNull {
    std::string field;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
  };
  struct ArrayContains {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const ArrayContains&) const = default;
  };
  struct Not {
    query::Box<CondExpr> cond;
    bool operator==(const Not&) const = default;
  };
  // Holds when some group has all its conditions.
  struct Or {
    std::vector<std::vector<CondExpr>> groups;
    bool operator==(const Or&) const = default;
  };
  struct SearchFilter {
    std::string text;
    bool operator==(const SearchFilter&) const = default;
  };

  // Compare first, then the others in declaration order.
  using Variant = std::variant<Compare, Between, In, Like, StDWithin, StContainsPoint, StWithin, StContains,
                               StIntersects, StDistance, StLength, StArea, Bm25Func, Bm25Filter, VectorNear,
                               IsNull, ArrayContains, Not, Or, SearchFilter>;

  CondExpr() = default;  // an empty Compare
  template <class T>
    requires query::internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  CondExpr(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool operator==(const CondExpr&) const = default;

 private:
  Variant v_;
};

}  // namespace velkora::sql

#endif  // VELKORA_SQL_COND_EXPR_H_
