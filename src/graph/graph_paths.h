// Matching a MATCH pattern: the start set, hop expansion into paths (walks:
// revisits and cycles are followed up to each hop's maximum), the
// reverse-anchor shortcut, and path counts per final destination.
//
// Expansion is bounded: past kMaxWalks level entries or paths it stops with
// InvalidValue rather than exhausting memory. Counting merges walks per node
// and depth, so it is never bounded; its counts are PathCounts, which mark a
// count past 64 bits instead of wrapping. Every walk polls for a stop from
// outside (util/interrupt.h): a stopped expansion fails with the
// interrupted error, a stopped count gives what it has.
#ifndef VELKORA_GRAPH_GRAPH_PATHS_H_
#define VELKORA_GRAPH_GRAPH_PATHS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"
#include "storage/edge_store.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Work an expansion may do: level entries plus paths built.
inline constexpr size_t kMaxWalks = 10'000'000;

// A number of paths: exact up to the largest u64, kTooManyPaths for any
// larger count. Walks that reach a dead end add nothing, so a count that
// passes 64 bits on the way may still end exact.
using PathCount = unsigned __int128;
inline constexpr PathCount kTooManyPaths = PathCount{1} << 64;

inline PathCount add_paths(PathCount a, PathCount b) {
  const PathCount sum = a + b;  // both at most 2^64: no wrap
  return sum < kTooManyPaths ? sum : kTooManyPaths;
}

// The count as a result value, or the refusal of one that does not fit.
sql::SqlResult<uint64_t> path_count_value(PathCount n);

// Makes the expansions of one statement share one bound while it lives on
// the calling thread: every expansion (and every check_expansion_work)
// charges its walks to it as well as to its own bound, so the arms of a
// UNION together do no more than kMaxWalks and are refused with the same
// message. The innermost one counts.
class StatementWalks {
 public:
  StatementWalks();
  ~StatementWalks();
  StatementWalks(const StatementWalks&) = delete;
  StatementWalks& operator=(const StatementWalks&) = delete;

  size_t left = kMaxWalks;

 private:
  StatementWalks* outer_;
};

// One matched path.
struct RawPath {
  std::vector<uint64_t> nodes;  // per hop, the node it ended on (the start is not listed)
  // Per hop, the last edge it followed (from the node before, or to it for a
  // reverse hop): parallel edges give paths of their own.
  std::vector<storage::AdjEntry> edges;
  // The start's key, then per hop the keys it recorded (its destination, or
  // every node it passed when trails are kept). Empty when not collected.
  std::vector<std::string> keys;
  // Per hop, the index of its destination in the key sequence (the start is
  // 0); strictly increasing.
  std::vector<uint32_t> depths;
  uint64_t start = 0;

  bool operator==(const RawPath&) const = default;
};

struct ExpandOptions {
  // Most paths to produce. It cuts only completed paths (those that passed
  // every hop), never the paths of an earlier hop.
  std::optional<size_t> limit;
  // Record every node a variable-length hop passes (in keys and depths).
  bool keep_trails = false;
  bool collect_keys = false;
  size_t max_walks = kMaxWalks;
};

// Removes repeated ids and orders the rest by their payload's place in
// storage (ids without a node first), so that reads go forward.
void distinct_in_storage_order(const core::CoreDB& db, std::vector<uint64_t>* ids);

// The start set: the one node if it exists, the collection's members (all,
// or those whose "_key" member is the pinned key, in member order), every
// node, or nothing.
std::vector<uint64_t> resolve_match_start(const core::CoreDB& db, const MatchStart& start);

// Expands `hops` from `starts` (ids without a node are dropped). Paths come
// by source path, then adjacency order; a variable-length hop gives all its
// paths of length 1 before those of length 2, and so on. A min of 0 counts
// as 1. Empty starts or hops give no paths.
sql::SqlResult<std::vector<RawPath>> collect_raw_paths_opts(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                            std::span<const HopSpec> hops, const ExpandOptions& opts);

// A single forward one-edge hop whose destination has a `dest._key =
// 'text'` condition walks back from the nodes whose `_key` member is the
// text (in any collection: a label on the destination does not filter)
// instead of forward from every start; its paths are those of the forward
// walk, in its order. None when it does not apply, or when some node
// belongs to no collection (such nodes are not listed by `_key`); the paths
// (keys always recorded) when it does.
std::optional<std::vector<RawPath>> try_reverse_anchor(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       std::span<const DestWhere> conditions);

// Whether the statement reads an edge variable of a variable-length hop (its
// "_path_keys" or "_depth"), so expansion must keep trails.
bool stmt_needs_var_path(const MatchAggStmt& stmt);

// Whether the pattern has hops and each follows exactly one edge (max 1):
// its paths then come from each start in turn, depth first in adjacency
// order, and walk_one_edge_paths gives them without building them.
bool one_edge_hops(std::span<const HopSpec> hops);

// One path of walk_one_edge_paths, valid during the visit: the start, then
// per hop the node it ended on and the edge it followed.
struct PathView {
  uint64_t start = 0;
  std::span<const uint64_t> nodes;
  std::span<const storage::AdjEntry> edges;
};

// Refuses where collect_raw_paths_opts without a limit refuses, from the
// work counted per node and depth, without building any path.
sql::SqlStatus check_expansion_work(const core::CoreDB& db, std::span<const uint64_t> starts,
                                    std::span<const HopSpec> hops);

// For a pattern of one-edge hops: visits the paths collect_raw_paths_opts
// gives from `starts` without a limit, in its order. Unbounded: callers
// check the work first (check_expansion_work).
void walk_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                         absl::FunctionRef<void(const PathView&)> visit);

// For a pattern of one-edge hops: per entry of `starts`, the number of
// paths walk_one_edge_paths visits from it, counted per node and hop
// without visiting them; refused as check_expansion_work refuses.
sql::SqlResult<std::vector<PathCount>> count_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                           std::span<const HopSpec> hops);

// Per final destination, the number of paths collect_raw_paths_opts gives
// without a limit from `starts` with repeats removed.
absl::flat_hash_map<uint64_t, PathCount> collect_final_dest_counts(const core::CoreDB& db,
                                                                  std::span<const uint64_t> starts,
                                                                  std::span<const HopSpec> hops);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_GRAPH_PATHS_H_
