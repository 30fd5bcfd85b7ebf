// Changes to the graph: insertion with neighbour selection and pruning,
// whole builds, and removal.
#include <algorithm>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {
namespace {

// A candidate of neighbour selection with its vector, once read, and the
// vector's squared norm, once taken (negative: not yet).
struct Item {
  uint64_t id;
  float dist;
  bool read = false;
  std::optional<VectorView> vec;
  float norm = -1.0f;
};

float norm_of(Item& it) {
  if (it.norm < 0.0f) it.norm = norm_sq(*it.vec);
  return it.norm;
}

// The heuristic over items whose vectors are read (none: dropped). Each
// norm is taken at most once, so a comparison costs one dot product.
std::vector<uint64_t> select_items(std::vector<Item>& items, size_t cap, const VectorAccess& vectors) {
  std::vector<uint64_t> selected;
  selected.reserve(cap);
  thread_local std::vector<Item*> kept;
  kept.clear();
  for (Item& c : items) {
    if (selected.size() >= cap) break;
    if (!c.read) {
      c.vec = vectors.get(c.id);
      c.read = true;
    }
    if (!c.vec) continue;
    bool keep = true;
    for (Item* s : kept) {
      if (cosine_with_norms(*c.vec, *s->vec, norm_of(c), norm_of(*s)) < c.dist) {
        keep = false;
        break;
      }
    }
    if (keep) {
      selected.push_back(c.id);
      kept.push_back(&c);
    }
  }
  return selected;
}

// Rewrites node `nb`'s list on `layer` to at most `cap` ids chosen by the
// heuristic from its current links, by distance to `nb`'s own vector.
void prune_neighbors(HnswGraph::NodeMap& nodes, uint64_t nb, size_t layer, size_t cap,
                     const VectorAccess& vectors) {
  std::vector<uint64_t>& list = nodes.find(nb)->second[layer];
  // Without a vector every distance is 1.0.
  const VectorView base = vectors.get(nb).value_or(VectorView());
  const float base_norm = norm_sq(base);
  thread_local std::vector<Item> items;
  items.clear();
  for (uint64_t x : list) {
    const std::optional<VectorView> v = vectors.get(x);
    if (!v) continue;
    if (v->size() != base.size()) {
      items.push_back({x, cosine_distance(base, *v), true, v, norm_sq(*v)});
      continue;
    }
    float dot, norm;
    dot_norm(base, *v, &dot, &norm);
    items.push_back({x, cosine_from_sums(dot, base_norm, norm, base.size()), true, v, norm});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dist < b.dist; });
  if (cap >= items.size()) {
    list.clear();
    for (const Item& it : items) list.push_back(it.id);
    return;
  }
  list = select_items(items, cap, vectors);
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
  for (const Cand& c : candidates) items.push_back({c.id, c.dist, false, std::nullopt, -1.0f});
  return select_items(items, cap, vectors);
}

void HnswGraph::insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction) {
  const std::optional<VectorView> q = vectors.get(id);
  if (!q) return;
  const size_t level = draw_level(id);
  nodes.insert_or_assign(id, Layers(level + 1));
  if (!entry_point) {
    entry_point.emplace(id, level);
    return;
  }

  const auto [entry, top] = *entry_point;
  uint64_t ep = entry;
  for (uint64_t layer = descent_top(nodes, *entry_point); layer > level; --layer) {
    const std::vector<Cand> w = search_layer(nodes, *q, ep, 1, layer, vectors);
    if (!w.empty()) ep = w.front().id;
  }
  for (uint64_t lc = std::min<uint64_t>(top, level) + 1; lc-- > 0;) {
    const std::vector<Cand> w = search_layer(nodes, *q, ep, ef_construction, lc, vectors);
    if (!w.empty()) ep = w.front().id;
    // The node picks at most m neighbours on every layer; their lists take
    // links back up to the layer's capacity before they are pruned.
    const size_t cap = lc == 0 ? m_max0 : m;
    const std::vector<uint64_t> chosen = select_neighbors_heuristic(w, m, vectors);
    nodes.find(id)->second[lc] = chosen;
    for (uint64_t nb : chosen) {
      auto it = nodes.find(nb);
      if (it == nodes.end() || it->second.size() <= lc) continue;
      std::vector<uint64_t>& list = it->second[lc];
      list.push_back(id);
      if (list.size() > cap) prune_neighbors(nodes, nb, lc, cap, vectors);
    }
  }
  if (level > top) entry_point.emplace(id, level);
}

HnswGraph HnswGraph::build(size_t m, size_t ef_construction, const VectorAccess& vectors,
                           std::span<const uint64_t> order) {
  HnswGraph g = with_m(m);
  g.nodes.reserve(order.size());
  for (uint64_t id : order) g.insert_node(id, vectors, ef_construction);
  return g;
}

HnswGraph HnswGraph::build(size_t m, size_t ef_construction, const MemoryVectors& vectors) {
  std::vector<uint64_t> order;
  order.reserve(vectors.size());
  for (const auto& [id, v] : vectors.map()) order.push_back(id);
  return build(m, ef_construction, vectors, order);
}

void HnswGraph::remove(uint64_t id) {
  auto node = nodes.find(id);
  if (node != nodes.end()) {
    const Layers layers = std::move(node->second);
    nodes.erase(node);
    for (const std::vector<uint64_t>& list : layers) {
      for (uint64_t nb : list) {
        auto it = nodes.find(nb);
        if (it == nodes.end()) continue;
        for (std::vector<uint64_t>& l : it->second) std::erase(l, id);
      }
    }
  }
  if (!entry_point || entry_point->first != id) return;
  entry_point.reset();
  size_t most = 0;
  for (const auto& [nid, layers] : nodes) {
    if (!entry_point || layers.size() >= most) {
      most = layers.size();
      entry_point.emplace(nid, most == 0 ? 0 : most - 1);
    }
  }
}

}  // namespace velkora::vector
