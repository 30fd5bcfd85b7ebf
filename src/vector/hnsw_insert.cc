// Insertion with neighbour selection, whole builds, and the bands built on
// the first search by L2 or the dot product.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "vector/hnsw_bands.h"
#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_select.h"
#include "util/interrupt.h"

namespace velkora::vector {

std::vector<uint64_t> select_neighbors_heuristic(std::span<const Cand> candidates, size_t cap,
                                                 const VectorAccess& vectors) {
  std::vector<uint64_t> selected;
  if (cap >= candidates.size()) {
    selected.reserve(candidates.size());
    for (const Cand& c : candidates) selected.push_back(c.id);
    return selected;
  }
  std::vector<Item> items;
  items.reserve(candidates.size());
  for (const Cand& c : candidates) items.push_back({c.id, c.dist, false, std::nullopt, -1.0f, -1.0f});
  select_items(items, cap, 0, [&vectors](Item& it) { it.vec = vectors.get(it.key); }, item_cosine, kSameCosine,
               &selected);
  return selected;
}

float HnswGraph::between(uint32_t a, VectorView va, uint32_t b, VectorView vb) const {
  switch (link_) {
    case LinkMeasure::kCosine:
      if (copied(a) && copied(b)) return cosine_from_roots(dot_product(va, vb), root_of(a), root_of(b), dim_);
      return cosine_distance(va, vb);
    case LinkMeasure::kLifted: {
      const float gap = (copied(a) ? lift_of(a) : lift(norm_sq(va))) - (copied(b) ? lift_of(b) : lift(norm_sq(vb)));
      return l2_squared(va, vb) + gap * gap;
    }
  }
  return 0.0f;
}

bool HnswGraph::holds(uint32_t s, VectorView v) const {
  return copied(s) && v.size() == dim_ && std::memcmp(vec_of(s), v.data(), dim_ * sizeof(float)) == 0;
}

void HnswGraph::insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction, bool tidy_due) {
  const std::optional<VectorView> v = vectors.get(id);
  if (!v) return;
  ef_build_ = ef_construction;
  if (auto it = slot_of_.find(id); it != slot_of_.end() && is_node(it->second)) {
    if (holds(it->second, *v)) return;
    // The links to the old vector's place stay with its tombstone, which
    // routes searches until the lists naming it are chosen again.
    bury(it->second);
    if (entry_point_->first == id) hand_over_entry();
  }
  switch (link_) {
    case LinkMeasure::kCosine: link_node<Measure::kCosine>(id, *v, vectors, ef_construction); break;
    case LinkMeasure::kLifted: link_node<Measure::kLifted>(id, *v, vectors, ef_construction); break;
  }
  if (tidy_due && due()) tidy(vectors);
  if (l2_bands_) l2_bands_->insert_node(id, vectors, tidy_due);
  if (dot_bands_) dot_bands_->insert_node(id, vectors, tidy_due);
}

template <HnswGraph::Measure L>
void HnswGraph::link_node(uint64_t id, VectorView v, const VectorAccess& vectors, size_t ef_construction) {
  const size_t level = draw_level(id);
  if (dim_ == 0 && slots_ == 0) set_dim(v.size());
  const uint32_t s = slot_for(id);
  reset_node(s, level + 1, v);
  const auto start = descent_start();
  if (!start || start->first == s) {
    // The first node, or an entry point that names no node: the node starts
    // the graph anew.
    entry_point_.emplace(id, level);
    return;
  }
  const uint64_t top = entry_point_->second;
  const size_t reach = static_cast<size_t>(std::min<uint64_t>(top, level));

  const Query q = query_of(copied(s) ? VectorView(vec_of(s), dim_) : v, vectors);
  uint32_t ep = start->first;
  Scratch& sc = scratch();
  std::vector<SlotCand>& w = sc.found;
  for (size_t layer = start->second; layer > level; --layer) {
    beam<L>(q, ep, 1, layer, KeepEverySlot{}, std::numeric_limits<size_t>::max(), sc, &w);
    if (!w.empty()) ep = w.front().slot;
  }
  // Tombstones route the walks but are no neighbours, nor is the node itself.
  const auto neighbour = [this, s](uint32_t t) { return t != s && !buried(t); };
  thread_local std::vector<Item> items;
  thread_local std::vector<uint64_t> chosen;
  thread_local std::vector<uint32_t> pruned;
  thread_local std::vector<uint32_t> equal;
  const ItemsApart apart{link_, top_norm_sq_};
  for (size_t lc = reach + 1; lc-- > 0;) {
    beam<L>(q, ep, ef_construction, lc, neighbour, std::numeric_limits<size_t>::max(), sc, &w);
    if (!w.empty()) ep = w.front().slot;
    // The node picks at most m neighbours on every layer; their lists take
    // links back up to the layer's capacity before they are chosen again.
    const size_t cap = capacity(lc);
    items.clear();
    for (const SlotCand& c : w) items.push_back({c.slot, c.dist, false, std::nullopt, -1.0f, -1.0f});
    if (m_ >= items.size()) {
      chosen.clear();
      for (const Item& it : items) chosen.push_back(it.key);
    } else {
      select_items(items, m_, 0, [this, &vectors](Item& it) {
        const uint32_t t = static_cast<uint32_t>(it.key);
        it.vec = view_of(t, vectors);
        if (copied(t)) {
          it.root = root_of(t);
          it.lift = lift_of(t);
        }
      }, apart, apart.same(), &chosen);
    }
    uint32_t* own = list(s, lc);
    set_length(own, static_cast<uint32_t>(chosen.size()));
    for (size_t i = 0; i < chosen.size(); ++i) own[1 + i] = static_cast<uint32_t>(chosen[i]);
    // The nodes of the beam with the node's own vector: a list that links to
    // one of them takes no link back, as the heuristic would keep one of
    // them only (back links unchecked would gather equal vectors in each
    // other's lists, where a walk reaching them stays).
    equal.clear();
    const float same = apart.same();
    for (const SlotCand& c : w) {
      if (c.dist > same) break;
      equal.push_back(c.slot);
    }
    for (const uint64_t key : chosen) {
      const uint32_t nb = static_cast<uint32_t>(key);
      if (!is_node(nb) || lists_[nb] <= lc) continue;
      uint32_t* l = list(nb, lc);
      const uint32_t n = length(l);
      if (std::find(l + 1, l + 1 + n, s) != l + 1 + n) continue;
      if (!equal.empty() && std::find_first_of(l + 1, l + 1 + n, equal.begin(), equal.end()) != l + 1 + n) continue;
      touch(nb);
      if (n < cap) {
        l[1 + n] = s;
        set_length(l, n + 1);
      } else {
        choose_again(nb, lc, std::span<const uint32_t>(&s, 1), vectors, &pruned);
        set_list(nb, lc, pruned);
      }
    }
  }
  if (level > top) entry_point_.emplace(id, level);
}

