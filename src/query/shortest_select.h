// SELECT ... FROM MATCH shortest(...): one shortest directed path between
// two keyed nodes, as one row.
#ifndef VELKORA_QUERY_SHORTEST_SELECT_H_
#define VELKORA_QUERY_SHORTEST_SELECT_H_

#include <vector>

#include "core/hit.h"
#include "query/graph_stmt.h"
#include "sql/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The row of the shortest path (none when there is no path).
sql::SqlResult<std::vector<core::Hit>> execute_shortest_select(const core::CoreDB& db, const ShortestSelectStmt& stmt);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_SHORTEST_SELECT_H_
