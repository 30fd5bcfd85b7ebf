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
//                   carries "start_length" as its second argument). An
//                   argument in a member position (func_arg_reads_row)
//                   begins with kMemberArg (a name: the row's member, or
//                   none) or kTextArg (a quoted literal: its text); one
//                   without either, as written before the marks, takes the
//                   row's member when there is one, else its own text.
//   CASE            "__CASE__" compact JSON of a PlainCase
//   JSON path       "__JP_OBJ__" name ("__" key)+; "__JP_TEXT__" ... for ->>
//   centroid        "__ST_Centroid__" field
//   GeoJSON text    "__ST_AsGeoJSON__" field
//
// Nothing is escaped: "__" separates parts and U+0001 ends an alias, so the
// writers below refuse parts that would not split back out of the text.
// Prefixes are compared byte for byte.
#ifndef VELKORA_PLAN_PROJECTION_FORM_H_
#define VELKORA_PLAN_PROJECTION_FORM_H_

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plan/expr.h"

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
inline constexpr char kMemberArg = '\x02';
inline constexpr char kTextArg = '\x03';

// Whether argument `index` (from 0) of the function NAME (upper case) names a
// member of the row, rather than always being literal text: every argument
// but CONCAT's and REPLACE's after the first, DATE_TRUNC's unit and those of
// UUIDV5, NOW and UUIDV4.
bool func_arg_reads_row(std::string_view name, size_t index);
// A member-position argument as written: the mark, then the text.
std::string member_arg(std::string_view name);
std::string text_arg(std::string_view text);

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
// of a GeoJSON text form; a function form without its argument marks;
// otherwise the text itself.
std::string field_output_key(std::string_view text);

// Whether the text is a plain member name that can be read straight from
// stored payloads: it holds none of "__", "->", '*', '(' and ')'.
bool is_simple_field(std::string_view text);

}  // namespace velkora::query

#endif  // VELKORA_PLAN_PROJECTION_FORM_H_