HnswGraph HnswGraph::build(size_t m, size_t ef_construction, const VectorAccess& vectors,
                           std::span<const uint64_t> order, LinkMeasure link) {
  HnswGraph g = with_m(m);
  g.link_ = link;
  g.insert_all(ef_construction, vectors, order);
  return g;
}

bool HnswGraph::insert_all(size_t ef_construction, const VectorAccess& vectors, std::span<const uint64_t> order) {
  for (uint64_t id : order) {
    if (auto v = vectors.get(id)) {
      set_dim(v->size());
      break;
    }
  }
  if (link_ == LinkMeasure::kLifted) {
    for (uint64_t id : order) {
      if (auto v = vectors.get(id)) {
        const float n = norm_sq(*v);
        if (std::isfinite(n)) top_norm_sq_ = std::max(top_norm_sq_, n);
      }
    }
  }
  ensure_room(order.size());
  ef_build_ = ef_construction;
  for (uint64_t id : order) {
    if (interrupt::poll(interrupt::kStride)) return false;
    insert_node(id, vectors, ef_construction);
  }
  // Pruning may have left a node no list leads to.
  reach_every_node(vectors);
  return true;
}

HnswGraph HnswGraph::build(size_t m, size_t ef_construction, const MemoryVectors& vectors) {
  std::vector<uint64_t> order;
  order.reserve(vectors.size());
  for (const auto& [id, v] : vectors.map()) order.push_back(id);
  return build(m, ef_construction, vectors, order);
}

const NormBands* HnswGraph::bands(SearchMetric metric) const {
  switch (metric) {
    case SearchMetric::kCosine: return nullptr;
    case SearchMetric::kL2: return l2_bands_.get();
    case SearchMetric::kDot: return dot_bands_.get();
  }
  return nullptr;
}

const NormBands* HnswGraph::walked_bands(SearchMetric metric, const VectorAccess& vectors) const {
  if (metric == SearchMetric::kCosine || link_ != LinkMeasure::kCosine) return nullptr;
  std::unique_ptr<NormBands>& bands = metric == SearchMetric::kL2 ? l2_bands_ : dot_bands_;
  // Searches may share the graph: the first to ask builds.
  static std::mutex building;
  const std::lock_guard<std::mutex> hold(building);
  if (!bands) {
    // In id order, so that the same nodes give the same bands whatever
    // order their slots came in.
    std::vector<uint64_t> ids;
    ids.reserve(nodes_);
    for (uint32_t s = 0; s < slots_; ++s) {
      if (is_node(s)) ids.push_back(id_of(s));
    }
    std::sort(ids.begin(), ids.end());
    const size_t count = metric == SearchMetric::kL2 ? 1 : NormBands::bands_for(ids.size());
    NormBands built = NormBands::build(m_, vectors, ids, count);
    // A build the call stopped holds only some of the nodes: it is not
    // kept, and the stopped call's answer is dropped.
    if (interrupt::stopped()) return nullptr;
    bands = std::make_unique<NormBands>(std::move(built));
  }
  return bands.get();
}

}  // namespace velkora::vector
