// The graph's data, its constructor, the layer search and the k-nearest
// search; the soundness check of a graph read from outside.
#include "vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "vector/distance.h"

namespace velkora::vector {
namespace {

bool by_dist(const Cand& a, const Cand& b) { return a.dist < b.dist; }

}  // namespace

HnswGraph HnswGraph::with_m(size_t m) {
  HnswGraph g;
  const uint64_t mm = std::max<uint64_t>(m, 2);
  g.m = mm;
  g.m_max0 = 2 * mm;
  g.level_mult = 1.0 / std::log(static_cast<double>(mm));
  return g;
}

size_t HnswGraph::draw_level(uint64_t id) const {
  uint64_t x = id + static_cast<uint64_t>(nodes.size()) * 0x5851f42d4c957f2dULL;
  x ^= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const double u = static_cast<double>((x * 0x2545f4914f6cdd1dULL) >> 11) * 0x1.0p-53;
  const double level = std::floor(-std::log(std::max(u, 1e-15)) * level_mult);
  // Saturating: negative or NaN gives 0, anything above the cap the cap.
  if (!(level > 0.0)) return 0;
  if (level >= static_cast<double>(kMaxHnswLevel)) return kMaxHnswLevel;
  return static_cast<size_t>(level);
}

std::vector<Cand> search_layer(const HnswGraph::NodeMap& nodes, VectorView query, uint64_t entry, size_t ef,
                               size_t layer, const VectorAccess& vectors) {
  std::vector<Cand> results;
  const std::optional<VectorView> ev = vectors.get(entry);
  if (!ev) return results;
  ef = std::max<size_t>(ef, 1);
  const CosineDistance distance;

  absl::flat_hash_set<uint64_t> visited;
  visited.reserve(std::min<size_t>(ef, 2048) * 16);
  std::vector<Cand> cands;  // nearest on top
  results.reserve(std::min(ef, nodes.size()) + 1);  // furthest on top
  const Cand first{entry, distance(query, *ev)};
  visited.insert(entry);
  cands.push_back(first);
  results.push_back(first);

  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), min_cand_below);
    const Cand c = cands.back();
    cands.pop_back();
    if (c.dist > results.front().dist && results.size() >= ef) break;
    auto node = nodes.find(c.id);
    if (node == nodes.end() || node->second.size() <= layer) continue;
    for (uint64_t e : node->second[layer]) {
      if (!visited.insert(e).second) continue;
      const std::optional<VectorView> v = vectors.get(e);
      if (!v) continue;
      const float d = distance(query, *v);
      if (results.front().dist > d || results.size() < ef) {
        cands.push_back({e, d});
        std::push_heap(cands.begin(), cands.end(), min_cand_below);
        results.push_back({e, d});
        std::push_heap(results.begin(), results.end(), max_cand_below);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), max_cand_below);
          results.pop_back();
        }
      }
    }
  }
  std::stable_sort(results.begin(), results.end(), by_dist);
  return results;
}

std::vector<uint64_t> HnswGraph::search(VectorView query, const VectorAccess& vectors, size_t k,
                                        size_t ef) const {
  std::vector<uint64_t> out;
  if (!entry_point || k == 0) return out;
  uint64_t ep = entry_point->first;
  for (uint64_t layer = entry_point->second; layer >= 1; --layer) {
    const std::vector<Cand> w = search_layer(nodes, query, ep, 1, layer, vectors);
    if (!w.empty()) ep = w.front().id;
  }
  const std::vector<Cand> w = search_layer(nodes, query, ep, std::max(ef, k), 0, vectors);
  const size_t n = std::min(k, w.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(w[i].id);
  return out;
}

std::optional<std::string> HnswGraph::defect() const {
  if (m < 2) return "m below 2";
  if (m > std::numeric_limits<uint64_t>::max() / 2 || m_max0 != 2 * m) return "m_max0 is not 2m";
  if (!std::isfinite(level_mult) || !(level_mult > 0.0)) return "level_mult is not finite and positive";
  for (const auto& [id, layers] : nodes) {
    if (layers.size() > kMaxHnswLevel + 1) return "node " + std::to_string(id) + " has too many layers";
    for (size_t l = 0; l < layers.size(); ++l) {
      if (layers[l].size() > (l == 0 ? m_max0 : m)) {
        return "node " + std::to_string(id) + " has too many links on layer " + std::to_string(l);
      }
    }
  }
  if (!entry_point) {
    if (!nodes.empty()) return "nodes without an entry point";
    return std::nullopt;
  }
  auto ep = nodes.find(entry_point->first);
  if (ep == nodes.end()) return "entry point names no node";
  if (entry_point->second >= ep->second.size()) return "entry point layer beyond its node's lists";
  return std::nullopt;
}

}  // namespace velkora::vector
