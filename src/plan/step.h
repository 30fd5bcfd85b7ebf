// A compiled query plan is a list of Steps, run front to back over a list of
// candidate node ids: seeds, graph moves, filters, set operations with nested
// plans, ordering, paging, and the shaping steps applied to the rows.
//
// The JSON form of a step list is stored in the log (logical UPDATE entries)
// and read back at replay, so it is a file format: variant names, payload
// order and key names are fixed. A step is written as
//   - its name as a string, for the four variants without payload ("All");
//   - {"Name":value} for one payload value ({"Take":10}, {"WhereNot":step});
//   - {"Name":[a,b,...]} for positional payloads ({"WhereGt":["age",30.0]});
//   - {"Name":{"k1":..,"k2":..}} for HopsTyped, VectorNear, SortByVector and
//     SortByExpr, keys in field order;
// and a list as a JSON array of steps. Output is compact; ids and counts are
// plain integers, numbers use the pinned float form (json::write_f64), vector
// components the 32-bit one (json::write_f32), non-finite floats null.
//
// The reader takes one whole text, nesting at most 127 arrays and objects,
// and refuses anything else: unknown names, the string form of a variant with
// payload, wrong lengths and types, a second key in a step object, trailing
// text. {"All":null} reads as All; the record-like variants take keys in any
// order (unknown keys skipped) or an array of their fields in order.
//
// Every step owns its payload; copying a step or a list copies it deeply.
#ifndef VELKORA_PLAN_STEP_H_
#define VELKORA_PLAN_STEP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "geo/point.h"
#include "plan/box.h"
#include "plan/expr.h"
#include "plan/sql_error.h"
#include "util/json.h"
#include "util/json_cursor.h"
#include "util/status.h"

namespace velkora::query {

// A point in degrees, latitude first: the geometry functions' own type, so
// a query polygon reaches them without a copy.
using LatLon = geo::Point;

// One ORDER BY key of a Sort step.
struct SortKey {
  std::string field;
  bool ascending = true;
  bool operator==(const SortKey&) const = default;
};

// One score item of a ScoreProject step: the expression's value goes into
// the row under `alias`.
struct ScoreItem {
  ScoreExpr expr;
  std::string alias;
  bool operator==(const ScoreItem&) const = default;
};

class Step {
 public:
  // Fields named `field` may hold a projection string as well as a plain
  // field name.

  // Seeds.
  struct One {
    uint64_t id;  // no initializer: see ScoreExpr::Lit
    bool operator==(const One&) const = default;
  };
  struct Many {
    std::vector<uint64_t> ids;
    bool operator==(const Many&) const = default;
  };
  struct Collection {
    uint64_t id = 0;
    bool operator==(const Collection&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  // Graph moves.
  struct Forward {
    uint64_t edge_type = 0;
    bool operator==(const Forward&) const = default;
  };
  struct Backward {
    uint64_t edge_type = 0;
    bool operator==(const Backward&) const = default;
  };
  struct Hops {
    uint32_t hops = 0;
    bool operator==(const Hops&) const = default;
  };
  struct HopsTyped {
    uint64_t type_hash = 0;
    uint32_t min_depth = 0;
    uint32_t max_depth = 0;
    bool operator==(const HopsTyped&) const = default;
  };
  struct Leaves {
    bool operator==(const Leaves&) const = default;
  };
  struct Roots {
    bool operator==(const Roots&) const = default;
  };
  // Field conditions.
  struct WhereEq {
    std::string field;
    json::Value value;
    bool operator==(const WhereEq&) const = default;
  };
  struct WhereNeq {
    std::string field;
    json::Value value;
    bool operator==(const WhereNeq&) const = default;
  };
  struct WhereGt {
    std::string field;
    double value = 0.0;
    bool operator==(const WhereGt&) const = default;
  };
  struct WhereLt {
    std::string field;
    double value = 0.0;
    bool operator==(const WhereLt&) const = default;
  };
  struct WhereGte {
    std::string field;
    double value = 0.0;
    bool operator==(const WhereGte&) const = default;
  };
  struct WhereLte {
    std::string field;
    double value = 0.0;
    bool operator==(const WhereLte&) const = default;
  };
  struct WhereBetween {
    std::string field;
    double low = 0.0;
    double high = 0.0;
    bool operator==(const WhereBetween&) const = default;
  };
  struct WhereIn {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const WhereIn&) const = default;
  };
  // The field's array contains all the values.
  struct ArrayContains {
    std::string field;
    std::vector<json::Value> values;
    bool operator==(const ArrayContains&) const = default;
  };
  // LIKE, or ILIKE when `case_insensitive`.
  struct Like {
    std::string field;
    std::string pattern;
    bool case_insensitive = false;
    bool operator==(const Like&) const = default;
  };
  // Spatial conditions on the node's geometry; distances in km.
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
    std::vector<LatLon> polygon;
    bool operator==(const StWithin&) const = default;
  };
  struct StContains {
    std::vector<LatLon> polygon;
    bool operator==(const StContains&) const = default;
  };
  struct StIntersects {
    std::vector<LatLon> polygon;
    bool operator==(const StIntersects&) const = default;
  };
  // Spatial conditions on the geometry held in `field`.
  struct StDistance {
    std::string field;
    double lat = 0.0;
    double lon = 0.0;
    double km = 0.0;
    bool operator==(const StDistance&) const = default;
  };
  struct StLength {
    std::string field;
    double km = 0.0;
    bool operator==(const StLength&) const = default;
  };
  struct StArea {
    std::string field;
    double km2 = 0.0;
    bool operator==(const StArea&) const = default;
  };
  // Searches.
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    uint64_t k = 0;
    bool operator==(const VectorNear&) const = default;
  };
  struct SearchFilter {
    std::string query;
    bool operator==(const SearchFilter&) const = default;
  };
  struct Bm25Filter {
    std::string field;
    std::string query;
    double min_score = 0.0;
    bool operator==(const Bm25Filter&) const = default;
  };
  struct ScoreProject {
    std::vector<ScoreItem> items;
    bool operator==(const ScoreProject&) const = default;
  };
  // IS NULL, or IS NOT NULL when `negated`.
  struct WhereIsNull {
    std::string field;
    bool negated = false;
    bool operator==(const WhereIsNull&) const = default;
  };
  // Boolean structure: the nested step's complement; any inner list all of
  // whose steps hold. Nest a WhereNot in a WhereNot through Step:
  // WhereNot{WhereNot{s}} is a copy of the inner WhereNot.
  struct WhereNot {
    Box<Step> step;
    bool operator==(const WhereNot&) const = default;
  };
  struct WhereOr {
    std::vector<std::vector<Step>> branches;
    bool operator==(const WhereOr&) const = default;
  };
  // Set operations with the result of a nested plan.
  struct Intersect {
    std::vector<Step> steps;
    bool operator==(const Intersect&) const = default;
  };
  struct Union {
    std::vector<Step> steps;
    bool operator==(const Union&) const = default;
  };
  struct Subtract {
    std::vector<Step> steps;
    bool operator==(const Subtract&) const = default;
  };
  // Shaping.
  struct GroupBy {
    std::vector<std::string> fields;
    bool operator==(const GroupBy&) const = default;
  };
  struct Having {
    std::vector<Step> steps;
    bool operator==(const Having&) const = default;
  };
  struct Distinct {
    bool operator==(const Distinct&) const = default;
  };
  // Ordering and paging.
  struct Sort {
    std::vector<SortKey> keys;
    bool operator==(const Sort&) const = default;
  };
  struct SortByVector {
    std::string field;
    std::vector<float> query;
    VecMetric metric = VecMetric::Cosine;
    bool operator==(const SortByVector&) const = default;
  };
  struct SortByExpr {
    ScoreExpr expr;
    bool ascending = true;
    bool operator==(const SortByExpr&) const = default;
  };
  struct Skip {
    uint64_t count = 0;
    bool operator==(const Skip&) const = default;
  };
  struct Take {
    uint64_t count = 0;
    bool operator==(const Take&) const = default;
  };
  // Projection: plain fields or projection strings.
  struct Select {
    std::vector<std::string> items;
    bool operator==(const Select&) const = default;
  };

