#include "query/match_with.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_with_stages(const core::CoreDB&, const MatchAggStmt&) {
  return sql::SqlError::invalid_value("MATCH queries are not supported by this build yet");
}

}  // namespace velkora::query
