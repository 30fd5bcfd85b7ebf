// The approximate nearest-neighbour graph over the vectors of one field: a
// hierarchical navigable small-world graph linked by cosine distance, and
// searched by it (or, through search_where, by squared L2 or the dot
// product, with a filter on the nodes answered).
//
// The graph stores no vectors: every distance reads both vectors through a
// VectorAccess (the field's vector store during queries, an in-memory map
// during a rebuild). Links are directed: pruning may drop the link back. A
// list may name ids that are no longer in `nodes` or whose vector is gone;
// searches tolerate both.
//
// Not thread-safe: searches borrow the graph shared, insertion and removal
// need it exclusively.
#ifndef VELKORA_VECTOR_HNSW_GRAPH_H_
#define VELKORA_VECTOR_HNSW_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "util/json_cursor.h"
#include "vector/vector_access.h"

namespace velkora::vector {

// Drawn levels never exceed this, whatever multiplier a graph brings.
inline constexpr size_t kMaxHnswLevel = 64;

// A node id with its distance to a base vector (the query, or in pruning
// the node whose list is pruned).
struct Cand {
  uint64_t id;
  float dist;
};

// Heap orders ("a ranks below b"). Nearest-first: the smaller distance
// ranks higher, at equal distance the larger id. Furthest-first: the larger
// distance ranks higher, at equal distance the smaller id.
inline bool min_cand_below(const Cand& a, const Cand& b) {
  if (a.dist > b.dist) return true;
  if (a.dist < b.dist) return false;
  return a.id < b.id;
}
inline bool max_cand_below(const Cand& a, const Cand& b) {
  if (a.dist < b.dist) return true;
  if (a.dist > b.dist) return false;
  return a.id > b.id;
}

// The measure a search ranks by; the graph itself is linked by cosine
// distance. kDot ranks by the negated dot product.
enum class SearchMetric : uint8_t { kCosine, kL2, kDot };

struct HnswGraph {
  // Element 0 is layer 0; a node drawn at level L holds L + 1 lists. Most
  // nodes hold layer 0 only, whose list then sits in the map's slot.
  using Layers = absl::InlinedVector<std::vector<uint64_t>, 1>;
  using NodeMap = absl::flat_hash_map<uint64_t, Layers>;

  uint64_t m = 2;       // link capacity above layer 0
  uint64_t m_max0 = 4;  // link capacity on layer 0
  double level_mult = 0.0;
  NodeMap nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;  // (node id, top layer)

  // An empty graph: m' = max(m, 2), m_max0 = 2m', level_mult = 1 / ln m'.
  static HnswGraph with_m(size_t m);

  // A graph over every id of `order`, inserted in that order with
  // insert_node (the vectors are read through `vectors`).
  static HnswGraph build(size_t m, size_t ef_construction, const VectorAccess& vectors,
                         std::span<const uint64_t> order);
  // The same over an in-memory map, in the map's iteration order.
  static HnswGraph build(size_t m, size_t ef_construction, const MemoryVectors& vectors);

  // At most k node ids, nearest first: a greedy descent with a beam of 1 to
  // layer 1, then a beam of max(ef, k) on layer 0.
  std::vector<uint64_t> search(VectorView query, const VectorAccess& vectors, size_t k, size_t ef) const;

  // At most k nodes that `keep` accepts, nearest first by `metric`, with
  // their distances: the same descent, then a beam of max(ef, k) on layer 0
  // that holds accepted nodes only while the walk crosses the others too.
  // Fewer than k only when fewer accepted nodes are reachable. None when the
  // layer-0 search would compute more than `budget` distances.
  std::optional<std::vector<Cand>> search_where(VectorView query, const VectorAccess& vectors, size_t k, size_t ef,
                                                SearchMetric metric, absl::FunctionRef<bool(uint64_t)> keep,
                                                size_t budget) const;

  // Links node `id` into every layer up to its drawn level: on each, at most
  // m neighbours chosen by the heuristic from a beam of ef_construction, each
  // of which links back (pruning its list by the heuristic when that passes
  // the layer's capacity). A node without a vector leaves the graph
  // unchanged; a node already present gets fresh lists at a newly drawn
  // level (links of others to it stay).
  void insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction);

  // Takes the node out and deletes it from the lists of the nodes it listed.
  // When it was the entry point, the node with the most lists takes over.
  void remove(uint64_t id);

  // The level a node inserted now would get: a function of the id and the
  // node count only, capped at kMaxHnswLevel.
  size_t draw_level(uint64_t id) const;

  // The first defect that makes a graph from outside (a snapshot) unfit to
  // use, or none: m below 2, m_max0 other than 2m, a level multiplier that
  // is not finite and positive, a node with more than kMaxHnswLevel + 1
  // lists or a list longer than its layer's capacity, an entry point that
  // names no node or a layer the node lacks, or nodes without an entry point.
  std::optional<std::string> defect() const;

  // The JSON form: {"m":..,"m_max0":..,"level_mult":..,"nodes":{"<id>":
  // [[ids of layer 0],[layer 1],..],..},"entry_point":null|[id,top]},
  // compact, nodes in map order.
  void write_json(std::string* out) const;
  std::string to_json() const;

  // Reads the JSON form: an object (members in any order, unknown ones
  // skipped, "entry_point" optional) or the five values as an array.
  // Checks the types only; see defect().
  static json::JResult<HnswGraph> read_json(json::Cursor& c);
  static json::JResult<HnswGraph> from_json(std::string_view text);
};

// The beam search of one layer from `entry`: at most max(ef, 1) candidates,
// ascending by distance to `query`. Empty when the entry has no vector.
std::vector<Cand> search_layer(const HnswGraph::NodeMap& nodes, VectorView query, uint64_t entry, size_t ef,
                               size_t layer, const VectorAccess& vectors);

// Where a greedy descent from the entry point starts: its recorded top
// layer, or its node's highest list when it holds fewer (on the layers it
// lacks the entry stays the entry, so those searches can be skipped).
uint64_t descent_top(const HnswGraph::NodeMap& nodes, std::pair<uint64_t, uint64_t> entry_point);

// Up to `cap` ids from `candidates` (ascending by distance to a base
// vector): a candidate is kept unless an already kept one is closer to it
// than the base is (or it has no vector). Discarded candidates do not fill
// the rest: a list left short takes links back without pruning.
std::vector<uint64_t> select_neighbors_heuristic(std::span<const Cand> candidates, size_t cap,
                                                 const VectorAccess& vectors);

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_GRAPH_H_
