// Removal from the graph: tombstones, and the tidying that chooses again
// the lists naming them, so that a graph most of whose nodes went answers
// as one built over the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/hnsw_bands.h"
#include "vector/hnsw_beam.h"
#include "vector/hnsw_graph.h"
#include "util/interrupt.h"

namespace velkora::vector {
namespace {

// The graph is tidied once its tombstones pass one in this many nodes (and
// kMinGraves). Searches walk through them at a little cost each; a tidy
// chooses again nearly every list, so fewer tidies save the most, and a
// list naming more tombstones costs little more to choose.
constexpr size_t kNodesPerGrave = 4;
constexpr size_t kMinGraves = 8;

// A list chosen again weighs about this many units of interrupt::poll.
constexpr int64_t kPollsPerList = 64;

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

void HnswGraph::remove(uint64_t id, const VectorAccess* vectors, bool tidy_due) {
  const VectorAccess& vecs = vectors != nullptr ? *vectors : no_vectors();
  auto it = slot_of_.find(id);
  if (it != slot_of_.end() && is_node(it->second)) {
    bury(it->second);
    if (entry_point_ && entry_point_->first == id) hand_over_entry();
    if (tidy_due && due()) tidy(vecs);
  } else if (entry_point_ && entry_point_->first == id) {
    hand_over_entry();
  }
  if (l2_bands_) l2_bands_->remove(id, vectors, tidy_due);
  if (dot_bands_) dot_bands_->remove(id, vectors, tidy_due);
}

bool HnswGraph::due() const { return graves_.size() > kMinGraves && graves_.size() * kNodesPerGrave > nodes_; }

bool HnswGraph::tidy_due() const {
  return due() || (l2_bands_ && l2_bands_->tidy_due()) || (dot_bands_ && dot_bands_->tidy_due());
}

void HnswGraph::tidy_when_due(const VectorAccess& vectors) {
  if (due()) tidy(vectors);
  if (l2_bands_) l2_bands_->tidy_when_due(vectors);
  if (dot_bands_) dot_bands_->tidy_when_due(vectors);
}

void HnswGraph::tidy(const VectorAccess& vectors) {
  if (graves_.empty() && ghosts_ == 0) return;
  // Each tombstone costs about an insertion's worth of lists chosen again,
  // each node of a build one insertion: with as many removed as left (a
  // statement that removed most nodes), building is the cheaper.
  if (!graves_.empty() && graves_.size() >= nodes_) {
    build_again(vectors);
    return;
  }
  // The nodes the tombstones link to on layer 0 lose a link each.
  std::vector<uint8_t> lost(slots_, 0);
  for (const uint32_t g : graves_) {
    const uint32_t* l = list(g, 0);
    for (uint32_t i = 1; i <= length(l); ++i) lost[l[i]] = 1;
  }
  if (!choose_lists_again(vectors, &lost)) return;
  for (const uint32_t s : graves_) free_slot(s);
  graves_.clear();
  if (ghosts_ > 0) sweep_ghosts();
  adopt(&lost, vectors);
}

bool HnswGraph::choose_lists_again(const VectorAccess& vectors, std::vector<uint8_t>* lost) {
  std::vector<uint32_t> chosen;
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    for (size_t layer = 0; layer < lists_[s]; ++layer) {
      if (!names_gone(s, layer, vectors)) continue;
      if (interrupt::poll(kPollsPerList)) return false;
      choose_again(s, layer, {}, vectors, &chosen);
      if (layer == 0) {
        // A link the list did not hold makes up for one lost.
        const uint32_t* l = list(s, 0);
        for (const uint32_t t : chosen) {
          if (std::find(l + 1, l + 1 + length(l), t) == l + 1 + length(l)) (*lost)[t] = 0;
        }
      }
      set_list(s, layer, chosen);
    }
  }
  return true;
}

bool HnswGraph::gone_link(uint32_t t, const VectorAccess& vectors) const {
  if (lists_[t] == kGhost) return link_ == LinkMeasure::kLifted || !vectors.get(id_of(t));
  return buried(t);
}

bool HnswGraph::names_gone(uint32_t s, size_t layer, const VectorAccess& vectors) const {
  const uint32_t* l = list(s, layer);
  return std::any_of(l + 1, l + 1 + length(l), [&](uint32_t t) { return gone_link(t, vectors); });
}

void HnswGraph::set_list(uint32_t s, size_t layer, std::span<const uint32_t> links) {
  touch(s);
  uint32_t* l = list(s, layer);
  set_length(l, static_cast<uint32_t>(links.size()));
  std::copy(links.begin(), links.end(), l + 1);
}

void HnswGraph::reach_every_node(const VectorAccess& vectors) { adopt(nullptr, vectors); }

void HnswGraph::adopt(const std::vector<uint8_t>* lost, const VectorAccess& vectors) {
  const auto start = descent_start();
  if (!start) return;
  std::vector<uint32_t> linked(slots_, 0);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    const uint32_t* l = list(s, 0);
    for (uint32_t i = 1; i <= length(l); ++i) ++linked[l[i]];
  }
  // The nodes a walk on layer 0 from the entry reaches.
  std::vector<uint8_t> reached(slots_, 0);
  std::vector<uint32_t> stack;
  const auto reach_from = [&](uint32_t from) {
    reached[from] = 1;
    stack.push_back(from);
    while (!stack.empty()) {
      const uint32_t* l = list(stack.back(), 0);
      stack.pop_back();
      for (uint32_t i = 1; i <= length(l); ++i) {
        if (is_node(l[i]) && !reached[l[i]]) {
          reached[l[i]] = 1;
          stack.push_back(l[i]);
        }
      }
    }
  };
  reach_from(start->first);
  // Twice: a node whose neighbours were none reached may be reachable
  // through them once they are.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t x = 0; x < slots_; ++x) {
      if (interrupt::poll()) return;
      if (!is_node(x) || x == start->first) continue;
      if (reached[x] && (pass > 0 || lost == nullptr || !(*lost)[x])) continue;
      const uint32_t y = nearest_linker(x, reached, vectors);
      if (y == kNoSlot) continue;
      // Into free room, else in place of the link to the node most linked to.
      touch(y);
      uint32_t* l = list(y, 0);
      const uint32_t n = length(l);
      if (n < m_max0_) {
        l[1 + n] = x;
        set_length(l, n + 1);
      } else {
        uint32_t* most =
            std::max_element(l + 1, l + 1 + n, [&](uint32_t a, uint32_t b) { return linked[a] < linked[b]; });
        if (linked[*most] < 2) continue;
        --linked[*most];
        *most = x;
      }
      ++linked[x];
      if (!reached[x]) reach_from(x);
    }
  }
}

