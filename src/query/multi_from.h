// SELECT ... FROM source, source, ...: the rows of each source cross-joined,
// filtered, projected, ordered and limited.
#ifndef VELKORA_QUERY_MULTI_FROM_H_
#define VELKORA_QUERY_MULTI_FROM_H_

#include <vector>

#include "core/hit.h"
#include "query/multi_from_stmt.h"
#include "sql/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB& db, const MultiFromStmt& stmt);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_MULTI_FROM_H_
