// Filtering matched paths by the conditions on the nodes they bind
// (`var.field op value` of a MATCH WHERE or of destination property maps),
// before any row is built.
#ifndef VELKORA_GRAPH_GRAPH_DEST_FILTER_H_
#define VELKORA_GRAPH_GRAPH_DEST_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/graph_paths.h"
#include "plan/graph_stmt.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Each hop's destination variable to the index of its hop (a later hop wins
// a repeated name). The start variable is not in it.
using VarPositions = absl::flat_hash_map<std::string, size_t>;
VarPositions var_positions(std::span<const HopSpec> hops);

// A field index's answer to one condition for the nodes of one collection:
// the nodes in `pass` satisfy it, those in `unsure` (a Null key holds both
// a present null and a missing member) are left to their payloads, and
// every other node of the collection fails it.
struct IndexAnswer {
  absl::flat_hash_set<uint64_t> pass;
  absl::flat_hash_set<uint64_t> unsure;
};

// The answer of the field index of collection `collection_id` to `cond`,
// equal to CmpOp::apply on the nodes' payloads; none when the collection
// has no index on the field, the field is not a plain member or the value
// is one no key holds (an array, an object, NaN).
std::optional<IndexAnswer> index_candidates(const core::CoreDB& db, uint64_t collection_id, const DestWhere& cond);

// The paths, in order, whose bound nodes satisfy every condition on a hop
// destination variable. Conditions on other variables (the start variable)
// and on row references pass here; the caller applies them to rows. An
// index answers for the nodes of its own collection; the other nodes are
// tested on their payloads by CmpOp::apply (reading only the needed
// members), where a missing member fails whatever the operator.
std::vector<RawPath> filter_raw_by_dest_where(const core::CoreDB& db, std::vector<RawPath> paths,
                                              std::span<const DestWhere> conditions, const VarPositions& positions);

// BM25 scores per (field, query) pair, by node id.
using Bm25ScoreMaps = absl::flat_hash_map<std::pair<std::string, std::string>, absl::flat_hash_map<uint64_t, double>>;

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_GRAPH_DEST_FILTER_H_
