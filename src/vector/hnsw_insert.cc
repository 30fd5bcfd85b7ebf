// Changes to the graph: insertion with neighbour selection and pruning,
// whole builds, and removal.
#include <algorithm>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {
namespace {

bool by_dist(const Cand& a, const Cand& b) { return a.dist < b.dist; }

// Rewrites node `nb`'s list on `layer` to at most `cap` ids chosen by the
// heuristic from its current links, by distance to `nb`'s own vector.
void prune_neighbors(HnswGraph::NodeMap& nodes, uint64_t nb, size_t layer, size_t cap,
                     const VectorAccess& vectors) {
  std::vector<uint64_t>& list = nodes.find(nb)->second[layer];
  // Without a vector every distance is 1.0.
  const VectorView base = vectors.get(nb).value_or(VectorView());
  const CosineDistance distance;
  std::vector<Cand> cands;
  cands.reserve(list.size());
  for (uint64_t x : list) {
    if (auto v = vectors.get(x)) cands.push_back({x, distance(base, *v)});
  }
  std::stable_sort(cands.begin(), cands.end(), by_dist);
  list = select_neighbors_heuristic(cands, cap, vectors);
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
  selected.reserve(cap);
  // Vectors of the selected ids, looked up once; none when an id has lost
  // its vector.
  std::vector<std::optional<VectorView>> selected_vecs;
  selected_vecs.reserve(cap);
  std::vector<uint64_t> discarded;
  const CosineDistance distance;
  for (const Cand& c : candidates) {
    if (selected.size() >= cap) break;
    const std::optional<VectorView> cv = vectors.get(c.id);
    if (!cv) continue;
    bool keep = true;
    for (const std::optional<VectorView>& sv : selected_vecs) {
      if (sv && distance(*cv, *sv) < c.dist) {
        keep = false;
        break;
      }
    }
    if (keep) {
      selected.push_back(c.id);
      selected_vecs.push_back(cv);
    } else {
      discarded.push_back(c.id);
    }
  }
  for (size_t i = 0; i < discarded.size() && selected.size() < cap; ++i) selected.push_back(discarded[i]);
  return selected;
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
  for (uint64_t layer = top; layer > level; --layer) {
    const std::vector<Cand> w = search_layer(nodes, *q, ep, 1, layer, vectors);
    if (!w.empty()) ep = w.front().id;
  }
  for (uint64_t lc = std::min<uint64_t>(top, level) + 1; lc-- > 0;) {
    const std::vector<Cand> w = search_layer(nodes, *q, ep, ef_construction, lc, vectors);
    if (!w.empty()) ep = w.front().id;
    const size_t cap = lc == 0 ? m_max0 : m;
    const std::vector<uint64_t> chosen = select_neighbors_heuristic(w, cap, vectors);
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