  // In declaration order; the index is the variant's number.
  using Variant =
      std::variant<One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots, WhereEq, WhereNeq,
                   WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn, ArrayContains, Like, StDWithin,
                   StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength, StArea, VectorNear,
                   SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr, Intersect, Union,
                   Subtract, GroupBy, Having, Distinct, Sort, SortByVector, SortByExpr, Skip, Take, Select>;
  static constexpr size_t kVariants = 47;
  static constexpr std::array<std::string_view, kVariants> kNames = {
      "One",          "Many",       "Collection",   "All",         "Forward",      "Backward",
      "Hops",         "HopsTyped",  "Leaves",       "Roots",       "WhereEq",      "WhereNeq",
      "WhereGt",      "WhereLt",    "WhereGte",     "WhereLte",    "WhereBetween", "WhereIn",
      "ArrayContains", "Like",      "StDWithin",    "StContainsPoint", "StWithin", "StContains",
      "StIntersects", "StDistance", "StLength",     "StArea",      "VectorNear",   "SearchFilter",
      "Bm25Filter",   "ScoreProject", "WhereIsNull", "WhereNot",   "WhereOr",      "Intersect",
      "Union",        "Subtract",   "GroupBy",      "Having",      "Distinct",     "Sort",
      "SortByVector", "SortByExpr", "Skip",         "Take",        "Select"};

  Step() = default;  // One 0
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  Step(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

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

  bool operator==(const Step&) const = default;

  // Appends the JSON form of this step.
  void serialize(std::string* out) const;
  std::string to_json() const;
  // Reads one step's JSON form from the cursor.
  static json::JResult<Step> deserialize(json::Cursor& c);

  // Nesting depth of arrays and objects in the JSON form (0 for the string
  // form).
  size_t json_depth() const;
  // Whether every float in the step, its expressions and JSON values is
  // finite; a non-finite one is written as null and does not read back.
  bool is_finite() const;

 private:
  Variant v_;
};

// The reader's nesting limit for step lists.
inline constexpr size_t kMaxStepsJsonDepth = 127;

// A list as a JSON array of the steps' forms. Cannot fail.
void serialize_steps(std::span<const Step> steps, std::string* out);
std::string serialize_steps(std::span<const Step> steps);

// Reads a whole text holding one JSON array of steps; white space may follow.
// No partial list on failure.
json::JResult<std::vector<Step>> deserialize_steps(std::string_view text);

// Nesting depth of the list's JSON form, the outer array counted.
size_t steps_json_depth(std::span<const Step> steps);

// Refuses, with SqlError::InvalidValue, a plan whose JSON form would not read
// back as an equal list: one nesting deeper than kMaxStepsJsonDepth, or one
// holding a non-finite float. Run on a plan before it is logged.
sql::SqlStatus check_steps_loggable(std::span<const Step> steps);

}  // namespace velkora::query

#endif  // VELKORA_PLAN_STEP_H_
