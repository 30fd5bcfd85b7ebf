// The graph's data, its constructor, the layer search and the k-nearest
// search; the soundness check of a graph read from outside.
#include "vector/hnsw_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "vector/distance.h"

namespace velkora::vector {
namespace {

bool by_dist(const Cand& a, const Cand& b) { return a.dist < b.dist; }

// The node ids one layer search has met: open addressing with a tag per
// slot, so that starting the next search costs no clearing. The tags sit
// apart from the keys: a probe of a fresh slot reads its tag only. One per
// thread, reused by every search on it.
class VisitedSet {
 public:
  void reset() {
    if (++epoch_ == 0) {  // tags wrapped: clear them once
      std::fill(tags_.begin(), tags_.end(), uint16_t{0});
      epoch_ = 1;
    }
    count_ = 0;
    if (tags_.empty()) resize(1 << 12);
  }

  // True when `id` was not met yet.
  bool insert(uint64_t id) {
    if (2 * (count_ + 1) > tags_.size()) grow();
    for (size_t i = slot(id);; i = (i + 1) & mask_) {
      if (tags_[i] != epoch_) {
        tags_[i] = epoch_;
        keys_[i] = id;
        ++count_;
        return true;
      }
      if (keys_[i] == id) return false;
    }
  }

 private:
  size_t slot(uint64_t id) const { return static_cast<size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_); }

  void resize(size_t cap) {
    tags_.assign(cap, 0);
    keys_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }

  void grow() {
    std::vector<uint64_t> old;
    old.reserve(count_);
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] == epoch_) old.push_back(keys_[i]);
    }
    resize(tags_.size() * 2);
    count_ = 0;
    for (uint64_t id : old) insert(id);
  }

  std::vector<uint16_t> tags_;  // a key counts when its tag is the epoch
  std::vector<uint64_t> keys_;
  uint16_t epoch_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace

uint64_t descent_top(const HnswGraph::NodeMap& nodes, std::pair<uint64_t, uint64_t> entry_point) {
  auto it = nodes.find(entry_point.first);
  const uint64_t lists = it == nodes.end() ? 0 : it->second.size();
  return std::min(entry_point.second, lists == 0 ? 0 : lists - 1);
}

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

