// Changes to the graph: insertion with neighbour selection and pruning,
// whole builds, and removal.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "vector/hnsw_bands.h"
#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"
#include "util/interrupt.h"

namespace velkora::vector {
namespace {

// A candidate of neighbour selection: a node id or a slot, its distance to
// the base, its vector once read, and the root of its squared norm and its
// added component (kLifted) once taken (negative: not yet).
struct Item {
  uint64_t key;
  float dist;
  bool read = false;
  std::optional<VectorView> vec;
  float root = -1.0f;
  float lift = -1.0f;
};

float item_root(Item& it) {
  if (it.root < 0.0f) it.root = std::sqrt(norm_sq(*it.vec));
  return it.root;
}

// cosine_distance of two read items, each norm taken at most once.
float item_cosine(Item& a, Item& b) {
  if (a.vec->size() != b.vec->size()) return cosine_distance(*a.vec, *b.vec);
  return cosine_from_roots(dot_product(*a.vec, *b.vec), item_root(a), item_root(b), a.vec->size());
}

// The added component of a read item under kLifted with P = `top`.
float item_lift(Item& it, float top) {
  if (it.lift < 0.0f) it.lift = std::sqrt(std::max(0.0f, top - norm_sq(*it.vec)));
  return it.lift;
}

// The linking distance of two read items.
struct ItemsApart {
  LinkMeasure link;
  float top;
  float operator()(Item& a, Item& b) const {
    switch (link) {
      case LinkMeasure::kCosine: return item_cosine(a, b);
      case LinkMeasure::kLifted: {
        const float gap = item_lift(a, top) - item_lift(b, top);
        return l2_squared(*a.vec, *b.vec) + gap * gap;
      }
    }
    return 0.0f;
  }
};

// The heuristic over `items` (ascending by distance): `load(item)` reads an
// item's vector when first needed (none: the item is dropped), `apart(a, b)`
// measures two read items. The keys kept, in order, go to `selected`.
template <class Load, class Apart>
void select_items(std::vector<Item>& items, size_t cap, const Load& load, const Apart& apart,
                  std::vector<uint64_t>* selected) {
  thread_local std::vector<Item*> kept;
  kept.clear();
  selected->clear();
  for (Item& c : items) {
    if (kept.size() >= cap) break;
    if (!c.read) {
      load(c);
      c.read = true;
    }
    if (!c.vec) continue;
    bool keep = true;
    for (Item* s : kept) {
      if (apart(c, *s) < c.dist) {
        keep = false;
        break;
      }
    }
    if (keep) {
      kept.push_back(&c);
      selected->push_back(c.key);
    }
  }
}

}  // namespace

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
  select_items(items, cap, [&vectors](Item& it) { it.vec = vectors.get(it.key); }, item_cosine, &selected);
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

// Links without a vector drop out.
void HnswGraph::prune_with(uint32_t s, size_t layer, size_t cap, std::span<const uint32_t> extra,
                           const VectorAccess& vectors) {
  touch(s);
  uint32_t* l = list(s, layer);
  // Without a vector every distance is 1.0.
  const std::optional<VectorView> own = view_of(s, vectors);
  thread_local std::vector<Item> items;
  items.clear();
  const auto add = [&](uint32_t t) {
    const std::optional<VectorView> v = view_of(t, vectors);
    if (!v) return;
    const float d = own ? between(s, *own, t, *v) : 1.0f;
    const bool c = copied(t);
    items.push_back({t, d, true, v, c ? root_of(t) : -1.0f, c ? lift_of(t) : -1.0f});
  };
  for (uint32_t i = 1; i <= length(l); ++i) add(l[i]);
  for (uint32_t e : extra) add(e);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dist < b.dist; });
  thread_local std::vector<uint64_t> selected;
  if (cap >= items.size()) {
    selected.clear();
    for (const Item& it : items) selected.push_back(it.key);
  } else {
    select_items(items, cap, [](Item&) {}, ItemsApart{link_, top_norm_sq_}, &selected);
  }
  set_length(l, static_cast<uint32_t>(selected.size()));
  for (size_t i = 0; i < selected.size(); ++i) l[1 + i] = static_cast<uint32_t>(selected[i]);
}

void HnswGraph::insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction) {
  const std::optional<VectorView> v = vectors.get(id);
  if (!v) return;
  switch (link_) {
    case LinkMeasure::kCosine: link_node<Measure::kCosine>(id, *v, vectors, ef_construction); break;
    case LinkMeasure::kLifted: link_node<Measure::kLifted>(id, *v, vectors, ef_construction); break;
  }
  if (l2_bands_) l2_bands_->insert_node(id, vectors);
  if (dot_bands_) dot_bands_->insert_node(id, vectors);
}

