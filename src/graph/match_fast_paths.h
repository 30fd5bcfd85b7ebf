// MATCH statements answered in one row without building paths: the total
// path count, and aggregates over the attribute columns of a single hop's
// edges.
#ifndef VELKORA_GRAPH_MATCH_FAST_PATHS_H_
#define VELKORA_GRAPH_MATCH_FAST_PATHS_H_

#include <cstdint>
#include <optional>
#include <span>

#include "core/hit.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

class HopTests;

// One row: every COUNT alias holds the number of matched paths from
// `starts` (every node of the database when `all_starts`), their hop
// destinations passing `tests`; refused when that number does not fit 64
// bits.
sql::SqlResult<core::Hit> match_total_count(const core::CoreDB& db, const MatchAggStmt& stmt,
                                            std::span<const uint64_t> starts, const HopTests* tests = nullptr,
                                            bool all_starts = false);

// One row of aggregates over the edges of the statement's single one-edge
// hop whose destination passes `tests`, read from the edge type's
// attribute columns; none when the RETURN items need more than those
// columns.
std::optional<core::Hit> try_edge_column_aggregate(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                   std::span<const uint64_t> starts, const HopTests* tests = nullptr);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MATCH_FAST_PATHS_H_