namespace {

// The squared L2 distance and the negated dot product, query first.
struct L2Query {
  VectorView query;
  float operator()(VectorView v) const { return l2_squared(query, v); }
};
struct DotQuery {
  VectorView query;
  float operator()(VectorView v) const { return -dot_product(query, v); }
};

// Keeps every node.
struct KeepAll {
  bool operator()(uint64_t) const { return true; }
};

// The beam search of one layer from `entry` into `results` (ascending by
// distance). Every node reached is followed, but only nodes that `keep`
// accepts enter the beam of at most `ef` results; the walk stops when the
// nearest unexpanded node lies beyond a full beam. False, with `results`
// unspecified, when more than `budget` distances would be computed.
template <class Dist, class Keep>
bool beam_search(const HnswGraph::NodeMap& nodes, uint64_t entry, size_t ef, size_t layer,
                 const VectorAccess& vectors, const Dist& distance, const Keep& keep, size_t budget,
                 std::vector<Cand>* out) {
  std::vector<Cand>& results = *out;  // furthest on top
  results.clear();
  const std::optional<VectorView> ev = vectors.get(entry);
  if (!ev) return true;
  ef = std::max<size_t>(ef, 1);

  thread_local VisitedSet visited;
  visited.reset();
  thread_local std::vector<uint64_t> unseen;
  thread_local std::vector<std::pair<uint64_t, VectorView>> fresh;
  thread_local std::vector<Cand> cands;  // nearest on top
  cands.clear();
  results.reserve(std::min(ef, nodes.size()) + 1);
  const Cand first{entry, distance(*ev)};
  size_t measured = 1;
  visited.insert(entry);
  cands.push_back(first);
  if (keep(entry)) results.push_back(first);

  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), min_cand_below);
    const Cand c = cands.back();
    cands.pop_back();
    if (results.size() >= ef && c.dist > results.front().dist) break;
    auto node = nodes.find(c.id);
    // The list of the candidate expanded next is fetched meanwhile.
    if (!cands.empty()) {
      auto next = nodes.find(cands.front().id);
      if (next != nodes.end() && next->second.size() > layer) __builtin_prefetch(next->second[layer].data());
    }
    if (node == nodes.end() || node->second.size() <= layer) continue;
    // The unvisited neighbours' vectors are looked up and fetched first,
    // then measured in list order.
    unseen.clear();
    for (uint64_t e : node->second[layer]) {
      if (!visited.insert(e)) continue;
      vectors.prefetch(e);
      unseen.push_back(e);
    }
    fresh.clear();
    for (uint64_t e : unseen) {
      const std::optional<VectorView> v = vectors.get(e);
      if (!v) continue;
      prefetch_vector(*v);
      fresh.emplace_back(e, *v);
    }
    measured += fresh.size();
    if (measured > budget) return false;
    for (const auto& [e, v] : fresh) {
      const float d = distance(v);
      if (results.size() < ef || results.front().dist > d) {
        nodes.prefetch(e);  // its lists are read when it is expanded
        cands.push_back({e, d});
        std::push_heap(cands.begin(), cands.end(), min_cand_below);
        if (!keep(e)) continue;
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
  return true;
}

// The greedy descent to layer 1 and the beam search of layer 0; see
// HnswGraph::search_where.
template <class Dist>
std::optional<std::vector<Cand>> descend_and_search(const HnswGraph& g, const VectorAccess& vectors, size_t k,
                                                    size_t ef, const Dist& distance,
                                                    absl::FunctionRef<bool(uint64_t)> keep, size_t budget) {
  std::vector<Cand> w;
  if (!g.entry_point || k == 0) return w;
  uint64_t ep = g.entry_point->first;
  for (uint64_t layer = descent_top(g.nodes, *g.entry_point); layer >= 1; --layer) {
    beam_search(g.nodes, ep, 1, layer, vectors, distance, KeepAll{}, std::numeric_limits<size_t>::max(), &w);
    if (!w.empty()) ep = w.front().id;
  }
  if (!beam_search(g.nodes, ep, std::max(ef, k), 0, vectors, distance, keep, budget, &w)) return std::nullopt;
  if (w.size() > k) w.resize(k);
  return w;
}

}  // namespace

std::vector<Cand> search_layer(const HnswGraph::NodeMap& nodes, VectorView query, uint64_t entry, size_t ef,
                               size_t layer, const VectorAccess& vectors) {
  std::vector<Cand> results;
  beam_search(nodes, entry, ef, layer, vectors, CosineQuery(query), KeepAll{}, std::numeric_limits<size_t>::max(), &results);
  return results;
}

std::vector<uint64_t> HnswGraph::search(VectorView query, const VectorAccess& vectors, size_t k,
                                        size_t ef) const {
  std::vector<uint64_t> out;
  if (!entry_point || k == 0) return out;
  uint64_t ep = entry_point->first;
  for (uint64_t layer = descent_top(nodes, *entry_point); layer >= 1; --layer) {
    const std::vector<Cand> w = search_layer(nodes, query, ep, 1, layer, vectors);
    if (!w.empty()) ep = w.front().id;
  }
  const std::vector<Cand> w = search_layer(nodes, query, ep, std::max(ef, k), 0, vectors);
  const size_t n = std::min(k, w.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(w[i].id);
  return out;
}

std::optional<std::vector<Cand>> HnswGraph::search_where(VectorView query, const VectorAccess& vectors, size_t k,
                                                         size_t ef, SearchMetric metric,
                                                         absl::FunctionRef<bool(uint64_t)> keep,
                                                         size_t budget) const {
  switch (metric) {
    case SearchMetric::kCosine:
      return descend_and_search(*this, vectors, k, ef, CosineQuery(query), keep, budget);
    case SearchMetric::kL2:
      return descend_and_search(*this, vectors, k, ef, L2Query{query}, keep, budget);
    case SearchMetric::kDot:
      return descend_and_search(*this, vectors, k, ef, DotQuery{query}, keep, budget);
  }
  return std::nullopt;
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
