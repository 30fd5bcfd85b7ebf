// SELECT ... FROM source, source, ...: the rows of each source cross-joined,
// filtered, projected, ordered and limited.
#ifndef VELKORA_QUERY_MULTI_FROM_H_
#define VELKORA_QUERY_MULTI_FROM_H_

#include <span>
#include <vector>

#include "core/hit.h"
#include "query/expr.h"
#include "query/multi_from_stmt.h"
#include "sql/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Every combination of one row per list, the first list outermost; a later
// list's binding replaces an earlier one of the same name. An empty list
// gives no rows. Refused when the combinations would number more than
// `max_rows`.
sql::SqlResult<std::vector<VarBindings>> cartesian_product(std::span<const std::vector<VarBindings>> lists,
                                                          size_t max_rows);

// Each source gives binding rows: a MATCH pattern its path rows (filtered by
// the pattern's own WHERE), a shortest path its one row or none, a
// collection one row per member binding its payload. The joined rows that
// pass every condition (var.field op literal, CmpOp::apply; an unbound
// variable, a non-object or a missing member fails) are projected through
// the RETURN items, then ordered and limited. Refused when a pattern's
// expansion or the join passes the graph work bound (kMaxWalks).
sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB& db, const MultiFromStmt& stmt);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_MULTI_FROM_H_
