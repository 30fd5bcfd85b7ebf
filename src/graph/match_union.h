// UNION of SELECT ... FROM MATCH statements: each branch runs on its own,
// then the rows are joined with repeats removed.
#ifndef VELKORA_GRAPH_MATCH_UNION_H_
#define VELKORA_GRAPH_MATCH_UNION_H_

#include <vector>

#include "core/hit.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The rows of every branch in order, each distinct row once.
sql::SqlResult<std::vector<core::Hit>> execute_match_agg_union(const core::CoreDB& db, std::vector<MatchAggStmt> stmts);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_UNION_H_
