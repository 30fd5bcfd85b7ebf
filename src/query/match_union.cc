/*
 * Answers every union of MATCH statements with an invalid-value error, without reading its
 * arguments.
 */
#include "query/match_union.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_union(const core::CoreDB&, std::vector<MatchAggStmt>) {
  return sql::SqlError::invalid_value("MATCH queries are not supported by this build yet");
}

}  // namespace velkora::query
