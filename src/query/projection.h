// Projection strings: the single texts in which select items, computed
// condition operands, ORDER BY keys and score-expression fields travel from
// the SQL front end to the pipeline, and inside logged step lists. The format
// is stored, so every form below is read as written here, forever:
//
//   plain field     any text without one of the prefixes: the top-level member
//   alias           "__AS__" alias U+0001 inner
//   aggregate       "__AGG__" NAME "__" field   (COUNT(*): field "*";
//                   COUNT(DISTINCT f): NAME "COUNTD")
//   function        "__FUNC__" NAME ("__" argument)*   ("__FUNC__NOW__" and
//                   "__FUNC__UUIDV4__" carry one empty argument; SUBSTRING
//                   carries "start_length" as its second argument)
//   CASE            "__CASE__" compact JSON of a PlainCase
//   JSON path       "__JP_OBJ__" name ("__" key)+; "__JP_TEXT__" ... for ->>
//   centroid        "__ST_Centroid__" field
//   GeoJSON text    "__ST_AsGeoJSON__" field
//
// Nothing is escaped: "__" separates parts and U+0001 ends an alias, so the
// writers below refuse parts that would not split back out of the text.
// Prefixes are compared byte for byte.
#ifndef VELKORA_QUERY_PROJECTION_H_
#define VELKORA_QUERY_PROJECTION_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/expr.h"
#include "util/json.h"

namespace velkora::query {

inline constexpr std::string_view kAliasPrefix = "__AS__";
inline constexpr std::string_view kAggPrefix = "__AGG__";
inline constexpr std::string_view kFuncPrefix = "__FUNC__";
inline constexpr std::string_view kCasePrefix = "__CASE__";
inline constexpr std::string_view kJsonPathPrefix = "__JP_OBJ__";
inline constexpr std::string_view kJsonPathTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kCentroidPrefix = "__ST_Centroid__";
inline constexpr std::string_view kGeoJsonPrefix = "__ST_AsGeoJSON__";
inline constexpr std::string_view kPartSeparator = "__";
inline constexpr char kAliasEnd = '\x01';

// ---- Writers ------------------------------------------------------------

// "__AS__{alias}\x01{inner}". The alias must not contain U+0001.
std::string alias_form(std::string_view alias, std::string_view inner);
// "__AGG__{name}__{field}".
std::string agg_form(std::string_view name, std::string_view field);
// "__FUNC__{name}__{arg}__{arg}...", or none when the text would not split
// back into the same parts: an argument containing "__", or one ending in
// "_" with another part after it.
std::optional<std::string> func_form(std::string_view name, std::span<const std::string_view> args);
std::optional<std::string> func_form(std::string_view name, std::initializer_list<std::string_view> args);
// "__CASE__{json}".
std::string case_form(const PlainCase& c);

// ---- Readers ------------------------------------------------------------

// Whether the text begins with "__AS__" and has a U+0001 after it; if so the
// alias and the inner form.
struct AliasSplit {
  std::string_view alias;
  std::string_view inner;
};
std::optional<AliasSplit> split_alias(std::string_view text);

// The aggregate form inside `text` (a leading alias removed once), or none.
std::optional<std::string_view> agg_inner(std::string_view text);

// An aggregate form "__AGG__NAME__field" taken apart at its first "__": the
// field may itself hold "__"; without a "__" the field is "*".
struct AggParts {
  std::string_view name;
  std::string_view field;
};
AggParts split_agg(std::string_view agg_text);

// The output column name of a select item: the alias; an aggregate's name in
// lower case (COUNTD: "count"); a JSON path's last key; "case"; the member
// of a GeoJSON text form; otherwise the text itself.
std::string field_output_key(std::string_view text);

// Whether the text is a plain member name that can be read straight from
// stored payloads: it holds none of "__", "->", '*', '(' and ')'.
bool is_simple_field(std::string_view text);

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
// Function arguments are resolved once, at evaluation: a member-name
// position takes the row's member of that name, or the name itself as text
// when the row has none; literal positions (CONCAT's second, REPLACE's second
// and third, DATE_TRUNC's unit, both of UUIDV5) are always their text.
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
  struct Arg {
    bool from_row = false;  // try the member named by `text` first
    std::string name;       // the member name (from_row)
    json::Value literal;    // the text as a JSON string, or a SUBSTRING integer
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
