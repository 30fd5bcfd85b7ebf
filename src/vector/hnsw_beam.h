// The graph's measures and its beam search over slots: shared by the
// searches and by insertion. Included by the graph's sources only.
#ifndef VELKORA_VECTOR_HNSW_BEAM_H_
#define VELKORA_VECTOR_HNSW_BEAM_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {

// The slots one beam search has met: a tag per slot, valid when it equals
// the walk's epoch, so that starting the next walk costs no clearing. One
// per thread, reused by every walk on it.
class VisitedTags {
 public:
  // Ready for a walk over `slots` slots.
  void reset(size_t slots) {
    if (tags_.size() < slots) {
      tags_.assign(std::max(slots, 2 * tags_.size()), 0);
      epoch_ = 0;
    }
    if (++epoch_ == 0) {  // tags wrapped: clear them once
      std::fill(tags_.begin(), tags_.end(), uint16_t{0});
      epoch_ = 1;
    }
  }
  // True when `s` was not met yet.
  bool insert(uint32_t s) {
    if (tags_[s] == epoch_) return false;
    tags_[s] = epoch_;
    return true;
  }

 private:
  std::vector<uint16_t> tags_;
  uint16_t epoch_ = 0;
};

// Keeps every slot.
struct KeepEverySlot {
  bool operator()(uint32_t) const { return true; }
};

struct HnswGraph::Scratch {
  size_t measured = 0;  // distances the last beam computed
  VisitedTags visited;
  std::vector<SlotCand> cands;  // nearest on top
  std::vector<uint32_t> fresh;
  std::vector<SlotCand> found;
};

inline HnswGraph::Scratch& HnswGraph::scratch() {
  thread_local Scratch s;
  return s;
}

inline HnswGraph::Query HnswGraph::query_of(VectorView v, const VectorAccess& vectors) const {
  const float nsq = norm_sq(v);
  return Query{v, std::sqrt(nsq), link_ == LinkMeasure::kLifted ? lift(nsq) : 0.0f, v.size() == dim_,
               &vectors};
}

template <HnswGraph::Measure M>
inline bool HnswGraph::measure(const Query& q, uint32_t s, float* d) const {
  if (copied(s)) {
    const VectorView v(vec_of(s), dim_);
    if constexpr (M == Measure::kCosine) {
      *d = q.same_len ? cosine_from_roots(dot_product(q.v, v), q.root, root_of(s), dim_) : cosine_distance(q.v, v);
    } else if constexpr (M == Measure::kL2) {
      *d = l2_squared(q.v, v);
    } else if constexpr (M == Measure::kDot) {
      *d = -dot_product(q.v, v);
    } else {
      const float gap = q.lift - lift_of(s);
      *d = l2_squared(q.v, v) + gap * gap;
    }
    return true;
  }
  const std::optional<VectorView> v = q.vectors->get(id_of(s));
  if (!v) return false;
  if constexpr (M == Measure::kCosine) {
    *d = cosine_distance(q.v, *v);
  } else if constexpr (M == Measure::kL2) {
    *d = l2_squared(q.v, *v);
  } else if constexpr (M == Measure::kDot) {
    *d = -dot_product(q.v, *v);
  } else {
    const float gap = q.lift - lift(norm_sq(*v));
    *d = l2_squared(q.v, *v) + gap * gap;
  }
  return true;
}

// Every node reached is followed, but only slots that `keep` accepts enter
// the beam of at most `ef` results; the walk stops when the nearest
// unexpanded slot lies beyond a full beam. `out` ends ascending by
// distance. False, with `out` unspecified, when more than `budget`
// distances would be computed.
template <HnswGraph::Measure M, class Keep>
bool HnswGraph::beam(const Query& q, uint32_t entry, size_t ef, size_t layer, const Keep& keep, size_t budget,
                     Scratch& sc, std::vector<SlotCand>* out) const {
  std::vector<SlotCand>& results = *out;  // furthest on top
  results.clear();
  float d0;
  sc.measured = 1;
  if (!measure<M>(q, entry, &d0)) return true;
  ef = std::max<size_t>(ef, 1);
  const auto min_order = [this](const SlotCand& a, const SlotCand& b) { return min_below(a, b); };
  const auto max_order = [this](const SlotCand& a, const SlotCand& b) { return max_below(a, b); };

  const bool answers_linked = link_ == LinkMeasure::kCosine;
  VisitedTags& visited = sc.visited;
  visited.reset(slots_);
  std::vector<SlotCand>& cands = sc.cands;
  std::vector<uint32_t>& fresh = sc.fresh;
  cands.clear();
  results.reserve(std::min(ef, slots_) + 1);
  size_t measured = 1;
  visited.insert(entry);
  cands.push_back({d0, entry});
  if (keep(entry)) results.push_back({d0, entry});

  // A slot's vector, norm and id, fetched a few slots ahead of their use.
  constexpr size_t kAhead = 8;
  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), min_order);
    const SlotCand c = cands.back();
    cands.pop_back();
    if (results.size() >= ef && c.dist > results.front().dist) break;
    const uint8_t lists = lists_[c.slot];
    if (lists >= kGhost || lists <= layer) continue;
    const uint32_t* links = list(c.slot, layer);
    const uint32_t n = length(links);
    fresh.clear();
    // In a band a slot only linked to is no answer, though its id may have
    // a vector: the node may be in another band.
    for (uint32_t i = 1; i <= n; ++i) {
      if (visited.insert(links[i]) && (answers_linked || lists_[links[i]] < kGhost)) fresh.push_back(links[i]);
    }
    measured += fresh.size();
    if (measured > budget) {
      sc.measured = measured;
      return false;
    }
    const size_t nf = fresh.size();
    for (size_t j = 0; j < std::min(nf, kAhead); ++j) fetch_head(fresh[j]);
    for (size_t j = 0; j < nf; ++j) {
      if (j + kAhead < nf) fetch_head(fresh[j + kAhead]);
      const uint32_t t = fresh[j];
      float d;
      if (!measure<M>(q, t, &d)) continue;
      if (results.size() < ef || results.front().dist > d) {
        cands.push_back({d, t});
        std::push_heap(cands.begin(), cands.end(), min_order);
        if (!keep(t)) continue;
        results.push_back({d, t});
        std::push_heap(results.begin(), results.end(), max_order);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), max_order);
          results.pop_back();
        }
      }
    }
  }
  sc.measured = measured;
  // Nearest first; equal distances by the heap's own order (larger ids
  // first).
  std::sort_heap(results.begin(), results.end(), max_order);
  return true;
}

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_BEAM_H_
