// Evaluation over WITH rows: the arithmetic of WITH items, the projection of
// one stage, and the RETURN items over the rows of the last stage.
//
// A WITH row binds names (pattern variables, edge variables and the aliases
// of earlier WITH items) to JSON values. Nothing here fails: what is missing
// or of the wrong type gives JSON null, or 0 inside arithmetic. Groups keep
// the order of their first row; a later item with an alias already set
// replaces the earlier value.
#ifndef VELKORA_GRAPH_MATCH_WITH_EVAL_H_
#define VELKORA_GRAPH_MATCH_WITH_EVAL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "plan/expr.h"
#include "plan/graph_stmt.h"
#include "util/json.h"

namespace velkora::query {

using WithRows = std::vector<VarBindings>;

// The nodes that some columns of one WITH row stand for: a pattern variable
// bound to a node's payload, or a WITH column that carries one. Names are
// owned by the statement.
using RowNodes = absl::InlinedVector<std::pair<const std::string*, uint64_t>, 2>;

// The node `name` stands for in a row; none when it stands for no node.
std::optional<uint64_t> node_of(const RowNodes& nodes, const std::string& name);
// Makes `name` stand for `id` (replacing what it stood for), or for no node.
void set_node(RowNodes* nodes, const std::string* name, std::optional<uint64_t> id);

// The expression as a number: v.f is member f of the object bound to v and
// a column is the row's value of that name, each 0 unless a JSON number; a
// division by 0 gives 0.
double eval(const WithExpr& expr, const VarBindings& row);

// v.f and a column give a copy of what they read (null when missing); any
// other expression its number as a float, null when not finite.
json::Value eval_as_value(const WithExpr& expr, const VarBindings& row);

// One WITH item over a group: a plain expression on the first row (null for
// no rows); SUM, AVG, MIN, MAX of the expression's numbers (floats; AVG,
// MIN and MAX null for no rows); COUNT the number of rows.
json::Value eval_with_out_over_group(const WithOutExpr& item, std::span<const VarBindings> rows);

// Whether every output aggregates (none is a plain expression): the stage
// then makes one row, over no rows too.
bool aggregates_only(std::span<const WithOutput> outputs);

// The stage's rows, holding only its aliases: one per incoming row, or,
// when some item aggregates, one per group of rows with equal plain items
// (aggregates alone: one row, also over no rows).
WithRows project_with_stage(WithRows rows, std::span<const WithOutput> outputs);

// The same for rows whose columns may stand for nodes (`nodes` lines up with
// `rows`, or is empty when no column does). An output that copies a column
// (`WITH v`, `WITH v AS w`) carries the column's node into `*out_nodes`,
// which lines up with the result; grouping on such an output tells two
// nodes apart even when their payloads are equal.
WithRows project_with_stage(WithRows rows, std::span<const WithOutput> outputs, std::vector<RowNodes> nodes,
                            std::vector<RowNodes>* out_nodes);

// Arithmetic of a RETURN item over one WITH row: v.f reads member f of v
// when it is a number, else v itself when that is a number (a bare v reads
// only v), else 0.
double eval_math_on_with_row(const MathExpr& expr, const VarBindings& row);

// One RETURN item over WITH rows. v.f of the first row is member f when v
// is an object (null without it), and v's whole value when it is not.
json::Value eval_return_over_with_rows(const MatchAggReturn& item, std::span<const VarBindings> rows);

// The value a GROUP BY pair reads from a row, as v.f reads it; null when
// nothing is there.
json::Value with_group_value(const VarBindings& row, const std::string& var, const std::string& field);

// The RETURN rows over the last stage's rows: one per GROUP BY group; one
// over all rows (also over none) when some item aggregates; otherwise one
// per row.
std::vector<json::Value> return_over_with_rows(
    WithRows rows, std::span<const ReturnItem> returns,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_WITH_EVAL_H_
