// Grouped MATCH statements answered by counting paths per group and
// reading only the grouping fields: grouping on the start variable, on the
// last hop's destination, or on other hop variables.
#ifndef VELKORA_GRAPH_MATCH_GROUPED_H_
#define VELKORA_GRAPH_MATCH_GROUPED_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hit.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

class HopTests;

// The rows of a grouped statement when one of the grouped strategies
// answers it, from `starts`, the hop destinations passing `tests`; none
// when it must take the general path. Conditions on the start must have
// been applied to `starts`. With `general_walks` (the general path walks
// the paths without building them), grouping on hop variables other than
// the last is left to it: the hop-group strategy builds every path.
sql::SqlResult<std::optional<std::vector<core::Hit>>> try_grouped_strategies(const core::CoreDB& db,
                                                                             const MatchAggStmt& stmt,
                                                                             std::span<const uint64_t> starts,
                                                                             bool needs_edge_meta,
                                                                             const HopTests* tests = nullptr,
                                                                             bool general_walks = false);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_GROUPED_H_
