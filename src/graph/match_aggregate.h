// Turning the filtered paths of a MATCH statement into its rows: grouping
// by the GROUP BY pairs, aggregates accumulated straight from the paths
// when the items allow it, otherwise binding rows evaluated per group or
// per row; then the LIMIT. Rows leave in first-seen group order or path
// order; nothing here orders them.
#ifndef VELKORA_GRAPH_MATCH_AGGREGATE_H_
#define VELKORA_GRAPH_MATCH_AGGREGATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hit.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_paths.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// In the variables path aggregation reads: the start variable, bound to
// the path's start node, and the edge variable of one-edge hop i
// (kEdgePosition | i), bound to the attributes of the edge it followed.
inline constexpr size_t kStartPosition = SIZE_MAX;
inline constexpr size_t kEdgePosition = size_t{1} << 62;
inline bool is_edge_position(size_t position) {
  return position != kStartPosition && (position & kEdgePosition) != 0;
}

// What the pipeline worked out about the statement before the paths existed.
struct MatchAggFacts {
  VarPositions positions;
  // `positions`, the start variable (kStartPosition) unless a hop names it
  // again, and the edge variables of one-edge hops named nowhere else: what
  // path aggregation may read.
  VarPositions agg_positions;
  // The start variable when an item or grouping pair reads it.
  std::optional<std::string> start_binding;
  bool needs_edge_meta = false;
  // No grouping pairs and some aggregate item: exactly one row, even for
  // no paths.
  bool aggregate_only = false;
  // Every condition names a hop destination, so the path filter applied it.
  bool conditions_applied = true;
  // Aggregates come straight from the paths' payloads (no binding rows).
  bool path_aggregation = false;
};

// COUNT, COUNT(DISTINCT), SUM, AVG, MIN or MAX.
bool is_aggregate_item(const MatchAggReturn& item);
// An aggregate other than plain COUNT.
bool is_strict_aggregate_item(const MatchAggReturn& item);

// Whether `item` can be accumulated from paths: its variables are in
// `positions` (edge variables only for their stored attributes), and a plain field is one of the grouping pairs.
bool item_allows_path_aggregation(const MatchAggReturn& item, const MatchAggStmt& stmt,
                                  const VarPositions& positions);

// Writes the group key of grouping values into `key`: their compact JSON
// texts joined by U+0000, a missing value (null pointer) as null; empty for
// no values.
void match_group_key(std::span<const json::Value* const> values, std::string* key);

// A condition that compares with a column (a name, not a literal) cannot be
// evaluated on the rows of a pattern without WITH stages: the statement is
// refused.
sql::SqlStatus check_row_ref_conditions(const MatchAggStmt& stmt);

// The rows of the statement from its filtered paths, LIMIT applied. Fails
// only when a condition cannot be evaluated (check_row_ref_conditions).
sql::SqlResult<std::vector<core::Hit>> aggregate_match_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                             std::vector<RawPath> paths, const MatchAggFacts& facts);

// Whether aggregate_walked_paths answers the statement: a pattern of
// fixed-length hops without function filters or conditions on hop
// destinations, its items aggregated from the paths, or one row per path
// without a limit.
bool walk_answers(const MatchAggStmt& stmt, const MatchAggFacts& facts);

// The rows aggregate_match_paths gives for the statement's paths from
// `starts` whose hop destinations pass `tests`, walked without building
// them; refused as their expansion refuses. Only where walk_answers says
// so.
sql::SqlResult<std::vector<core::Hit>> aggregate_walked_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                              std::span<const uint64_t> starts,
                                                              const MatchAggFacts& facts,
                                                              const HopTests* tests = nullptr);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_AGGREGATE_H_
