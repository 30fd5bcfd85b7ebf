#include "core/path_graph.h"

#include <algorithm>
#include <limits>

#include "util/interrupt.h"

namespace velkora::core {

using storage::AdjEntry;
using storage::AdjList;

std::shared_ptr<const FlatAdjacency> FlatAdjacency::build(const storage::EdgeStore& store,
                                                          absl::FunctionRef<bool(uint64_t)> is_node) {
  const storage::AdjMap& fwd = store.fwd();
  const storage::AdjMap& rev = store.rev();
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (store.edge_count() >= kMax || fwd.size() + rev.size() >= kMax) return nullptr;

  auto g = std::make_shared<FlatAdjacency>();
  g->version_ = store.version();
  // Nodes with outgoing lists first, in the map's order; then those with
  // incoming lists only.
  const size_t keys = std::max(fwd.size(), rev.size());
  struct ListView {
    const AdjEntry* data;
    size_t size;
  };
  std::vector<ListView> lists;
  lists.reserve(fwd.size());
  g->ids_.reserve(keys);
  g->index_.reserve(keys);
  // A stopped build is dropped (and tried again by a later search).
  for (const auto& [id, list] : fwd) {
    if (interrupt::poll(4)) return nullptr;
    g->index_.emplace(id, static_cast<uint32_t>(g->ids_.size()));
    g->ids_.push_back(id);
    lists.push_back({list.data(), list.size()});
  }
  for (const auto& [id, list] : rev) {
    if (interrupt::poll(4)) return nullptr;
    if (g->index_.try_emplace(id, static_cast<uint32_t>(g->ids_.size())).second) g->ids_.push_back(id);
  }
  const size_t n = g->ids_.size();
  g->node_bits_.assign((n + 63) / 64, 0);
  for (size_t u = 0; u < n; ++u) {
    if (interrupt::poll(4)) return nullptr;
    if (is_node(g->ids_[u])) g->node_bits_[u / 64] |= uint64_t{1} << (u % 64);
  }

  g->out_begin_.resize(n + 1);
  g->out_begin_[0] = 0;
  for (size_t u = 0; u < n; ++u) {
    g->out_begin_[u + 1] = g->out_begin_[u] + (u < lists.size() ? static_cast<uint32_t>(lists[u].size) : 0);
  }
  const size_t m = g->out_begin_[n];

  // Neighbour ids back to back (each list fetched a few lists ahead: they
  // lie all over the heap), then turned into indexes with each lookup
  // fetched a few entries ahead.
  std::vector<uint64_t> neighbours(m);
  constexpr size_t kListsAhead = 8;
  for (size_t u = 0, k = 0; u < lists.size(); ++u) {
    if (interrupt::poll(2 + static_cast<int64_t>(lists[u].size))) return nullptr;
    if (u + kListsAhead < lists.size() && lists[u + kListsAhead].size != 0) {
      const char* ahead = reinterpret_cast<const char*>(lists[u + kListsAhead].data);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    for (size_t i = 0; i < lists[u].size; ++i) neighbours[k++] = lists[u].data[i].neighbour;
  }
  lists = std::vector<ListView>();
  g->out_.resize(m);
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < m; ++k) {
    if (interrupt::poll(4)) return nullptr;
    if (k + kAhead < m) g->index_.prefetch(neighbours[k + kAhead]);
    // Every target has an incoming list, so it has an index.
    g->out_[k] = g->index_.find(neighbours[k])->second;
  }
  neighbours = std::vector<uint64_t>();

  // Incoming ranges: counted, then filled source by source.
  g->in_begin_.assign(n + 1, 0);
  for (uint32_t v : g->out_) ++g->in_begin_[v + 1];
  for (size_t i = 0; i < n; ++i) g->in_begin_[i + 1] += g->in_begin_[i];
  std::vector<uint32_t> fill(g->in_begin_.begin(), g->in_begin_.end() - 1);
  g->in_.resize(m);
  for (uint32_t u = 0; u < n; ++u) {
    if (interrupt::poll(1 + g->out_begin_[u + 1] - g->out_begin_[u])) return nullptr;
    for (uint32_t k = g->out_begin_[u]; k < g->out_begin_[u + 1]; ++k) g->in_[fill[g->out_[k]]++] = u;
  }
  return g;
}

size_t FlatAdjacency::memory_bytes() const {
  return sizeof(*this) + (ids_.capacity() + node_bits_.capacity()) * sizeof(uint64_t) +
         index_.capacity() * (sizeof(std::pair<uint64_t, uint32_t>) + 1) +
         (out_begin_.capacity() + out_.capacity() + in_begin_.capacity() + in_.capacity()) * sizeof(uint32_t);
}

std::shared_ptr<const FlatAdjacency> PathGraphCache::acquire(const storage::EdgeStore& store,
                                                             absl::FunctionRef<bool(uint64_t)> is_node) {
  const uint64_t version = store.version();
  {
    std::lock_guard lock(mu_);
    if (use_ == FlatUse::kNever) return nullptr;
    if (graph_ != nullptr && graph_->version() == version) return graph_;
    graph_.reset();  // stale: searches still holding it keep it alive
    if (building_) return nullptr;
    if (counted_version_ != version) {
      counted_version_ = version;
      list_work_ = 0;
    }
    const uint64_t rebuild_work =
        (store.edge_count() + store.fwd().size() + store.rev().size()) * kRebuildWorkNum / kRebuildWorkDen;
    if (use_ == FlatUse::kAuto && list_work_ < rebuild_work) return nullptr;
    building_ = true;
  }
  // Built outside the lock: the store is only read, as by any search.
  std::shared_ptr<const FlatAdjacency> built;
  try {
    built = FlatAdjacency::build(store, is_node);
  } catch (...) {
    std::lock_guard lock(mu_);
    building_ = false;
    throw;
  }
  std::lock_guard lock(mu_);
  building_ = false;
  // A stopped build is tried again by the next search.
  if (built == nullptr && interrupt::stopped()) return nullptr;
  ++builds_;
  graph_ = built;
  list_work_ = 0;  // a copy that cannot be built is tried again after as much work
  return built;
}

void PathGraphCache::note_list_search(uint64_t version, uint64_t work) {
  std::lock_guard lock(mu_);
  if (counted_version_ != version) {
    counted_version_ = version;
    list_work_ = 0;
  }
  list_work_ += work;
}

void PathGraphCache::set_use(FlatUse use) {
  std::lock_guard lock(mu_);
  use_ = use;
}

uint64_t PathGraphCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace velkora::core
