// Evaluation of projection strings (their forms: plan/projection_form.h) on
// rows: condition operands, select items and score-expression fields.
#ifndef VELKORA_QUERY_PROJECTION_H_
#define VELKORA_QUERY_PROJECTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/expr.h"
#include "plan/projection_form.h"
#include "util/json.h"

namespace velkora::query {

// The value of a condition field: "__JP_OBJ__" and "__JP_TEXT__" paths are
// walked through object members (a JSON string, or the compact JSON text of
// any other value, at the end of a text path); any other text is the
// top-level member of that name. None when missing or not reachable.
std::optional<json::Value> json_path_get(std::string_view text, const json::Value& payload);

// The value of a projection string for one row; none when absent. Aggregate
// forms are absent (grouping fills them in).
std::optional<json::Value> eval_field_expr(std::string_view text, const json::Value& row);

// A projection string decoded once and evaluated on many rows.
//
// Function arguments are resolved once, at evaluation: a name in a member
// position takes the row's member of that name, or null when the row has
// none; a quoted literal there, and every literal position (CONCAT's second,
// REPLACE's second and third, DATE_TRUNC's unit, both of UUIDV5), is its
// text. An unmarked member position (forms written before the marks) takes
// the member, or its own text when the row has none.
class FieldExpr {
 public:
  enum class Kind : uint8_t {
    kMember,       // a top-level member
    kAbsent,       // never a value (aggregates, malformed function forms)
    kConst,        // a fixed value (a CASE text that does not read: null)
    kCase,
    kPath,         // __JP_OBJ__
    kPathText,     // __JP_TEXT__
    kCentroid,
    kGeoJsonText,
    kFunc,
  };

  FieldExpr() = default;  // the member named ""

  // The rules of eval_field_expr.
  static FieldExpr decode(std::string_view text);
  // The rules of condition operands: "__FUNC__" texts as decode, every
  // other text as json_path_get.
  static FieldExpr decode_condition(std::string_view text);

  Kind kind() const { return kind_; }

  // The value for `row`: a pointer into `row`, into this expression, or to
  // `*scratch` (overwritten) for a computed value; null when absent.
  const json::Value* lookup(const json::Value& row, json::Value* scratch) const;
  std::optional<json::Value> eval(const json::Value& row) const;

 private:
  enum class ArgSource : uint8_t {
    kText,          // `literal`
    kMember,        // the member `name`; null when missing
    kMemberOrText,  // the member `name`; `literal` when missing
  };
  struct Arg {
    ArgSource source = ArgSource::kText;
    std::string name;     // the member name
    json::Value literal;  // the text as a JSON string, or a SUBSTRING integer
  };

  void decode_path(std::string_view rest, Kind kind);
  void decode_func(std::string_view rest);
  const json::Value* walk_path(const json::Value& row) const;

  Kind kind_ = Kind::kMember;
  std::string name_;               // member name; function name (upper case)
  std::vector<std::string> keys_;  // path keys after the member
  std::vector<Arg> args_;          // function arguments
  PlainCase case_;
  json::Value const_;
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_PROJECTION_H_
