#include "core/path_graph.h"

#include <algorithm>
#include <limits>

namespace velkora::core {

using storage::AdjEntry;
using storage::AdjList;

std::shared_ptr<const FlatAdjacency> FlatAdjacency::build(const storage::EdgeStore& store) {
  const storage::AdjMap& fwd = store.fwd();
  const storage::AdjMap& rev = store.rev();
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (store.edge_count() >= kMax || fwd.size() + rev.size() >= kMax) return nullptr;

  auto g = std::make_shared<FlatAdjacency>();
  g->version_ = store.version();
  // Every node with lists gets a first number (outgoing lists first, in the
  // map's order) and its degree, in and out.
  const size_t keys = std::max(fwd.size(), rev.size());
  std::vector<uint64_t> ids;
  std::vector<uint32_t> degree;
  std::vector<const AdjList*> lists;  // by first number, for those with outgoing lists
  ids.reserve(keys);
  degree.reserve(keys);
  lists.reserve(fwd.size());
  g->index_.reserve(keys);
  for (const auto& [id, list] : fwd) {
    g->index_.emplace(id, static_cast<uint32_t>(ids.size()));
    ids.push_back(id);
    degree.push_back(static_cast<uint32_t>(list.size()));
    lists.push_back(&list);
  }
  for (const auto& [id, list] : rev) {
    auto [it, inserted] = g->index_.try_emplace(id, static_cast<uint32_t>(ids.size()));
    if (inserted) {
      ids.push_back(id);
      degree.push_back(0);
    }
    degree[it->second] += static_cast<uint32_t>(list.size());
  }
  const size_t n = ids.size();

  // Indexes by falling degree (counting sort, ties by first number): the
  // hubs that most lists lead to get neighbouring visited marks, which
  // then stay in the cache.
  uint32_t max_degree = 0;
  for (uint32_t d : degree) max_degree = std::max(max_degree, d);
  std::vector<uint32_t> slot(size_t{max_degree} + 2, 0);
  for (uint32_t d : degree) ++slot[max_degree - d + 1];
  for (size_t i = 1; i < slot.size(); ++i) slot[i] += slot[i - 1];
  std::vector<uint32_t> first_of(n);  // index -> first number
  for (uint32_t f = 0; f < n; ++f) first_of[slot[max_degree - degree[f]]++] = f;
  slot = std::vector<uint32_t>();
  degree = std::vector<uint32_t>();
  std::vector<uint32_t> index_of_first(n);
  for (uint32_t u = 0; u < n; ++u) index_of_first[first_of[u]] = u;
  for (auto& [id, index] : g->index_) index = index_of_first[index];
  index_of_first = std::vector<uint32_t>();
  g->ids_.resize(n);
  for (uint32_t u = 0; u < n; ++u) g->ids_[u] = ids[first_of[u]];
  ids = std::vector<uint64_t>();
  // The outgoing list of each index, or null.
  std::vector<const AdjList*> list_of(n, nullptr);
  for (uint32_t u = 0; u < n; ++u) {
    if (first_of[u] < lists.size()) list_of[u] = lists[first_of[u]];
  }
  lists = std::move(list_of);
  first_of = std::vector<uint32_t>();

  g->out_begin_.resize(n + 1);
  g->out_begin_[0] = 0;
  for (size_t u = 0; u < n; ++u) {
    g->out_begin_[u + 1] = g->out_begin_[u] + (lists[u] != nullptr ? static_cast<uint32_t>(lists[u]->size()) : 0);
  }
  const size_t m = g->out_begin_[n];

  // Neighbour ids back to back (each list fetched a few lists ahead: they
  // lie all over the heap), then turned into indexes with each lookup
  // fetched a few entries ahead.
  std::vector<uint64_t> neighbours(m);
  constexpr size_t kListsAhead = 8;
  for (size_t i = 0, k = 0; i < lists.size(); ++i) {
    if (i + kListsAhead < lists.size() && lists[i + kListsAhead] != nullptr) {
      const AdjList& ahead = *lists[i + kListsAhead];
      if (!ahead.empty()) {
        __builtin_prefetch(ahead.data());
        __builtin_prefetch(reinterpret_cast<const char*>(ahead.data()) + 64);
      }
    }
    if (lists[i] == nullptr) continue;
    for (const AdjEntry& e : *lists[i]) neighbours[k++] = e.neighbour;
  }
  g->out_.resize(m);
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < m; ++k) {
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
    for (uint32_t k = g->out_begin_[u]; k < g->out_begin_[u + 1]; ++k) g->in_[fill[g->out_[k]]++] = u;
  }
  return g;
}

size_t FlatAdjacency::memory_bytes() const {
  return sizeof(*this) + ids_.capacity() * sizeof(uint64_t) +
         index_.capacity() * (sizeof(std::pair<uint64_t, uint32_t>) + 1) +
         (out_begin_.capacity() + out_.capacity() + in_begin_.capacity() + in_.capacity()) * sizeof(uint32_t);
}

std::shared_ptr<const FlatAdjacency> PathGraphCache::acquire(const storage::EdgeStore& store) {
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
    const uint64_t rebuild_work = store.edge_count() + store.fwd().size() + store.rev().size();
    if (use_ == FlatUse::kAuto && list_work_ < kPaybackFactor * rebuild_work) return nullptr;
    building_ = true;
  }
  // Built outside the lock: the store is only read, as by any search.
  std::shared_ptr<const FlatAdjacency> built;
  try {
    built = FlatAdjacency::build(store);
  } catch (...) {
    std::lock_guard lock(mu_);
    building_ = false;
    throw;
  }
  std::lock_guard lock(mu_);
  building_ = false;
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
