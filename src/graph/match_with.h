// WITH stages of a MATCH statement: each stage matches a pattern from the
// rows of the one before and projects them to its columns; the RETURN items
// then run over the last stage's rows.
#ifndef VELKORA_GRAPH_MATCH_WITH_H_
#define VELKORA_GRAPH_MATCH_WITH_H_

#include <vector>

#include "core/hit.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The rows of a statement with WITH stages or without hops: computed rows
// (empty key, id 0), cut to the statement's limit. Conditions are applied
// wherever they stand; ordering is left to the caller. Refused only past
// the work bound of expansion, or when a stage would pair more than that
// many rows with matches.
sql::SqlResult<std::vector<core::Hit>> execute_match_agg_with_stages(const core::CoreDB& db, const MatchAggStmt& stmt);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_WITH_H_
