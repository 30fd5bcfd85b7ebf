// The lists chosen again once the nodes they name are removed: from the
// links of the tombstones they named, by the heuristic against the links
// they keep.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_select.h"

namespace velkora::vector {
namespace {

// How many steps through tombstones a list chosen again looks for links
// (a region removed whole leaves chains of them), while it has found fewer
// than twice the pool.
constexpr size_t kGraveSteps = 3;
// The heuristic looks at this many candidates per link a list can hold,
// the nearest. Fewer would save little and lose the far ones that a list
// naming a removed node needs when that node linked one cluster to
// another.
constexpr size_t kPoolPerCap = 2;

}  // namespace

void HnswGraph::gather_links(uint32_t s, size_t layer, std::span<const uint32_t> extra,
                             const VectorAccess& vectors, std::vector<uint32_t>* found) const {
  const size_t cap = capacity(layer);
  thread_local std::vector<uint32_t> graves, next;
  found->clear();
  next.clear();
  VisitedTags& seen = scratch().visited;
  seen.reset(slots_);
  seen.insert(s);
  const auto take = [&](uint32_t t) {
    if (!seen.insert(t)) return;
    if (buried(t)) {
      next.push_back(t);
    } else if (!gone_link(t, vectors)) {
      found->push_back(t);
    }
  };
  const uint32_t* l = list(s, layer);
  for (uint32_t i = 1; i <= length(l); ++i) take(l[i]);
  for (const uint32_t e : extra) take(e);
  // Through tombstones, nearest steps first, until the candidates would
  // fill the pool twice over.
  for (size_t step = 0; step < kGraveSteps && !next.empty() && found->size() < 2 * kPoolPerCap * cap; ++step) {
    graves.swap(next);
    next.clear();
    for (const uint32_t g : graves) {
      if (lists_[g] <= layer) continue;
      const uint32_t* from = list(g, layer);
      for (uint32_t i = 1; i <= length(from); ++i) take(from[i]);
    }
  }
}

HnswGraph::SlotCand HnswGraph::cand_of(uint32_t s, std::optional<VectorView> own, uint32_t t,
                                       const VectorAccess& vectors) const {
  const std::optional<VectorView> v = view_of(t, vectors);
  if (!v) return {-1.0f, t};
  // Without a vector of its own every distance is 1.0.
  return {own ? between(s, *own, t, *v) : 1.0f, t};
}

void HnswGraph::choose_again(uint32_t s, size_t layer, std::span<const uint32_t> extra,
                             const VectorAccess& vectors, std::vector<uint32_t>* out) const {
  const size_t cap = capacity(layer);
  thread_local std::vector<uint32_t> found;
  gather_links(s, layer, extra, vectors, &found);
  const uint32_t* l = list(s, layer);
  const uint32_t n = length(l);
  const std::optional<VectorView> own = view_of(s, vectors);
  // The links that stay were chosen when the graph was sparser, some of
  // them far: choosing among the nearest candidates again would drop those
  // and the ways across they give. They stay as they are, and the others
  // come in by the heuristic against them.
  thread_local std::vector<SlotCand> kept, others;
  kept.clear();
  others.clear();
  // The candidates lie all over the arena: each block is fetched a few
  // candidates ahead of its measuring.
  constexpr size_t kAhead = 6;
  for (size_t i = 0; i < std::min(kAhead, found.size()); ++i) fetch_head(found[i]);
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + kAhead < found.size()) fetch_head(found[i + kAhead]);
    const uint32_t t = found[i];
    const SlotCand c = cand_of(s, own, t, vectors);
    if (c.dist < 0.0f) continue;
    const bool stays = extra.empty() && std::find(l + 1, l + 1 + n, t) != l + 1 + n;
    (stays ? kept : others).push_back(c);
  }
  const auto nearer = [](const SlotCand& a, const SlotCand& b) {
    return a.dist < b.dist || (a.dist == b.dist && a.slot < b.slot);
  };
  // Nearest first: a candidate then meets the kept links most likely to
  // rule it out first.
  std::sort(kept.begin(), kept.end(), nearer);
  const size_t pool = std::min(others.size(), kPoolPerCap * cap);
  const auto pool_end = others.begin() + static_cast<std::ptrdiff_t>(pool);
  std::nth_element(others.begin(), pool_end, others.end(), nearer);
  std::sort(others.begin(), pool_end, nearer);
  others.resize(pool);
  out->clear();
  if (kept.size() + others.size() <= cap) {
    for (const SlotCand& c : kept) out->push_back(c.slot);
    for (const SlotCand& c : others) out->push_back(c.slot);
    return;
  }
  thread_local std::vector<Item> items;
  items.clear();
  for (const std::vector<SlotCand>* part : {&kept, &others}) {
    for (const SlotCand& c : *part) {
      const bool copy = copied(c.slot);
      items.push_back(
          {c.slot, c.dist, true, view_of(c.slot, vectors), copy ? root_of(c.slot) : -1.0f, copy ? lift_of(c.slot) : -1.0f});
    }
  }
  thread_local std::vector<uint64_t> selected;
  const ItemsApart apart{link_, top_norm_sq_};
  select_items(items, cap, kept.size(), [](Item&) {}, apart, apart.same(), &selected);
  for (const uint64_t key : selected) out->push_back(static_cast<uint32_t>(key));
}

}  // namespace velkora::vector
