// Running one SELECT ... FROM MATCH statement: the pipeline, then the
// statement-level filters, DISTINCT, ordering and LIMIT over its rows.
#ifndef VELKORA_QUERY_MATCH_ENTRY_H_
#define VELKORA_QUERY_MATCH_ENTRY_H_

#include <vector>

#include "core/hit.h"
#include "query/graph_stmt.h"
#include "sql/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The rows of one statement: computed rows (empty key, id 0, a JSON object).
sql::SqlResult<std::vector<core::Hit>> execute_match_agg(const core::CoreDB& db, MatchAggStmt stmt);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_MATCH_ENTRY_H_
