// Removal from the graph: the lists the removed node leaves are mended
// from its own, so that a graph most of whose nodes went answers as one
// built over the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/hnsw_bands.h"
#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {
namespace {

// Whether the `n` links of list `l` name slot `s`: a loop the compiler
// widens.
bool list_names(const uint32_t* l, uint32_t n, uint32_t s) {
  uint32_t hit = 0;
  for (uint32_t i = 1; i <= n; ++i) hit |= static_cast<uint32_t>(l[i] == s);
  return hit != 0;
}

// Ghosts below this many are never swept: a few dead links cost a search
// little.
constexpr size_t kMinSweptGhosts = 8;

// A slot no list links to.
constexpr uint32_t kNoLinker = UINT32_MAX;

// The vectors of a removal given none.
const MemoryVectors& no_vectors() {
  static const MemoryVectors none;
  return none;
}

}  // namespace

void HnswGraph::hand_over_entry() {
  entry_point_.reset();
  size_t most = 0;
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    if (!entry_point_ || lists_[s] >= most) {
      most = lists_[s];
      entry_point_.emplace(id_of(s), most == 0 ? 0 : most - 1);
    }
  }
}

void HnswGraph::remove(uint64_t id, const VectorAccess* vectors) {
  auto it = slot_of_.find(id);
  if (it != slot_of_.end() && is_node(it->second)) {
    const uint32_t s = it->second;
    touch(s);
    unlink(s, vectors != nullptr ? *vectors : no_vectors());
    // The slot stays while other nodes may still link to it one-way.
    lists_[s] = kGhost;
    list(s, 0)[0] = 0;
    upper_[s].clear();
    upper_[s].shrink_to_fit();
    --nodes_;
    ++ghosts_;
    // A sweep scans every list: it comes once the removed nodes pass a
    // quarter of those left, and again only once the ghosts it left have
    // doubled, so that ghosts still linked do not make every removal scan.
    if (ghosts_ > kMinSweptGhosts && ghosts_ > nodes_ / 4 && ghosts_ >= 2 * swept_ghosts_) {
      drop_dead_links(vectors != nullptr ? *vectors : no_vectors());
      swept_ghosts_ = ghosts_;
    }
  }
  if (l2_bands_) l2_bands_->remove(id, vectors);
  if (dot_bands_) dot_bands_->remove(id, vectors);
  if (!entry_point_ || entry_point_->first != id) return;
  hand_over_entry();
}

void HnswGraph::unlink(uint32_t s, const VectorAccess& vectors) {
  // The nodes `s` lists on any layer, each once; every list of theirs that
  // names `s` is mended.
  thread_local std::vector<uint32_t> near;
  near.clear();
  VisitedTags& seen = scratch().visited;
  seen.reset(slots_);
  seen.insert(s);
  for (size_t l = 0; l < lists_[s]; ++l) {
    const uint32_t* own = list(s, l);
    for (uint32_t i = 1; i <= length(own); ++i) {
      if (is_node(own[i]) && seen.insert(own[i])) near.push_back(own[i]);
    }
  }
  for (const uint32_t nb : near) {
    for (size_t l = 0; l < lists_[nb]; ++l) {
      const uint32_t* from = list(nb, l);
      if (list_names(from, length(from), s)) mend(nb, l, s, vectors);
    }
  }
}

bool HnswGraph::dead_link(uint32_t t, const VectorAccess& vectors) const {
  if (is_node(t)) return false;
  return link_ == LinkMeasure::kLifted || !vectors.get(id_of(t));
}

void HnswGraph::mend(uint32_t nb, size_t layer, uint32_t gone, const VectorAccess& vectors) {
  touch(nb);
  uint32_t* to = list(nb, layer);
  uint32_t* end = std::remove_if(to + 1, to + 1 + length(to),
                                 [&](uint32_t t) { return t == gone || dead_link(t, vectors); });
  set_length(to, static_cast<uint32_t>(end - (to + 1)));
  const uint32_t n = length(to);
  // The links `gone` had on this layer that `nb`'s list lacks.
  thread_local std::vector<uint32_t> extra;
  extra.clear();
  if (lists_[gone] > layer) {
    const uint32_t* from = list(gone, layer);
    for (uint32_t i = 1; i <= length(from); ++i) {
      const uint32_t c = from[i];
      if (c == nb || c == gone || !is_node(c) || lists_[c] <= layer || list_names(to, n, c)) continue;
      if (std::find(extra.begin(), extra.end(), c) == extra.end()) extra.push_back(c);
    }
  }
  if (extra.empty()) return;
  const size_t cap = layer == 0 ? m_max0_ : m_;
  // A list still half full only takes links into its free room, in the
  // order `gone` kept them; the heuristic, which measures every pair, runs
  // for a list that fell below half.
  if (n + extra.size() <= cap || 2 * n >= cap) {
    const size_t take = std::min(extra.size(), cap - n);
    std::copy(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(take), to + 1 + n);
    set_length(to, static_cast<uint32_t>(n + take));
    return;
  }
  prune_with(nb, layer, cap, extra, vectors);
}

void HnswGraph::drop_dead_links(const VectorAccess& vectors) {
  // A node linking to each slot on layer 0, for the lists left empty.
  std::vector<uint32_t> linker(slots_, kNoLinker);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    const uint32_t* l = list(s, 0);
    for (uint32_t i = 1; i <= length(l); ++i) linker[l[i]] = s;
  }
  thread_local std::vector<uint32_t> extra;
  VisitedTags& seen = scratch().visited;
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    for (size_t layer = 0; layer < lists_[s]; ++layer) {
      uint32_t* to = list(s, layer);
      const uint32_t had = length(to);
      uint32_t* end = to + 1 + had;
      if (std::none_of(to + 1, end, [&](uint32_t t) { return dead_link(t, vectors); })) continue;
      touch(s);
      end = std::remove_if(to + 1, end, [&](uint32_t t) { return dead_link(t, vectors); });
      const uint32_t n = static_cast<uint32_t>(end - (to + 1));
      set_length(to, n);
      if (n >= had - n) continue;
      // The live neighbours of its live neighbours on this layer.
      seen.reset(slots_);
      seen.insert(s);
      for (uint32_t i = 1; i <= n; ++i) seen.insert(to[i]);
      extra.clear();
      const auto take_from = [&](uint32_t nb) {
        if (lists_[nb] <= layer) return;
        const uint32_t* far = list(nb, layer);
        for (uint32_t j = 1; j <= length(far); ++j) {
          const uint32_t c = far[j];
          if (is_node(c) && lists_[c] > layer && seen.insert(c)) extra.push_back(c);
        }
      };
      for (uint32_t i = 1; i <= n; ++i) take_from(to[i]);
      if (n == 0 && layer == 0 && linker[s] != kNoLinker && is_node(linker[s]) && seen.insert(linker[s])) {
        extra.push_back(linker[s]);
        take_from(linker[s]);
      }
      if (extra.empty()) continue;
      const size_t cap = layer == 0 ? m_max0_ : m_;
      if (n + extra.size() <= cap) {
        std::copy(extra.begin(), extra.end(), to + 1 + n);
        set_length(to, static_cast<uint32_t>(n + extra.size()));
        continue;
      }
      prune_with(s, layer, cap, extra, vectors);
    }
  }
  sweep_ghosts();
}

}  // namespace velkora::vector