uint32_t HnswGraph::nearest_linker(uint32_t x, const std::vector<uint8_t>& reached,
                                   const VectorAccess& vectors) const {
  const std::optional<VectorView> vx = view_of(x, vectors);
  if (!vx) return kNoSlot;
  const uint32_t* own = list(x, 0);
  uint32_t best = kNoSlot;
  float best_dist = 0.0f;
  for (uint32_t i = 1; i <= length(own); ++i) {
    const uint32_t t = own[i];
    if (!is_node(t) || !reached[t]) continue;
    const uint32_t* back = list(t, 0);
    if (std::find(back + 1, back + 1 + length(back), x) != back + 1 + length(back)) continue;
    const std::optional<VectorView> vt = view_of(t, vectors);
    if (!vt) continue;
    const float d = between(x, *vx, t, *vt);
    if (best == kNoSlot || d < best_dist) {
      best = t;
      best_dist = d;
    }
  }
  return best;
}

class HnswGraph::NodeVectors final : public VectorAccess {
 public:
  NodeVectors(const HnswGraph& g, const VectorAccess& vectors) : g_(g), vectors_(vectors) {}
  std::optional<VectorView> get(uint64_t id) const override {
    auto it = g_.slot_of_.find(id);
    if (it != g_.slot_of_.end() && g_.copied(it->second)) return VectorView(g_.vec_of(it->second), g_.dim_);
    return vectors_.get(id);
  }

 private:
  const HnswGraph& g_;
  const VectorAccess& vectors_;
};

void HnswGraph::build_again(const VectorAccess& vectors) {
  std::vector<uint64_t> order;
  order.reserve(nodes_);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (is_node(s)) order.push_back(id_of(s));
  }
  HnswGraph fresh = with_m(m_);
  fresh.level_mult_ = level_mult_;
  fresh.link_ = link_;
  if (fresh.insert_all(ef_build_, NodeVectors(*this, vectors), order)) replace_with(std::move(fresh));
}

void HnswGraph::written_list(uint32_t s, size_t layer, bool ghosts, std::vector<uint32_t>* out) const {
  out->clear();
  const uint32_t* l = list(s, layer);
  const uint32_t n = length(l);
  if (std::any_of(l + 1, l + 1 + n, [this](uint32_t t) { return buried(t); })) {
    choose_again(s, layer, {}, no_vectors(), out);
    return;
  }
  for (uint32_t i = 1; i <= n; ++i) {
    if (is_node(l[i]) || (ghosts && lists_[l[i]] == kGhost)) out->push_back(l[i]);
  }
}

}  // namespace velkora::vector
