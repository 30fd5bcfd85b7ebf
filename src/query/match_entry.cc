/*
 * Passes one MATCH statement to execute_match_agg_inner, which borrows the by-value copy until it
 * returns.
 */
#include "query/match_entry.h"

#include <utility>

#include "query/match_pipeline.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_match_agg(const core::CoreDB& db, MatchAggStmt stmt) {
  return execute_match_agg_inner(db, stmt);
}

}  // namespace velkora::query
