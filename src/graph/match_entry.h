// Running one SELECT ... FROM MATCH statement: the pipeline (which tests the
// function filters on the paths), then DISTINCT, ordering and LIMIT over
// its rows.
#ifndef VELKORA_GRAPH_MATCH_ENTRY_H_
#define VELKORA_GRAPH_MATCH_ENTRY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/hit.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_paths.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The rows of one statement: computed rows (empty key, id 0, a JSON object).
sql::SqlResult<std::vector<core::Hit>> execute_match_agg(const core::CoreDB& db, MatchAggStmt stmt);

// The paths, in order, whose nodes pass every filter: each filter tests the
// node bound to its variable (a hop destination or the start), the path's
// last node when it names none, node 0 when its variable is neither.
// ST_DWITHIN keeps a node with a centroid within the distance; BM25
// compares the node's score for its (field, query) with the threshold: the
// score an ORDER BY of the same BM25 reads, whatever its rank (0.0 for a
// node that holds none of the query's words).
std::vector<RawPath> filter_paths_by_func_filters(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                 std::vector<RawPath> paths, std::span<const MatchFuncFilter> filters);
// The same with the BM25 scores of the filters' (field, query) pairs given.
std::vector<RawPath> filter_paths_by_func_filters(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                 std::vector<RawPath> paths, std::span<const MatchFuncFilter> filters,
                                                 const Bm25ScoreMaps& scores);

// What happens to the pipeline's rows, in this order: DISTINCT, score or
// column order, LIMIT, removal of hidden members.
struct MatchRowPlan {
  bool distinct = false;
  std::optional<ScoreOrder> score;
  // The row member holding the full key of the node a row is scored on, as
  // the engine keys it: node id 0 when it is missing or not a string.
  std::string score_key_column;
  // Column name and ascending flag; ignored under a score order.
  std::optional<std::pair<std::string, bool>> order;
  std::optional<uint64_t> limit;
  // Members removed from every object row at the end.
  std::vector<std::string> hidden;
};

// Applies `plan` to `rows` in place of the pipeline's own ordering and
// limit. DISTINCT keeps the first row of each compact JSON text, members
// starting "__" left out. Scores sort stably by the flag alone. Columns
// sort stably: an absent member first, then other non-numbers by compact
// JSON text, then numbers; descending is the exact reverse.
std::vector<core::Hit> postprocess_match_rows(const core::CoreDB& db, std::vector<core::Hit> rows,
                                              const MatchRowPlan& plan);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_ENTRY_H_