template <HnswGraph::Measure L>
void HnswGraph::link_node(uint64_t id, VectorView v, const VectorAccess& vectors, size_t ef_construction) {
  const size_t level = draw_level(id);
  if (dim_ == 0 && slots_ == 0) set_dim(v.size());
  const uint32_t s = slot_for(id);

  // A node inserted again keeps its old lists while the searches below walk
  // them (it may be the entry point); each is replaced in turn, and the
  // layers no search reaches are emptied.
  std::vector<uint32_t> old0;
  size_t old_lists = 0;
  if (is_node(s)) {
    old_lists = lists_[s];
    const uint32_t* l0 = list(s, 0);
    if (old_lists > 0) old0.assign(l0 + 1, l0 + 1 + length(l0));
  }
  std::vector<uint32_t> old_upper = upper_[s];
  reset_node(s, level + 1, v);
  const uint64_t kept_layers = std::min<uint64_t>(old_lists, level + 1);
  if (entry_point_ && kept_layers > 0) {
    uint32_t* l0 = list(s, 0);
    std::copy(old0.begin(), old0.end(), l0 + 1);
    set_length(l0, static_cast<uint32_t>(old0.size()));
    const size_t upper_words = (kept_layers - 1) * (m_ + 1);
    std::copy(old_upper.begin(), old_upper.begin() + upper_words, upper_[s].begin());
  }
  if (!entry_point_) {
    entry_point_.emplace(id, level);
    return;
  }
  const auto start = descent_start();
  if (!start) {
    // An entry point that names no slot: the node starts the graph anew.
    entry_point_.emplace(id, level);
    return;
  }
  const uint64_t top = entry_point_->second;
  const size_t reach = static_cast<size_t>(std::min<uint64_t>(top, level));
  for (size_t l = reach + 1; l <= level; ++l) set_length(list(s, l), 0);

  const Query q = query_of(copied(s) ? VectorView(vec_of(s), dim_) : v, vectors);
  uint32_t ep = start->first;
  Scratch& sc = scratch();
  std::vector<SlotCand>& w = sc.found;
  for (size_t layer = start->second; layer > level; --layer) {
    beam<L>(q, ep, 1, layer, KeepEverySlot{}, std::numeric_limits<size_t>::max(), sc, &w);
    if (!w.empty()) ep = w.front().slot;
  }
  thread_local std::vector<Item> items;
  thread_local std::vector<uint64_t> chosen;
  for (size_t lc = reach + 1; lc-- > 0;) {
    beam<L>(q, ep, ef_construction, lc, KeepEverySlot{}, std::numeric_limits<size_t>::max(), sc, &w);
    // A node is no neighbour of its own.
    std::erase_if(w, [s](const SlotCand& c) { return c.slot == s; });
    if (!w.empty()) ep = w.front().slot;
    // The node picks at most m neighbours on every layer; their lists take
    // links back up to the layer's capacity before they are pruned.
    const size_t cap = lc == 0 ? m_max0_ : m_;
    items.clear();
    for (const SlotCand& c : w) items.push_back({c.slot, c.dist, false, std::nullopt, -1.0f, -1.0f});
    if (m_ >= items.size()) {
      chosen.clear();
      for (const Item& it : items) chosen.push_back(it.key);
    } else {
      select_items(items, m_, [this, &vectors](Item& it) {
        const uint32_t t = static_cast<uint32_t>(it.key);
        it.vec = view_of(t, vectors);
        if (copied(t)) {
          it.root = root_of(t);
          it.lift = lift_of(t);
        }
      }, ItemsApart{link_, top_norm_sq_}, &chosen);
    }
    uint32_t* own = list(s, lc);
    set_length(own, static_cast<uint32_t>(chosen.size()));
    for (size_t i = 0; i < chosen.size(); ++i) own[1 + i] = static_cast<uint32_t>(chosen[i]);
    for (const uint64_t key : chosen) {
      const uint32_t nb = static_cast<uint32_t>(key);
      if (!is_node(nb) || lists_[nb] <= lc) continue;
      uint32_t* l = list(nb, lc);
      const uint32_t n = length(l);
      if (std::find(l + 1, l + 1 + n, s) != l + 1 + n) continue;
      touch(nb);
      if (n < cap) {
        l[1 + n] = s;
        set_length(l, n + 1);
      } else {
        prune_with(nb, lc, cap, std::span<const uint32_t>(&s, 1), vectors);
      }
    }
  }
  if (level > top) {
    entry_point_.emplace(id, level);
  } else if (entry_point_->first == id && level < top) {
    // The entry node drawn lower: the node with the most lists takes over.
    hand_over_entry();
  }
}

HnswGraph HnswGraph::build(size_t m, size_t ef_construction, const VectorAccess& vectors,
                           std::span<const uint64_t> order, LinkMeasure link) {
  HnswGraph g = with_m(m);
  g.link_ = link;
  for (uint64_t id : order) {
    if (auto v = vectors.get(id)) {
      g.set_dim(v->size());
      break;
    }
  }
  if (link == LinkMeasure::kLifted) {
    for (uint64_t id : order) {
      if (auto v = vectors.get(id)) {
        const float n = norm_sq(*v);
        if (std::isfinite(n)) g.top_norm_sq_ = std::max(g.top_norm_sq_, n);
      }
    }
  }
  g.ensure_room(order.size());
  for (uint64_t id : order) {
    if (interrupt::poll(interrupt::kStride)) break;
    g.insert_node(id, vectors, ef_construction);
  }
  return g;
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
