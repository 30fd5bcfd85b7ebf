/*
 * Reports success with an empty optional for every statement, which sends execute_match_agg_inner
 * on to its general path.
 */
#include "query/match_grouped.h"

namespace velkora::query {

sql::SqlResult<std::optional<std::vector<core::Hit>>> try_grouped_strategies(const core::CoreDB&,
                                                                             const MatchAggStmt&,
                                                                             std::span<const uint64_t>, bool) {
  return std::optional<std::vector<core::Hit>>();
}

}  // namespace velkora::query
