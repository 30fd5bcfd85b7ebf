/*
 * Builds the single output row of a count-only MATCH by summing path counts per final node.
 */
#include "query/match_fast_paths.h"

#include <limits>
#include <utility>

#include "query/graph_paths.h"

namespace velkora::query {

core::Hit match_total_count(const core::CoreDB& db, const MatchAggStmt& stmt, std::span<const uint64_t> starts) {
  uint64_t total = 0;
  for (const auto& [node, n] : collect_final_dest_counts(db, starts, stmt.hops)) {
    // The sum saturates: when n exceeds the room left, total becomes the maximum instead of
    // wrapping round.
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  json::Value row = json::Value::object();
  for (const ReturnItem& r : stmt.returns) row[r.alias] = total;
  core::Hit hit;
  hit.payload = std::move(row);
  return hit;
}

// Gives none for any input, so the caller moves on to its next strategy.
std::optional<core::Hit> try_edge_column_aggregate(const core::CoreDB&, const MatchAggStmt&,
                                                   std::span<const uint64_t>) {
  return std::nullopt;
}

}  // namespace velkora::query
