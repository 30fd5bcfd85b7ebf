// Running a SELECT ... FROM MATCH statement: facts about the statement, the
// start set, and the strategy that answers it: WITH stages, the total
// count, the edge-column aggregate, the grouped strategies, or the general
// path, which collects and filters the paths that grouping and aggregation
// turn into rows.
#ifndef VELKORA_GRAPH_MATCH_PIPELINE_H_
#define VELKORA_GRAPH_MATCH_PIPELINE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hit.h"
#include "graph/graph_paths.h"
#include "graph/match_aggregate.h"
#include "graph/node_conditions.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Whether the statement reads an edge variable's stored attributes (any
// member but "_path_keys" and "_depth"), so edges must be looked up.
bool stmt_needs_edge_meta(const MatchAggStmt& stmt);

// What grouping and aggregation need to know about the statement: the
// start variable binding (when an item or grouping pair reads it), the
// variable positions and the flags.
MatchAggFacts match_agg_facts(const MatchAggStmt& stmt, bool needs_edge_meta);

// The rows of one statement prepared by execute_match_agg (no ordering, a
// limit only where nothing after the pipeline drops rows): computed rows
// (empty key, id 0, a JSON object).
sql::SqlResult<std::vector<core::Hit>> execute_match_agg_inner(const core::CoreDB& db, const MatchAggStmt& stmt);

// The general path: the paths from `starts` (through the reverse anchor
// when it applies) whose hop destinations pass `tests` and that pass the
// destination conditions, the limit pushed into expansion when nothing
// after it can drop or merge paths.
sql::SqlResult<std::vector<RawPath>> collect_filtered_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                            std::span<const uint64_t> starts, bool collect_keys,
                                                            const HopTests* tests = nullptr);

// The paths of a single forward one-edge hop whose destination a `_key`
// condition of the statement pins, walked back from there
// (try_reverse_anchor), their destinations passing `tests`; none when the
// shortcut does not apply.
std::optional<std::vector<RawPath>> anchored_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                   const MatchAggStmt& stmt, const HopTests* tests);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_PIPELINE_H_
