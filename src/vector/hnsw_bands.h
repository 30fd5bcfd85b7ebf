// Graphs linked by LinkMeasure::kLifted over the nodes of a field's graph,
// which answer its searches by squared L2 and by the dot product.
//
// The nodes are split by the norms of their vectors into bands, longest
// first, with one graph each. Within a band the lengths differ little, so
// its graph finds the largest dot products about as surely as the nearest
// by cosine, which one graph over lengths spread wide does not. A search by
// the dot product passes over a band whose longest vector, times the
// query's norm, cannot reach the k-th dot product found in the bands before
// it. Squared L2 has no such bound worth the cost (its neighbours spread
// over every band), so its searches are given a single band.
//
// The band limits are fixed when the bands are built: a vector that arrives
// later joins the first band whose shortest vector when built it reaches,
// or the last band. A band's longest norm grows as vectors join it and never
// shrinks, so the bound stays sound.
//
// Not thread-safe, as HnswGraph.
#ifndef VELKORA_VECTOR_HNSW_BANDS_H_
#define VELKORA_VECTOR_HNSW_BANDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "storage/vector_access.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {

class NormBands {
 public:
  // The bands for searches by the dot product over `nodes` nodes: one per
  // kNodesPerBand whole ones, at least kMinBands, at most kMaxBands (and
  // build gives no band fewer than one node).
  static constexpr size_t kNodesPerBand = 65536;
  static constexpr size_t kMinBands = 8;
  static constexpr size_t kMaxBands = 32;
  static size_t bands_for(size_t nodes);

  // `bands` bands (at least 1, at most one per node) of about equal counts
  // over the ids whose vectors `vectors` holds, each a graph of link
  // capacity m built with kLiftedEfConstruction. Vectors of equal norm are
  // split by id; those of NaN norm go to the last band.
  static NormBands build(size_t m, const VectorAccess& vectors, std::span<const uint64_t> ids, size_t bands);

  size_t bands() const { return graphs_.size(); }
  const HnswGraph& band(size_t b) const { return graphs_[b]; }
  // The largest norm band `b` ever held (0 for none).
  float longest(size_t b) const { return high_[b]; }
  // The nodes over all bands.
  size_t size() const;

  // Node `id` with the vector `vectors` holds for it, in its band; it leaves
  // any other band. A node without a vector changes nothing.
  void insert_node(uint64_t id, const VectorAccess& vectors, bool tidy = true);
  void remove(uint64_t id, const VectorAccess* vectors = nullptr, bool tidy = true);
  void tidy_when_due(const VectorAccess& vectors);
  bool tidy_due() const;

  // At most k nodes that `keep` accepts, nearest first by `metric`, with
  // their distances: the k best of HnswGraph::search_where over each band
  // (by the dot product, the bands that cannot reach the k found are passed
  // over). None when the bands' layer-0 searches would compute more than
  // `budget` distances together.
  std::optional<std::vector<Cand>> search(VectorView query, const VectorAccess& vectors, size_t k, size_t ef,
                                          SearchMetric metric, absl::FunctionRef<bool(uint64_t)> keep,
                                          size_t budget) const;

  // Undo, as HnswGraph's, over every band.
  void record_changes();
  void undo_changes();
  void forget_changes();

 private:
  // The band a vector of norm `norm` joins.
  size_t band_of(float norm) const;

  std::vector<HnswGraph> graphs_;
  std::vector<float> low_;   // per band: its shortest norm when built
  std::vector<float> high_;  // per band: the longest norm it ever held
  std::optional<std::vector<float>> saved_high_;  // while recording
};

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_BANDS_H_
