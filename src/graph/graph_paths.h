// Matching a MATCH pattern: the start set, hop expansion into paths (walks:
// revisits and cycles are followed up to each hop's maximum), the
// reverse-anchor shortcut, and path counts per final destination.
//
// Expansion is bounded: past kMaxWalks walks it stops with InvalidValue
// rather than exhausting memory. A walk is counted once, whatever its
// length, when the expansion keeps it: it goes on to the next depth or hop,
// or ends the pattern. A walk that ends a hop on a node failing that hop's
// node conditions (HopTests) is dropped uncounted, and starts are tested
// before any walk leaves them. Counting merges walks per node and depth, so
// it is never bounded; its counts are PathCounts, which mark a count past
// 64 bits instead of wrapping. Every walk polls for a stop from outside
// (util/interrupt.h): a stopped expansion fails with the interrupted
// error, a stopped count gives what it has.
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

// Walks an expansion may keep.
inline constexpr size_t kMaxWalks = 10'000'000;

class HopTests;

// A number of paths: exact up to the largest u64, kTooManyPaths for any
// larger count. Walks that reach a dead end add nothing, so a count that
// passes 64 bits on the way may still end exact.
using PathCount = unsigned __int128;
inline constexpr PathCount kTooManyPaths = PathCount{1} << 64;

inline PathCount add_paths(PathCount a, PathCount b) {
  const PathCount sum = a + b;  // both at most 2^64: no wrap
  return sum < kTooManyPaths ? sum : kTooManyPaths;
}

inline PathCount mul_paths(PathCount a, PathCount b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kTooManyPaths || b >= kTooManyPaths) return kTooManyPaths;
  const PathCount product = a * b;  // both below 2^64: no wrap
  return product < kTooManyPaths ? product : kTooManyPaths;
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

// The remedies a refusal at the walk bound names: those that can help the
// statement being run.
struct WalkRemedies {
  bool hop_ranges = true;  // some hop spans a range of lengths
  bool start_set = true;   // the start is not one node
  bool limit = true;       // the statement has no LIMIT, and one would end the walk early
};

// Makes `remedies` what refusals at the walk bound on the calling thread
// name while it lives (the innermost one counts); without one, all three.
class WalkAdvice {
 public:
  explicit WalkAdvice(WalkRemedies remedies);
  ~WalkAdvice();
  WalkAdvice(const WalkAdvice&) = delete;
  WalkAdvice& operator=(const WalkAdvice&) = delete;

  WalkRemedies remedies;

 private:
  WalkAdvice* outer_;
};

// The refusal of an expansion past `max` walks, with the remedies in force;
// LIMIT among them only when `cap_helps` (the walks past the bound end the
// pattern, so that a limit would have ended the expansion before them).
sql::SqlError walk_bound_error(size_t max, bool cap_helps = true);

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
  // The node conditions of the hop destinations; none when null.
  const HopTests* tests = nullptr;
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
// as 1. Empty starts or hops give no paths. A hop whose destination fails
// its tests ends no path there (a variable-length hop still walks on).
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
// The same for hops that each follow a fixed number of edges (max 1, or
// min = max), those of more than one without an edge variable: a hop of n
// edges gives its paths as n one-edge hops whose nodes are not bound.
bool fixed_length_hops(std::span<const HopSpec> hops);

// A place in the node map: none.
inline constexpr uint32_t kNoPlace = storage::kNoPlace;

// One path of walk_one_edge_paths, valid during the visit: the start, then
// per hop the node it ended on and the edge it followed; the places of the
// start and of those nodes in the node map (core::NodeMap positions) when
// known: a walk gives them, a path built elsewhere may leave `places`
// empty and `start_place` kNoPlace.
struct PathView {
  uint64_t start = 0;
  std::span<const uint64_t> nodes;
  std::span<const storage::AdjEntry> edges;
  uint32_t start_place = kNoPlace;
  std::span<const uint32_t> places;
  // The edges of a path a few ahead of this one, where the paths are read
  // back from memory (empty otherwise): what a visitor may fetch ahead.
  std::span<const storage::AdjEntry> edges_ahead;
};

// Refuses where collect_raw_paths_opts without a limit refuses, from the
// work counted per node and depth, without building any path.
// With `paths` given, sets it to the number of paths counted (when not
// refused).
sql::SqlStatus check_expansion_work(const core::CoreDB& db, std::span<const uint64_t> starts,
                                    std::span<const HopSpec> hops, const HopTests* tests = nullptr,
                                    uint64_t* paths = nullptr);

// For a pattern of fixed-length hops: visits the paths
// collect_raw_paths_opts gives from `starts` without a limit, in its order
// (PathView: per hop, the node it ends on and the last edge it followed).
// Unbounded: callers check the work first (check_expansion_work).
void walk_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                         absl::FunctionRef<void(const PathView&)> visit, const HopTests* tests = nullptr);

// For a pattern of one-edge hops: per entry of `starts`, the number of
// paths walk_one_edge_paths visits from it, counted per node and hop
// without visiting them; refused as check_expansion_work refuses.
sql::SqlResult<std::vector<PathCount>> count_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                           std::span<const HopSpec> hops,
                                                           const HopTests* tests = nullptr);

// Per final destination, the number of paths collect_raw_paths_opts gives
// without a limit from `starts` with repeats removed.
absl::flat_hash_map<uint64_t, PathCount> collect_final_dest_counts(const core::CoreDB& db,
                                                                  std::span<const uint64_t> starts,
                                                                  std::span<const HopSpec> hops,
                                                                  const HopTests* tests = nullptr);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_GRAPH_PATHS_H_
