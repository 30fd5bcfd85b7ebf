// Evaluating the RETURN items of graph statements over groups of binding
// rows, and the arithmetic of path and edge aggregates.
//
// Evaluation never fails: what is missing or of the wrong type gives JSON
// null (0.0 inside arithmetic). Counts are unsigned integers; SUM, AVG, MIN,
// MAX and the numeric PATH_* items are floats, null when not finite.
#ifndef VELKORA_GRAPH_MATCH_RETURN_H_
#define VELKORA_GRAPH_MATCH_RETURN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/hit.h"
#include "plan/expr.h"
#include "plan/graph_stmt.h"
#include "util/json.h"

namespace velkora::query {

// A group: the binding rows that give one output row (possibly none).
// Single-value items read the first row only.
using BindingGroup = std::span<const VarBindings>;

// Member `field` of the object `row` binds to `var`; null when the variable
// is unbound, not an object, or has no such member.
const json::Value* binding_member(const VarBindings& row, std::string_view var, std::string_view field);

// The value of one RETURN item over a group. COUNT(DISTINCT v) (field "*")
// counts distinct whole bindings of v.
json::Value eval_group(const MatchAggReturn& item, BindingGroup group);

// Puts one item into an output object: v.* spreads the object bound to v
// in the first row member by member; any other item is set under `alias`.
void spread_or_insert(json::Value* out, const MatchAggReturn& item, std::string_view alias, BindingGroup group);

// The numbers of the array at v.f of the first row, in order (other
// elements skipped); empty when there is no such array.
std::vector<double> path_field_nums(BindingGroup group, std::string_view var, std::string_view field);

// Seconds since the Unix epoch of a number (seconds) or a date-time text
// (RFC 3339, the offset-less UTC forms, or a YYYY-MM-DD date).
std::optional<int64_t> field_as_epoch(const json::Value& value);

// Whole seconds of the wall clock since the epoch (0 before it).
uint64_t now_seconds();

// Arithmetic over one path: a field reads lookup(var, field), a JSON number
// giving its value and anything else (or null) 0.0.
using PathLookup = absl::FunctionRef<const json::Value*(std::string_view var, std::string_view field)>;
double eval_math(const MathExpr& expr, PathLookup lookup);

// Arithmetic over one edge: `edge_var.f` reads the first attribute named f,
// anything else 0.0.
double eval_edge_math(const MathExpr& expr, std::string_view edge_var,
                      std::span<const std::pair<std::string, double>> attrs);

// Writes RETURN rows straight to their compact JSON text, as the writer
// prints the object that setting each item under its alias in turn makes:
// members in bytewise alias order, a repeated alias with its last item.
class RowText {
 public:
  explicit RowText(std::span<const ReturnItem> items);

  // One row: value(i) is item i's value, read only for the items that
  // give a member (null when it gives none; no column for an item that
  // omits a missing member). Each value is written before the next is
  // asked for.
  template <class ValueOf>
  std::string write(ValueOf value) const {
    std::string out;
    out.reserve(size_hint_);
    append(value, &out);
    return out;
  }
  // The same row appended to `out`.
  template <class ValueOf>
  void append(ValueOf value, std::string* out) const {
    out->push_back('{');
    bool first = true;
    for (size_t c = 0; c < columns_.size(); ++c) {
      const json::Value* v = value(columns_[c].item);
      if (v == nullptr && columns_[c].omit_missing) continue;
      if (!first) out->push_back(',');
      first = false;
      out->append(columns_[c].prefix);
      if (v != nullptr) {
        json::write(*v, out);
      } else {
        out->append("null");
      }
    }
    out->push_back('}');
  }
  // The same row ending a row of `out`.
  template <class ValueOf>
  void add(ValueOf value, core::HitTexts* out) const {
    append(value, &out->text);
    out->end_row();
  }

 private:
  struct Column {
    size_t item;
    std::string prefix;  // the quoted alias and ":"
    bool omit_missing;
  };
  std::vector<Column> columns_;
  size_t size_hint_ = 2;
};

// The rows of a block, at most `limit` of them, as hits that share it.
std::vector<core::Hit> text_hits(core::HitTexts rows, std::optional<uint64_t> limit);

// The node member an ORDER BY key names: `var.field`, or a bare name that
// is the alias of an item reading one member (the last item of that name
// fills its column); none when the key is any other column.
std::optional<std::pair<std::string, std::string>> ordered_member(std::span<const ReturnItem> returns,
                                                                  const std::string& key);

// A binding row may carry the full key of the node a variable is bound to
// under the name node_key_slot(var), which no variable or column can have
// (it begins with a control character); an item Field{slot, "*"} reads it
// as it reads a bare variable. The key is the engine's, never a member a
// document may set itself.
std::string node_key_slot(std::string_view var);

// The variables whose node key slots the items of `returns` read.
std::vector<std::string> node_key_vars(std::span<const ReturnItem> returns);

// `alias`, lengthened until no item of `returns` has it: the name of a
// hidden column.
std::string unused_alias(std::span<const ReturnItem> returns, std::string alias);

// Whether the expression reads a stored attribute (any field but
// "_path_keys" and "_depth") of one of `edge_vars`.
bool math_refs_edge_field(const MathExpr& expr, std::span<const std::string> edge_vars);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_RETURN_H_
