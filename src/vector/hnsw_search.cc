// The graph's searches: the k-nearest search, the searches by each
// measure (filtered or not), and the search of one layer.
#include <limits>

#include "vector/hnsw_bands.h"
#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {
namespace {

// As a budget this is never exceeded by a count of nodes, so a search given it is not refused for
// its cost.
constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();

}  // namespace

// The slot and layer where a walk starts, or nullopt when there is no entry point or its id has no
// slot. A slot that is no node counts as having no lists and starts on layer 0.
std::optional<std::pair<uint32_t, size_t>> HnswGraph::descent_start() const {
  if (!entry_point_) return std::nullopt;
  auto it = slot_of_.find(entry_point_->first);
  if (it == slot_of_.end()) return std::nullopt;
  const uint32_t s = it->second;
  const size_t lists = is_node(s) ? lists_[s] : 0;
  // The recorded layer is cut to the lists the slot has: layer 5 on a node with 3 lists gives 2.
  // The test for 0 keeps lists - 1 from wrapping round.
  const uint64_t top = std::min<uint64_t>(entry_point_->second, lists == 0 ? 0 : lists - 1);
  return std::make_pair(s, static_cast<size_t>(top));
}

// Follows no links, so nodes that no walk would reach are found too. The answers end up in *out in
// ascending max_below order.
template <HnswGraph::Measure M, class Keep>
bool HnswGraph::every_node(const Query& q, const Keep& keep, std::vector<SlotCand>* out) const {
  out->clear();
  for (uint32_t s = 0; s < slots_; ++s) {
    float d;
    // The filter comes before the measuring, so a node it turns away costs no distance. A node
    // that measure() gives no distance for is left out.
    if (is_node(s) && keep(s) && measure<M>(q, s, &d)) out->push_back({d, s});
  }
  const auto max_order = [this](const SlotCand& a, const SlotCand& b) { return max_below(a, b); };
  std::make_heap(out->begin(), out->end(), max_order);
  std::sort_heap(out->begin(), out->end(), max_order);
  return true;
}

// False means only that the budget did not suffice, and *out is then empty. An empty graph or k =
// 0 is a complete search with no answers, hence true.
template <HnswGraph::Measure M, class Keep>
bool HnswGraph::descend_and_search(const Query& q, size_t k, size_t ef, const Keep& keep, size_t budget,
                                   Scratch& sc, std::vector<Cand>* out) const {
  out->clear();
  const auto start = descent_start();
  if (!start || k == 0) return true;
  // Tombstones route the walk but are no answers.
  const auto live = [this, &keep](uint32_t s) { return buried_[s] == 0 && keep(s); };
  // The beam is never narrower than the answer asked for: k = 50 with ef = 10 searches with 50.
  const size_t beam_width = std::max(ef, k);
  if (nodes_ <= beam_width) {
    // A beam as wide as the graph: every node is measured, reachable or not.
    sc.measured = nodes_;
    // The scan is charged for every node whatever the filter lets through: 500 nodes against a
    // budget of 400 are refused before any is measured.
    if (nodes_ > budget) return false;
    every_node<M>(q, live, &sc.found);
  } else {
    uint32_t ep = start->first;
    // The upper layers only bring the walk near the query, so they run with width 1, without the
    // filter and without the budget. A filter here could hide the slots that lead on. The loop
    // ends at layer 1, which also keeps the unsigned counter from passing below 0.
    for (size_t layer = start->second; layer >= 1; --layer) {
      beam<M>(q, ep, 1, layer, KeepEverySlot{}, kNoBudget, sc, &sc.found);
      // A layer that yields nothing leaves the entry of the layer above in place.
      if (!sc.found.empty()) ep = sc.found.front().slot;
    }
    // Only here do the filter, the budget and the full width apply, since the answers come from
    // layer 0.
    if (!beam<M>(q, ep, beam_width, 0, live, budget, sc, &sc.found)) return false;
  }
  // The beam may hold more than k. The cut relies on sc.found being nearest first, and slots
  // become ids only for what is returned.
  const size_t n = std::min(k, sc.found.size());
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) out->push_back({id_of(sc.found[i].slot), sc.found[i].dist});
  return true;
}

// Turns the metric known at run time into a template argument, so the choice is made once per
// search and not at each distance.
template <class Keep>
bool HnswGraph::search_metric(const Query& q, SearchMetric metric, size_t k, size_t ef, const Keep& keep,
                              size_t budget, std::vector<Cand>* out) const {
  Scratch& sc = scratch();
  switch (metric) {
    case SearchMetric::kCosine: return descend_and_search<Measure::kCosine>(q, k, ef, keep, budget, sc, out);
    case SearchMetric::kL2: return descend_and_search<Measure::kL2>(q, k, ef, keep, budget, sc, out);
    case SearchMetric::kDot: return descend_and_search<Measure::kDot>(q, k, ef, keep, budget, sc, out);
  }
  // Reached only by a value outside the enum. *out is not touched, so callers pass an empty
  // vector.
  return true;
}

std::vector<uint64_t> HnswGraph::search(VectorView query, const VectorAccess& vectors, size_t k,
                                        size_t ef) const {
  std::vector<Cand> found;
  // The result can be dropped because without a budget no search is refused.
  search_metric(query_of(query, vectors), SearchMetric::kCosine, k, ef, KeepEverySlot{}, kNoBudget, &found);
  std::vector<uint64_t> out;
  out.reserve(found.size());
  for (const Cand& c : found) out.push_back(c.id);
  return out;
}

// Gives nullopt when the budget ran out, which differs from an empty list, where the search
// finished and nothing passed. *measured is added to, not set, so the caller gives it a starting
// value.
std::optional<std::vector<Cand>> HnswGraph::search_counted(VectorView query, const VectorAccess& vectors, size_t k,
                                                           size_t ef, SearchMetric metric,
                                                           absl::FunctionRef<bool(uint64_t)> keep, size_t budget,
                                                           size_t* measured) const {
  // The graph works on slots while the caller's filter knows ids, so each slot is translated
  // before it is asked about.
  const auto keep_slot = [this, keep](uint32_t s) { return keep(id_of(s)); };
  std::vector<Cand> found;
  const bool done = search_metric(query_of(query, vectors), metric, k, ef, keep_slot, budget, &found);
  *measured += scratch().measured;
  if (!done) return std::nullopt;
  return found;
}

std::optional<std::vector<Cand>> HnswGraph::search_where(VectorView query, const VectorAccess& vectors, size_t k,
                                                         size_t ef, SearchMetric metric,
                                                         absl::FunctionRef<bool(uint64_t)> keep,
                                                         size_t budget) const {
  // When walked_bands names bands for this metric they answer alone, under the same filter and
  // budget, and this graph's own links are not walked.
  if (const NormBands* bands = walked_bands(metric, vectors)) {
    return bands->search(query, vectors, k, ef, metric, keep, budget);
  }
  size_t measured = 0;
  return search_counted(query, vectors, k, ef, metric, keep, budget, &measured);
}

std::vector<Cand> HnswGraph::search_by(VectorView query, const VectorAccess& vectors, size_t k, size_t ef,
                                       SearchMetric metric) const {
  std::vector<Cand> found;
  if (const NormBands* bands = walked_bands(metric, vectors)) {
    auto all = bands->search(query, vectors, k, ef, metric, [](uint64_t) { return true; }, kNoBudget);
    // A nullopt from the bands becomes an empty list, as this search has no way to report a
    // refusal.
    if (all) found = std::move(*all);
    return found;
  }
  search_metric(query_of(query, vectors), metric, k, ef, KeepEverySlot{}, kNoBudget, &found);
  return found;
}

// Searches the one layer by cosine distance from the given entry, with no descent from the graph's
// own entry point.
std::vector<Cand> HnswGraph::search_layer(VectorView query, uint64_t entry, size_t ef, size_t layer,
                                          const VectorAccess& vectors) const {
  std::vector<Cand> out;
  auto it = slot_of_.find(entry);
  if (it == slot_of_.end()) {
    // An entry the graph does not know is measured, but has no links.
    if (auto v = vectors.get(entry)) out.push_back({entry, cosine_distance(query, *v)});
    return out;
  }
  Scratch& sc = scratch();
  // Applied to the answers only: tombstones still lead the walk onward, and the entry itself may
  // be one.
  const auto live = [this](uint32_t s) { return buried_[s] == 0; };
  beam<Measure::kCosine>(query_of(query, vectors), it->second, ef, layer, live, kNoBudget, sc, &sc.found);
  out.reserve(sc.found.size());
  for (const SlotCand& c : sc.found) out.push_back({id_of(c.slot), c.dist});
  return out;
}

}  // namespace velkora::vector
